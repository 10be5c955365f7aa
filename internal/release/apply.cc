#include "internal/release/apply.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <re2/re2.h>

#include "internal/base/format.h"
#include "internal/release/download.h"
#include "internal/release/version.h"

namespace kelva::release {
namespace {

bool sameFile(const std::string& a, const std::string& b) {
  return DirOf(a) == DirOf(b) && SameName(BaseOf(a), BaseOf(b));
}

// Writes the marker through a temporary file, so it is whole or absent.
base::Error markForCleanup(System& sys, const std::string& dir, const std::string& old) {
  // A .part name: a marker half written when the program died is swept.
  auto file = sys.CreateTemp(dir, ".kelva-updater-cleanup-", ".part");
  if (!file) return file.error();
  const std::string tmp = (*file)->Path();
  base::Error err = (*file)->Write(old);
  if (base::Error e = (*file)->Close(); !err) err = e;
  if (!err) err = sys.SetMode(tmp, 0644);
  if (!err) err = sys.Rename(tmp, JoinPath(dir, kCleanupMarker));
  if (err) sys.Remove(tmp);
  return err;
}

Applied notWritable(const std::string& downloaded) {
  Applied a;
  a.Path = downloaded;
  a.Message = "The new version was downloaded to " + DirOf(downloaded) +
              ", but this copy of KELVA Updater sits somewhere it cannot replace itself. Close KELVA Updater and "
              "put the downloaded file in its place.";
  return a;
}

Applied failed(base::Error e) {
  Applied a;
  a.Error = std::move(e);
  return a;
}

// Undoes a swap after the new program was put in place.
void rollback(System& sys, const Applied& a) {
  sys.Remove(a.Marker);
  if (!sameFile(a.Path, a.Running)) sys.Remove(a.Path);
  sys.Rename(a.Old, a.Running);
}

// Whether a name is one Apply gives the previous program of `runningName`:
// "NAME.old" or "NAME (N).old".
bool isOwnOld(std::string_view name, std::string_view runningName) {
  const std::string plain = std::string(runningName) + ".old";
  if (SameName(name, plain)) return true;
  const std::string open = std::string(runningName) + " (";
  if (name.size() <= open.size() + 5 || !SameName(name.substr(0, open.size()), open) ||
      !SameName(name.substr(name.size() - 5), ").old")) {
    return false;
  }
  std::string_view digits = name.substr(open.size(), name.size() - open.size() - 5);
  return digits.size() <= 2 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a name of the program's folder is a leftover of a self-update:
// the leftover pattern, or an old name of the running program.
bool leftoverName(std::string_view name, const std::string& running) {
  return IsLeftover(name) || isOwnOld(name, BaseOf(running));
}

// Whether the leftover at `path` of folder `dir` may be removed.
bool removable(System& sys, const std::string& dir, const std::string& path, const std::string& running) {
  return DirOf(path) == dir && leftoverName(BaseOf(path), running) && !sameFile(path, running) &&
         sys.IsRegularFile(path);
}

}  // namespace

base::Expected<std::string> Target(System& sys) { return sys.Executable(); }

bool writableDir(System& sys, const std::string& dir) {
  auto file = sys.CreateTemp(dir, ".kelva-write-test-", "");
  if (!file) return false;
  (*file)->Close();
  return !sys.Remove((*file)->Path()).failed();
}

std::string downloadDir(System& sys) {
  base::Expected<std::string> target = Target(sys);
  if (target) {
    std::string dir = DirOf(*target);
    if (writableDir(sys, dir)) return dir;
  }
  return sys.TempDir();
}

bool followsNamingScheme(std::string_view name) {
#if defined(_WIN32)
  static const RE2 kScheme(R"((?i)^KELVA-Updater-[0-9][0-9A-Za-z.]*\.exe$)");
#else
  static const RE2 kScheme(R"(^KELVA-Updater-[0-9][0-9A-Za-z.]*$)");
#endif
  return RE2::FullMatch(name, kScheme);
}

std::string unique(System& sys, const std::string& path) {
  if (!sys.Exists(path)) return path;
  // "%s (%d)%s" from the part before the last extension and the extension.
  const size_t dot = path.rfind('.');
  const std::string stem = path.substr(0, dot), ext = path.substr(dot);
  for (int n = 2; n <= 99; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!sys.Exists(candidate)) return candidate;
  }
  return path;
}

Applied Apply(System& sys, const std::string& downloaded, const std::string& version) {
  base::Expected<std::string> target = Target(sys);
  if (!target) return failed(target.error());
  const std::string running = *target;
  const std::string dir = DirOf(running);
  if (!writableDir(sys, dir)) return notWritable(downloaded);

  // The version becomes part of a file name only when it is plainly one.
  std::string next = running;
  if (followsNamingScheme(BaseOf(running)) && SafeInFileName(version)) {
    next = JoinPath(dir, "KELVA-Updater-" + version + kProgramSuffix);
  }
  const std::string old = unique(sys, running + ".old");
  if (sys.Rename(running, old)) return notWritable(downloaded);
  const std::string marker = JoinPath(dir, kCleanupMarker);
  // Without the marker the next start still sweeps the .old file by its name.
  markForCleanup(sys, dir, old);
  if (!sameFile(downloaded, next)) {
    if (base::Error e = sys.Rename(downloaded, next)) {
      sys.Rename(old, running);
      sys.Remove(marker);
      return failed(base::Error::Wrap("could not put the new version in place", e));
    }
  }
  Applied a;
  a.Path = next;
  a.Running = running;
  a.Old = old;
  a.Marker = marker;
  base::Expected<std::unique_ptr<Child>> child = sys.Start(next);
  if (!child) {
    rollback(sys, a);
    return failed(base::Error::Wrap("the new version could not be started", child.error()));
  }
  a.Started = true;
  a.Program = std::move(*child);
  return a;
}

base::Error Confirm(System& sys, Applied& applied, std::chrono::milliseconds limit) {
  if (!applied.Started || !applied.Program) return {};
  std::optional<std::string> ended = applied.Program->WaitEnded(limit);
  if (!ended) return {};
  // Its own clean-up may already have removed the previous program (a
  // running file can be deleted on POSIX systems): then there is nothing to
  // put back.
  if (!sys.Exists(applied.Old)) {
    return base::Error("the new version could not be started: it ended at once (" + *ended +
                       ") and the previous program file is gone; download KELVA Updater again");
  }
  rollback(sys, applied);
  applied.Started = false;
  return base::Error("the new version could not be started: it ended at once (" + *ended + ")");
}

bool cleanupIn(System& sys, const std::string& dir, const std::string& running) {
  bool done = true;
  const std::string marker = JoinPath(dir, kCleanupMarker);
  if (base::Expected<std::string> named = sys.ReadFile(marker, 64 * 1024)) {
    std::string path(base::TrimSpace(*named));
    // The marker only names what the sweep below may remove anyway; what
    // it names outside that (another folder, a link, a folder) is left alone.
    if (!path.empty() && removable(sys, dir, path, running)) {
      sys.Remove(path);
      done = !sys.Exists(path);
    }
    if (done) sys.Remove(marker);
  }
  base::Expected<std::vector<DirEntry>> entries = sys.List(dir);
  if (!entries) return done;
  for (const DirEntry& e : *entries) {
    if (!e.Regular || !leftoverName(e.Name, running)) continue;
    const std::string path = JoinPath(dir, e.Name);
    if (sameFile(path, running)) continue;
    sys.Remove(path);
  }
  return done;
}

void CleanupOld(System& sys, std::stop_token stop, int attempts, std::chrono::milliseconds pause) {
  base::Expected<std::string> target = Target(sys);
  if (!target) return;
  const std::string dir = DirOf(*target);
  std::mutex mu;
  std::condition_variable_any cv;
  for (int i = 0; i < attempts && !stop.stop_requested(); ++i) {
    if (cleanupIn(sys, dir, *target)) return;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, pause, [] { return false; });
  }
}

}  // namespace kelva::release
