/*
 * Gives access to the embedded zone list and archive, splits a list into zone names, and compares
 * a controller's list with the carried one. CarriedNames parses the embedded list once into a
 * static vector that both CarriedCount and Missing read. Notable only reorders and trims the names
 * it is given.
 */
#include "internal/timezone/timezone.h"

#include <set>
#include <unordered_set>

#include "kelva_embed/timezone.h"

namespace kelva::timezone {
namespace {

// A missing embedded entry gives an empty view, which ZoneNames turns into no names.
std::string_view Carried(std::string_view name) {
  const embed::File* f = embed::timezone::Find(name);
  return f ? f->data : std::string_view();
}

// The carried names in order (distinct: the list is made from a set).
const std::vector<std::string>& CarriedNames() {
  static const std::vector<std::string> names = ZoneNames(CarriedList());
  return names;
}

}  // namespace

std::string_view CarriedList() { return Carried("zoneinfos"); }
std::string_view CarriedArchive() { return Carried("zoneinfo.tar.bz2"); }

int CarriedCount() {
  static const int count = int(std::set<std::string>(CarriedNames().begin(), CarriedNames().end()).size());
  return count;
}

std::vector<std::string> ZoneNames(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    // A last line without a line feed is taken whole, since find gives npos, and it ends the loop;
    // a trailing line feed leaves nothing, so no empty line follows it.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    size_t blank = line.find(' ');
    // A carriage return stays with the rest of the line: "UTC UTC0 UTC\r" still gives "UTC".
    if (blank != std::string_view::npos && blank > 0) names.emplace_back(line.substr(0, blank));
  }
  return names;
}

Comparison Missing(std::string_view controllerList) {
  std::vector<std::string> own = ZoneNames(controllerList);
  std::unordered_set<std::string> have(own.begin(), own.end());
  // Count is the set's size, so a repeated line counts once.
  Comparison c{.Count = int(have.size())};
  for (const std::string& name : CarriedNames()) {
    if (!have.count(name)) c.Missing.push_back(name);
  }
  return c;
}

std::vector<std::string> Notable(const std::vector<std::string>& names, size_t n) {
  std::unordered_set<std::string> given(names.begin(), names.end());
  std::vector<std::string> chosen;
  std::unordered_set<std::string> taken;
  for (std::string_view z : kNotableZones) {
    if (chosen.size() >= n) break;
    if (given.count(std::string(z))) {
      chosen.emplace_back(z);
      taken.emplace(z);
    }
  }
  // taken already holds the notable picks, so this pass skips them as well as any repeat.
  for (const std::string& name : names) {
    if (chosen.size() >= n) break;
    if (taken.insert(name).second) chosen.push_back(name);
  }
  return chosen;
}

}  // namespace kelva::timezone
