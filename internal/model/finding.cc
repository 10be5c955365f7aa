/*
 * Gives findings and actions their JSON form and reading, ranks severities for sorting and maps a
 * finding id to the action that cures it. to_json always writes the five descriptive finding keys
 * and adds fix and fixBlocked only when they are set. from_json reads every key leniently, so a
 * missing or non-string value becomes empty.
 */
#include "internal/model/finding.h"

#include <utility>

namespace kelva::model {
namespace {

// A missing key or non-string value gives an empty string, so an absent fix reads back as empty
// and round-trips with to_json leaving it out.
std::string Get(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

int SeverityRank(std::string_view severity) {
  if (severity == "high") return 0;
  if (severity == "medium") return 1;
  if (severity == "low") return 2;
  if (severity == "info") return 3;
  return 4;
}

std::string_view FixFor(std::string_view findingId) {
  static constexpr std::pair<std::string_view, std::string_view> kFixes[] = {
      {"tls-old", "tls-strong"},
      {"tls-rsa-kex", "tls-strong"},
      {"tls-3des", "tls-strong"},
      {"tz-list-short", "tz-list-install"},
      {"clock-off", "clock-sync"},
  };
  // Linear scan over the five pairs in which the first match wins: "tls-3des" gives "tls-strong",
  // while "cert-factory" falls through to an empty result.
  for (const auto& [finding, action] : kFixes) {
    if (finding == findingId) return action;
  }
  return {};
}

void to_json(Json& j, const Finding& f) {
  j = Json::object();
  j["id"] = f.ID;
  j["category"] = f.Category;
  j["severity"] = f.Severity;
  j["title"] = f.Title;
  j["advice"] = f.Advice;
  if (!f.Fix.empty()) j["fix"] = f.Fix;
  if (!f.FixBlocked.empty()) j["fixBlocked"] = f.FixBlocked;
}

void from_json(const Json& j, Finding& f) {
  f.ID = Get(j, "id");
  f.Category = Get(j, "category");
  f.Severity = Get(j, "severity");
  f.Title = Get(j, "title");
  f.Advice = Get(j, "advice");
  f.Fix = Get(j, "fix");
  f.FixBlocked = Get(j, "fixBlocked");
}

void to_json(Json& j, const Action& a) {
  j = Json::object();
  j["id"] = a.ID;
  j["label"] = a.Label;
  j["available"] = a.Available;
  if (!a.Reason.empty()) j["reason"] = a.Reason;
}

void from_json(const Json& j, Action& a) {
  a.ID = Get(j, "id");
  a.Label = Get(j, "label");
  // An absent or non-boolean value reads as false, the same as the field's default.
  a.Available = j.contains("available") && j["available"].is_boolean() && j["available"].get<bool>();
  a.Reason = Get(j, "reason");
}

}  // namespace kelva::model
