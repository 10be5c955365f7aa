/*
 * Converts the runtime records to and from JSON. Writing rebuilds the object and leaves out
 * optional values that are false, empty or zero. Reading sets every field through json_get.
 */
#include "internal/model/runtime.h"

#include "internal/model/json_get.h"

namespace kelva::model {

void to_json(Json& j, const RuntimeInfo& r) {
  // Starting from an empty object means no key of j's earlier value survives.
  j = Json::object();
  j["version"] = r.Version;
  j["sha256"] = r.SHA256;
  j["size"] = r.Size;
  // With Audit false and Source empty, only the three keys version, sha256 and size are written.
  if (r.Audit) j["audit"] = true;
  if (!r.Source.empty()) j["source"] = r.Source;
}

void from_json(const Json& j, RuntimeInfo& r) {
  r.Version = json_get::String(j, "version");
  r.SHA256 = json_get::String(j, "sha256");
  // The 0 passed here is the size read when there is none, the same value to_json leaves out for a
  // RuntimePackage.
  r.Size = json_get::Int(j, "size", 0);
  r.Audit = json_get::Bool(j, "audit");
  r.Source = json_get::String(j, "source");
}

void to_json(Json& j, const RuntimePackage& p) {
  j = Json::object();
  // Enabled and Available are always written; every other field only when set, so an unusable
  // package can carry little more than its error.
  j["enabled"] = p.Enabled;
  j["available"] = p.Available;
  if (!p.Version.empty()) j["version"] = p.Version;
  if (!p.SHA256.empty()) j["sha256"] = p.SHA256;
  if (p.Size != 0) j["size"] = p.Size;
  if (!p.Source.empty()) j["source"] = p.Source;
  if (!p.Error.empty()) j["error"] = p.Error;
}

void from_json(const Json& j, RuntimePackage& p) {
  p.Enabled = json_get::Bool(j, "enabled");
  p.Available = json_get::Bool(j, "available");
  p.Version = json_get::String(j, "version");
  p.SHA256 = json_get::String(j, "sha256");
  p.Size = json_get::Int(j, "size", 0);
  p.Source = json_get::String(j, "source");
  p.Error = json_get::String(j, "error");
}

}  // namespace kelva::model
