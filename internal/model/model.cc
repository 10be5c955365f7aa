/*
 * Converts progress events, device entries, subnets and discovery status to JSON and back. Writers
 * keep declaration order and drop empty optional strings, while readers take a missing or
 * non-string text as empty.
 */
#include "internal/model/model.h"

namespace kelva::model {
namespace {

void PutIfSet(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

std::string Get(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void to_json(Json& j, const Event& e) {
  j = Json::object();
  j["step"] = e.Step;
  j["state"] = e.State;
  PutIfSet(j, "message", e.Message);
  // Percent is written even at 0, so the front end always gets a number, including -1.
  j["percent"] = e.Percent;
  PutIfSet(j, "detail", e.Detail);
  PutIfSet(j, "backup", e.Backup);
  PutIfSet(j, "outcome", e.Outcome);
  PutIfSet(j, "outcomeMessage", e.OutcomeMessage);
  PutIfSet(j, "version", e.Version);
}

void from_json(const Json& j, Event& e) {
  e.Step = Get(j, "step");
  e.State = Get(j, "state");
  e.Message = Get(j, "message");
  // Unlike the text fields, j.value throws if percent is present with a non-numeric type instead
  // of defaulting.
  e.Percent = j.value("percent", 0);
  e.Detail = Get(j, "detail");
  e.Backup = Get(j, "backup");
  e.Outcome = Get(j, "outcome");
  e.OutcomeMessage = Get(j, "outcomeMessage");
  e.Version = Get(j, "version");
}

void to_json(Json& j, const Device& d) {
  j = Json::object();
  j["host"] = d.Host;
  j["status"] = d.Status;
  PutIfSet(j, "version", d.Version);
  PutIfSet(j, "error", d.Error);
  PutIfSet(j, "detail", d.Detail);
}

void from_json(const Json& j, Device& d) {
  d.Host = Get(j, "host");
  d.Status = Get(j, "status");
  d.Version = Get(j, "version");
  d.Error = Get(j, "error");
  d.Detail = Get(j, "detail");
}

// Subnet is write-only and has no from_json.
void to_json(Json& j, const Subnet& s) { j = Json{{"interface", s.Interface}, {"cidr", s.CIDR}}; }

void to_json(Json& j, const DiscoveryStatus& s) {
  // Message is written even when it is empty.
  j = Json{{"scanning", s.Scanning}, {"private", s.Private}, {"message", s.Message}};
}

void from_json(const Json& j, DiscoveryStatus& s) {
  s.Scanning = j.value("scanning", false);
  s.Private = j.value("private", false);
  s.Message = Get(j, "message");
}

}  // namespace kelva::model
