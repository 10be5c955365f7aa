/*
 * Simulates a controller in memory for engine tests. A map from absolute path to Node holds
 * directories, files and symbolic links, and a file session, a command runner and a link all work
 * on one FakeController. Paths resolve through Real, which follows symbolic links component by
 * component. The runner answers only the two df forms and the two unpack forms, unpacking
 * gzip-compressed tar data from a stored file into /var/www/KELVA. Public flags and hooks let a
 * test make df, tar, gzip, writes or dialing fail, stall commands, and inspect every command and
 * time limit sent.
 */
#include "internal/engine/testing/fake_controller.h"

#include <cstring>

#include "internal/archive/gzip_stream.h"
#include "internal/base/format.h"
#include "internal/archive/tar_walker.h"

namespace kelva::engine::testing {
namespace {

using remote::FileInfo;

// "/a" gives "/" and "/a/b" gives "/a"; paths are expected to be absolute.
std::string Parent(const std::string& p) {
  const size_t i = p.rfind('/');
  return i == 0 ? "/" : p.substr(0, i);
}

std::string Base(const std::string& p) { return p.substr(p.rfind('/') + 1); }

base::Error Failure(const std::string& what) { return base::Error::With(what, remote::SftpStatus{4}); }

// Mode combines the file-type bits with the node's permissions. A link reports all permissions and
// its target's length as its size.
FileInfo InfoOf(const std::string& path, const Node& n) {
  FileInfo fi;
  fi.Name = Base(path);
  fi.MTime = n.mtime;
  switch (n.kind) {
    case Node::Kind::kDir: fi.Mode = 0040000 | n.perm; break;
    case Node::Kind::kFile: fi.Mode = 0100000 | n.perm; fi.Size = static_cast<int64_t>(n.data.size()); break;
    case Node::Kind::kLink: fi.Mode = 0120777; fi.Size = static_cast<int64_t>(n.target.size()); break;
  }
  return fi;
}

class Reader : public remote::FileReader {
 public:
  explicit Reader(std::string data) : data_(std::move(data)) {}
  // Copies at most n bytes from the current offset. At the end it returns 0, which is what ends
  // hashRemote's read loop.
  base::Expected<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, data_.size() - off_);
    std::memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t off_ = 0;
};

class Writer : public remote::FileWriter {
 public:
  Writer(FakeController& c, std::string path) : c_(c), path_(std::move(path)) {}
  // OnWrite can refuse a write, given the path and byte count, before anything is stored. The node
  // is looked up on every write, so a file removed after Create makes later writes fail as
  // missing.
  base::Error Write(std::string_view data) override {
    if (c_.OnWrite) {
      if (auto err = c_.OnWrite(path_, data.size())) return err;
    }
    Node* n = c_.Mutable(path_);
    if (n == nullptr) return Missing(path_);
    n->data.append(data);
    return {};
  }
  base::Error Close() override { return {}; }

