// SQLite access under the controller's access rules.
//
// Every runtime connection is short and polite to the web pages that share
// the files: opening tries three times 1 ms apart with a 50 ms busy timeout
// (a lock held elsewhere is polled every 1 ms on the clock the connection
// was opened with);
// statements without results are tried up to three times 1 ms apart; a
// single-row update is stepped up to three times with a reset and a 1 ms
// sleep between attempts. test.db is never created by the runtime; log.db is.
// A Db is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/core/clock.h"

namespace kelva::db {

inline constexpr int kOpenAttempts = 3;
inline constexpr int kBusyTimeoutMs = 50;
inline constexpr int kStatementAttempts = 3;

enum class OpenMode {
  kExisting,        // read-write, never creates the file (test.db)
  kCreateIfMissing  // read-write, creates the file (log.db)
};

// A prepared statement, finalized on destruction. Null when preparing failed.
class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  explicit operator bool() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }

  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, double v);
  Stmt& Bind(int i, std::string_view v);  // copied by SQLite
  Stmt& BindNull(int i);
  // Resets the statement and clears its bindings.
  void Reset();

 private:
  sqlite3_stmt* s_ = nullptr;
};

class Db {
 public:
  // Opens `path` under the open rule. Returns null when all attempts failed.
  static std::unique_ptr<Db> Open(const std::string& path, OpenMode mode, core::Clock& clock);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* handle() const { return db_; }
  core::Clock& clock() const { return clock_; }

  // Runs one or more statements without results, each try of the whole text
  // up to kStatementAttempts times 1 ms apart. True on success.
  bool Exec(const char* sql);
  // Prepares one statement (once; preparing does not wait on locks).
  Stmt Prepare(const char* sql);
  // Steps a single-row update (or insert) up to three times, resetting and
  // sleeping 1 ms between attempts. Leaves the statement reset. True when a
  // step returned SQLITE_DONE.
  bool StepUpdate(Stmt& stmt);
  // The last error code and text of this connection.
  int last_error() const { return sqlite3_errcode(db_); }
  std::string last_message() const { return sqlite3_errmsg(db_); }
  // True when the last error says a table is missing.
  bool LastErrorIsNoSuchTable() const;

 private:
  Db(sqlite3* db, core::Clock& clock) : db_(db), clock_(clock) {}
  sqlite3* db_;
  core::Clock& clock_;
};

}  // namespace kelva::db
