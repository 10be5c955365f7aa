/*
 * Converts the health record and its parts to and from JSON. Writers always emit some keys, such
 * as state, deleted, the counts, skewSecs and freeBytes, and drop empty strings and zero numbers
 * elsewhere. Readers go through json_get, so a missing or mistyped value takes a fallback. Each
 * fallback matches what the writer leaves out, so a record round-trips: omitted zeros read back as
 * zero. Counts, database size and free bytes fall back to -1 and are therefore always written.
 */
#include "internal/model/health.h"

#include "internal/model/json_get.h"

namespace kelva::model {
namespace {

using json_get::Bool;
using json_get::Int;
using json_get::String;
using json_get::Strings;

void PutIfSet(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void PutIfSet(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

// Narrows to int for pid-like fields; a value outside 32 bits, e.g. 2^40, reads as 0, the same as
// an absent key.
int Int32(const Json& j, const char* key) {
  int64_t v = Int(j, key, 0);
  return v >= INT32_MIN && v <= INT32_MAX ? int(v) : 0;
}

// Reads j[key] as a record when it is an object; otherwise an empty object.
template <class T>
T Record(const Json& j, const char* key) {
  const Json* v = json_get::Find(j, key);
  // A missing or non-object member is read from an empty object, so the nested from_json applies
  // all its fallbacks; a missing "counts" therefore gives -1 for every count, not zero.
  return (v && v->is_object() ? *v : Json::object()).template get<T>();
}

}  // namespace

void to_json(Json& j, const ProcessState& p) {
  j = Json::object();
  j["state"] = p.State;
  PutIfSet(j, "pid", p.PID);
  PutIfSet(j, "command", p.Command);
  PutIfSet(j, "upSecs", p.UpSecs);
  // Deleted is written even when false, while pid, upSecs and the bus fields drop out at 0 or
  // empty and read back as 0 or empty.
  j["deleted"] = p.Deleted;
  PutIfSet(j, "busOwner", p.BusOwner);
  PutIfSet(j, "busPid", p.BusPID);
  PutIfSet(j, "source", p.Source);
}

void from_json(const Json& j, ProcessState& p) {
  p.State = String(j, "state");
  p.PID = Int32(j, "pid");
  p.Command = String(j, "command");
  p.UpSecs = Int(j, "upSecs", 0);
  p.Deleted = Bool(j, "deleted");
  p.BusOwner = String(j, "busOwner");
  p.BusPID = Int32(j, "busPid");
  p.Source = String(j, "source");
}

void to_json(Json& j, const ProgramFile& p) {
  j = Json::object();
  PutIfSet(j, "path", p.Path);
  PutIfSet(j, "size", p.Size);
  PutIfSet(j, "modified", p.Modified);
  PutIfSet(j, "version", p.Version);
}

void from_json(const Json& j, ProgramFile& p) {
  p.Path = String(j, "path");
  p.Size = Int(j, "size", 0);
  p.Modified = String(j, "modified");
  p.Version = String(j, "version");
}

void to_json(Json& j, const Autostart& a) {
  j = Json::object();
  j["state"] = a.State;
  PutIfSet(j, "path", a.Path);
  j["sudo"] = a.Sudo;
}

void from_json(const Json& j, Autostart& a) {
  a.State = String(j, "state");
  a.Path = String(j, "path");
  a.Sudo = String(j, "sudo");
}

void to_json(Json& j, const RuntimeCounts& c) {
  j = Json::object();
  // Every count is written even when 0, because from_json falls back to -1 and dropping a counted
  // zero would turn it into unknown on the way back.
  j["digital"] = c.Digital;
  j["analogOut"] = c.AnalogOut;
  j["analogIn"] = c.AnalogIn;
  j["configured"] = c.Configured;
  j["usable"] = c.Usable;
  j["logged"] = c.Logged;
  PutIfSet(j, "lastEvent", c.LastEvent);
  j["danglingImmersion"] = c.DanglingImmersion;
  j["danglingVentilation"] = c.DanglingVentilation;
  j["danglingRunCondition"] = c.DanglingRunCondition;
}

void from_json(const Json& j, RuntimeCounts& c) {
  c.Digital = Int(j, "digital", -1);
  c.AnalogOut = Int(j, "analogOut", -1);
  c.AnalogIn = Int(j, "analogIn", -1);
  c.Configured = Int(j, "configured", -1);
  c.Usable = Int(j, "usable", -1);
  c.Logged = Int(j, "logged", -1);
  c.LastEvent = String(j, "lastEvent");
  c.DanglingImmersion = Int(j, "danglingImmersion", -1);
  c.DanglingVentilation = Int(j, "danglingVentilation", -1);
  c.DanglingRunCondition = Int(j, "danglingRunCondition", -1);
}

void to_json(Json& j, const DatabaseInfo& d) {
  j = Json::object();
  j["name"] = d.Name;
  j["path"] = d.Path;
  // Size is always written for the same reason, since its fallback is also -1.
  j["size"] = d.Size;
  PutIfSet(j, "modified", d.Modified);
  j["check"] = d.Check;
  PutIfSet(j, "checkDetail", d.CheckDetail);
  if (!d.Journal.empty()) j["journal"] = d.Journal;
}

void from_json(const Json& j, DatabaseInfo& d) {
  d.Name = String(j, "name");
  d.Path = String(j, "path");
  d.Size = Int(j, "size", -1);
  d.Modified = String(j, "modified");
  d.Check = String(j, "check");
  d.CheckDetail = String(j, "checkDetail");
  d.Journal = Strings(j, "journal");
}

void to_json(Json& j, const ClockState& c) {
  j = Json::object();
  PutIfSet(j, "controllerUtc", c.ControllerUTC);
  // SkewSecs and Known are always written; the zone numbers drop out at zero and read back as zero
  // through Int32.
  j["skewSecs"] = c.SkewSecs;
  j["known"] = c.Known;
  PutIfSet(j, "tz", c.TZ);
  PutIfSet(j, "zoneCount", c.ZoneCount);
  PutIfSet(j, "zonesMissing", c.ZonesMissing);
  if (!c.ZoneExamples.empty()) j["zoneExamples"] = c.ZoneExamples;
}

void from_json(const Json& j, ClockState& c) {
  c.ControllerUTC = String(j, "controllerUtc");
  c.SkewSecs = Int(j, "skewSecs", 0);
  c.Known = Bool(j, "known");
  c.TZ = String(j, "tz");
  c.ZoneCount = Int32(j, "zoneCount");
  c.ZonesMissing = Int32(j, "zonesMissing");
  c.ZoneExamples = Strings(j, "zoneExamples");
}

void to_json(Json& j, const HealthStatus& h) {
  j = Json::object();
  j["host"] = h.Host;
  PutIfSet(j, "error", h.Error);
  PutIfSet(j, "detail", h.Detail);
  j["process"] = h.Process;
  j["program"] = h.Program;
  j["autostart"] = h.Autostart;
  j["counts"] = h.Counts;
  if (!h.Databases.empty()) j["databases"] = h.Databases;
  j["clock"] = h.Clock;
  j["freeBytes"] = h.FreeBytes;
  j["sqlite"] = h.SQLite;
  j["sqliteReadonly"] = h.SQLiteReadonly;
}

void from_json(const Json& j, HealthStatus& h) {
  h.Host = String(j, "host");
  h.Error = String(j, "error");
  h.Detail = String(j, "detail");
  h.Process = Record<ProcessState>(j, "process");
  h.Program = Record<ProgramFile>(j, "program");
  h.Autostart = Record<Autostart>(j, "autostart");
  h.Counts = Record<RuntimeCounts>(j, "counts");
  // Cleared first because from_json may fill an existing record; array entries that are not
  // objects are skipped rather than failing the whole read.
  h.Databases.clear();
  if (const Json* v = json_get::Find(j, "databases"); v && v->is_array()) {
    for (const auto& d : *v) {
      if (d.is_object()) h.Databases.push_back(d.get<DatabaseInfo>());
    }
  }
  h.Clock = Record<ClockState>(j, "clock");
  // Free space falls back to -1, unknown, unlike the zero default of a freshly built record.
  h.FreeBytes = Int(j, "freeBytes", -1);
  h.SQLite = String(j, "sqlite");
  h.SQLiteReadonly = Bool(j, "sqliteReadonly");
}

}  // namespace kelva::model