 private:
  FakeController& c_;
  std::string path_;
};

class Files : public remote::FileSession {
 public:
  explicit Files(FakeController& c) : c_(c) {}
  // Stat follows a final link and Lstat does not. Both name the result after the path as asked.
  base::Expected<FileInfo> Stat(const std::string& path) override { return Info(path, true); }
  base::Expected<FileInfo> Lstat(const std::string& path) override { return Info(path, false); }
  base::Expected<std::string> ReadLink(const std::string& path) override {
    const Node* n = c_.Get(c_.Real(path, false));
    if (n == nullptr) return Missing(path);
    if (n->kind != Node::Kind::kLink) return Failure("not a link");
    return n->target;
  }
  // ReadOverride is keyed by the path as passed, not the resolved one. It replaces the content
  // served without changing the stored file, for example to make a hash differ.
  base::Expected<std::unique_ptr<remote::FileReader>> Open(const std::string& path) override {
    auto n = c_.Resolve(path, true);
    if (!n) return n.error();
    if ((*n)->kind != Node::Kind::kFile) return Failure("not a file");
    auto o = c_.ReadOverride.find(path);
    return std::unique_ptr<remote::FileReader>(std::make_unique<Reader>(o != c_.ReadOverride.end() ? o->second : (*n)->data));
  }
  // Follows a final link and refuses anything but a regular file there. An existing file keeps its
  // permissions, but a fresh node replaces it, so its contents start empty.
  base::Expected<std::unique_ptr<remote::FileWriter>> Create(const std::string& link, uint32_t mode) override {
    const std::string path = c_.Real(link, true);
    const Node* n = c_.Get(path);
    if (n != nullptr && n->kind != Node::Kind::kFile) return Failure("not a file");
    Node f;
    f.perm = n ? n->perm : mode;
    return Open(path, std::move(f));
  }
  // Does not follow a final link, so even a dangling link at the path counts as existing.
  base::Expected<std::unique_ptr<remote::FileWriter>> CreateExclusive(const std::string& link, uint32_t mode) override {
    const std::string path = c_.Real(link, false);
    if (c_.Get(path) != nullptr) return Failure("file exists");
    Node f;
    f.perm = mode;
    return Open(path, std::move(f));
  }
  base::Error Chmod(const std::string& path, uint32_t mode) override {
    Node* n = c_.Mutable(c_.Real(path, true));
    if (n == nullptr) return Missing(path);
    n->perm = mode & 07777;
    return {};
  }
  base::Error MkdirAll(const std::string& path, uint32_t mode) override {
    c_.Dir(path, mode);
    return {};
  }
  // Removes a link itself rather than its target, and refuses directories.
  base::Error Remove(const std::string& path) override {
    const std::string real = c_.Real(path, false);
    const Node* n = c_.Get(real);
    if (n == nullptr) return Missing(path);
    if (n->kind == Node::Kind::kDir) return Failure("is a directory");
    c_.Erase(real);
    return {};
  }
  base::Error RemoveDir(const std::string& path) override {
    if (!c_.Children(path).empty()) return Failure("not empty");
    c_.Erase(path);
    return {};
  }
  base::Error Rename(const std::string& from, const std::string& to) override {
    const Node* n = c_.Get(from);
    if (n == nullptr) return Missing(from);
    if (c_.Get(to) != nullptr) return Failure("exists");
    Node copy = *n;
    c_.Erase(from);
    c_.Put(to, copy);
    return {};
  }
  base::Expected<std::vector<FileInfo>> ReadDir(const std::string& path) override {
    auto n = c_.Resolve(path, true);
    if (!n) return n.error();
    if ((*n)->kind != Node::Kind::kDir) return Failure("not a directory");
    const std::string real = c_.Real(path, true);
    std::vector<FileInfo> out;
    for (const auto& child : c_.Children(real)) out.push_back(InfoOf(child, *c_.Get(child)));
    return out;
  }

 private:
  base::Expected<FileInfo> Info(const std::string& path, bool follow) {
    auto n = c_.Resolve(path, follow);
    if (!n) return n.error();
    return InfoOf(path, **n);
  }
  // The parent must exist under its exact path. The new node replaces any old one, and the
  // returned writer appends to it.
  base::Expected<std::unique_ptr<remote::FileWriter>> Open(const std::string& path, Node f) {
    if (c_.Get(Parent(path)) == nullptr) return Missing(Parent(path));
    c_.Put(path, std::move(f));
    return std::unique_ptr<remote::FileWriter>(std::make_unique<Writer>(c_, path));
  }
  FakeController& c_;
};

class Runner : public remote::CommandRunner {
 public:
  explicit Runner(FakeController& c) : c_(c) {}
  // Runs with no effective limit. OutputTimeout turns a non-zero exit into an error and returns
  // stdout followed by stderr.
  base::Expected<std::string> Output(const std::string& cmd) override {
    return OutputTimeout(cmd, std::chrono::nanoseconds::max());
  }
  base::Expected<std::string> OutputTimeout(const std::string& cmd, std::chrono::nanoseconds limit) override {
    base::Error err;
    remote::Result r = c_.RunWithin(cmd, limit, &err);
    if (err) return err;
    if (!r.OK()) return base::Error("Process exited with status " + std::to_string(r.Code));
    return r.Stdout + r.Stderr;
  }
  remote::Result RunTimeout(const std::string& cmd, std::chrono::nanoseconds limit, base::Error* err) override {
    return c_.RunWithin(cmd, limit, err);
  }

