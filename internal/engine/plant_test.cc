// The update engine against real simulated controllers (OpenSSH, tar, gzip,
// df in their own namespaces), with test packages made by kelva-pkg. Runs
// inside the simulated PC's network.
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/engine/engine.h"
#include "internal/remote/host.h"
#include "internal/remote/known_hosts.h"
#include "internal/remote/probe.h"
#include "sim/testing/plant.h"

namespace kelva::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The two test packages, built once per process with kelva-pkg.
class Packages {
 public:
  // The function-local static is built once, on first use, even when several threads call Get.
  static const Packages& Get() {
    static const Packages p;
    return p;
  }
  std::string first, second;  // UI 14.40 and 14.41

 private:
  Packages() {
    // The packages are read into memory, so the build folder can be removed right after.
    char tmpl[] = "/tmp/kelva-engine-pkg-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::map<std::string, std::string> common = {
        {"AboutPage.php", "<?php require_once __DIR__ . '/config.php'; echo KELVA_UI_VERSION; ?>\n"},
        {"index.php", "<?php header('Location: MainMenu.php');\n"},
        {"assets/app.js", "console.log('kelva');\n"},
    };
    // Each version adds a file of its own; the clean test checks that 14.40's file survives the
    // update to 14.41.
    first = Build(dir + "/a", "14.40", common, {{"assets/first-only.js", "// added by 14.40\n"}});
    second = Build(dir + "/b", "14.41", common, {{"partials/footer.php", "<footer>14.41</footer>\n"}});
    fs::remove_all(dir);
  }
  static std::string Build(const std::string& dir, const std::string& version,
                           std::map<std::string, std::string> files, const std::map<std::string, std::string>& extra) {
    files.insert(extra.begin(), extra.end());
    // config.php is written last, over any common entry, and carries the version that verification
    // compares.
    files["config.php"] = "<?php\ndefine('KELVA_UI_VERSION', '" + version + "');\n";
    for (const auto& [path, data] : files) {
      fs::create_directories(fs::path(dir + "/tree/" + path).parent_path());
      std::ofstream(dir + "/tree/" + path, std::ios::binary) << data;
    }
    const std::string out = dir + "/package.tar.gz";
    const std::string cmd = std::string(KELVA_PKG_TOOL) + " build " + dir + "/tree " + out + " >/dev/null";
    // The tool must exit with status 0, and its output is discarded.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// The events of one run; last() is the final event.
struct Result {
  std::vector<model::Event> events;
  const model::Event& last() const { return events.back(); }
  std::vector<std::string> Steps() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      // Upload events with a percent above 0 are dropped, so the sequence does not depend on how
      // many percentages a real upload reports.
      if (!(e.Step == "upload" && e.State == "running" && e.Percent > 0)) out.push_back(e.Step + " " + e.State);
    }
    return out;
  }
};

Result Update(const std::string& controller, const std::string& pkg, remote::Login login = {},
              std::function<void(const model::Event&)> also = nullptr) {
  Result r;
  Options o;
  o.Host = plant::Address(controller);
  o.Archive = pkg;
  o.Login = std::move(login);
  const auto t0 = std::chrono::steady_clock::now();
  o.OnProgress = [&](const model::Event& e) {
    // Setting KELVA_TRACE_EVENTS prints each event with the seconds since the run began.
    if (std::getenv("KELVA_TRACE_EVENTS")) {
      std::fprintf(stderr, "%6.2fs %s %s %s %d\n",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), e.Step.c_str(),
                   e.State.c_str(), e.Message.c_str(), e.Percent);
    }
    r.events.push_back(e);
    if (also) also(e);
  };
  // A default stop token and Environment mean a real SSH connection to the simulated controller.
  Run({}, o);
  EXPECT_FALSE(r.events.empty());
  // An empty event keeps last() valid after a failed expectation.
  if (r.events.empty()) r.events.push_back({});
  return r;
}

std::string Sh(const std::string& controller, const std::string& cmd) {
  auto ran = plant::Exec(controller, cmd);
  // Every command run through Sh must exit with status 0.
  EXPECT_EQ(ran.code, 0) << cmd << ": " << ran.out;
  return ran.out;
}

