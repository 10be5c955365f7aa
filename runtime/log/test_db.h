// Test helpers: a private temporary directory and SQLite files made from the
// schema source (tests run with runtime/ as their working directory).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace kelva::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates `db_path` from a schema script such as "schema/test.sql".
void CreateFromSchema(const std::string& db_path, const std::string& sql_path);

// Runs `sql` on `db_path` and returns the first column of the first row as
// an integer (or -1 when there is none); fails the test on an error.
int64_t QueryInt(const std::string& db_path, const std::string& sql);
std::string QueryText(const std::string& db_path, const std::string& sql);
void ExecSql(const std::string& db_path, const std::string& sql);

}  // namespace kelva::testing
