/*
 * Implements the test Device: each file operation first logs "op path" and asks FailWith through
 * Fault, checks the whitelist where it writes or removes, then acts on the MemorySession `files`.
 * Writes stamp the map mtimes_ with `clock`, and ModTime prefers that map over the session's own
 * time, so tests set times through `clock` and SetModTime. Run logs the command, defers to OnRun,
 * and otherwise answers only the two date commands.
 */
#include "internal/configure/testing/fake_device.h"

#include "internal/configure/whitelist.h"

namespace kelva::configure::testing {
namespace {

int64_t Seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

FakeDevice::FakeDevice() = default;

base::Error FakeDevice::Fault(const std::string& op, const std::string& path) {
  calls.push_back(op + " " + path);
  return FailWith ? FailWith(op, path) : base::Error();
}

// Shared body of CreateExclusive and WriteFile, run after their fault check. Chmod after the
// create leaves the file with exactly `perm`; Close runs even when Write failed, the time is
// stamped either way, and a write error wins over a close error.
base::Error FakeDevice::Write(const std::string& path, const std::string& data, uint32_t perm,
                              bool exclusive) {
  if (base::Error err = allowedWrite(path)) return err;
  auto w = exclusive ? files.CreateExclusive(path, perm) : files.Create(path, perm);
  if (!w) return w.error();
  if (base::Error err = files.Chmod(path, perm)) return err;
  base::Error err = (*w)->Write(data);
  base::Error closed = (*w)->Close();
  mtimes_[path] = clock;
  return err ? err : closed;
}

base::Error FakeDevice::CreateExclusive(const std::string& path, const std::string& data,
                                        uint32_t perm) {
  if (base::Error err = Fault("create", path)) return err;
  return Write(path, data, perm, true);
}

base::Error FakeDevice::WriteFile(const std::string& path, const std::string& data, uint32_t perm) {
  if (base::Error err = Fault("write", path)) return err;
  return Write(path, data, perm, false);
}

base::Error FakeDevice::MkdirAll(const std::string& path) {
  if (base::Error err = Fault("mkdir", path)) return err;
  if (base::Error err = allowedWrite(path)) return err;
  if (base::Error err = files.MkdirAll(path, 0700)) return err;
  return files.Chmod(path, 0700);
}

// The file must exist in the session even when SetModTime gave it a time; otherwise the Stat error
// is returned.
base::Expected<TimePoint> FakeDevice::ModTime(const std::string& path) {
  if (base::Error err = Fault("modtime", path)) return err;
  auto info = files.Stat(path);
  if (!info) return info.error();
  auto it = mtimes_.find(path);
  return it != mtimes_.end() ? it->second : TimePoint(std::chrono::seconds(info->MTime));
}

base::Expected<std::string> FakeDevice::ReadFile(const std::string& path) {
  if (base::Error err = Fault("read", path)) return err;
  return remote::readLimited(files, path, kReadLimit);
}

base::Expected<std::string> FakeDevice::ReadWhole(const std::string& path) {
  if (base::Error err = Fault("readwhole", path)) return err;
  auto info = files.Stat(path);
  if (!info) return info.error();
  // The size is checked before reading, and the read is then bounded by that exact size rather
  // than kReadLimit.
  if (info->Size > kWholeLimit) return base::Error(path + " is larger than 16 MiB");
  return remote::readLimited(files, path, size_t(info->Size));
}

base::Expected<std::string> FakeDevice::ReadLink(const std::string& path) {
  if (base::Error err = Fault("readlink", path)) return err;
  return files.ReadLink(path);
}

base::Error FakeDevice::Remove(const std::string& path) {
  if (base::Error err = Fault("remove", path)) return err;
  if (base::Error err = allowedWrite(path)) return err;
  // Dropping the stamp makes a file later added at this path report the session's own time until
  // it is written.
  mtimes_.erase(path);
  return files.Remove(path);
}

RunResult FakeDevice::Run(const std::string& command, std::chrono::nanoseconds timeout) {
  calls.push_back("run " + command);
  if (OnRun) {
    if (auto r = OnRun(command, timeout)) return *r;
  }
  // With the default clock this answers "1714558272\n"; an OnRun that returns nullopt falls
  // through to here.
  if (command == "/bin/date +%s" || command == "/bin/date -u +%s") {
    return RunResult{std::to_string(Seconds(clock)) + "\n", {}};
  }
  return RunResult{"", base::Error("unexpected command " + command)};
}

// The time argument is ignored; the result is whatever the test put in `status`.
model::ConfigStatus FakeDevice::Status(TimePoint) {
  calls.push_back("status");
  return status;
}

}  // namespace kelva::configure::testing
