#include "runtime/db/db.h"

#include <cstring>

#include "runtime/strings/strings.h"

namespace kelva::db {

using strings::Text;

namespace {

// The busy timeout, counted on the connection's clock: a lock held elsewhere
// is polled every 1 ms for kBusyTimeoutMs (SQLite's own timeout sleeps in
// growing steps on the real clock), so the waits of a cycle are what its
// clock says they are.
int BusyWait(void* clock, int count) {
  if (count >= kBusyTimeoutMs) return 0;
  static_cast<core::Clock*>(clock)->SleepMs(1);
  return 1;
}

}  // namespace

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(s_);
    s_ = o.s_;
    o.s_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { sqlite3_finalize(s_); }

Stmt& Stmt::Bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}
Stmt& Stmt::Bind(int i, double v) {
  sqlite3_bind_double(s_, i, v);
  return *this;
}
Stmt& Stmt::Bind(int i, std::string_view v) {
  sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::BindNull(int i) {
  sqlite3_bind_null(s_, i);
  return *this;
}
void Stmt::Reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

std::unique_ptr<Db> Db::Open(const std::string& path, OpenMode mode, core::Clock& clock) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (mode == OpenMode::kCreateIfMissing) flags |= SQLITE_OPEN_CREATE;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) clock.SleepMs(1);
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_handler(handle, &BusyWait, &clock);
      sqlite3_extended_result_codes(handle, 0);
      // The controller's SQLite is built to zero deleted content, which
      // costs extra page writes (and their journal copies) when a delete
      // frees whole pages. FAST zeroes it only on pages written anyway; the
      // rows stored are the same. A connection setting, no I/O.
      sqlite3_exec(handle, Text(strings::kSqlSecureDeleteFast), nullptr, nullptr, nullptr);
      return std::unique_ptr<Db>(new Db(handle, clock));
    }
    sqlite3_close(handle);
  }
  return nullptr;
}

Db::~Db() { sqlite3_close_v2(db_); }

bool Db::Exec(const char* sql) {
  for (int attempt = 0; attempt < kStatementAttempts; ++attempt) {
    if (attempt > 0) clock_.SleepMs(1);
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  }
  return false;
}

Stmt Db::Prepare(const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return Stmt();
  }
  return Stmt(s);
}

bool Db::StepUpdate(Stmt& stmt) {
  if (!stmt) return false;
  for (int attempt = 0; attempt < kStatementAttempts; ++attempt) {
    if (attempt > 0) clock_.SleepMs(1);
    const int rc = sqlite3_step(stmt.get());
    sqlite3_reset(stmt.get());
    if (rc == SQLITE_DONE) return true;
  }
  return false;
}

bool Db::LastErrorIsNoSuchTable() const {
  return std::strstr(sqlite3_errmsg(db_), Text(strings::kSqliteNoSuchTable)) != nullptr;
}

}  // namespace kelva::db
