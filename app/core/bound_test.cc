#include "app/core/bound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/testing/fake_controllers.h"
#include "app/core/testing/recording_shell.h"

namespace kelva::app {
namespace {

class BoundTest : public ::testing::Test {
 protected:
  BoundTest() {
    App::Options o;
    o.build = {"14.33", "on"};
    o.configDir = []() -> base::Expected<std::string> { return base::Error("none in tests"); };
    o.inspect = [](std::string_view) -> base::Expected<archive::Info> {
      return archive::Info{.Version = "14.33"};
    };
    app_ = App::NewApp("bytes", fc_, o);
    app_->startup(&shell_);
  }
  testing::FakeControllers fc_;
  testing::RecordingShell shell_;
  std::unique_ptr<App> app_;
};

TEST_F(BoundTest, ExportsOnlyTheBuiltOperations) {
  EXPECT_THAT(BoundNames(),
              ::testing::ElementsAre("Actions", "CheckTLS", "CopyConfigReport", "Findings", "GetConfigStatus",
                                     "GetPackageVersion", "ListSubnets", "PackageError", "Probe",
                                     "SaveConfigReport", "SignIn", "StartDiscovery", "StartProfileChange",
                                     "StartUpdate", "TrustHostKey"));
}

TEST_F(BoundTest, AnswersEveryCallWithAResultOrAnError) {
  using model::Json;
  struct Case {
    const char* name;
    Json args;
    std::string result;  // JSON text, when no error
    std::string error;
  };
  const Case cases[] = {
      {"GetPackageVersion", Json::array(), R"("14.33")", ""},
      {"PackageError", Json::array(), R"("")", ""},
      {"Probe", Json::array({"bad host!"}),
       R"({"host":"","status":"invalid","error":"Enter a hostname or IPv4 address."})", ""},
      {"SignIn", Json::array({"10.0.0.5", ""}),
       R"({"host":"10.0.0.5","status":"needs_password","error":"Enter the password."})", ""},
      {"StartDiscovery", Json::array(), "null", ""},
      {"ListSubnets", Json::array(), "[]", ""},
      {"StartUpdate", Json::array({"??"}), R"("Enter a hostname or IPv4 address.")", ""},
      {"startup", Json::array(), "", R"(unknown operation "startup")"},
      {"GetHealthStatus", Json::array({"10.0.0.5"}), "", R"(unknown operation "GetHealthStatus")"},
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
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    base::Expected<model::Json> r = CallBound(*app_, c.name, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->dump(), c.result);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_TRUE(fc_.probes().empty());
  ASSERT_EQ(shell_.clipboard().size(), 1u);
  EXPECT_TRUE(shell_.clipboard()[0].starts_with("KELVA controller diagnostics report\n"));
}

}  // namespace
}  // namespace kelva::app