// A listing of every file below /var/www/KELVA with its digest: the tree's
// state, databases included.
std::string TreeState(const std::string& controller) {
  // find -type f lists no links, so a planted link does not enter the compared state.
  return Sh(controller, "cd /var/www/KELVA && find . -type f | sort | xargs sha256sum");
}

std::vector<std::string> Backups(const std::string& controller) {
  // The "|| true" makes an empty listing, where grep matches nothing, still exit 0.
  auto out = plant::Exec(controller, "ls /var/www | grep '^KELVA-backup-' || true").out;
  std::vector<std::string> v;
  for (const auto& f : base::Fields(out)) v.push_back(f);
  return v;
}

std::string Databases(const std::string& controller) {
  // Errors go into the output too, so a missing database changes the compared text.
  return plant::Exec(controller, "cd /var/www/KELVA && sha256sum test.db log.db 2>&1").out;
}

TEST(PlantUpdate, CleanUpdateThenASecondRemovesTheFirstBackup) {
  const auto& pkgs = Packages::Get();
  const std::string dbs = Databases("clean");
  ASSERT_THAT(dbs, HasSubstr("test.db"));
  // MainMenu.php is on the controller but in neither package, and it must survive both updates.
  Sh("clean", "test -f /var/www/KELVA/MainMenu.php");

  Result r = Update("clean", pkgs.first);
  EXPECT_THAT(r.Steps(), ElementsAre("connect running", "connect ok", "verify running", "verify ok", "backup running",
                                     "backup ok", "upload running", "upload ok", "extract running", "extract ok",
                                     "verify_files running", "verify_files ok"));
  EXPECT_EQ(r.last().Outcome, "success") << r.last().Message << ": " << r.last().Detail;
  EXPECT_EQ(r.last().OutcomeMessage, "UI 14.40 is installed.");
  EXPECT_THAT(r.last().Backup, MatchesRegex("/var/www/KELVA-backup-[0-9]{14}\\.tar\\.gz"));
  // Probe reads the installed UI version from the controller.
  EXPECT_EQ(remote::Probe(plant::Address("clean"), {}).Version, "14.40");
  EXPECT_EQ(Databases("clean"), dbs);
  Sh("clean", "test -f /var/www/KELVA/MainMenu.php && test ! -e /tmp/kelva-update.tar.gz");
  const auto first = Backups("clean");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ("/var/www/" + first[0], r.last().Backup);
  // The backup holds the previous tree without its databases.
  const std::string listing = Sh("clean", "tar -tzf " + r.last().Backup);
  EXPECT_THAT(listing, HasSubstr("MainMenu.php"));
  EXPECT_THAT(listing, ::testing::Not(HasSubstr(".db")));

  // The backup name has one-second resolution, so the second run must start in a later second to
  // get a different name.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a backup name per second
  Result again = Update("clean", pkgs.second);
  EXPECT_EQ(again.last().Outcome, "success") << again.last().Detail;
  EXPECT_EQ(remote::Probe(plant::Address("clean"), {}).Version, "14.41");
  const auto second = Backups("clean");
  // The second run pruned the first backup and left only its own.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  // Files the new package lacks stay.
  Sh("clean", "test -f /var/www/KELVA/assets/first-only.js && test -f /var/www/KELVA/partials/footer.php");
  EXPECT_EQ(Databases("clean"), dbs);
}

TEST(PlantUpdate, TooLittleFreeSpaceChangesNothing) {
  const std::string before = TreeState("small");
  Result r = Update("small", Packages::Get().first);
  EXPECT_EQ(r.last().Message, "Not enough free space on the controller.");
  EXPECT_EQ(r.last().Outcome, "unchanged");
  // The free space may print in MB or in KB.
  EXPECT_THAT(r.last().Detail, MatchesRegex("Need [0-9]+ MB, [0-9]+ (MB|KB) free\\."));
  EXPECT_TRUE(Backups("small").empty());
  EXPECT_EQ(TreeState("small"), before);
}

