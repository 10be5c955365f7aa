// The App's release watcher, state and self-update job, over FakeReleases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/core/app.h"
#include "app/core/testing/fake_controllers.h"
#include "app/core/testing/fake_releases.h"
#include "app/core/testing/recording_shell.h"
#include "internal/release/page.h"

namespace kelva::app {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::FakeControllers;
using testing::FakeReleases;
using testing::RecordingShell;

// Builds a manifest for `version`. With `linux` set it also gets a Linux download whose link and
// file name carry the version, plus a 10 and a 64-character digest. Without it, StartSelfUpdate
// refuses, as in SelfUpdateRefusals.
model::Manifest Release(const std::string& version, bool linux = true) {
  model::Manifest m{.Version = version};
  if (linux) m.Linux = {"https://downloads.test/KELVA-Updater-" + version, "KELVA-Updater-" + version, 10, std::string(64, 'a')};
  return m;
}

// Each test starts an App whose release source is releases_, then reads back what the App did from
// the release:status events that the RecordingShell kept.
class AppReleaseTest : public ::testing::Test {
 protected:
  // Table tests also call TearDown between cases. The null check and the reset make the fixture's
  // own final call a no-op for the App. Clearing the variable keeps one test's downloads page from
  // reaching the next.
  void TearDown() override {
    if (app_) app_->shutdown(shell_.get());
    app_.reset();
    ::unsetenv("KELVA_UPDATER_DOWNLOADS_PAGE");
  }

  // Builds and starts the App; its first check runs at once.
  void Start(const std::string& build = "14.33", std::chrono::milliseconds interval = std::chrono::hours(6)) {
    // The build version and the package version are set apart: inspect always reports 14.33, so a
    // "dev" build still reads as 14.33. The failing configDir leaves the App without a store of
    // SSH keys.
    App::Options o;
    o.build = {build, "on"};
    o.configDir = []() -> base::Expected<std::string> { return base::Error("none in tests"); };
    o.inspect = [](std::string_view) -> base::Expected<archive::Info> { return archive::Info{.Version = "14.33"}; };
    // The 1 ms quit delay lets StartedNewProgramQuitsAndKeepsTheSlot see the quit quickly. The
    // interval sets how often the watcher checks again.
    o.release = {.source = &releases_, .interval = interval, .quitDelay = std::chrono::milliseconds(1)};
    app_ = App::NewApp("bytes", fc_, o);
    app_->startup(shell_.get());
  }

  // The state of every release:status event, in the order sent. WaitFor prints it on a timeout,
  // and tests match it with ElementsAre.
  std::vector<std::string> States() const {
    std::vector<std::string> out;
    for (const auto& e : shell_->events(model::kReleaseStatus)) out.push_back(e.payload["state"].get<std::string>());
    return out;
  }

