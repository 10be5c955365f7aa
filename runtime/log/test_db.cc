/*
 * Test helpers built on direct sqlite3 calls: each opens its own connection and closes it before
 * returning, so tests can write and read a database file between runs of the code under test.
 * TempDir makes a unique directory and removes it with its contents when destroyed.
 */
#include "runtime/log/test_db.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelva::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelva-rt-XXXXXX").string();
  // mkdtemp fills in the XXXXXX inside the buffer itself, so it is given the writable tmpl.data().
  path_ = mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void CreateFromSchema(const std::string& db_path, const std::string& sql_path) {
  std::ifstream in(sql_path);
  // ASSERT_TRUE returns from this function only; the calling test goes on.
  ASSERT_TRUE(in) << sql_path;
  std::stringstream ss;
  ss << in.rdbuf();
  ExecSql(db_path, ss.str());
}

void ExecSql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 2000);  // like a web page beside the runtime
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
  sqlite3_free(err);
  sqlite3_close(db);
}

namespace {
std::string QueryFirst(const std::string& db_path, const std::string& sql, bool* found) {
  sqlite3* db = nullptr;
  std::string out;
  *found = false;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_path;
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
  } else if (sqlite3_step(s) == SQLITE_ROW) {
    *found = true;
    // A NULL first column still sets found but leaves out empty, which QueryInt turns into 0
    // rather than -1.
    if (const unsigned char* t = sqlite3_column_text(s, 0)) out = reinterpret_cast<const char*>(t);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}
}  // namespace

int64_t QueryInt(const std::string& db_path, const std::string& sql) {
  bool found = false;
  const std::string text = QueryFirst(db_path, sql, &found);
  return found ? std::stoll(text.empty() ? "0" : text) : -1;
}

std::string QueryText(const std::string& db_path, const std::string& sql) {
  bool found = false;
  return QueryFirst(db_path, sql, &found);
}

}  // namespace kelva::testing
