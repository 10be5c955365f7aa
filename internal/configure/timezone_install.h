// The timezone list install job: puts the carried zone list (as zoneinfos
// and allzones) and zone archive (timezone.h) on the controller in place of
// the firmware's, with a copy of each old file beside it, then asks the
// maker's clock tool which zones it now offers and puts the old files back
// by itself when it does not offer all of them. The zone the controller is
// set to is not changed; nothing restarts.
//
// The three files, in order, each with `.kelva-prev` (the old content, left
// for the engineer and overwritten by the next run) and `.kelva-new` (the new
// content, moved into place with `/bin/mv -f`), all 0644:
//   /usr/share/zoneinfo/zoneinfos, allzones, zoneinfo.tar.bz2
//
// Events: "preflight" (read the list, compare it with the carried one, ask
// the clock tool, take the configuration lock, read the list again under
// it), "backup", "apply", "check". Outcomes as job.h says; "restored" when a
// move or the check failed and the old files were written back.
//
// What is kept to be written back is read whole (Device::ReadWhole): the
// firmware's archive can be larger than the 64 KiB of ReadFile. Writing back
// goes through `.kelva-new` and the same move, never into the file itself,
// so a failure part way never leaves a file half written.
//
// Threading: runs on the job's thread with its Device (job.h).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/configure/device.h"
#include "internal/configure/job.h"

namespace kelva::configure {

inline constexpr char kZoneList[] = "/usr/share/zoneinfo/zoneinfos";
inline constexpr char kZoneAll[] = "/usr/share/zoneinfo/allzones";
inline constexpr char kZoneArchive[] = "/usr/share/zoneinfo/zoneinfo.tar.bz2";
inline constexpr char kClockDataCommand[] = "/etc/config-tools/get_clock_data timezone-strings-json";

// "/bin/mv -f <path>.kelva-new <path>".
std::string zoneMoveCommand(const std::string& path);

// The number of zones in the clock tool's answer: the elements of the JSON
// array it should be, or, when it is not one, the double quotes in it
// divided by two.
int offeredZones(std::string_view answer);

// Writes back the saved content of each of `files`, in order: the content to
// <file>.kelva-new (0644), then the move into place; a failure is remembered
// and the others are still written back. Then `/bin/sync`. Returns the first
// error.
base::Error restoreZones(Device& device, const std::map<std::string, std::string>& saved,
                         const std::vector<std::string>& files);

// Runs the job. Returns the outcome.
std::string InstallTimezoneList(Device& device, const Progress& progress);

}  // namespace kelva::configure
