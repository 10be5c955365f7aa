/*
 * Reads and writes the release manifest with its per-platform download assets, and the release
 * status sent to the front end. Manifest and asset readers match keys in any letter case, and for
 * duplicates the last matching key wins. They throw a JSON type error on a non-object or a wrongly
 * typed value, whereas the status reader falls back to empty strings. Manifest::Asset picks the
 * asset for the platform the program was built for.
 */
#include "internal/model/release.h"

#include <cctype>
#include <cstdint>
#include <string_view>

namespace kelva::model {
namespace {

bool SameKey(std::string_view a, std::string_view b) {
  // Different lengths can never match; bytes are compared after tolower, so "URL" and "url" match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Calls fn(value) for every member whose key matches `key` in any letter case,
// in the order of the object, so the last one wins.
template <class Fn>
void EachKey(const Json& j, std::string_view key, Fn fn) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (SameKey(it.key(), key)) fn(it.value());
  }
}

void PutIfSet(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

std::string Get(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void RequireObject(const Json& j, const char* what) {
  if (!j.is_object()) {
    throw Json::type_error::create(302, std::string(what) + " must be an object, not " + j.type_name(), &j);
  }
}

}  // namespace

// On macOS and Linux, an asset with an empty URL is reported as an error naming the version
// instead of being returned.
base::Expected<model::Asset> Manifest::Asset() const {
#if defined(_WIN32)
  return Windows;
#elif defined(__APPLE__)
  if (MacOS.URL.empty()) return base::Error("KELVA Updater " + Version + " has no download for macOS.");
  return MacOS;
#else
  if (Linux.URL.empty()) return base::Error("KELVA Updater " + Version + " has no download for Linux.");
  return Linux;
#endif
}

void to_json(Json& j, const Asset& a) {
  j = Json{{"url", a.URL}, {"filename", a.Filename}, {"size", a.Size}, {"sha256", a.SHA256}};
}

void from_json(const Json& j, Asset& a) {
  // Reset first so keys absent from the object keep their defaults; a null asset reads as empty.
  a = {};
  if (j.is_null()) return;
  RequireObject(j, "an asset");
  EachKey(j, "url", [&](const Json& v) { a.URL = v.get<std::string>(); });
  EachKey(j, "filename", [&](const Json& v) { a.Filename = v.get<std::string>(); });
  EachKey(j, "size", [&](const Json& v) {
    // A whole number that fits 64 bits; 1.5 or 2^64 is not a size.
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
      throw Json::type_error::create(302, "the size must be a whole number, not " + v.dump(), &v);
    }
    a.Size = v.get<int64_t>();
  });
  EachKey(j, "sha256", [&](const Json& v) { a.SHA256 = v.get<std::string>(); });
}

void to_json(Json& j, const Manifest& m) {
  j = Json{{"version", m.Version}, {"published", m.Published}, {"windows", m.Windows}, {"macos", m.MacOS}};
  // Windows and macOS assets are always written, and Linux only when it differs from an empty
  // asset.
  if (!(m.Linux == model::Asset{})) j["linux"] = m.Linux;
}

void from_json(const Json& j, Manifest& m) {
  m = {};
  RequireObject(j, "the manifest");
  EachKey(j, "version", [&](const Json& v) { m.Version = v.get<std::string>(); });
  EachKey(j, "published", [&](const Json& v) { m.Published = v.get<std::string>(); });
  // A null platform value reads as an empty asset through from_json(Asset).
  EachKey(j, "windows", [&](const Json& v) { m.Windows = v.get<model::Asset>(); });
  EachKey(j, "macos", [&](const Json& v) { m.MacOS = v.get<model::Asset>(); });
  EachKey(j, "linux", [&](const Json& v) { m.Linux = v.get<model::Asset>(); });
}

void to_json(Json& j, const ReleaseStatus& s) {
  j = Json::object();
  j["state"] = s.State;
  j["current"] = s.Current;
  PutIfSet(j, "latest", s.Latest);
  PutIfSet(j, "checked", s.Checked);
  j["percent"] = s.Percent;
  PutIfSet(j, "message", s.Message);
  PutIfSet(j, "download", s.Download);
}

void from_json(const Json& j, ReleaseStatus& s) {
  s.State = Get(j, "state");
  s.Current = Get(j, "current");
  s.Latest = Get(j, "latest");
  s.Checked = Get(j, "checked");
  s.Percent = j.value("percent", 0);
  s.Message = Get(j, "message");
  s.Download = Get(j, "download");
}

}  // namespace kelva::model