 private:
  FakeController& c_;
};

class FakeLink : public Link {
 public:
  explicit FakeLink(FakeController& c) : runner_(c), c_(c) {}
  remote::CommandRunner& Commands() override { return runner_; }
  base::Expected<std::unique_ptr<remote::FileSession>> OpenFiles() override {
    return std::unique_ptr<remote::FileSession>(std::make_unique<Files>(c_));
  }

 private:
  Runner runner_;
  FakeController& c_;
};

}  // namespace

base::Error Missing(const std::string& path) {
  return base::Error::With(path + ": file does not exist", remote::SftpStatus{2});
}

// Starts with /, a world-writable sticky /tmp, /var/www, and a df table whose Available column
// reports 64512 1K blocks.
FakeController::FakeController() {
  Node root;
  root.kind = Node::Kind::kDir;
  root.perm = 0755;
  nodes_["/"] = root;
  Dir("/tmp", 01777);
  Dir("/var/www");
  DfOutput =
      "Filesystem     1024-blocks  Used Available Capacity Mounted on\n"
      "www                 65536  1024     64512       2% /var/www\n";
}

// Missing parents are created first as directories, recursively through Dir.
void FakeController::Put(const std::string& path, Node n) {
  if (path != "/" && !nodes_.count(Parent(path))) Dir(Parent(path));
  nodes_[path] = std::move(n);
}

// An existing directory keeps its permissions; anything else at the path is replaced by a new
// directory.
void FakeController::Dir(const std::string& path, uint32_t perm) {
  if (auto* n = Mutable(path); n && n->kind == Node::Kind::kDir) return;
  Node d;
  d.kind = Node::Kind::kDir;
  d.perm = perm;
  Put(path, d);
}

void FakeController::File(const std::string& path, std::string data, uint32_t perm) {
  Node f;
  f.data = std::move(data);
  f.perm = perm;
  Put(path, f);
}

void FakeController::Symlink(const std::string& path, std::string target) {
  Node l;
  l.kind = Node::Kind::kLink;
  l.target = std::move(target);
  Put(path, l);
}

const Node* FakeController::Get(const std::string& path) const {
  auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::string FakeController::Read(const std::string& path) const {
  const Node* n = Get(path);
  return n ? n->data : "";
}

// The map is ordered, so the scan starts at the first key not below prefix and stops at the first
// key that no longer starts with it. Only keys without a further "/" are direct children; for
// "/var", "/var/www" is listed and "/var/www/KELVA" is not.
std::vector<std::string> FakeController::Children(const std::string& dir) const {
  std::vector<std::string> out;
  const std::string prefix = dir == "/" ? "/" : dir + "/";
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (it->first.size() > prefix.size() && it->first.find('/', prefix.size()) == std::string::npos) {
      out.push_back(it->first);
    }
  }
  return out;
}

// Walks the components from the root, skipping empty ones. A link met before the last component,
// or at the last when followLast is set, restarts resolution on its target with the rest of the
// path appended. For example, with /var/www/KELVA/ui linking to /data, "/var/www/KELVA/ui/x"
// becomes "/data/x".
std::string FakeController::Real(const std::string& path, bool followLast) const {
  std::string cur;
  size_t i = 1;
  for (int hops = 0; i <= path.size() && hops < 16;) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    std::string next = cur + "/" + part;
    const Node* n = Get(next);
    const bool last = j == path.size();
    if (n && n->kind == Node::Kind::kLink && (!last || followLast)) {
      ++hops;
      // Restart on the target with the rest of the path appended.
      std::string rest = last ? "" : path.substr(j);
      return Real(n->target + rest, followLast);
    }
    cur = next;
  }
  return cur.empty() ? "/" : cur;
}

// A missing result is reported under the path as asked, not the resolved one.
base::Expected<const Node*> FakeController::Resolve(const std::string& path, bool follow) const {
  const Node* n = Get(Real(path, follow));
  if (n == nullptr) return Missing(path);
  return n;
}

// Every call records its limit, stalled or not. A command that Stalls selects is recorded but not
// executed, and comes back timed out with an error naming the limit; extractArchive treats that as
// possibly still running.
remote::Result FakeController::RunWithin(const std::string& cmd, std::chrono::nanoseconds limit, base::Error* err) {
  if (err) *err = {};
  Limits.push_back(limit);
  if (BeforeCommand) BeforeCommand(*this, cmd);
  if (Stalls && Stalls(cmd)) {
    Commands.push_back(cmd);
    remote::Result r;
    r.TimedOut = true;
    if (err) *err = base::Error(base::Quote(cmd) + " did not finish within " + base::FormatDuration(limit));
    return r;
  }
  return RunCommand(cmd);
}

