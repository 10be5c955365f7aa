// Reads the built program file and the runtime's libraries and checks which
// texts stand in them in plain form: the markers the updater and the web
// pages search for must, the texts of the string table must not.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The program file first, then the libraries (one path a line). The
// libraries are checked as well because not every part of them is linked
// into the program yet.
std::vector<std::string> BuiltFiles() {
  std::istringstream list(ReadFile(KELVA_PROGRAM_FILES));
  std::vector<std::string> files;
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) files.push_back(line);
  }
  return files;
}

// Texts of the runtime's own code; each stood plain in the program file or
// in one of the libraries before it went into the string table. Chosen so
// that neither SQLite (linked statically into the controller's build) nor a
// symbol or debug name can contain them: SQLite's own "no such table", which
// the runtime also keeps in its table, is therefore not checked here.
constexpr std::string_view kTableTexts[] = {
    "INSERT INTO AuditEvent",
    "CREATE TABLE IF NOT EXISTS AuditEvent (",
    "CREATE INDEX IF NOT EXISTS AuditEventUtc",
    "INSERT INTO ControlPointLogging",
    "CREATE TABLE IF NOT EXISTS ControlPointLogging",
    "SELECT Value FROM RuntimeSetting",
    "UPDATE ControlPoint SET",
    "MaximumSimultaneousValves",
    "audit.retention_days",
    "BEGIN IMMEDIATE",
    "/var/www/KELVA/log.db",
    "RUNTIME_START",
    "LOG_WRITE_RECOVERED",
    "KBUS_STATUS_CHANGED",
    "VALVE_OPEN_CMD",
    "OUTPUT_APPLIED",
    "CP_STATE_RESTORED",
    "PRESSURE_SETPOINT",
    "LAST_BLOCK_DONE",
    "queue_ventilation",
    "750-466",
};

TEST(ProgramTextsTest, MarkersStayPlainInTheProgramFile) {
  const std::vector<std::string> files = BuiltFiles();
  ASSERT_FALSE(files.empty());
  const std::string program = ReadFile(files.front());
  ASSERT_GT(program.size(), 0u);
  EXPECT_NE(program.find("PLC_VER=15.0.1\0"s), std::string::npos);
  EXPECT_NE(program.find("CREATE TABLE IF NOT EXISTS AuditEvent"), std::string::npos);
}

TEST(ProgramTextsTest, TableTextsAreNotPlainInTheBuild) {
  const std::vector<std::string> files = BuiltFiles();
  ASSERT_GT(files.size(), 1u);
  for (const std::string& path : files) {
    const std::string bytes = ReadFile(path);
    ASSERT_GT(bytes.size(), 0u) << path;
    for (std::string_view text : kTableTexts) {
      EXPECT_EQ(bytes.find(text), std::string::npos) << '"' << text << "\" stands plain in " << path;
    }
  }
}

}  // namespace
