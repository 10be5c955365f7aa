/*
 * Decides which controller paths the updater may write, create or remove. A fixed list of anchored
 * regular expressions is compiled once on first use, and allowedWrite walks it in order: it
 * succeeds on the first full match and otherwise returns an error naming the path.
 */
#include "internal/configure/whitelist.h"

#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

namespace kelva::configure {
namespace {

// The raw strings keep the backslashes intact for RE2. \d{14} takes exactly fourteen digits, so a
// backup or deploy folder named with 13 or 15 digits is refused.
constexpr const char* kPatterns[] = {
    R"(^/etc/lighttpd/kelva$)",
    R"(^/etc/lighttpd/kelva/lock$)",
    R"(^/etc/lighttpd/kelva/backup$)",
    R"(^/etc/lighttpd/kelva/backup/\d{14}$)",
    R"(^/etc/lighttpd/kelva/backup/\d{14}/(lighttpd\.conf|mode_http\.conf|mode_https\.conf|mode_http\+https\.conf|mode_off\.conf|tls-standard\.conf|tls-strong\.conf|manifest\.json|report\.txt)$)",
    R"(^/usr/share/zoneinfo/(zoneinfos|allzones|zoneinfo\.tar\.bz2)(\.kelva-prev|\.kelva-new)?$)",
    R"(^/usr/bin/cropctlbasic\.new$)",
    R"(^/root/kelva-deploy$)",
    R"(^/root/kelva-deploy/\d{14}$)",
    R"(^/root/kelva-deploy/\d{14}/(cropctlbasic|manifest\.json)$)",
};

const std::vector<std::unique_ptr<RE2>>& Compiled() {
  static const auto* list = [] {
    auto* v = new std::vector<std::unique_ptr<RE2>>;
    RE2::Options opts;
    opts.set_log_errors(false);
    for (const char* p : kPatterns) v->push_back(std::make_unique<RE2>(p, opts));
    return v;
  }();
  return *list;
}

}  // namespace

base::Error allowedWrite(std::string_view path) {
  for (const auto& re : Compiled()) {
    // A pattern that failed to compile has ok() false and is skipped, so it matches nothing.
    if (re->ok() && RE2::FullMatch(path, *re)) return {};
  }
  return base::Error("refusing to write " + std::string(path));
}

}  // namespace kelva::configure
