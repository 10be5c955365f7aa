/*
 * Implements Device over an SSH command runner and file session, both held by reference and not
 * owned, so they must outlive the device. Each change (CreateExclusive, MkdirAll, Remove,
 * WriteFile) first runs allowedWrite and returns its error before any session call. File writes go
 * open, chmod, write, close in that order. Reads pass straight to the session, except ReadWhole,
 * which stats first and compares the byte count. Run turns a non-zero exit into an error, and
 * Status delegates to the injected StatusReader.
 */
#include "internal/configure/device.h"

#include <algorithm>

#include "internal/configure/whitelist.h"

namespace kelva::configure {
namespace {

// Owner-only bits, given at creation and set again by Chmod in MkdirAll.
constexpr uint32_t kDirPerm = 0700;

// Keeps only references and the reader, so a device built on a short-lived session must not
// outlive it.
class SSHDevice : public Device {
 public:
  SSHDevice(remote::CommandRunner& commands, remote::FileSession& files, StatusReader status)
      : commands_(commands), files_(files), status_(std::move(status)) {}

  base::Error CreateExclusive(const std::string& path, const std::string& data,
                              uint32_t perm) override {
    if (base::Error err = allowedWrite(path)) return err;
    // Fails when anything already exists at the path; the early return skips Chmod, so an existing
    // file keeps its bits and content.
    auto w = files_.CreateExclusive(path, perm);
    if (!w) return w.error();
    // The server applies the umask to the bits given at open.
    base::Error err = files_.Chmod(path, perm);
    // Write runs only if Chmod succeeded.
    if (!err) err = (*w)->Write(data);
    // Close runs on every path, so the handle is released. Its error is returned only when Chmod
    // and Write both succeeded; if Chmod failed, the Chmod error wins.
    base::Error closed = (*w)->Close();
    return err ? err : closed;
  }

  base::Error MkdirAll(const std::string& path) override {
    if (base::Error err = allowedWrite(path)) return err;
    if (base::Error err = files_.MkdirAll(path, kDirPerm)) return err;
    // The Chmod also covers a directory that already existed, which MkdirAll leaves as it was.
    return files_.Chmod(path, kDirPerm);
  }

  base::Expected<TimePoint> ModTime(const std::string& path) override {
    auto info = files_.Stat(path);
    if (!info) return info.error();
    // MTime is whole seconds since the epoch, on the controller's clock.
    return TimePoint(std::chrono::seconds(info->MTime));
  }

  base::Expected<std::string> ReadFile(const std::string& path) override {
    return remote::readLimited(files_, path, kReadLimit);
  }

  base::Expected<std::string> ReadWhole(const std::string& path) override {
    auto info = files_.Stat(path);
    if (!info) return info.error();
    if (info->Size > kWholeLimit) {
      return base::Error(path + " has " + std::to_string(info->Size) +
                         " bytes, more than the 16 MiB the updater keeps");
    }
    // One byte more than reported, so a file that grew is noticed.
    auto data = remote::readLimited(files_, path, size_t(info->Size) + 1);
    if (!data) return data.error();
    // The cap is size+1, so a grown file reads exactly one byte too many and is reported "or
    // more". For example, 9 listed and 10 read. A shrunk file reads fewer, for example 1 read.
    if (int64_t(data->size()) != info->Size) {
      return base::Error(path + " changed while it was being read (" + std::to_string(info->Size) +
                         " bytes listed, " + std::to_string(data->size()) +
                         (int64_t(data->size()) > info->Size ? " or more" : "") + " read)");
    }
    return data;
  }

  base::Expected<std::string> ReadLink(const std::string& path) override {
    // Reads need no whitelist check.
    return files_.ReadLink(path);
  }

  base::Error Remove(const std::string& path) override {
    if (base::Error err = allowedWrite(path)) return err;
    return files_.Remove(path);
  }

  RunResult Run(const std::string& command, std::chrono::nanoseconds timeout) override {
    base::Error err;
    remote::Result r = commands_.RunTimeout(command, timeout, &err);
    // Output is stdout followed by stderr, not interleaved.
    RunResult out{r.Stdout + r.Stderr, err, r.TimedOut};
    // A runner error, such as a timeout, is kept as is. Only a clean run with a non-zero code gets
    // a new error: code 1 gives "status 1", and a negative code is treated as a signal.
    if (!err && r.Code != 0) {
      out.Err = base::Error(r.Code > 0 ? "Process exited with status " + std::to_string(r.Code)
                                       : std::string("Process exited with a signal"));
    }
    return out;
  }

  model::ConfigStatus Status(TimePoint now) override {
    // An empty reader, such as nullptr, yields a fixed record marked unknown.
    if (!status_) {
      model::ConfigStatus s;
      s.WebMode = s.TLSProfile = s.Layout = "unknown";
      s.Error = "The controller's settings could not be read over SSH.";
      s.Detail = "no settings reader";
      return s;
    }
    return status_(commands_, files_, now);
  }

  base::Error WriteFile(const std::string& path, const std::string& data, uint32_t perm) override {
    if (base::Error err = allowedWrite(path)) return err;
    auto w = files_.Create(path, perm);
    if (!w) return w.error();
    base::Error err = files_.Chmod(path, perm);
    if (!err) err = (*w)->Write(data);
    // After a Chmod or Write failure the handle is still closed, but only the earlier error is
    // returned.
    if (err) {
      (*w)->Close();
      return err;
    }
    return (*w)->Close();
  }

 private:
  remote::CommandRunner& commands_;
  remote::FileSession& files_;
  StatusReader status_;
};

}  // namespace

std::unique_ptr<Device> NewSSHDevice(remote::CommandRunner& commands, remote::FileSession& files,
                                     StatusReader status) {
  return std::make_unique<SSHDevice>(commands, files, std::move(status));
}

}  // namespace kelva::configure
