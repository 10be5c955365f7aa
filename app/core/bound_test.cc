/*
 * Tests CallBound end to end against an App built over fake controllers and a recording shell. The
 * fixture creates and starts one App per test, and each test calls it only through CallBound, as
 * the shells do. One table drives many calls in order against the same App: each call must produce
 * either the exact JSON text of a result or the exact error message. Afterwards the test checks
 * the side effects the calls left on the fakes: no probes, and one clipboard write.
 */
#include "app/core/bound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/testing/fake_controllers.h"
#include "app/core/testing/recording_shell.h"

namespace kelva::app {
namespace {

// Each test gets a fresh App, fake controllers and recording shell, so no state carries over
// between tests.
class BoundTest : public ::testing::Test {
 protected:
  // The build version and the inspected archive's version are both "14.33"; GetPackageVersion
  // expects that value, and GetReleaseStatus reports it as "current". The configuration folder
  // lookup always fails here.
  BoundTest() {
    App::Options o;
    o.build = {"14.33", "on"};
    o.configDir = []() -> base::Expected<std::string> { return base::Error("none in tests"); };
    o.inspect = [](std::string_view) -> base::Expected<archive::Info> {
      return archive::Info{.Version = "14.33"};
    };
    app_ = App::NewApp("bytes", fc_, o);
    // Startup runs with the recording shell before any bound call, so dialogs and clipboard writes
    // made by operations land in shell_.
    app_->startup(&shell_);
  }
  // Declared before app_, so the fakes are destroyed after the App that was given them.
  testing::FakeControllers fc_;
  testing::RecordingShell shell_;
  std::unique_ptr<App> app_;
};

// The list must be complete and in alphabetical order. "startup" is absent, and the table below
// expects calling it by name to fail as unknown.
TEST_F(BoundTest, ExportsOnlyTheBuiltOperations) {
  EXPECT_THAT(BoundNames(),
              ::testing::ElementsAre("Actions", "CheckForRelease", "CheckTLS", "CopyConfigReport", "Findings",
                                     "GetConfigStatus", "GetHealthStatus", "GetPackageVersion", "GetReleaseStatus",
                                     "GetRuntimePackage", "HealthActions", "HealthFindings", "ListSubnets",
                                     "OpenDownloadsPage", "PackageError", "Probe", "RevealDownload", "SaveConfigReport",
                                     "SignIn", "StartClockSync", "StartDiscovery", "StartProfileChange",
                                     "StartRuntimeInstall", "StartSelfUpdate", "StartTimezoneListInstall",
                                     "StartUpdate", "TrustHostKey"));
}

TEST_F(BoundTest, AnswersEveryCallWithAResultOrAnError) {
  using model::Json;
  // Exactly one of result and error is expected; an empty error means the call must succeed.
  struct Case {
    const char* name;
    Json args;
    std::string result;  // JSON text, when no error
    std::string error;
  };
  // The cases share one App and run top to bottom, so a case can depend on state left by earlier
  // ones. Some cases only check the argument rules: a JSON object in place of the array fails the
  // same way as a wrong count, null stands in for an object argument, and null is rejected where a
  // string is required.
  const Case cases[] = {
      {"GetPackageVersion", Json::array(), R"("14.33")", ""},
      {"PackageError", Json::array(), R"("")", ""},
      {"Probe", Json::array({"bad host!"}),
       R"({"host":"","status":"invalid","error":"Enter a hostname or IPv4 address."})", ""},
      {"SignIn", Json::array({"10.0.0.5", ""}),
       R"({"host":"10.0.0.5","status":"needs_password","error":"Enter the password."})", ""},
      {"StartDiscovery", Json::array(), "null", ""},
      {"ListSubnets", Json::array(), "[]", ""},
      {"GetReleaseStatus", Json::array(), R"({"state":"unknown","current":"14.33","percent":0})", ""},
      {"StartSelfUpdate", Json::array(), R"("There is no newer version to install.")", ""},
      {"CheckForRelease", Json::array(), "null", ""},
      {"RevealDownload", Json::array(), "null", ""},
      {"OpenDownloadsPage", Json::array(), "null", ""},
      {"StartSelfUpdate", Json::array({"x"}), "", "StartSelfUpdate takes 0 arguments"},
      {"StartUpdate", Json::array({"??"}), R"("Enter a hostname or IPv4 address.")", ""},
      {"StartRuntimeInstall", Json::array({"10.0.0.5", false}), R"("This Updater carries no runtime.")", ""},
      {"StartRuntimeInstall", Json::array({"10.0.0.5", "yes"}), "",
       "argument 2 of StartRuntimeInstall must be true or false"},
      {"GetRuntimePackage", Json::array(), R"({"enabled":true,"available":false})", ""},
      {"GetHealthStatus", Json::array({"bad host!"}),
       R"({"host":"","error":"Enter a hostname or IPv4 address.","process":{"state":"","deleted":false},)"
       R"("program":{},"autostart":{"state":"","sudo":""},"counts":{"digital":0,"analogOut":0,"analogIn":0,)"
       R"("configured":0,"usable":0,"logged":0,"danglingImmersion":0,"danglingVentilation":0,)"
       R"("danglingRunCondition":0},"clock":{"skewSecs":0,"known":false},"freeBytes":0,"sqlite":"",)"
       R"("sqliteReadonly":false})",
       ""},
      // A record not read yet (null reads as {}): no findings, null rather than [].
      {"HealthFindings", Json::array({nullptr}), "null", ""},
      {"HealthActions", Json::array({Json::object()}),
       R"([{"id":"clock-sync","label":"Set the clock from this PC","available":false,)"
       R"("reason":"The controller clock could not be read, so there is nothing to compare against."},)"
       R"({"id":"tz-list-install","label":"Install the full timezone list","available":false,)"
       R"("reason":"The controller's timezone list could not be read."}])",
       ""},
      {"HealthFindings", Json::array({"10.0.0.5"}), "", "argument 1 of HealthFindings must be an object"},
      {"startup", Json::array(), "", R"(unknown operation "startup")"},
      {"Probe", Json::array(), "", "Probe takes 1 argument"},
      {"SignIn", Json::array({"10.0.0.5"}), "", "SignIn takes 2 arguments"},
      {"Probe", Json{{"host", "10.0.0.5"}}, "", "Probe takes 1 argument"},
      {"Probe", Json::array({5}), "", "argument 1 of Probe must be a string"},
      {"SignIn", Json::array({"10.0.0.5", nullptr}), "", "argument 2 of SignIn must be a string"},
      {"StartProfileChange", Json::array({"10.0.0.5", "tls-x", false}), R"("Unknown change.")", ""},
      {"StartProfileChange", Json::array({"10.0.0.5", "tls-strong", "yes"}), "",
       "argument 3 of StartProfileChange must be true or false"},
      {"CopyConfigReport", Json::array({nullptr, Json::object(), nullptr}), "null", ""},
      // The operation's own error is the call's error, word for word.
      {"SaveConfigReport", Json::array({nullptr, nullptr, nullptr}), "", "no answer scripted"},
  };
  for (const Case& c : cases) {
    // Each case is labelled with its name and arguments, so a failure shows which row it came
    // from.
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    base::Expected<model::Json> r = CallBound(*app_, c.name, c.args);
    if (c.error.empty()) {
      // An ASSERT inside the loop ends the whole test, so one failing row also skips the later
      // rows and the final checks.
      ASSERT_TRUE(r.ok()) << r.error().message();
      // The comparison is on serialized text, so key order, spacing and number formatting must
      // match exactly.
      EXPECT_EQ(r->dump(), c.result);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // None of the calls reached the controllers' Probe. Bad hosts, an empty password and the runtime
  // check are all answered before any sign-in.
  EXPECT_TRUE(fc_.probes().empty());
  // Exactly one report was copied, from the CopyConfigReport row; SaveConfigReport failed and
  // wrote nothing.
  ASSERT_EQ(shell_.clipboard().size(), 1u);
  EXPECT_TRUE(shell_.clipboard()[0].starts_with("KELVA controller diagnostics report\n"));
}

// The front end sends back the record it was given; findings come out with
// their fixes attached.
TEST_F(BoundTest, HealthFindingsTakeTheRecordTheFrontEndHolds) {
  // A clock skew of -400 seconds appears below as "6 minutes behind". The record leaves out most
  // fields, which the operation must tolerate.
  model::Json health = {{"host", "10.0.0.5"},
                        {"process", {{"state", "running"}, {"pid", 812}}},
                        {"program", {{"path", "/usr/bin/cropctlbasic"}}},
                        {"clock", {{"known", true}, {"skewSecs", -400}}},
                        {"sqlite", "ok"}};
  // The record is the single element of the argument array, since CallBound takes its arguments as
  // an array.
  base::Expected<model::Json> r = CallBound(*app_, "HealthFindings", model::Json::array({health}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> ids;
  // Each finding's "id" converts from JSON to std::string; the order of the findings is part of
  // the result.
  for (const auto& f : *r) ids.push_back(f["id"]);
  EXPECT_THAT(ids, ::testing::ElementsAre("clock-off", "log-window-short"));
  EXPECT_EQ((*r)[0]["title"], "The controller clock is 6 minutes behind this PC");
  EXPECT_EQ((*r)[0]["fix"], "clock-sync");
}

}  // namespace
}  // namespace kelva::app
