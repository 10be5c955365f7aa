/*
 * Drives one update from start to finish and reports each step as an event through the caller's
 * progress callback. The package is inspected first. Then the controller is reached, the current
 * software is saved locally, space is checked, and the backup and then the package are uploaded,
 * unpacked and verified. A failure before the unpack leaves the controller reported as unchanged,
 * while a failure during or after it unpacks the backup again. The Update object holds the
 * backup's remote name and the final event, which goes out only after the uploaded package is
 * removed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "internal/archive/archive.h"
#include "internal/engine/backup.h"
#include "internal/engine/engine.h"
#include "internal/engine/remote_steps.h"
#include "internal/engine/paths.h"
#include "internal/engine/upload.h"
#include "internal/remote/format.h"
#include "internal/remote/probe.h"

namespace kelva::engine {
namespace {

constexpr char kUnchanged[] = "Nothing on the controller was changed.";
constexpr char kCancelled[] = "the update was cancelled";

// The local temporary file of the backup; removed when it goes out of scope.
class TempFile {
 public:
  // mkstemps fills the six X characters and leaves the 7-character ".tar.gz" suffix intact. On
  // failure, the error names the directory and errno's text.
  static base::Expected<std::unique_ptr<TempFile>> Create(const std::string& dir) {
    std::string pattern = dir + "/kelva-backup-XXXXXX.tar.gz";
    const int fd = mkstemps(pattern.data(), 7);
    if (fd < 0) return base::Error("create temporary file in " + dir + ": " + std::strerror(errno));
    return std::unique_ptr<TempFile>(new TempFile(pattern, fd));
  }
  // Closes only when Close has not already run, and always unlinks, so the local backup file does
  // not outlive the object.
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // fd_ is cleared before close so the destructor never closes the descriptor a second time, even
  // when close fails.
  base::Error Close() {
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) return base::Error("close " + path_ + ": " + std::strerror(errno));
    return {};
  }

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// A directory set in the Environment wins; otherwise a non-empty TMPDIR is used, else /tmp.
std::string TempDir(const Environment& env) {
  if (!env.TempDir.empty()) return env.TempDir;
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

class Update {
 public:
  Update(std::stop_token stop, const Options& opts, const Environment& env)
      : stop_(std::move(stop)), opts_(opts), env_(env) {}

  void Run() {
    // Declared in this order so the file session closes before the link.
    std::unique_ptr<Link> link;
    std::unique_ptr<remote::FileSession> fs;
    RunSteps(link, fs);
    fs.reset();
    link.reset();
  }

 private:
  // Every event carries backup_, which stays empty until the backup is stored on the controller.
  // Without OnProgress the event is dropped.
  void Emit(model::Event e) {
    e.Backup = backup_;
    if (opts_.OnProgress) opts_.OnProgress(e);
  }
  void Step(const std::string& step, const std::string& state, const std::string& message, int percent = -1) {
    Emit({step, state, message, percent});
  }
  void Unchanged(const std::string& step, const std::string& message, const std::string& detail = "") {
    Emit({step, "error", message, -1, detail, "", "unchanged", kUnchanged});
  }

  // Cancellation is checked only before connecting and before the backup; once the backup starts,
  // the run goes on to its end. Each return before Install emits an "unchanged" outcome.
  void RunSteps(std::unique_ptr<Link>& link, std::unique_ptr<remote::FileSession>& fs) {
    auto info = archive::Inspect(opts_.Archive);
    if (!info) return Unchanged("connect", "The embedded package is not usable.", info.error().message());
    auto entries = archive::ReadEntries(opts_.Archive);
    if (!entries) return Unchanged("connect", "The embedded package is not usable.", entries.error().message());
    if (stop_.stop_requested()) return Unchanged("connect", "Update was cancelled.", kCancelled);

    Step("connect", "running", "Connecting");
    auto dialed = env_.Dial(opts_.Host, opts_.Login);
    if (!dialed) {
      const auto& l = opts_.Login;
      auto st = remote::ClassifyLogin(dialed.error(), l.Password, l.HasPassword, l.HostKeys.get());
      return Unchanged("connect", st.Text, st.Detail);
    }
    link = std::move(*dialed);
    Step("connect", "ok", "Connected");

    Step("verify", "running", "Checking /var/www/KELVA");
    auto opened = link->OpenFiles();
    if (!opened) return Unchanged("verify", "Could not open a file session.", opened.error().message());
    fs = std::move(*opened);
    auto kelva = remote::HasKELVA(*fs);
    if (!kelva) return Unchanged("verify", "Could not read the controller.", kelva.error().message());
    if (!*kelva) return Unchanged("verify", "/var/www/KELVA was not found.");
    Step("verify", "ok", "KELVA found");

    if (stop_.stop_requested()) return Unchanged("backup", "Update was cancelled.", kCancelled);
    Step("backup", "running", "Saving the current software");
    // The databases present now are the ones verifyTree later requires to still exist.
    auto databases = existingDataFiles(*fs);
    if (!databases) return Unchanged("backup", "Could not read the controller.", databases.error().message());
    auto local = TempFile::Create(TempDir(env_));
    if (!local) return Unchanged("backup", "Could not create the backup.", local.error().message());
    auto saved = writeBackup(*fs, (*local)->fd());
    // The descriptor is closed with its error dropped, so the read error is the one reported.
    if (!saved) {
      (void)(*local)->Close();
      return Unchanged("backup", "Could not read the current software.", saved.error().message());
    }
    if (auto err = (*local)->Close()) return Unchanged("backup", "Could not create the backup.", err.message());
    struct stat st {};
    if (stat((*local)->path().c_str(), &st) != 0) {
      return Unchanged("backup", "Could not create the backup.",
                       "stat " + (*local)->path() + ": " + std::strerror(errno));
    }

    auto free = freeBytes(link->Commands());
    if (!free) return Unchanged("backup", "Could not read free space on the controller.", free.error().message());
    // Room for the backup, the package and 8388608 more bytes. For example, a 10485760-byte backup
    // and a 5242880-byte package need 24117248 bytes free.
    const int64_t needed = static_cast<int64_t>(st.st_size) + static_cast<int64_t>(opts_.Archive.size()) + 8388608;
    if (*free < needed) {
      return Unchanged("backup", "Not enough free space on the controller.",
                       "Need " + remote::FormatBytes(needed) + ", " + remote::FormatBytes(*free) + " free.");
    }

    const std::string backup = backupName(env_.Clock->Now());
    // A partly written remote backup is removed before the run ends unchanged.
    if (auto err = uploadFile(*fs, (*local)->path(), backup)) {
      (void)fs->Remove(backup);
      return Unchanged("backup", "Could not store the backup.", err.message());
    }
    // Resetting runs TempFile's destructor, which deletes the local file.
    local->reset();  // the local copy is no longer needed
    // backup_ is set only now, so events and a restore refer to a backup that is fully stored.
    backup_ = backup;
    Step("backup", "ok", "Backup stored on the controller");

    Step("upload", "running", "Uploading", 0);
    auto progress = [this](int p) { Step("upload", "running", "Uploading", p); };
    if (auto err = uploadBytes(*fs, opts_.Archive, kUploadPath, progress)) {
      (void)fs->Remove(kUploadPath);
      return Unchanged("upload", "Upload failed.", err.message());
    }
    Step("upload", "ok", "Upload complete", 100);

    std::vector<std::string> names;
    for (const auto& e : *entries) {
      // Directory entries get a trailing "/" so that dirsWritten also counts the directory itself.
      names.push_back(e.kind == archive::Entry::Kind::kDirectory ? e.path + "/" : e.path);
    }
    Install(*link, *fs, *info, names, *databases, *saved);
    // Whatever happened, the uploaded package does not stay in /tmp.
    (void)fs->Remove(kUploadPath);
    // Sent after the removal, so the outcome is the last event the caller receives.
    if (final_) Emit(*final_);
  }

  // The steps after the upload. Leaves the final event in final_ so that it
  // goes out after the uploaded package has been removed.
  void Install(Link& link, remote::FileSession& fs, const archive::Info& info,
               const std::vector<std::string>& names, const std::vector<std::string>& databases,
               const std::vector<std::string>& backupNames) {
    Step("extract", "running", "Installing files");
    // A written-into path that is not a real directory stops the install before tar runs. Nothing
    // has changed yet, so no restore is attempted.
    if (auto err = checkDirs(fs, names)) {
      final_ = model::Event{"extract", "error", "Install failed.", -1, err.message(), "", "unchanged", kUnchanged};
      return;
    }
    Unpacked u = extractArchive(link.Commands(), kUploadPath);
    if (u.err) return Restore(link, fs, "extract", "Install failed.", u, backupNames);
    Step("extract", "ok", "Files installed");

    Step("verify_files", "running", "Checking files");
    if (auto err = verifyTree(fs, info, databases)) {
      return Restore(link, fs, "verify_files", "Verification failed.", Unpacked{err, false}, backupNames);
    }
    // Old backups are pruned only after a verified install, sparing the one just stored.
    pruneBackups(fs, backup_);
    final_ = model::Event{"verify_files", "ok", "Files match this package", -1, "", "",
                          "success", "UI " + info.Version + " is installed.", info.Version};
  }

  // Emits the failure at once, then unpacks the backup over the tree. It skips that unpack when
  // the failed tar may still be running or when a directory the backup writes into is not a real
  // directory. Either way, final_ keeps the original failure text in its detail.
  void Restore(Link& link, remote::FileSession& fs, const std::string& step, const std::string& message,
               const Unpacked& failed, const std::vector<std::string>& backupNames) {
    Emit({step, "error", message, -1, failed.err.message()});
    Step("restore", "running", "Putting the previous software back");
    base::Error err;
    if (failed.mayStillRun) {
      err = base::Error("not restoring while the install's tar may still be running");
    } else if (auto bad = checkDirs(fs, backupNames)) {
      err = bad;
    } else {
      err = extractArchive(link.Commands(), backup_).err;
    }
    if (err) {
      final_ = model::Event{"restore", "error", "Could not restore the backup.", -1,
                            failed.err.message() + "\n" + err.message(), "", "restore_failed",
                            "The update failed and the previous software could not be restored. The backup is "
                            "still at " + backup_ + "."};
      return;
    }
    final_ = model::Event{"restore", "ok", "Previous software restored", -1, failed.err.message(), "",
                          "restored", "The previous software was put back."};
  }

  std::stop_token stop_;
  // Held by reference, so the Options and Environment must outlive the Update; Run uses a
  // temporary Update, which satisfies this.
  const Options& opts_;
  const Environment& env_;
  std::string backup_;                 // set once the backup is stored
  std::optional<model::Event> final_;  // the last event after the upload
};

}  // namespace

void Run(std::stop_token stop, const Options& opts, const Environment& env) {
  Update(std::move(stop), opts, env).Run();
}

// Uses a default Environment with an SSH dialer, so the temporary directory comes from TMPDIR or
// /tmp.
void Run(std::stop_token stop, const Options& opts) {
  Environment env;
  env.Dial = SshDialer();
  Run(std::move(stop), opts, env);
}

}  // namespace kelva::engine
