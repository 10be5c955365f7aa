// An in-memory controller for tests of the update engine: a file tree behind
// remote::FileSession, and a command runner that understands the few command
// lines the engine sends (df, tar, gzip | tar), unpacking archives into the
// tree. Faults are injected by setting the public knobs (failing unpacks,
// stalled commands, changes made while a command runs). Not thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/engine/link.h"
#include "internal/remote/client.h"
#include "internal/remote/sftp.h"

namespace kelva::engine::testing {

struct Node {
  enum class Kind { kDir, kFile, kLink } kind = Kind::kFile;
  uint32_t perm = 0644;
  int64_t mtime = 1700000000;
  std::string data;    // file contents
  std::string target;  // link target (absolute)
};

class FakeController {
 public:
  FakeController();

  // The tree. Paths are absolute and clean; parents are created as needed.
  void Dir(const std::string& path, uint32_t perm = 0755);
  void File(const std::string& path, std::string data, uint32_t perm = 0644);
  void Symlink(const std::string& path, std::string target);
  bool Exists(const std::string& path) const { return nodes_.count(path) > 0; }
  const Node* Get(const std::string& path) const;
  std::string Read(const std::string& path) const;  // "" when missing
  // Paths directly below `dir`, in listing order.
  std::vector<std::string> Children(const std::string& dir) const;

  // --- knobs
  std::string DfOutput;               // what df prints; "" makes both forms fail
  bool DfPWorks = true;               // whether "df -Pk /var/www" works
  bool TarGzip = true;                // tar understands -z
  bool GzipWorks = true;              // the gzip | tar pipe works
  int FailUnpacksAfter = -1;          // unpacks that succeed before all fail (-1: none fail)
  std::string UnpackFailure = "tar: write error";  // what a failing unpack prints
  // Commands for which this returns true stall: they run into the time limit
  // they were given, as a command that never returns does.
  std::function<bool(const std::string& cmd)> Stalls;
  // Called before each command runs (tests change the tree under a job).
  std::function<void(FakeController&, const std::string& cmd)> BeforeCommand;
  // Called after an archive was unpacked into the tree (tests corrupt it).
  std::function<void(FakeController&)> AfterUnpack;
  // Called with the byte count before each write to a remote file; an error
  // fails the write.
  std::function<base::Error(const std::string& path, size_t bytes)> OnWrite;
  // Bytes that Open of a path yields instead of its content.
  std::map<std::string, std::string> ReadOverride;
  base::Error DialError;  // non-empty: dialling fails with it

  std::vector<std::string> Commands;  // every command line run, in order
  std::vector<std::chrono::nanoseconds> Limits;  // the time limit each was given

  Dialer MakeDialer();

  // Implementation for the fake session classes.
  // The path with every symbolic link on the way resolved (the last
  // component only with followLast), as the kernel would walk it.
  std::string Real(const std::string& path, bool followLast) const;
  base::Expected<const Node*> Resolve(const std::string& path, bool follow) const;
  Node* Mutable(const std::string& path) { return nodes_.count(path) ? &nodes_[path] : nullptr; }
  void Erase(const std::string& path) { nodes_.erase(path); }
  void Put(const std::string& path, Node n);
  remote::Result RunCommand(const std::string& cmd);
  // RunCommand within a limit: a stalled command gives TimedOut and the
  // limit's error in *err.
  remote::Result RunWithin(const std::string& cmd, std::chrono::nanoseconds limit, base::Error* err);

 private:
  base::Error Unpack(const std::string& archivePath);
  std::map<std::string, Node> nodes_;
  int unpacks_ = 0;
};

// An SFTP "no such file" error.
base::Error Missing(const std::string& path);

}  // namespace kelva::engine::testing
