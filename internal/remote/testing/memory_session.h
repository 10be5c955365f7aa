// An in-memory FileSession for tests of code above the file session: the
// update engine, configuration jobs, the probe's readers. Behaves like the
// SFTP server of a controller where it matters: errors carry SftpStatus
// (2 missing, 4 failure: an existing target of CreateExclusive or Rename, a
// non-empty directory), Stat and Open follow symbolic links, Lstat and
// ReadDir do not, writes are visible at once. Paths are absolute; no
// normalisation beyond collapsing repeated and trailing slashes.
//
// Faults: set FailWith to return an error for chosen operations; it is
// called with the operation name ("stat", "lstat", "readlink", "open",
// "read", "create", "write", "close", "chmod", "mkdir", "remove", "rmdir",
// "rename", "readdir") and the path before the operation takes effect.
//
// Not thread-safe; one test thread, like the real session.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "internal/remote/sftp.h"

namespace kelva::remote {

class MemorySession : public FileSession {
 public:
  MemorySession();

  // Set-up helpers; parents are created as directories (mode 0755).
  void AddFile(const std::string& path, std::string data, uint32_t mode = 0644);
  void AddDir(const std::string& path, uint32_t mode = 0755);
  void AddSymlink(const std::string& path, std::string target);

  // Inspection: the content of a regular file (following links), or nullopt.
  std::optional<std::string> Content(const std::string& path) const;
  bool Exists(const std::string& path) const;  // lstat semantics
  std::optional<uint32_t> ModeOf(const std::string& path) const;  // full st_mode, lstat

  std::function<base::Error(const std::string& op, const std::string& path)> FailWith;

  base::Expected<FileInfo> Stat(const std::string& path) override;
  base::Expected<FileInfo> Lstat(const std::string& path) override;
  base::Expected<std::string> ReadLink(const std::string& path) override;
  base::Expected<std::unique_ptr<FileReader>> Open(const std::string& path) override;
  base::Expected<std::unique_ptr<FileWriter>> Create(const std::string& path, uint32_t mode) override;
  base::Expected<std::unique_ptr<FileWriter>> CreateExclusive(const std::string& path,
                                                              uint32_t mode) override;
  base::Error Chmod(const std::string& path, uint32_t mode) override;
  base::Error MkdirAll(const std::string& path, uint32_t mode) override;
  base::Error Remove(const std::string& path) override;
  base::Error RemoveDir(const std::string& path) override;
  base::Error Rename(const std::string& from, const std::string& to) override;
  base::Expected<std::vector<FileInfo>> ReadDir(const std::string& path) override;

  struct Node {
    uint32_t mode = 0;     // full st_mode
    std::string data;      // file content, or a link's target
    int64_t mtime = 0;
  };

 private:
  friend class MemoryWriter;
  friend class MemoryReader;
  base::Error Fault(const std::string& op, const std::string& path) const;
  // The path after following links in every element (the last one too when
  // `followLast`); nullopt for a loop.
  std::optional<std::string> Resolve(const std::string& path, bool followLast) const;
  base::Expected<std::unique_ptr<FileWriter>> OpenWrite(const std::string& path, uint32_t mode, bool exclusive);

  std::map<std::string, Node> nodes_;  // by normalised absolute path
};

// The error a controller's SFTP server would give: "op path: sftp: <text>
// (status N)" with an SftpStatus payload.
base::Error SftpError(const std::string& op, const std::string& path, int code);

}  // namespace kelva::remote
