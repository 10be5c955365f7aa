// The records of the updater's own releases: the signed manifest published on
// the downloads page, one downloadable file of it, and the self-update state
// the front end is told about.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/model/model.h"

namespace kelva::model {

// One downloadable program file.
struct Asset {
  std::string URL;
  std::string Filename;  // the name to store it under
  int64_t Size = 0;      // its exact length in bytes
  std::string SHA256;    // 64 hexadecimal digits
  bool operator==(const Asset&) const = default;
};

// The signed release manifest. Linux is an addition of this program's own:
// programs that do not know the key ignore it, so the format stays readable
// for every earlier release.
struct Manifest {
  std::string Version;
  std::string Published;  // carried, not interpreted
  model::Asset Windows;
  model::Asset MacOS;
  model::Asset Linux;
  bool operator==(const Manifest&) const = default;

  // The download for the system this program runs on. Fails with a sentence
  // for the user when the release offers none for it (never on Windows).
  base::Expected<model::Asset> Asset() const;
};

// What the front end is told about self-update ("release:status").
struct ReleaseStatus {
  std::string State;    // "unknown", "checking", "offline", "available", "current",
                        // "downloading", "downloaded", "failed"
  std::string Current;  // this program's effective version
  std::string Latest;
  std::string Checked;  // local time, RFC 3339 to the second with the zone offset
  int Percent = 0;      // always written
  std::string Message;
  std::string Download;  // a downloaded program file the user may have to put in place
  bool operator==(const ReleaseStatus&) const = default;
};

// Keys are matched without regard to letter case, other keys are ignored; a
// key whose value has the wrong type throws (nlohmann::json's type_error).
void to_json(Json& j, const Asset& a);
void from_json(const Json& j, Asset& a);
void to_json(Json& j, const Manifest& m);
void from_json(const Json& j, Manifest& m);
void to_json(Json& j, const ReleaseStatus& s);
void from_json(const Json& j, ReleaseStatus& s);

}  // namespace kelva::model