TEST(PlantUpdate, TarWithoutGzipIsServedByTheGzipPipe) {
  // Confirms the premise: this controller's tar cannot compress.
  ASSERT_NE(plant::Exec("nogzip", "cd /tmp && echo x > f && tar -czf f.tgz f").code, 0)
      << "this controller's tar should not compress";
  Result r = Update("nogzip", Packages::Get().first);
  EXPECT_EQ(r.last().Outcome, "success") << r.last().Detail;
  EXPECT_EQ(remote::Probe(plant::Address("nogzip"), {}).Version, "14.40");
}

// Puts a tar in front of the controller's own that runs it and then, on its
// first call, spoils config.php; with `failLater`, every later call fails.
void SpoilingTar(const std::string& controller, bool failLater) {
  // Copies the real tar to /usr/bin/tar.real and writes a shell script in its place. The first
  // call runs the real tar, then appends to config.php and leaves /tmp/tar.spoiled; later calls
  // either run the real tar or fail with status 2.
  Sh(controller,
     "real=$(command -v tar); cp \"$real\" /usr/bin/tar.real && cat > \"$real\" <<'EOF'\n"
     "#!/bin/sh\n"
     "if [ -e /tmp/tar.spoiled ]; then\n" +
         std::string(failLater ? "  echo 'tar: simulated write error' >&2; exit 2\n" : "  exec /usr/bin/tar.real \"$@\"\n") +
         "fi\n"
         "/usr/bin/tar.real \"$@\" || exit $?\n"
         "echo '// spoiled' >> /var/www/KELVA/config.php; touch /tmp/tar.spoiled\n"
         "EOF\n"
         "chmod 755 \"$real\"");
}

TEST(PlantUpdate, FailedVerificationPutsThePreviousFilesBack) {
  const std::string before = Sh("verify", "sha256sum /var/www/KELVA/config.php");
  // The install's tar spoils config.php; the restore's tar is a later call and runs the real one.
  SpoilingTar("verify", /*failLater=*/false);
  Result r = Update("verify", Packages::Get().first);
  ASSERT_GE(r.events.size(), 3u);
  const auto& failed = r.events[r.events.size() - 3];
  EXPECT_EQ(failed.Message, "Verification failed.");
  // config.php differs only by the appended line, so it alone fails verification.
  EXPECT_EQ(failed.Detail, "config.php does not match this package");
  EXPECT_EQ(r.last().Outcome, "restored") << r.last().Detail;
  EXPECT_EQ(r.last().Message, "Previous software restored");
  EXPECT_EQ(Sh("verify", "sha256sum /var/www/KELVA/config.php"), before);
  Sh("verify", "test -f /var/www/KELVA/assets/first-only.js");  // a restore deletes nothing
  // Only this run's backup exists on the controller.
  EXPECT_EQ(Backups("verify").size(), 1u);
  Sh("verify", "test ! -e /tmp/kelva-update.tar.gz");
}

TEST(PlantUpdate, RestoreThatFailsTooNamesTheBackup) {
  // With failLater set, the restore's unpack fails with the simulated error.
  SpoilingTar("restore", /*failLater=*/true);
  Result r = Update("restore", Packages::Get().first);
  EXPECT_EQ(r.last().Outcome, "restore_failed");
  EXPECT_EQ(r.last().Message, "Could not restore the backup.");
  // The detail runs from the verification failure into the failed restore command.
  EXPECT_THAT(r.last().Detail, HasSubstr("config.php does not match this package\ntar -C /var/www/KELVA -xzf "));
  EXPECT_THAT(r.last().Detail, HasSubstr("tar: simulated write error"));
  ASSERT_EQ(Backups("restore").size(), 1u);
  EXPECT_EQ(r.last().OutcomeMessage,
            "The update failed and the previous software could not be restored. The backup is still at /var/www/" +
                Backups("restore")[0] + ".");
}