// Each command is recorded before it is matched. df -Pk answers only when DfPWorks is set and
// DfOutput is non-empty, and an empty DfOutput makes both df forms fail.
remote::Result FakeController::RunCommand(const std::string& cmd) {
  Commands.push_back(cmd);
  remote::Result r;
  auto ok = [&](std::string out) {
    r.Code = 0;
    r.Stdout = std::move(out);
    return r;
  };
  auto fail = [&](int code, std::string err) {
    r.Code = code;
    r.Stderr = std::move(err);
    return r;
  };
  if (cmd == "df -Pk /var/www") return DfPWorks && !DfOutput.empty() ? ok(DfOutput) : fail(1, "df: unknown option -- P");
  if (cmd == "df -k /var/www") return !DfOutput.empty() ? ok(DfOutput) : fail(1, "df: failed");
  const std::string tarz = "tar -C /var/www/KELVA -xzf ";
  const std::string pipe = "gzip -dc ";
  std::string path;
  if (cmd.rfind(tarz, 0) == 0) {
    if (!TarGzip) return fail(2, "tar: invalid option -- 'z'");
    path = cmd.substr(tarz.size());
  } else if (cmd.rfind(pipe, 0) == 0 && cmd.size() > pipe.size()) {
    const std::string tail = " | tar -C /var/www/KELVA -xf -";
    if (cmd.size() < tail.size() || cmd.compare(cmd.size() - tail.size(), tail.size(), tail) != 0) {
      return fail(127, "sh: unexpected command");
    }
    if (!GzipWorks) return fail(127, "sh: gzip: not found");
    path = cmd.substr(pipe.size(), cmd.size() - pipe.size() - tail.size());
  } else {
    return fail(127, "sh: " + cmd + ": not found");
  }
  // unpacks_ counts only successful unpacks. With FailUnpacksAfter at 1, the install's unpack
  // succeeds and the next one, the restore, fails with UnpackFailure; a negative value never
  // fails.
  if (FailUnpacksAfter >= 0 && unpacks_ >= FailUnpacksAfter) return fail(2, UnpackFailure);
  if (auto err = Unpack(path)) return fail(2, "tar: " + err.message());
  ++unpacks_;
  if (AfterUnpack) AfterUnpack(*this);
  return ok("");
}

// The archive is looked up by exact path. Entry names lose trailing slashes and a leading "./".
// Intermediate links are followed but a final one is not, so an entry under a linked directory
// lands at the link's target. Type '5' entries become directories, and every other type is stored
// with its data and mode like a file.
base::Error FakeController::Unpack(const std::string& archivePath) {
  const Node* a = Get(archivePath);
  if (a == nullptr) return base::Error(archivePath + ": Cannot open: No such file or directory");
  auto gz = archive::GzipStream::Open(a->data);
  if (!gz) return gz.error();
  archive::TarWalker walker(**gz);
  for (;;) {
    auto h = walker.Next();
    if (!h) return h.error();
    if (!*h) return {};
    std::string name = (*h)->name;
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (name.rfind("./", 0) == 0) name = name.substr(2);
    const std::string path = Real("/var/www/KELVA/" + name, false);
    if ((*h)->type == '5') {
      Dir(path, (*h)->mode);
    } else {
      auto data = walker.ReadData();
      if (!data) return data.error();
      Node f;
      f.data = std::move(*data);
      f.perm = (*h)->mode;
      Put(path, std::move(f));
    }
  }
}

// Host and login are ignored, and a set DialError fails every dial. Each success yields a new link
// over this controller, which must outlive the dialer because the lambda captures this.
Dialer FakeController::MakeDialer() {
  return [this](const std::string&, const remote::Login&) -> base::Expected<std::unique_ptr<Link>> {
    if (DialError) return DialError;
    return std::unique_ptr<Link>(std::make_unique<FakeLink>(*this));
  };
}

}  // namespace kelva::engine::testing
