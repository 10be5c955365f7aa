/*
 * Replaces the controller's three zone files with the carried list and archive under the
 * configuration lock, then asks the clock tool whether every carried zone is now offered, and
 * writes the old content back when a move or that check fails. The job moves through preflight,
 * backup, apply and check, and each return passes the Reporter's Fail or End result out as the
 * outcome string. The map filled during backup is what restoreZones later writes back. Installed
 * files change only by moving a `.kelva-new` sibling onto them.
 */
#include "internal/configure/timezone_install.h"

#include <algorithm>
#include <chrono>

#include "internal/base/format.h"
#include "internal/configure/lock.h"
#include "internal/model/model.h"
#include "internal/timezone/timezone.h"

namespace kelva::configure {
namespace {

// Every command run on the device gets this much time. A move that runs past it is treated as
// possibly done.
constexpr std::chrono::seconds kCommandTimeout{60};
constexpr uint32_t kZonePerm = 0644;
// kPrev marks the kept copy of the old content, and kNew marks the staging file that is moved into
// place.
constexpr char kPrev[] = ".kelva-prev";
constexpr char kNew[] = ".kelva-new";
// The path shown to the user as the backup. It is kZoneList with kPrev, and the other two copies
// sit beside it.
constexpr char kListCopy[] = "/usr/share/zoneinfo/zoneinfos.kelva-prev";

// Files are backed up, written, moved and restored in this order. The list comes first, so the
// content read under the lock seeds the saved map before the other two are read.
const std::vector<std::string>& ZoneFiles() {
  static const std::vector<std::string> files = {kZoneList, kZoneAll, kZoneArchive};
  return files;
}

// The archive gets the carried archive. Both list files, zoneinfos and allzones, get the same
// carried list.
std::string NewContent(const std::string& path) {
  return std::string(path == kZoneArchive ? timezone::CarriedArchive() : timezone::CarriedList());
}

// Builds the detail text: the error message, then the trimmed output after a blank when there is
// any. For example: "Process exited with status 1 mv: cannot move: Read-only file system".
std::string ErrorAndOutput(const RunResult& r) {
  std::string out(base::TrimSpace(r.Output));
  return out.empty() ? r.Err.message() : r.Err.message() + " " + out;
}

// Leftover new files go; what cannot be removed is overwritten next time.
void RemoveNew(Device& device) {
  // Each removal's result is dropped, so one staging file that stays does not stop the others
  // going.
  for (const std::string& path : ZoneFiles()) device.Remove(path + kNew);
}

// Turns a lock error into the outcome message, adding a full stop only when the text lacks one. So
// "Another change is running on this controller" becomes "Another change is running on this
// controller. Nothing was changed."
std::string LockRefusal(const base::Error& err) {
  std::string text = err.message();
  if (!text.empty() && text.back() != '.') text += '.';
  return text + " Nothing was changed.";
}

// `added` is the offered count less the old list's count. Three zones before and 500 offered gives
// "497 timezones added.", and 1 takes the singular.
std::string Added(int added, int offered) {
  const std::string offers = "WBM now offers " + std::to_string(offered) +
                             ", including Central Asia and Central and South America.";
  // A controller that listed names the updater does not ship may offer fewer
  // afterwards than before; a negative count would be no sentence.
  if (added <= 0) return "The full timezone list is installed. " + offers;
  return std::to_string(added) + (added == 1 ? " timezone added. " : " timezones added. ") + offers;
}

}  // namespace

// The staging file comes first, so the move replaces the installed file with it.
std::string zoneMoveCommand(const std::string& path) { return "/bin/mv -f " + path + kNew + " " + path; }

// Parsing passes false for exceptions, so text that is not JSON yields a value that is not an
// array and falls to the quote count. A cut answer `["Europe/Berlin","Asi` has three quotes and
// gives 1.
int offeredZones(std::string_view answer) {
  model::Json j = model::Json::parse(answer, nullptr, false);
  if (j.is_array()) return int(j.size());
  return int(std::count(answer.begin(), answer.end(), '"') / 2);
}

base::Error restoreZones(Device& device, const std::map<std::string, std::string>& saved,
                         const std::vector<std::string>& files) {
  // Only the first error is kept. Later ones are dropped, but they do not stop the loop.
  base::Error first;
  for (const std::string& path : files) {
    auto it = saved.find(path);
    // A file absent from `saved` counts as an error and gets neither a write nor a move.
    base::Error err = it == saved.end() ? base::Error("nothing was saved of " + path)
                                        : device.WriteFile(path + kNew, it->second, kZonePerm);
    if (!err) {
      RunResult mv = device.Run(zoneMoveCommand(path), kCommandTimeout);
      // After a failed move its staging file can remain; the job's RemoveNew clears it.
      if (!mv.ok()) err = base::Error(ErrorAndOutput(mv));
    }
    if (err && !first) first = err;
  }
  // Runs after failures as well, and its result is ignored.
  device.Run("/bin/sync", kCommandTimeout);
  return first;
}

std::string InstallTimezoneList(Device& device, const Progress& progress) {
  Reporter r(progress);
  r.Running(kPreflight, "Reading the controller's timezone list");
  auto list = device.ReadWhole(kZoneList);
  if (!list) {
    return r.Fail(kPreflight, "The controller's timezone list could not be read. Nothing was changed.",
                  list.error().message());
  }
  // Count, the number of names the old list had, is the baseline for the added number at the end.
  const timezone::Comparison had = timezone::Missing(*list);
  if (had.Missing.empty()) {
    return r.Fail(kPreflight, "The controller already offers every timezone the updater ships. Nothing was changed.");
  }
  // The clock tool is tried before anything changes. A controller whose result could not be
  // checked afterwards is refused untouched.
  RunResult tool = device.Run(kClockDataCommand, kCommandTimeout);
  if (!tool.ok()) {
    return r.Fail(kPreflight,
                  "This controller does not answer WAGO's clock tool, so the result could not be checked "
                  "afterwards. Nothing was changed.",
                  ErrorAndOutput(tool));
  }
  // The lock is taken only after the read-only checks, so a refusal leaves nothing written.
  auto lock = takeLock(device);
  if (!lock) return r.Fail(kPreflight, LockRefusal(lock.error()));
  // From here the lock is released when this function returns, after the
  // last event. What was decided above was read before the lock was held.
  auto again = device.ReadWhole(kZoneList);
  if (!again) {
    return r.Fail(kPreflight, "The controller's timezone list could not be read. Nothing was changed.",
                  again.error().message());
  }
  // The list is compared with the one read before the lock. A change another PC made between the
  // two reads ends the job unchanged.
  if (*again != *list) {
    return r.Fail(kPreflight,
                  "The controller's timezone list changed while this change was starting, perhaps from "
                  "another PC. Nothing was changed.");
  }
  r.Ok(kPreflight);

  r.Running(kBackup, "Copying the current list and zone data aside");
  // The list read under the lock is reused as its saved content instead of being read again.
  std::map<std::string, std::string> saved{{kZoneList, *again}};
  for (const std::string& path : ZoneFiles()) {
    if (!saved.count(path)) {
      auto data = device.ReadWhole(path);
      if (!data) {
        return r.Fail(kBackup, "Could not read " + path + " to back it up. Nothing was changed.",
                      data.error().message());
      }
      saved[path] = std::move(*data);
    }
    // Each copy is written right after its read. A failure part way leaves earlier `.kelva-prev`
    // copies but no installed file changed.
    if (base::Error err = device.WriteFile(path + kPrev, saved[path], kZonePerm)) {
      return r.Fail(kBackup, "Could not save the copy on the controller. Nothing was changed.", err.message());
    }
  }
  // The kept list copy is passed both as the message and as the backup path.
  r.Ok(kBackup, kListCopy, kListCopy);

  (*lock)->Refresh();
  r.Running(kApply, "Installing the full timezone list");
  for (const std::string& path : ZoneFiles()) {
    // All three staging files are written before any move, so a failed write needs only the
    // staging files removed.
    if (base::Error err = device.WriteFile(path + kNew, NewContent(path), kZonePerm)) {
      RemoveNew(device);
      return r.Fail(kApply, "Could not copy the new timezone files to the controller. Nothing was changed.",
                    err.message());
    }
  }
  // `moved` holds the installed files that may now have new content. Only these are written back
  // when a later move fails.
  std::vector<std::string> moved;
  for (const std::string& path : ZoneFiles()) {
    RunResult mv = device.Run(zoneMoveCommand(path), kCommandTimeout);
    if (mv.ok()) {
      moved.push_back(path);
      continue;
    }
    // A move that ran out of time may still have happened: its file is
    // written back too, which is harmless if it did not.
    if (mv.TimedOut) moved.push_back(path);
    // Only what was moved is written back. If allzones' move fails, only zoneinfos is restored,
    // and the archive, never moved, keeps its old content.
    base::Error back = restoreZones(device, saved, moved);
    RemoveNew(device);
    // The restore error is appended to the move's detail, so both reasons reach the user.
    if (back) {
      return r.End(kApply, kRestoreFailed,
                   "The new timezone files could not be put in place, and the previous ones could not all be "
                   "put back. The previous files are on it as /usr/share/zoneinfo/zoneinfos.kelva-prev and the "
                   "two beside it.",
                   ErrorAndOutput(mv) + "; putting back: " + back.message());
    }
    return r.End(kApply, kRestored,
                 "The new timezone files could not be put in place, so the controller was put back as it was.",
                 ErrorAndOutput(mv));
  }
  // Syncs once, after all three moves have succeeded.
  device.Run("/bin/sync", kCommandTimeout);
  r.Ok(kApply);

  (*lock)->Refresh();
  r.Running(kCheck, "Checking what WBM now offers");
  // The clock tool reads the installed list. The job succeeds only when the tool answers and
  // offers at least the carried count.
  RunResult check = device.Run(kClockDataCommand, kCommandTimeout);
  const int offered = offeredZones(check.Output);
  const int wanted = timezone::CarriedCount();
  if (check.ok() && offered >= wanted) return r.End(kCheck, kSuccess, Added(offered - had.Count, offered));

  // A tool that answered gets the counts and its output in the detail; a tool that failed gets its
  // error and output.
  std::string detail = check.ok() ? "the clock tool offers " + std::to_string(offered) + " of the " +
                                        std::to_string(wanted) + " zones: " +
                                        std::string(base::TrimSpace(check.Output))
                                  : ErrorAndOutput(check);
  // All three files are restored, since every move succeeded before the check.
  base::Error back = restoreZones(device, saved, ZoneFiles());
  RemoveNew(device);
  if (back) {
    return r.End(kCheck, kRestoreFailed,
                 "WBM did not accept the new list and the controller could not be put back. The previous files "
                 "are on it as /usr/share/zoneinfo/zoneinfos.kelva-prev and the two beside it.",
                 detail + "; putting back: " + back.message());
  }
  return r.End(kCheck, kRestored,
               "WBM did not offer every timezone afterwards, so the controller was put back as it was.", detail);
}

}  // namespace kelva::configure