TEST(PlantUpdate, ConnectionDroppedDuringTheUploadLeavesTheTreeAlone) {
  const std::string before = TreeState("drop");
  bool dropped = false;
  Result r = Update("drop", Packages::Get().first, {}, [&](const model::Event& e) {
    // Fires only on the first upload progress report, while the run is still uploading.
    if (e.Step == "upload" && e.State == "running" && e.Percent > 0 && !dropped) {
      dropped = true;
      // Ends the controller's side of this connection: its sshd session process.
      auto ran = plant::Exec("drop",
                             "for p in $(pgrep -f '^sshd: root'); do kill -9 $p; done; "
                             "while pgrep -f '^sshd: root' >/dev/null; do sleep 0.05; done");
      EXPECT_EQ(ran.code, 0) << ran.out;
    }
  });
  EXPECT_TRUE(dropped);
  EXPECT_EQ(r.last().Step, "upload");
  EXPECT_EQ(r.last().Message, "Upload failed.");
  EXPECT_EQ(r.last().Outcome, "unchanged");
  EXPECT_EQ(r.last().OutcomeMessage, "Nothing on the controller was changed.");
  // The failed upload left the tree as it was.
  EXPECT_EQ(TreeState("drop"), before);
  // The next run replaces what the dropped one left in /tmp.
  EXPECT_EQ(Update("drop", Packages::Get().first).last().Outcome, "success");
}

TEST(PlantUpdate, PlantedLinkInTheTreeIsNeitherFollowedNorBackedUp) {
  // assets becomes a link to a folder outside the tree, and shadow.php becomes a link to
  // /etc/shadow.
  Sh("link",
     "mkdir -p /root/outside && rm -rf /var/www/KELVA/assets && ln -s /root/outside /var/www/KELVA/assets && "
     "ln -sf /etc/shadow /var/www/KELVA/shadow.php");
  const std::string before = TreeState("link");
  Result r = Update("link", Packages::Get().first);
  EXPECT_EQ(r.last().Step, "extract");
  EXPECT_EQ(r.last().Message, "Install failed.");
  EXPECT_EQ(r.last().Detail, "/var/www/KELVA/assets is not a directory");
  EXPECT_EQ(r.last().Outcome, "unchanged");
  // Nothing was written through the assets link.
  EXPECT_EQ(Sh("link", "ls -A /root/outside"), "");
  EXPECT_EQ(TreeState("link"), before);
  // The backup was stored before the install refused the tree.
  ASSERT_EQ(Backups("link").size(), 1u);
  const std::string listing = Sh("link", "tar -tzf /var/www/" + Backups("link")[0]);
  EXPECT_THAT(listing, ::testing::Not(HasSubstr("shadow")));
  // Neither link is in the backup.
  EXPECT_THAT(listing, ::testing::Not(HasSubstr("assets")));
}

TEST(PlantUpdate, ChangedHostKeyStopsTheUpdateUntilTheNewKeyIsTrusted) {
  char tmpl[] = "/tmp/kelva-engine-keys-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // The test uses a known_hosts store of its own, so pins from other tests do not matter.
  auto store = remote::OpenKnownHosts(dir + "/known_hosts");
  ASSERT_TRUE(store.ok());
  const std::string host = plant::Address("hostkey");
  remote::Login login{plant::RootPassword("hostkey"), true, *store};
  // The first probe pins the controller's current key.
  ASSERT_EQ(remote::Probe(host, login).Status, "kelva");
  ASSERT_TRUE((*store)->Known(remote::Address(host)));

  // New host keys, as a firmware update brings; sshd reads them per connection.
  Sh("hostkey", "rm -f /etc/ssh/ssh_host_*_key* && ssh-keygen -A >/dev/null");
  Result r = Update("hostkey", Packages::Get().first, login);
  EXPECT_EQ(r.last().Step, "connect");
  EXPECT_EQ(r.last().Message, "The controller's SSH key has changed");
  EXPECT_THAT(r.last().Detail, HasSubstr("ssh host key for " + host + ":22 changed: pinned SHA256:"));
  EXPECT_EQ(r.last().Outcome, "unchanged");
  // The run stopped at connect, before any backup was made.
  EXPECT_TRUE(Backups("hostkey").empty());

  // Trusting the new key: forget the old one; the next probe pins the new one.
  ASSERT_FALSE((*store)->Forget(remote::Address(host)));
  EXPECT_EQ(remote::Probe(host, login).Status, "kelva");
  // With the new key pinned, the same login updates normally.
  EXPECT_EQ(Update("hostkey", Packages::Get().first, login).last().Outcome, "success");
  // Removes the temporary store.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelva::engine
