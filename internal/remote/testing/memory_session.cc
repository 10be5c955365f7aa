/*
 * Provides an in-memory FileSession: a sorted map from cleaned absolute paths to nodes, each
 * holding a mode, data (file contents or link target) and an mtime. Every public operation first
 * asks Fault, which calls the FailWith hook when one is set, so a test can inject an error for any
 * operation and path. Paths then go through Resolve, which follows symbolic links lexically, and
 * failures use the same SftpStatus codes as the real session, 2 for missing and 4 for failure.
 * AddDir, AddFile and AddSymlink build fixtures, and Content, Exists and ModeOf inspect the
 * result.
 */
#include "internal/remote/testing/memory_session.h"

#include <algorithm>
#include <vector>

namespace kelva::remote {
namespace {

// POSIX st_mode type mask, plus the type bits for directory, regular file and symbolic link, the
// same values FileInfo tests.
constexpr uint32_t kTypeMask = 0170000, kDir = 0040000, kReg = 0100000, kLink = 0120000;

// Collapses repeated slashes and resolves "." and ".." lexically.
std::string Clean(const std::string& path) {
  // Always yields an absolute path: relative input is treated as if under "/", and ".." at the top
  // is dropped. Example: "a//b/./../c" gives "/a/c", and "" gives "/".
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string elem = path.substr(pos, next - pos);
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!elem.empty() && elem != ".") {
      parts.push_back(elem);
    }
    pos = next + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Expects a cleaned path: "/a/b" gives "/a", and "/a" or "/" gives "/".
std::string ParentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

// Last element of a cleaned path, or "/" for the root itself.
std::string NameOf(const std::string& p) {
  if (p == "/") return "/";
  return p.substr(p.rfind('/') + 1);
}

// Only codes 2 and 3 have their own text; every other code reads "failure".
const char* Text(int code) {
  switch (code) {
    case 2: return "no such file";
    case 3: return "permission denied";
    default: return "failure";
  }
}

}  // namespace

// Uses the same "op path: sftp: text (status N)" layout and SftpStatus payload as server errors
// from the real session, so FileMissing and code checks behave alike on both.
base::Error SftpError(const std::string& op, const std::string& path, int code) {
  return base::Error::With(op + " " + path + ": sftp: " + Text(code) + " (status " + std::to_string(code) + ")",
                           SftpStatus{code});
}

// Reads from a copy of the contents taken at Open, so later writes to the file are not seen. Fault
// runs before each read, so a test can fail a read partway through. Once pos_ reaches the end,
// Read returns 0.
class MemoryReader : public FileReader {
 public:
  MemoryReader(MemorySession* s, std::string path, std::string data)
      : s_(s), path_(std::move(path)), data_(std::move(data)) {}
  base::Expected<size_t> Read(char* buf, size_t n) override {
    if (base::Error err = s_->Fault("read", path_)) return err;
    size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  MemorySession* s_;
  std::string path_, data_;
  size_t pos_ = 0;
};

// Appends directly to the node at the resolved target path, so content is visible before Close. If
// that node is removed or renamed in the meantime, Write fails with status 4.
class MemoryWriter : public FileWriter {
 public:
  MemoryWriter(MemorySession* s, std::string path, std::string target)
      : s_(s), path_(std::move(path)), target_(std::move(target)) {}
  base::Error Write(std::string_view data) override {
    if (closed_) return base::Error("write " + path_ + ": file already closed");
    if (base::Error err = s_->Fault("write", path_)) return err;
    auto it = s_->nodes_.find(target_);
    if (it == s_->nodes_.end()) return SftpError("write", path_, 4);
    it->second.data.append(data);
    return {};
  }
  base::Error Close() override {
    // The writer is marked closed before Fault is asked, so an injected close error still leaves
    // it closed, and a second Close then succeeds.
    if (closed_) return {};
    closed_ = true;
    return s_->Fault("close", path_);
  }

