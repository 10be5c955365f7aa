// The records the updater sends to its front end, each with one to_json (and
// from_json where the front end or a test reads one back). Keys are lower
// camel case in declaration order; optional fields are left out when empty.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kelva::model {

using Json = nlohmann::ordered_json;

// One progress event of a job.
struct Event {
  std::string Step;
  std::string State;  // "running", "ok", "error"
  std::string Message;
  int Percent = 0;    // always written; -1 in the web update's non-upload events
  std::string Detail;
  std::string Backup;
  std::string Outcome;  // only on a job's last event
  std::string OutcomeMessage;
  std::string Version;
  bool operator==(const Event&) const = default;
};

// One controller as the list shows it.
struct Device {
  std::string Host;
  std::string Status;  // "kelva", "not_kelva", "needs_password", ...
  std::string Version;
  std::string Error;
  std::string Detail;
  bool operator==(const Device&) const = default;
};

// The public form of a network prefix that discovery scans.
struct Subnet {
  std::string Interface;
  std::string CIDR;
  bool operator==(const Subnet&) const = default;
};

// The payload of "discovery:status".
struct DiscoveryStatus {
  bool Scanning = false;
  bool Private = false;
  std::string Message;
  bool operator==(const DiscoveryStatus&) const = default;
};

// Event channel names.
inline constexpr char kUpdateProgress[] = "update:progress";
inline constexpr char kConfigProgress[] = "config:progress";
inline constexpr char kRuntimeProgress[] = "runtime:progress";
inline constexpr char kDiscoveryStatus[] = "discovery:status";
inline constexpr char kDiscoveryDevice[] = "discovery:device";
inline constexpr char kReleaseStatus[] = "release:status";

void to_json(Json& j, const Event& e);
void from_json(const Json& j, Event& e);
void to_json(Json& j, const Device& d);
void from_json(const Json& j, Device& d);
void to_json(Json& j, const Subnet& s);
void to_json(Json& j, const DiscoveryStatus& s);
void from_json(const Json& j, DiscoveryStatus& s);

}  // namespace kelva::model
