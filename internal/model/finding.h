// Findings and actions: what the updater judges of a controller's settings and
// of its control runtime, and which jobs it offers for them. The settings
// (configure's Findings/Actions) and the runtime health (HealthFindings/
// HealthActions) make the same records and share the fix table below, so the
// front end shows both in one list.
#pragma once

#include <string>
#include <string_view>

#include "internal/model/model.h"

namespace kelva::model {

// Something wrong or worth knowing, with advice.
struct Finding {
  std::string ID;
  std::string Category;  // "security" for settings findings
  std::string Severity;  // "high", "medium", "low", "info"
  std::string Title;
  std::string Advice;
  std::string Fix;         // id of an available action that cures it
  std::string FixBlocked;  // why the curing action is not available now
  bool operator==(const Finding&) const = default;
};

// A job the updater can run for this controller, or why it cannot.
struct Action {
  std::string ID;  // the word the front end passes to the job starter
  std::string Label;
  bool Available = false;
  std::string Reason;
  bool operator==(const Action&) const = default;
};

// Sort rank of a severity: "high" 0, "medium" 1, "low" 2, "info" 3; an
// unknown word sorts after all of them.
int SeverityRank(std::string_view severity);

// The action that cures a finding ("tls-old" -> "tls-strong", ...); empty when
// no action does.
std::string_view FixFor(std::string_view findingId);

void to_json(Json& j, const Finding& f);
void from_json(const Json& j, Finding& f);
void to_json(Json& j, const Action& a);
void from_json(const Json& j, Action& a);

}  // namespace kelva::model
