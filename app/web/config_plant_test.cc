// The diagnosis of a controller through the real program: the browser shell
// kelva-updater-web runs in the simulated PC of the "tls" plant, and the
// test calls SignIn, GetConfigStatus, CheckTLS, Findings and Actions over its
// HTTP bridge, as the front end does, on every controller of the plant.
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "internal/model/model.h"
#include "sim/testing/plant.h"

extern char** environ;

namespace kelva::app {
namespace {

using model::Json;
using ::testing::ElementsAre;

// The browser shell with a configuration folder of its own.
class Shell {
 public:
  // Starts the browser shell with a fresh temporary folder as both its config home and HOME, and
  // with only those variables and PATH in its environment, so the settings of the user running the
  // test cannot reach it. It then reads the shell's first output line to learn the origin and
  // token that every Call needs.
  Shell() {
    char tmpl[] = "/tmp/kelva-config-plant-XXXXXX";
    // mkdtemp fills in the six X's in place and creates the folder. dir_ keeps a copy because tmpl
    // lives only on this stack.
    dir_ = ::mkdtemp(tmpl);
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child except the write end that the file
    // action duplicates onto its stdout, because dup2 clears the flag on the copy.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir_, "HOME=" + dir_, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(KELVA_UPDATER_WEB), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, KELVA_UPDATER_WEB, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // Its one line of output: http://127.0.0.1:PORT/#token=...
    std::string line;
    // The loop stops at the first newline, after 20 seconds, or when read returns 0 or fails. End
    // of file can only come because the parent closed its own write end just above.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      // A 200 ms poll lets the deadline be checked even while the child prints nothing.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    ::close(out[0]);
    size_t hash = line.find("/#token=");
    EXPECT_NE(hash, std::string::npos) << "the browser shell printed: " << line;
    // Without the marker, origin_ and token_ stay empty, and each later Call then fails its own
    // expectations.
    if (hash == std::string::npos) return;
    origin_ = line.substr(0, hash);
    token_ = line.substr(hash + 8, 64);
  }
  // Stops the child with SIGTERM and reaps it before removing the folder it wrote in.
  ~Shell() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // One bound call; the result, or the error text as {"error": ...}.
  Json Call(const std::string& name, Json args) {
    // Posts {"name","args"} to /api/call with the bearer token, gathers the whole body through the
    // write callback, and unwraps the envelope. An answer with error comes back whole; otherwise
    // the answer's result member is returned, or null when result is absent.
    CURL* c = curl_easy_init();
    std::string body = Json{{"name", name}, {"args", std::move(args)}}.dump(), answer;
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token_).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, (origin_ + "/api/call").c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    // "*" keeps any proxy set in the environment away from the loopback address.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
    // The unary plus turns the captureless lambda into a plain function pointer, the type that
    // curl's variadic setopt needs. Returning s*n tells curl that every byte was taken.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    EXPECT_EQ(rc, CURLE_OK) << name;
    // Parsing without exceptions yields a discarded value on bad JSON, which then fails the
    // expectation below.
    Json j = Json::parse(answer, nullptr, false);
    EXPECT_TRUE(j.is_object() && (j.contains("result") || j.contains("error"))) << answer;
    if (j.contains("error")) return j;
    return j.value("result", Json());
  }

