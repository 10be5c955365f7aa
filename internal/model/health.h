// The health of a controller's control runtime as the health reader
// (configure::ReadHealth) fills it: process, program file, boot launcher,
// counts from test.db and log.db, the databases themselves, the clock and the
// zone list, free space and the sqlite3 it could use.
//
// Zero values are what a record returned by an early failure (refused host,
// busy, sign-in or file session failure) holds apart from Host, Error and
// Detail; an empty SQLite therefore means "not read". A read starts every
// field at its start value instead (ReadHealth documents them: "unknown",
// -1 for numbers that could not be counted).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/model/model.h"

namespace kelva::model {

struct ProcessState {
  std::string State;    // "running", "stopped", "unknown"
  int PID = 0;          // the control runtime's process
  std::string Command;  // its executable path (from the process list only)
  int64_t UpSecs = 0;   // whole seconds since it started; 0 when unknown
  bool Deleted = false; // its executable was replaced or removed after it started
  std::string BusOwner; // name of a WAGO PLC runtime found running
  int BusPID = 0;
  std::string Source;   // "proc" (process list) or "pidof"
  bool operator==(const ProcessState&) const = default;
};

struct ProgramFile {
  std::string Path;
  int64_t Size = 0;
  std::string Modified;  // UTC date, YYYY-MM-DD
  std::string Version;   // from the PLC_VER= marker
  bool operator==(const ProgramFile&) const = default;
};

struct Autostart {
  std::string State;  // "present", "missing", "unknown"
  std::string Path;   // the launcher found
  std::string Sudo;   // "present", "missing", "unknown"
  bool operator==(const Autostart&) const = default;
};

// Every number -1 when it could not be counted.
struct RuntimeCounts {
  int64_t Digital = 0;     // DOAddress rows other than row 1
  int64_t AnalogOut = 0;   // AOAddress rows other than row 1
  int64_t AnalogIn = 0;    // AIAddress rows other than row 1
  int64_t Configured = 0;  // control points other than row 1
  int64_t Usable = 0;      // control points that survive the runtime's join
  int64_t Logged = 0;      // rows of ControlPointLogging
  std::string LastEvent;   // newest ControlPointLogging Timestamp, as stored
  int64_t DanglingImmersion = 0;
  int64_t DanglingVentilation = 0;
  int64_t DanglingRunCondition = 0;
  bool operator==(const RuntimeCounts&) const = default;
};

struct DatabaseInfo {
  std::string Name;         // "Configuration", "Logging"
  std::string Path;         // "/var/www/KELVA/test.db", "/var/www/KELVA/log.db"
  int64_t Size = 0;         // -1 when missing or not examinable
  std::string Modified;     // UTC, YYYY-MM-DD HH:MM
  std::string Check;        // "ok", "failed", "unknown"
  std::string CheckDetail;  // what the check reported
  std::vector<std::string> Journal;  // of "-journal", "-wal", "-shm", in that order
  bool operator==(const DatabaseInfo&) const = default;
};

struct ClockState {
  std::string ControllerUTC;  // YYYY-MM-DD HH:MM:SS
  int64_t SkewSecs = 0;       // controller minus PC
  bool Known = false;         // the clock was read
  std::string TZ;             // first line of /etc/TZ
  int ZoneCount = 0;          // zones in the controller's selection list
  int ZonesMissing = 0;       // carried zones the list lacks
  std::vector<std::string> ZoneExamples;  // up to three of them
  bool operator==(const ClockState&) const = default;
};

struct HealthStatus {
  std::string Host;
  std::string Error;
  std::string Detail;
  ProcessState Process;
  ProgramFile Program;
  model::Autostart Autostart;
  RuntimeCounts Counts;
  std::vector<DatabaseInfo> Databases;
  ClockState Clock;
  int64_t FreeBytes = 0;     // bytes free on /var/www; -1 unknown
  std::string SQLite;        // "ok", "missing", "unknown"; empty: not read
  bool SQLiteReadonly = false;
  bool operator==(const HealthStatus&) const = default;
};

// JSON keys in lower camel case in declaration order, optional fields left
// out as the records' documentation says. from_json reads a missing or
// mistyped count (and freeBytes) as -1, unknown, never as a zero that would
// read as "counted none".
void to_json(Json& j, const ProcessState& p);
void from_json(const Json& j, ProcessState& p);
void to_json(Json& j, const ProgramFile& p);
void from_json(const Json& j, ProgramFile& p);
void to_json(Json& j, const Autostart& a);
void from_json(const Json& j, Autostart& a);
void to_json(Json& j, const RuntimeCounts& c);
void from_json(const Json& j, RuntimeCounts& c);
void to_json(Json& j, const DatabaseInfo& d);
void from_json(const Json& j, DatabaseInfo& d);
void to_json(Json& j, const ClockState& c);
void from_json(const Json& j, ClockState& c);
void to_json(Json& j, const HealthStatus& h);
void from_json(const Json& j, HealthStatus& h);

}  // namespace kelva::model
