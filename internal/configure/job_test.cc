/*
 * Tests the Reporter's event words and both paths of RunJob, using a dialer lambda in place of
 * SSH. When the dialer returns an error, RunJob must send one preflight event and never call the
 * job. When it returns a FakeLink, the job must get that link's FakeDevice, and the link must be
 * destroyed before RunJob returns. FakeLink writes its destruction into a flag the test owns,
 * which is how the test sees that the link was closed.
 */
#include "internal/configure/job.h"

#include <gtest/gtest.h>

#include "internal/configure/testing/fake_device.h"

namespace kelva::configure {
namespace {

using testing::FakeDevice;

// A Link whose destructor sets *closed_, so a test can see when RunJob lets go of it; the flag
// must outlive the link.
class FakeLink : public Link {
 public:
  explicit FakeLink(bool* closed) : closed_(closed) {}
  ~FakeLink() override { *closed_ = true; }
  // Hands out its own public dev, so a test can compare that address with the Device the job
  // receives.
  Device& device() override { return dev; }
  FakeDevice dev;

 private:
  bool* closed_;
};

TEST(Reporter, TheLastEventsStateFollowsItsOutcome) {
  std::vector<model::Event> got;
  Reporter r([&](const model::Event& e) { got.push_back(e); });
  r.Running(kPreflight, "Reading");
  r.Ok(kBackup, "/etc/lighttpd/kelva/backup/20240501101112", "/etc/lighttpd/kelva/backup/20240501101112");
  // Running and Ok plus these five End calls make seven events; each End returns the outcome it
  // was given, unchanged.
  for (const char* outcome : {kSuccess, kUnchanged, kChanged, kRestored, kRestoreFailed}) {
    EXPECT_EQ(r.End(kCheck, outcome, "text", "detail", "dir"), outcome);
  }
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], (model::Event{.Step = "preflight", .State = "running", .Message = "Reading"}));
  EXPECT_EQ(got[1].Backup, "/etc/lighttpd/kelva/backup/20240501101112");
  // States in the order of the outcome loop above: "ok" only for success and restored, "error" for
  // the other three.
  const char* states[] = {"ok", "error", "error", "ok", "error"};
  for (int i = 0; i < 5; ++i) {
    const model::Event& e = got[2 + i];
    EXPECT_EQ(e.State, states[i]) << e.Outcome;
    EXPECT_EQ(e.Message, "text");
    EXPECT_EQ(e.OutcomeMessage, "text");
    EXPECT_EQ(e.Detail, "detail");
    EXPECT_EQ(e.Percent, 0);
  }
  // Fail is End with the outcome "unchanged", so it returns that word and its event carries State
  // "error".
  EXPECT_EQ(r.Fail(kApply, "No.").c_str(), std::string(kUnchanged));
  EXPECT_EQ(got.back().Outcome, "unchanged");
  EXPECT_EQ(got.back().State, "error");
  // Without a callback nothing is sent and nothing breaks.
  Reporter none(nullptr);
  // A Reporter built with a null Progress still returns the outcome; it just sends nothing.
  EXPECT_EQ(none.End(kCheck, kSuccess, "done"), "success");
}

TEST(RunJob, ConnectionFailuresEndBeforeTheJob) {
  struct Case {
    base::Error err;
    bool hasPassword;
    std::string outcomeMessage;
    std::string detail;
  };
  // The first two errors differ only in HasPassword, which turns the same rejection into different
  // words; the third is a refused connection; the last carries FileSessionFailed and so gets the
  // file session wording. In every case Detail is the raw error text.
  const Case cases[] = {
      {base::Error("ssh: unable to authenticate: Access denied for 'password'"), true,
       "Password was not accepted. Nothing was changed.",
       "ssh: unable to authenticate: Access denied for 'password'"},
      {base::Error("ssh: unable to authenticate: Access denied for 'password'"), false,
       "Password required. Nothing was changed.", "ssh: unable to authenticate: Access denied for 'password'"},
      {base::Error("dial tcp 10.213.4.11:22: connection refused"), false, "No response. Nothing was changed.",
       "dial tcp 10.213.4.11:22: connection refused"},
      {base::Error::With("sftp: start session: channel refused", FileSessionFailed{}), false,
       "Could not open a file session. Nothing was changed.", "sftp: start session: channel refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcomeMessage);
    std::vector<model::Event> got;
    bool ran = false;
    std::string outcome = RunJob(
        "10.213.4.11", remote::Login{"pw", c.hasPassword, nullptr},
        [&](const std::string&, const remote::Login&) -> base::Expected<std::unique_ptr<Link>> { return c.err; },
        [&](Device&, const Progress&) {
          ran = true;
          return std::string(kSuccess);
        },
        [&](const model::Event& e) { got.push_back(e); });
    // Any failure to connect ends as "unchanged" with exactly one event, and the job is never
    // called.
    EXPECT_EQ(outcome, "unchanged");
    EXPECT_FALSE(ran);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Step, "preflight");
    EXPECT_EQ(got[0].State, "error");
    EXPECT_EQ(got[0].Outcome, "unchanged");
    EXPECT_EQ(got[0].OutcomeMessage, c.outcomeMessage);
    EXPECT_EQ(got[0].Detail, c.detail);
  }
}

TEST(RunJob, RunsTheJobOnTheLinksDeviceAndClosesIt) {
  bool closed = false;
  std::string seenHost;
  FakeLink* made = nullptr;
  std::vector<model::Event> got;
  std::string outcome = RunJob(
      "10.213.4.11", remote::Login{},
      [&](const std::string& host, const remote::Login&) -> base::Expected<std::unique_ptr<Link>> {
        seenHost = host;
        auto l = std::make_unique<FakeLink>(&closed);
        made = l.get();
        return std::unique_ptr<Link>(std::move(l));
      },
      [&](Device& d, const Progress& p) {
        // The job gets the link's own device, and it gets it while the link is still open.
        EXPECT_EQ(&d, &made->dev);
        EXPECT_FALSE(closed);
        // The job sends its own last event; RunJob adds none of its own, as the single event
        // checked below shows.
        Reporter(p).End(kCheck, kRestored, "put back");
        return std::string(kRestored);
      },
      [&](const model::Event& e) { got.push_back(e); });
  EXPECT_EQ(outcome, "restored");
  EXPECT_EQ(seenHost, "10.213.4.11");
  // The link was destroyed by the time RunJob returned.
  EXPECT_TRUE(closed);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Outcome, "restored");
}

}  // namespace
}  // namespace kelva::configure
