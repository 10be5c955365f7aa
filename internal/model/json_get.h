// Tolerant readers of one key of a JSON object, for the from_json of records
// that come back from the front end: a missing key or a value of another type
// gives the fallback. Internal to package model.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "internal/model/model.h"

namespace kelva::model::json_get {

inline const Json* Find(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

inline std::string String(const Json& j, const char* key) {
  const Json* v = Find(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

inline bool Bool(const Json& j, const char* key) {
  const Json* v = Find(j, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Whole numbers within int64 only (1.5, "3" and 2^63 give the fallback).
inline int64_t Int(const Json& j, const char* key, int64_t fallback) {
  const Json* v = Find(j, key);
  if (!v) return fallback;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u <= uint64_t(std::numeric_limits<int64_t>::max()) ? int64_t(u) : fallback;
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return fallback;
}

inline std::vector<std::string> Strings(const Json& j, const char* key) {
  std::vector<std::string> out;
  const Json* v = Find(j, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace kelva::model::json_get