  // Waits until the last release event has `state` (and `count` events of it).
  model::ReleaseStatus WaitFor(const std::string& state, size_t count = 1) {
    // Polls every 2 ms for up to 10 s. The last event must have `state`, and at least `count`
    // events must have it. With events checking, available, checking, available, a call with count
    // 2 returns only after the fourth. On timeout it adds a failure and returns an empty status so
    // the test goes on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto events = shell_->events(model::kReleaseStatus);
      size_t seen = 0;
      for (const auto& e : events) seen += e.payload["state"] == state ? 1 : 0;
      if (!events.empty() && events.back().payload["state"] == state && seen >= count) {
        // The result is the last event's payload read back as a ReleaseStatus, not a fresh
        // GetReleaseStatus.
        return events.back().payload.get<model::ReleaseStatus>();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "no release state " << state << "; saw " << ::testing::PrintToString(States());
    return {};
  }

  // Waits until the job slot is free (the job frees it after its last state).
  void WaitIdle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // busyMessage is empty only while no job holds the slot. The loop gives up after 10 s, and the
    // expectation then reports the text still held.
    while (!app_->busyMessage().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(app_->busyMessage(), "");
  }

  // Starts with a newer release found.
  void Available() {
    releases_.SetPage(Release("14.34"));
    Start();
    WaitFor("available");
  }

  FakeControllers fc_;
  FakeReleases releases_;
  // A pointer, so table tests can swap in a new RecordingShell per case and start from an empty
  // event list.
  std::unique_ptr<RecordingShell> shell_ = std::make_unique<RecordingShell>();
  // Declared last so it is destroyed before the shell, the fake releases and the fake controllers
  // it was given.
  std::unique_ptr<App> app_;
};

// The variable redirects the page the check fetches, while OpenDownloadsPage below keeps to the
// built-in page.
TEST_F(AppReleaseTest, StartupCleansUpAndChecksAtOnce) {
  ::setenv("KELVA_UPDATER_DOWNLOADS_PAGE", "https://10.213.1.30/t/downloads", 1);
  releases_.SetPage(Release("14.34"));
  Start();
  model::ReleaseStatus s = WaitFor("available");
  EXPECT_THAT(States(), ElementsAre("checking", "available"));
  EXPECT_EQ(s.Current, "14.33");
  EXPECT_EQ(s.Latest, "14.34");
  // Checked is a local time to the second, with its UTC offset.
  EXPECT_THAT(s.Checked, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(app_->GetReleaseStatus(), s);
  // pages() records the page asked for on each fetch: one check, at the redirected page.
  EXPECT_THAT(releases_.pages(), ElementsAre("https://10.213.1.30/t/downloads"));
  // limits() records each fetch's time limit; this check's limit lies above 29 s and at most 30 s.
  ASSERT_EQ(releases_.limits().size(), 1u);
  EXPECT_GT(releases_.limits()[0], std::chrono::seconds(29));
  EXPECT_LE(releases_.limits()[0], std::chrono::seconds(30));
  // The clean-up runs on a task of its own.
  for (int i = 0; i < 5000 && releases_.cleanups() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(releases_.cleanups(), 1);
  // The downloads page opened is always the built-in one.
  app_->OpenDownloadsPage();
  EXPECT_THAT(shell_->opened(), ElementsAre(release::BuiltIn().DownloadsPage));
}

// A newer version is available. An equal or older one, or any version for a dev build, is current.
// A missing manifest reads as unknown and sets no Checked time, while any other error reads as
// offline but does set it. The comparison is by number: 14.4 is older than 14.33 since 4 < 33,
// though "14.4" sorts after "14.33" as text. 14.33.0 counts as equal to 14.33, and Latest keeps
// the manifest's own spelling.
TEST_F(AppReleaseTest, WhatAChecksResultMeans) {
  struct Case {
    std::string name;
    std::string build;
    base::Expected<model::Manifest> page;
    std::string state;
    std::string latest;
    bool checked;
  };
  const Case cases[] = {
      {"newer", "14.33", Release("14.34"), "available", "14.34", true},
      {"same", "14.33", Release("14.33.0"), "current", "14.33.0", true},
      {"older", "14.33", Release("14.4"), "current", "14.4", true},
      {"development build", "dev", Release("99"), "current", "99", true},
      {"no manifest", "14.33", base::Error::With("none", release::NoManifest{}), "unknown", "", false},
      {"unreadable", "14.33", base::Error("the release manifest is not signed by KELVA Systems"), "offline", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shell per case, so WaitFor sees only this case's events. TearDown at the end shuts the
    // App down before the next Start.
    shell_ = std::make_unique<RecordingShell>();
    releases_.SetPage(c.page);
    Start(c.build);
    model::ReleaseStatus s = WaitFor(c.state);
    EXPECT_EQ(s.Current, "14.33");  // a dev build's effective version is its package's
    EXPECT_EQ(s.Latest, c.latest);
    EXPECT_EQ(!s.Checked.empty(), c.checked);
    EXPECT_TRUE(s.Message.empty());  // a check's error text is never shown
    TearDown();
  }
}

// Builds the App by hand to read its status before startup, with the variable unset and the
// default interval. The first fetch is held so that the two direct checkRelease calls land while a
// check runs; neither fetches again.
TEST_F(AppReleaseTest, NoStateReadsAsUnknownAndUnsetPageIsEmpty) {
  releases_.HoldFetch();
  ::unsetenv("KELVA_UPDATER_DOWNLOADS_PAGE");
  App::Options o;
  o.build = {"14.33", "on"};
  o.configDir = []() -> base::Expected<std::string> { return base::Error("none in tests"); };
  o.inspect = [](std::string_view) -> base::Expected<archive::Info> { return archive::Info{.Version = "14.33"}; };
  o.release.source = &releases_;
  app_ = App::NewApp("bytes", fc_, o);
  // Before any check the status is unknown, with the package's version and 0 percent; empty fields
  // are left out of the JSON.
  EXPECT_EQ(model::Json(app_->GetReleaseStatus()).dump(), R"({"state":"unknown","current":"14.33","percent":0})");
  app_->startup(shell_.get());
  releases_.WaitFetching(1);
  // With the variable unset, the page asked for is empty.
  EXPECT_THAT(releases_.pages(), ElementsAre(""));
  // A check asked for while one runs does nothing.
  app_->checkRelease(std::stop_token());
  app_->checkRelease(std::stop_token());
  releases_.ReleaseFetch();
  // No page was set on the fake, and its answer reads as unknown here.
  WaitFor("unknown");
  EXPECT_EQ(releases_.fetches(), 1);
  // Once the first check has ended a new one is accepted, giving a second unknown and a second
  // fetch.
  app_->CheckForRelease();
  WaitFor("unknown", 2);
  EXPECT_EQ(releases_.fetches(), 2);
}

// With a 20 ms interval, three fetches show the watcher repeats. After shutdown and the reset, 60
// ms (three intervals) pass without another fetch.
TEST_F(AppReleaseTest, WatcherChecksEveryIntervalUntilShutdown) {
  releases_.SetPage(Release("14.33"));
  Start("14.33", std::chrono::milliseconds(20));
  releases_.WaitFetching(3);
  app_->shutdown(shell_.get());
  app_.reset();  // waits for the watcher, which has stopped
  const int after = releases_.fetches();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(releases_.fetches(), after);
}

TEST_F(AppReleaseTest, LateCheckNeverOverwritesTheDownload) {
  Available();
  releases_.HoldFetch();
  app_->CheckForRelease();
  releases_.WaitFetching(2);
  // The self-update starts while the second check still waits for the page
  // (the manifest of the first check is the one it installs).
  releases_.SetApply([] {
    release::Applied a;
    a.Path = "/tmp/KELVA-Updater-14.34";
    a.Message = "The new version was downloaded to /tmp, but ...";
    return a;
  });
  EXPECT_EQ(app_->StartSelfUpdate(), "");
  WaitFor("downloaded");
  // The held check now finds 14.35, yet the status must keep downloaded and 14.34. The check asked
  // for afterwards is not run, so the fetch count stays at 2.
  releases_.SetPage(Release("14.35"));
  releases_.ReleaseFetch();
  // The check has ended (a third check would be refused as well).
  app_->CheckForRelease();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(app_->GetReleaseStatus().State, "downloaded");
  EXPECT_EQ(app_->GetReleaseStatus().Latest, "14.34");
  EXPECT_EQ(releases_.fetches(), 2);
}

// Four refusals, each on a fresh App and shell: no successful check, no newer version, no Linux
// download, and another job in the slot.
TEST_F(AppReleaseTest, SelfUpdateRefusals) {
  // No check has succeeded.
  releases_.SetPage(base::Error("offline"));
  Start();
  WaitFor("offline");
  EXPECT_EQ(app_->StartSelfUpdate(), "There is no newer version to install.");
  TearDown();

  shell_ = std::make_unique<RecordingShell>();
  releases_.SetPage(Release("14.33"));
  Start();
  WaitFor("current");
  EXPECT_EQ(app_->StartSelfUpdate(), "This copy is already up to date.");
  TearDown();

  shell_ = std::make_unique<RecordingShell>();
  releases_.SetPage(Release("14.34", /*linux=*/false));
  Start();
  WaitFor("available");
  EXPECT_EQ(app_->StartSelfUpdate(), "KELVA Updater 14.34 has no download for Linux.");
  TearDown();

  shell_ = std::make_unique<RecordingShell>();
  Available();
  // A job of kind update holds the slot. The self-update is refused with that job's busy text,
  // sends no state and starts no download.
  Admission other = app_->begin("update");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(app_->StartSelfUpdate(), "An update is running.");
  // Frees the slot before TearDown shuts the App down.
  other.done();
  EXPECT_THAT(States(), ElementsAre("checking", "available"));
  EXPECT_TRUE(releases_.downloads().empty());
}

// The fake download reports three (done, total) pairs and yields a file in /updater.
TEST_F(AppReleaseTest, StartedNewProgramQuitsAndKeepsTheSlot) {
  releases_.SetDownload(std::string("/updater/KELVA-Updater-14.34"), {{0, 10}, {5, 10}, {11, 10}});
  Available();
  EXPECT_EQ(app_->StartSelfUpdate(), "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shell_->quits() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(shell_->quits(), 1);
  std::vector<int> percents;
  for (const auto& e : shell_->events(model::kReleaseStatus)) {
    if (e.payload["state"] == "downloading") percents.push_back(e.payload["percent"].get<int>());
  }
  // Four downloading events for three pairs: one extra 0 besides 0 of 10, then 5 of 10 gives 50,
  // and 11 of 10 is held at 100.
  EXPECT_THAT(percents, ElementsAre(0, 0, 50, 100));
  model::ReleaseStatus s = app_->GetReleaseStatus();
  EXPECT_EQ(s.State, "downloaded");
  EXPECT_EQ(s.Message, "Restarting KELVA Updater 14.34\u2026");
  EXPECT_EQ(s.Percent, 100);
  // downloads() records the link and the folder it went to; applied() records the file and its
  // version.
  EXPECT_THAT(releases_.downloads(), ElementsAre("https://downloads.test/KELVA-Updater-14.34 -> /updater"));
  EXPECT_THAT(releases_.applied(), ElementsAre("/updater/KELVA-Updater-14.34 14.34"));
  // Until the program has quit, nothing else starts.
  EXPECT_EQ(app_->busyMessage(), "KELVA Updater is updating itself.");
  // The job never frees the slot after starting the new program, so every later start is refused
  // with the self-update's text.
  EXPECT_EQ(app_->StartSelfUpdate(), "KELVA Updater is updating itself.");
}

// The fake apply returns a path and a message without an error: the file was downloaded but not
// put in place. So the state is downloaded, nothing quits and the slot is freed.
TEST_F(AppReleaseTest, DownloadedWhereItCannotReplaceItself) {
  releases_.SetApply([] {
    release::Applied a;
    a.Path = "/tmp/KELVA-Updater-14.34";
    a.Message = "The new version was downloaded to /tmp, but this copy of KELVA Updater sits somewhere it cannot "
                "replace itself. Close KELVA Updater and put the downloaded file in its place.";
    return a;
  });
  Available();
  app_->RevealDownload();  // nothing downloaded yet
  EXPECT_EQ(app_->StartSelfUpdate(), "");
  model::ReleaseStatus s = WaitFor("downloaded");
  EXPECT_EQ(s.Download, "/tmp/KELVA-Updater-14.34");
  EXPECT_THAT(s.Message, ::testing::StartsWith("The new version was downloaded to /tmp, but"));
  EXPECT_EQ(shell_->quits(), 0);
  // RevealDownload shows the file only when the fake's file system has it: not before the
  // download, not while the file is absent, only after AddFile.
  app_->RevealDownload();  // the file is gone
  EXPECT_TRUE(shell_->revealed().empty());
  releases_.AddFile("/tmp/KELVA-Updater-14.34");
  app_->RevealDownload();
  EXPECT_THAT(shell_->revealed(), ElementsAre("/tmp/KELVA-Updater-14.34"));
  // The slot is free again, and no further check runs.
  WaitIdle();
  // After downloaded, a requested check is not run, so the fetch count stays at startup's 1.
  app_->CheckForRelease();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(releases_.fetches(), 1);
}

// Each failure point of the self-update ends in failed with the error's text: the download,
// putting the file in place, and the started program ending at once. Download holds a path only
// once the download succeeded, and Latest stays 14.34.
TEST_F(AppReleaseTest, FailuresEndInFailedAndFreeTheSlot) {
  struct Case {
    std::string name;
    base::Expected<std::string> download;
    release::Applied (*apply)();
    base::Error confirm;
    std::string message;
    std::string path;
  };
  const Case cases[] = {
      {"download", base::Error("the download is 11 bytes but the release says 10"), nullptr, {},
       "the download is 11 bytes but the release says 10", ""},
      {"apply", std::string("/updater/dl"),
       [] {
         release::Applied a;
         a.Error = base::Error("could not put the new version in place: rename: denied");
         return a;
       },
       {}, "could not put the new version in place: rename: denied", "/updater/dl"},
      {"ended at once", std::string("/updater/dl"), nullptr,
       base::Error("the new version could not be started: it ended at once (exit status 3)"),
       "the new version could not be started: it ended at once (exit status 3)", "/updater/dl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell_ = std::make_unique<RecordingShell>();
    // All three are set in each case so that no value from an earlier case stays on the shared
    // releases_.
    releases_.SetDownload(c.download);
    releases_.SetApply(c.apply);
    releases_.SetConfirm(c.confirm);
    Available();
    ASSERT_EQ(app_->StartSelfUpdate(), "");
    model::ReleaseStatus s = WaitFor("failed");
    EXPECT_EQ(s.Message, c.message);
    EXPECT_EQ(s.Download, c.path);
    EXPECT_EQ(s.Latest, "14.34");
    EXPECT_EQ(shell_->quits(), 0);
    WaitIdle();
    // After "failed" the next check runs normally.
    app_->CheckForRelease();
    // Unlike downloaded, failed does not block checks: a new check runs and reports available a
    // second time.
    WaitFor("available", 2);
    TearDown();
  }
}

}  // namespace
}  // namespace kelva::app
