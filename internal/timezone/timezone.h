// The timezone selection list and the compiled zone archive the updater
// carries for controllers whose firmware offers too few zones, and the
// comparison of a controller's list with the carried one.
//
// Both files are made at build time from Debian's tzdata (kelva-tzgen,
// tzgen.cc): the list has one line "<zone> <POSIX TZ rule> <zone>" per zone,
// sorted by byte order, installed on a controller as
// /usr/share/zoneinfo/zoneinfos and allzones; the archive is
// zoneinfo.tar.bz2 (zoneinfo/ with every compiled zone plus Factory, root
// owned, modes 0644/0755, time stamp 0). Counts are those of the data, never
// constants.
//
// Pure functions over fixed data; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kelva::timezone {

// The carried list's and archive's bytes.
std::string_view CarriedList();
std::string_view CarriedArchive();
// The number of distinct zone names in the carried list.
int CarriedCount();

// The zone names of a list in order, repeats kept: for each line (split at
// line feeds) that contains a blank, the text before its first blank. Lines
// without a blank, and lines that start with one (no name), are ignored.
std::vector<std::string> ZoneNames(std::string_view list);

struct Comparison {
  int Count = 0;                     // distinct zone names in the controller's list
  std::vector<std::string> Missing;  // carried zones it lacks, in carried order
};

// Compares a controller's list with the carried one.
Comparison Missing(std::string_view controllerList);

// Zones worth naming first: where the firmware's short list hurts plants.
inline constexpr std::array<std::string_view, 8> kNotableZones = {
    "Asia/Tashkent", "America/Santiago", "Asia/Almaty",  "America/Bogota",
    "America/Sao_Paulo", "America/Lima", "Asia/Bishkek", "America/Montevideo"};

// At most n of the names for display: first the notable zones among them
// (in notable order), then the other names in their given order, no repeats.
std::vector<std::string> Notable(const std::vector<std::string>& names, size_t n);

}  // namespace kelva::timezone
