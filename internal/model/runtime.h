// What the updater knows of a control runtime program (the carried one, or
// one about to be installed) and what the front end is told about the
// runtime this build carries.
#pragma once

#include <cstdint>
#include <string>

#include "internal/model/model.h"

namespace kelva::model {

// A runtime program file. Its JSON form is also the carried manifest.json.
struct RuntimeInfo {
  std::string Version;  // from the program's PLC_VER marker, e.g. "15.0.1"
  std::string SHA256;   // 64 lower-case hexadecimal characters
  int64_t Size = 0;     // bytes
  bool Audit = false;   // the program writes the event log (AuditEvent)
  std::string Source;   // source revision, seven hexadecimal digits; may be empty
  bool operator==(const RuntimeInfo&) const = default;
};

// The result of GetRuntimePackage.
struct RuntimePackage {
  bool Enabled = false;    // the build setting runtimeInstall is "on"
  bool Available = false;  // this build carries a usable runtime
  std::string Version;
  std::string SHA256;
  int64_t Size = 0;
  std::string Source;
  std::string Error;  // why the carried runtime is unusable
  bool operator==(const RuntimePackage&) const = default;
};

// Keys "version", "sha256", "size", "audit" (left out when false), "source"
// (left out when empty). from_json matches exact keys only and ignores
// values of the wrong type; the carried manifest has a stricter reader
// (archive::LoadRuntime).
void to_json(Json& j, const RuntimeInfo& r);
void from_json(const Json& j, RuntimeInfo& r);
void to_json(Json& j, const RuntimePackage& p);
void from_json(const Json& j, RuntimePackage& p);

}  // namespace kelva::model