 private:
  std::string dir_, origin_, token_;
  pid_t pid_ = -1;
};

// Gives the id of each finding in order, with an empty string for an entry without an id. Anything
// that is not an array, such as an error object, gives an empty list, so ElementsAre reports the
// mismatch.
std::vector<std::string> Ids(const Json& list) {
  std::vector<std::string> ids;
  if (list.is_array()) {
    for (const auto& f : list) ids.push_back(f.value("id", ""));
  }
  return ids;
}

// Holds the four answers for one controller as the raw JSON the front end would receive.
struct Diagnosis {
  Json settings, report, findings, actions;
};

// Signs in, then asks in the front end's order. Findings and Actions take the settings and the TLS
// report back as their arguments, so they judge exactly what was just read.
Diagnosis Diagnose(Shell& shell, const std::string& name) {
  const std::string host = plant::Address(name);
  Json device = shell.Call("SignIn", Json::array({host, plant::RootPassword(name)}));
  EXPECT_EQ(device.value("status", ""), "kelva") << device.dump();
  Diagnosis d;
  d.settings = shell.Call("GetConfigStatus", Json::array({host}));
  d.report = shell.Call("CheckTLS", Json::array({host}));
  d.findings = shell.Call("Findings", Json::array({d.settings, d.report}));
  d.actions = shell.Call("Actions", Json::array({d.settings, d.report}));
  EXPECT_EQ(d.settings.value("host", ""), host);
  EXPECT_FALSE(d.settings.contains("error")) << d.settings.dump();
  // The default of true makes a missing emptyPassword fail as well.
  EXPECT_EQ(d.settings["ssh"].value("emptyPassword", true), false);
  EXPECT_EQ(d.report.value("host", ""), host);
  return d;
}

// Returns a pointer to the first entry with this id, or null. The pointer is valid only while
// findings is unchanged.
const Json* Finding(const Json& findings, const std::string& id) {
  for (const auto& f : findings) {
    if (f.value("id", "") == id) return &f;
  }
  return nullptr;
}

// One shell serves every controller in turn, and each is signed in before its diagnosis.
TEST(DiagnosisPlantTest, EveryControllerThroughTheBrowserShell) {
  Shell shell;
  const std::string layoutReason =
      "The web server files are not the WAGO originals the updater knows for this firmware.";

  Diagnosis standard = Diagnose(shell, "standard");
  EXPECT_EQ(standard.settings.value("webMode", ""), "http+https");
  EXPECT_EQ(standard.settings.value("tlsProfile", ""), "standard");
  EXPECT_EQ(standard.settings.value("layout", ""), "unmodified");
  EXPECT_EQ(standard.settings["certificate"].value("factory", false), true);
  // ElementsAre also checks order, so the findings must arrive in exactly this sequence.
  EXPECT_THAT(Ids(standard.findings), ElementsAre("tls-old", "tls-rsa-kex", "cert-factory", "http-enabled", "tls-cbc"));
  EXPECT_EQ((*Finding(standard.findings, "tls-old"))["title"], "TLS 1.0 and TLS 1.1 accepted");
  EXPECT_EQ((*Finding(standard.findings, "tls-old"))["fix"], "tls-strong");
  EXPECT_EQ((*Finding(standard.findings, "tls-rsa-kex"))["fix"], "tls-strong");
  // Comparing dump() pins the key order and also requires that reason is absent when available is
  // true.
  EXPECT_EQ(standard.actions.dump(), R"([{"id":"tls-strong","label":"Switch to Strong","available":true}])");

  Diagnosis strong = Diagnose(shell, "strong");
  EXPECT_EQ(strong.settings.value("tlsProfile", ""), "strong");
  EXPECT_EQ(strong.settings["certificate"].value("factory", true), false);
  EXPECT_THAT(Ids(strong.findings), ElementsAre("tls13-off", "http-enabled", "cert-self-signed"));
  EXPECT_EQ(strong.actions.dump(), R"([{"id":"tls-standard","label":"Switch back to Standard","available":true}])");

  Diagnosis expired = Diagnose(shell, "expired");
  EXPECT_EQ(expired.settings.value("webMode", ""), "https");
  EXPECT_EQ(expired.settings.value("tlsProfile", ""), "unknown");
  EXPECT_LT(expired.settings["certificate"].value("daysLeft", 0), 0);
  EXPECT_THAT(Ids(expired.findings), ElementsAre("tls-old", "tls-rsa-kex", "cert-expired", "tls-cbc", "cert-self-signed"));
  // With an unknown TLS profile, no finding carries fix or fixBlocked, and Actions answers null
  // rather than an empty list.
  EXPECT_FALSE(Finding(expired.findings, "tls-old")->contains("fix"));
  EXPECT_FALSE(Finding(expired.findings, "tls-old")->contains("fixBlocked"));
  EXPECT_TRUE(expired.actions.is_null());

  Diagnosis edited = Diagnose(shell, "edited");
  EXPECT_EQ(edited.settings.value("webMode", ""), "http");
  EXPECT_EQ(edited.settings.value("layout", ""), "modified");
  EXPECT_EQ(edited.settings["changed"], Json::array({"lighttpd.conf"}));
  // Without an HTTPS answer, the report keeps its host and error, and its protocols and weak
  // fields are null.
  EXPECT_EQ(edited.report.dump(), R"({"host":")" + plant::Address("edited") +
                                      R"(","error":"No HTTPS answer on port 443.","protocols":null,"weak":null})");
  EXPECT_THAT(Ids(edited.findings), ElementsAre("cert-factory", "https-off", "layout-modified"));
  // A modified layout still lists the action, marked unavailable with the same reason that blocks
  // the fix on the des controller.
  EXPECT_EQ(edited.actions.dump(),
            R"([{"id":"tls-strong","label":"Switch to Strong","available":false,"reason":")" + layoutReason + R"("}])");

  Diagnosis des = Diagnose(shell, "des");
  EXPECT_THAT(Ids(des.findings),
              ElementsAre("tls-old", "tls-3des", "http-enabled", "tls-cbc", "cert-self-signed", "layout-modified"));
  EXPECT_EQ((*Finding(des.findings, "tls-3des"))["fixBlocked"], layoutReason);
  EXPECT_EQ(des.actions[0].value("available", true), false);
}

}  // namespace
}  // namespace kelva::app