 private:
  MemorySession* s_;
  std::string path_, target_;
  bool closed_ = false;
};

// The root always starts out as a 0755 directory.
MemorySession::MemorySession() { nodes_["/"] = Node{kDir | 0755, "", 0}; }

base::Error MemorySession::Fault(const std::string& op, const std::string& path) const {
  return FailWith ? FailWith(op, path) : base::Error();
}

// Returns the path with each link replaced by its target, following the last element only when
// followLast is set; relative targets are taken relative to the link's directory. Example: with /l
// -> d, "/l/f" becomes "/d/f". Each expansion restarts the scan, and a path that needs 40
// expansions gives nullopt, so link loops terminate. The result need not exist.
std::optional<std::string> MemorySession::Resolve(const std::string& path, bool followLast) const {
  std::string p = Clean(path);
  for (int hops = 0; hops < 40; ++hops) {
    // Walk the elements; restart when a link is met.
    std::string done = "";
    size_t pos = 1;
    bool restarted = false;
    while (pos <= p.size()) {
      size_t next = p.find('/', pos);
      if (next == std::string::npos) next = p.size();
      std::string elem = p.substr(pos, next - pos);
      std::string cur = done + "/" + elem;
      bool last = next >= p.size();
      auto it = nodes_.find(cur);
      if (it != nodes_.end() && (it->second.mode & kTypeMask) == kLink && (!last || followLast)) {
        const std::string& target = it->second.data;
        std::string base = target.empty() || target[0] != '/' ? (done.empty() ? "" : done) + "/" + target : target;
        p = Clean(base + (last ? "" : p.substr(next)));
        restarted = true;
        break;
      }
      done = cur;
      pos = next + 1;
    }
    if (!restarted) return p;
  }
  return std::nullopt;
}

// Creates missing parents first with AddDir's default mode. An existing directory keeps its mode,
// while any other node at the path is replaced by a directory.
void MemorySession::AddDir(const std::string& path, uint32_t mode) {
  std::string p = Clean(path);
  if (p != "/") AddDir(ParentOf(p));
  auto& n = nodes_[p];
  if ((n.mode & kTypeMask) != kDir) n = Node{kDir | mode, "", 0};
}

// Creates the parent directories and replaces whatever is at the path; mtime is 0.
void MemorySession::AddFile(const std::string& path, std::string data, uint32_t mode) {
  std::string p = Clean(path);
  AddDir(ParentOf(p));
  nodes_[p] = Node{kReg | mode, std::move(data), 0};
}

// The target is stored as given, without resolving it, and the link gets mode 0777.
void MemorySession::AddSymlink(const std::string& path, std::string target) {
  std::string p = Clean(path);
  AddDir(ParentOf(p));
  nodes_[p] = Node{kLink | 0777, std::move(target), 0};
}

// Follows links; a missing path, a link loop or a node that is not a regular file gives nullopt.
std::optional<std::string> MemorySession::Content(const std::string& path) const {
  auto r = Resolve(path, true);
  if (!r) return std::nullopt;
  auto it = nodes_.find(*r);
  if (it == nodes_.end() || (it->second.mode & kTypeMask) != kReg) return std::nullopt;
  return it->second.data;
}

// The last element is not followed, so a dangling link counts as existing.
bool MemorySession::Exists(const std::string& path) const {
  auto r = Resolve(path, false);
  return r && nodes_.count(*r);
}

std::optional<uint32_t> MemorySession::ModeOf(const std::string& path) const {
  auto r = Resolve(path, false);
  if (!r) return std::nullopt;
  auto it = nodes_.find(*r);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.mode;
}

base::Expected<FileInfo> MemorySession::Stat(const std::string& path) {
  if (base::Error err = Fault("stat", path)) return err;
  auto r = Resolve(path, true);
  // nullopt from Resolve means the link expansion limit was hit, reported as status 4.
  if (!r) return SftpError("stat", path, 4);
  auto it = nodes_.find(*r);
  if (it == nodes_.end()) return SftpError("stat", path, 2);
  return FileInfo{NameOf(Clean(path)), int64_t(it->second.data.size()), it->second.mode, it->second.mtime};
}

// Size is the node's data length, which for a link is the length of its target.
base::Expected<FileInfo> MemorySession::Lstat(const std::string& path) {
  if (base::Error err = Fault("lstat", path)) return err;
  auto r = Resolve(path, false);
  if (!r) return SftpError("lstat", path, 4);
  auto it = nodes_.find(*r);
  if (it == nodes_.end()) return SftpError("lstat", path, 2);
  return FileInfo{NameOf(Clean(path)), int64_t(it->second.data.size()), it->second.mode, it->second.mtime};
}

// A missing path or a link loop gives status 2; a node that is not a link gives 4.
base::Expected<std::string> MemorySession::ReadLink(const std::string& path) {
  if (base::Error err = Fault("readlink", path)) return err;
  auto r = Resolve(path, false);
  auto it = r ? nodes_.find(*r) : nodes_.end();
  if (it == nodes_.end()) return SftpError("readlink", path, 2);
  if ((it->second.mode & kTypeMask) != kLink) return SftpError("readlink", path, 4);
  return it->second.data;
}

base::Expected<std::unique_ptr<FileReader>> MemorySession::Open(const std::string& path) {
  if (base::Error err = Fault("open", path)) return err;
  auto r = Resolve(path, true);
  auto it = r ? nodes_.find(*r) : nodes_.end();
  if (it == nodes_.end()) return SftpError("open", path, 2);
  if ((it->second.mode & kTypeMask) != kReg) return SftpError("open", path, 4);
  return std::unique_ptr<FileReader>(new MemoryReader(this, path, it->second.data));
}

// An exclusive create does not follow a final link, so an existing link, even a dangling one,
// makes it fail with 4; Create follows the link and writes to the target. The parent must be an
// existing directory, otherwise status 2 is returned. An existing regular file is emptied at open,
// and a new file gets only the permission bits of mode.
base::Expected<std::unique_ptr<FileWriter>> MemorySession::OpenWrite(const std::string& path, uint32_t mode,
                                                                     bool exclusive) {
  if (base::Error err = Fault("create", path)) return err;
  auto r = Resolve(path, !exclusive);
  if (!r) return SftpError("create", path, 4);
  auto parent = nodes_.find(ParentOf(*r));
  if (parent == nodes_.end() || (parent->second.mode & kTypeMask) != kDir) return SftpError("create", path, 2);
  auto it = nodes_.find(*r);
  if (it != nodes_.end()) {
    if (exclusive || (it->second.mode & kTypeMask) != kReg) return SftpError("create", path, 4);
    it->second.data.clear();
  } else {
    nodes_[*r] = Node{kReg | (mode & 07777), "", 0};
  }
  return std::unique_ptr<FileWriter>(new MemoryWriter(this, path, *r));
}

base::Expected<std::unique_ptr<FileWriter>> MemorySession::Create(const std::string& path, uint32_t mode) {
  return OpenWrite(path, mode, false);
}

base::Expected<std::unique_ptr<FileWriter>> MemorySession::CreateExclusive(const std::string& path, uint32_t mode) {
  return OpenWrite(path, mode, true);
}

base::Error MemorySession::Chmod(const std::string& path, uint32_t mode) {
  if (base::Error err = Fault("chmod", path)) return err;
  auto r = Resolve(path, true);
  auto it = r ? nodes_.find(*r) : nodes_.end();
  if (it == nodes_.end()) return SftpError("chmod", path, 2);
  // Keeps the type bits and replaces only the permission bits.
  it->second.mode = (it->second.mode & kTypeMask) | (mode & 07777);
  return {};
}

// Resolves first, so a link to a directory counts as existing; missing parents are created
// recursively with the same mode. Fault is asked again at each level, so an injected mkdir error
// can hit a parent.
base::Error MemorySession::MkdirAll(const std::string& path, uint32_t mode) {
  if (base::Error err = Fault("mkdir", path)) return err;
  auto r = Resolve(path, true);
  if (!r) return SftpError("mkdir", path, 4);
  auto it = nodes_.find(*r);
  if (it != nodes_.end()) {
    return (it->second.mode & kTypeMask) == kDir ? base::Error() : SftpError("mkdir", path, 4);
  }
  if (*r != "/") {
    if (base::Error err = MkdirAll(ParentOf(*r), mode)) return err;
  }
  nodes_[*r] = Node{kDir | (mode & 07777), "", 0};
  return {};
}

base::Error MemorySession::Remove(const std::string& path) {
  if (base::Error err = Fault("remove", path)) return err;
  // The last element is not followed, so a link is removed itself rather than its target;
  // directories are refused with 4.
  auto r = Resolve(path, false);
  auto it = r ? nodes_.find(*r) : nodes_.end();
  if (it == nodes_.end()) return SftpError("remove", path, 2);
  if ((it->second.mode & kTypeMask) == kDir) return SftpError("remove", path, 4);
  nodes_.erase(it);
  return {};
}

base::Error MemorySession::RemoveDir(const std::string& path) {
  if (base::Error err = Fault("rmdir", path)) return err;
  auto r = Resolve(path, false);
  auto it = r ? nodes_.find(*r) : nodes_.end();
  if (it == nodes_.end()) return SftpError("rmdir", path, 2);
  if ((it->second.mode & kTypeMask) != kDir || *r == "/") return SftpError("rmdir", path, 4);
  // The map is sorted, so any child key sorts right after r + "/". Checking the first key past it
  // is enough to tell whether the directory is empty.
  auto child = nodes_.upper_bound(*r + "/");
  if (child != nodes_.end() && child->first.rfind(*r + "/", 0) == 0) return SftpError("rmdir", path, 4);
  nodes_.erase(it);
  return {};
}

// Neither side follows a final link. A missing source gives 2, an existing destination gives 4,
// and a destination parent that is missing or not a directory gives 2.
base::Error MemorySession::Rename(const std::string& from, const std::string& to) {
  if (base::Error err = Fault("rename", from)) return err;
  auto rf = Resolve(from, false);
  auto rt = Resolve(to, false);
  if (!rf || !nodes_.count(*rf)) return SftpError("rename", from + " to " + to, 2);
  if (!rt) return SftpError("rename", from + " to " + to, 4);
  if (nodes_.count(*rt)) return SftpError("rename", from + " to " + to, 4);
  auto parent = nodes_.find(ParentOf(*rt));
  if (parent == nodes_.end() || (parent->second.mode & kTypeMask) != kDir) {
    return SftpError("rename", from + " to " + to, 2);
  }
  // Move the node and everything below it.
  std::map<std::string, Node> moved;
  // Rewrites the prefix of the node and every key under rf + "/": renaming /a to /b moves /a/x to
  // /b/x, while /ab stays where it is.
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (it->first == *rf || it->first.rfind(*rf + "/", 0) == 0) {
      moved[*rt + it->first.substr(rf->size())] = std::move(it->second);
      it = nodes_.erase(it);
    } else {
      ++it;
    }
  }
  nodes_.merge(moved);
  return {};
}

// Follows links to the directory and lists only direct children, scanning keys under the prefix
// and skipping deeper ones, so entries come out in map key order.
base::Expected<std::vector<FileInfo>> MemorySession::ReadDir(const std::string& path) {
  if (base::Error err = Fault("readdir", path)) return err;
  auto r = Resolve(path, true);
  auto it = r ? nodes_.find(*r) : nodes_.end();
  if (it == nodes_.end()) return SftpError("opendir", path, 2);
  if ((it->second.mode & kTypeMask) != kDir) return SftpError("opendir", path, 4);
  std::string prefix = *r == "/" ? "/" : *r + "/";
  std::vector<FileInfo> out;
  for (auto c = nodes_.upper_bound(prefix); c != nodes_.end() && c->first.rfind(prefix, 0) == 0; ++c) {
    std::string rest = c->first.substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string::npos) continue;
    out.push_back(FileInfo{rest, int64_t(c->second.data.size()), c->second.mode, c->second.mtime});
  }
  return out;
}

}  // namespace kelva::remote
