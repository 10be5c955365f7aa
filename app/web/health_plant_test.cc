// The runtime health reader through the browser shell, as the front end and
// scripts drive it: the real kelva-updater-web inside the simulated PC's
// network (the test process is moved there before it starts the shell),
// GetHealthStatus, HealthFindings and HealthActions over /api/call against
// the controllers of sim/scenarios/runtime, whose states are real (a killed
// writer's hot journal, a damaged page, a program replaced while it runs).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/model/model.h"
#include "sim/testing/plant.h"

extern char** environ;

namespace kelva::app {
namespace {

using model::Json;
using ::testing::HasSubstr;

// Strips trailing whitespace first, then leading, and returns what is left. For example, " 43 \n"
// gives "43". Shell output and the token both end in a newline, so every comparison with them goes
// through here.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// One kelva-updater-web with a configuration folder of its own.
class WebShell {
 public:
  // Starts the program with its stdout on a pipe and reads the one address line it prints. Any
  // failure returns early and leaves pid_, port_ or token_ unset, so ok() reports false and every
  // test's SetUp stops.
  WebShell() {
    char tmpl[] = "/tmp/kelva-health-shell-XXXXXX";
    // mkdtemp fills in the XXXXXX in tmpl itself, so dir_ takes the name of the folder it created.
    dir_ = ::mkdtemp(tmpl);
    int out[2];
    // Without a pipe nothing is spawned, and pid_ stays -1.
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child writes its stdout into the pipe and drops the read end. The parent closes the
    // write end right after the spawn, so a child that exits early gives end-of-file instead of a
    // read that waits forever.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // Only these three variables are passed on. HOME and XDG_CONFIG_HOME point at the temporary
    // folder, so the shell's configuration lands where the destructor removes it, and nothing from
    // the test's own environment leaks in.
    std::vector<std::string> env{"HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(KELVA_UPDATER_WEB), nullptr};
    // When the spawn fails, pid_ is forced to -1 so the destructor sends no signal to a pid that
    // was never set.
    if (posix_spawn(&pid_, KELVA_UPDATER_WEB, &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The one line: http://127.0.0.1:<port>/#token=<hex>
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    // Reads one byte at a time until a newline arrives. Each byte may take up to 15 s, and
    // timeout, end-of-file or an error also ends the loop with whatever was read so far.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 15000) > 0 && ::read(out[0], &c, 1) == 1) {
      line += c;
    }
    ::close(out[0]);
    size_t colon = line.find("127.0.0.1:"), hash = line.find("#token=");
    if (colon == std::string::npos || hash == std::string::npos) return;
    port_ = std::atoi(line.c_str() + colon + 10);
    token_ = Trim(line.substr(hash + 7));
  }
  // SIGTERM then waitpid, so the shell has really ended before its folder is removed. The folder
  // goes even when no process was started.
  ~WebShell() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  // Started only when there is a process, a parsed port and a token of exactly 64 characters.
  bool ok() const { return pid_ > 0 && port_ > 0 && token_.size() == 64; }

  // The answer's result; a call answered with an error fails the test.
  Json Call(const std::string& name, Json args) {
    // The request body is {"name": …, "args": […]}. Tests pass args as a JSON array of positional
    // arguments.
    std::string body = Json{{"name", name}, {"args", std::move(args)}}.dump();
    std::string answer = Post(body);
    size_t split = answer.find("\r\n\r\n");
    // Anything but a 200 status line with a header/body split counts as a failed call, and the
    // caller gets a null Json.
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0 || split == std::string::npos) {
      ADD_FAILURE() << name << ": " << answer;
      return Json();
    }
    std::string head = answer.substr(0, split), payload = answer.substr(split + 4);
    // The server may send the answer chunked, and the JSON is only readable once the chunks are
    // joined.
    if (head.find("chunked") != std::string::npos) payload = Unchunk(payload);
    // Parsing without exceptions turns a malformed body into a discarded value, which fails the
    // is_object check below.
    Json j = Json::parse(payload, nullptr, false);
    if (!j.is_object() || !j.contains("result")) {
      ADD_FAILURE() << name << " answered " << payload;
      return Json();
    }
    // Only the result member is returned. It can be an object, an array or a string, depending on
    // the call.
    return j["result"];
  }

 private:
  // Opens one connection per call and sends Connection: close, so the server closing the socket
  // marks the end of the answer. If connect fails, the empty string is returned and Call reports
  // it as a failed call.
  std::string Post(const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string req = "POST /api/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                        "\r\nAuthorization: Bearer " + token_ +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[65536];
      pollfd p{fd, POLLIN, 0};
      // A health read runs its commands one after another: well within two minutes.
      while (::poll(&p, 1, 120000) > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
    }
    ::close(fd);
    return got;
  }
  // Decodes "<hex size>\r\n<data>\r\n" chunks. For "5\r\nhello\r\n0\r\n\r\n", n is 5, out becomes
  // "hello", and at moves by 1+2+5+2 to 10, where n reads 0 and the loop ends. A missing CRLF also
  // ends it.
  static std::string Unchunk(const std::string& s) {
    std::string out;
    size_t at = 0;
    while (at < s.size()) {
      size_t eol = s.find("\r\n", at);
      if (eol == std::string::npos) break;
      size_t n = std::strtoul(s.substr(at, eol - at).c_str(), nullptr, 16);
      if (n == 0) break;
      out += s.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    return out;
  }

  // Temporary configuration folder, owned by this object and removed in the destructor.
  std::string dir_;
  // -1 whenever no process was started.
  pid_t pid_ = -1;
  // 0 until the address line has been parsed.
  int port_ = 0;
  // Sent as the Bearer credential on every request.
  std::string token_;
};

// One shell serves the whole suite. It is created once before the first test and deleted after the
// last, so sign-ins made by one test stay in place for later ones.
class HealthThroughTheShell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shell_ = new WebShell(); }
  static void TearDownTestSuite() {
    delete shell_;
    shell_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(shell_->ok()) << "kelva-updater-web did not start: " << KELVA_UPDATER_WEB; }

  // Signs in where the scenario sets a password, then reads.
  Json Health(const std::string& controller) {
    // An empty RootPassword means the scenario has no password, and no SignIn is sent. The health
    // read then takes the address as its single argument and must echo it back under "host".
    const std::string host = plant::Address(controller);
    if (std::string pw = plant::RootPassword(controller); !pw.empty()) {
      EXPECT_EQ(shell_->Call("SignIn", {host, pw})["status"], "kelva");
    }
    Json h = shell_->Call("GetHealthStatus", {host});
    EXPECT_EQ(h.value("host", ""), host);
    EXPECT_FALSE(h.contains("error")) << h.dump(2);
    return h;
  }
  // HealthFindings works from the whole health object the shell returned, not from the host.
  Json Findings(const Json& health) { return shell_->Call("HealthFindings", {health}); }
  // Finding ids in the order given; anything but an array gives an empty list.
  static std::vector<std::string> Ids(const Json& findings) {
    std::vector<std::string> ids;
    if (findings.is_array()) {
      for (const auto& f : findings) ids.push_back(f["id"]);
    }
    return ids;
  }
  // A null Json when findings is no array or no finding has that id. Tests use is_null to check
  // that a finding is absent.
  static Json Finding(const Json& findings, const std::string& id) {
    if (findings.is_array()) {
      for (const auto& f : findings) {
        if (f["id"] == id) return f;
      }
    }
    return Json();
  }
  // Runs a shell command on the controller, which must exit 0, and returns its trimmed output for
  // comparison with the reader's fields.
  static std::string Out(const std::string& controller, const std::string& sh) {
    plant::Ran r = plant::Exec(controller, sh);
    EXPECT_EQ(r.code, 0) << sh << "\n" << r.out;
    return Trim(r.out);
  }

  static WebShell* shell_;
};
WebShell* HealthThroughTheShell::shell_ = nullptr;

// Every field of a healthy controller is checked against what the controller itself says, through
// pidof and sqlite3.
TEST_F(HealthThroughTheShell, RunningController) {
  Json h = Health("rt");
  EXPECT_EQ(h["process"]["state"], "running");
  EXPECT_EQ(h["process"]["source"], "proc");
  EXPECT_EQ(h["process"]["command"], "/usr/bin/cropctlbasic");
  EXPECT_EQ(std::to_string(h["process"].value("pid", 0)), Out("rt", "pidof cropctlbasic"));
  EXPECT_EQ(h["process"]["deleted"], false);
  EXPECT_EQ(h["program"]["version"], "15.0.1");
  EXPECT_EQ(h["program"]["path"], "/usr/bin/cropctlbasic");
  EXPECT_EQ(h["autostart"]["state"], "present");
  EXPECT_EQ(h["autostart"]["path"], "/etc/init.d/runtime");
  EXPECT_EQ(h["autostart"]["sudo"], "present");
  EXPECT_EQ(h["sqlite"], "ok");
  EXPECT_EQ(h["sqliteReadonly"], true);
  // The defaults -2 here and -1 below differ from any real COUNT(*), so a missing count fails both
  // checks. Id 1 is excluded in the query.
  EXPECT_EQ(std::to_string(h["counts"].value("digital", -2)),
            Out("rt", "sqlite3 /var/www/KELVA/test.db 'SELECT COUNT(*) FROM DOAddress WHERE Id != 1'"));
  EXPECT_GT(h["counts"].value("digital", -1), 0) << "the runtime published its bus scan";
  ASSERT_EQ(h["databases"].size(), 2u);
  EXPECT_EQ(h["databases"][0]["check"], "ok");
  EXPECT_EQ(h["databases"][1]["check"], "ok");
  EXPECT_GT(h.value("freeBytes", -1), 0);
  EXPECT_EQ(h["clock"]["zoneCount"], 44) << "the firmware's short list";
  EXPECT_EQ(h["clock"]["tz"], "CET-1CEST,M3.5.0,M10.5.0/3");

  Json f = Findings(h);
  EXPECT_EQ(Finding(f, "tz-list-short").value("fix", ""), "tz-list-install");
  // A healthy runtime may have findings, but none may be high.
  for (const auto& finding : f) EXPECT_NE(finding["severity"], "high") << finding.dump();
  Json actions = shell_->Call("HealthActions", {h});
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0]["available"], true);
  EXPECT_EQ(actions[1]["available"], true);
}

// .timeout 2000 lets sqlite3 wait for the database lock instead of failing at once.
TEST_F(HealthThroughTheShell, RowsAddedToDOAddressChangeTheDigitalCount) {
  const std::string db = "sqlite3 -cmd '.timeout 2000' /var/www/KELVA/test.db ";
  const int64_t before = Health("rcd")["counts"].value("digital", -1);
  ASSERT_GE(before, 0);
  // Each insert takes MAX(Id)+1, so the two rows get fresh ids. ModuleNo 99 marks them for the
  // delete below.
  Out("rcd", db + "\"INSERT INTO DOAddress (Id, ModuleNo, ChannelNo, BitOffset) SELECT MAX(Id) + 1, 99, 1, 4000 "
                  "FROM DOAddress; INSERT INTO DOAddress (Id, ModuleNo, ChannelNo, BitOffset) SELECT MAX(Id) + 1, "
                  "99, 2, 4001 FROM DOAddress;\"");
  const int64_t after = Health("rcd")["counts"].value("digital", -1);
  // The cleanup runs before the comparison, so a failing check still leaves the table as it was.
  // For example, before 12 must give after 14.
  Out("rcd", db + "'DELETE FROM DOAddress WHERE ModuleNo = 99'");
  EXPECT_EQ(after, before + 2);
}

TEST_F(HealthThroughTheShell, ProgramReplacedWhileItRunsReadsAsDeleted) {
  // cp then mv -f puts a new file at the path while the running process keeps the old one, which
  // is what "deleted" then reports.
  Out("swap", "cp /usr/bin/cropctlbasic /usr/bin/cropctlbasic.new && mv -f /usr/bin/cropctlbasic.new "
              "/usr/bin/cropctlbasic");
  Json h = Health("swap");
  EXPECT_EQ(h["process"]["state"], "running");
  EXPECT_EQ(h["process"]["command"], "/usr/bin/cropctlbasic");
  EXPECT_EQ(h["process"]["deleted"], true);
  EXPECT_EQ(Finding(Findings(h), "runtime-replaced").value("severity", ""), "medium");
}

// While log.db is locked its check cannot tell; test.db's hot journal (a
// writer killed mid-transaction) is not damage, and reading leaves it there.
TEST_F(HealthThroughTheShell, LockedLogAndHotJournalAreNotDamage) {
  // The fault keeps log.db locked on the controller while the health read runs.
  ASSERT_EQ(plant::Fault("hot", "lock-logdb 40").code, 0);
  Json h = Health("hot");
  ASSERT_EQ(h["databases"].size(), 2u);
  Json test = h["databases"][0], log = h["databases"][1];
  EXPECT_EQ(log["check"], "unknown");
  EXPECT_THAT(log.value("checkDetail", ""), HasSubstr("locked"));
  // A hot journal must read as unknown, never as failed.
  EXPECT_NE(test["check"], "failed") << test.dump();
  EXPECT_EQ(test["check"], "unknown");
  EXPECT_EQ(test["journal"], Json::array({"-journal"}));
  // test -s only succeeds for a non-empty file, so this shows the journal survived the read.
  EXPECT_EQ(plant::Exec("hot", "test -s /var/www/KELVA/test.db-journal").code, 0)
      << "the reader rolled the journal back";
  Json f = Findings(h);
  EXPECT_TRUE(Finding(f, "db-check-failed").is_null()) << f.dump(2);
  EXPECT_EQ(Finding(f, "db-journal-left").value("title", ""),
            "Configuration database has a leftover -journal file");
}

// The runtime's uptime is the kernel's (what ps says before and after the
// read), whatever the controller's clock says.
TEST_F(HealthThroughTheShell, ClockOffsetAndUptime) {
  // etimes is the process's elapsed time in seconds. Reading it before and after the health read
  // brackets what upSecs may be.
  const std::string ps = "ps -o etimes= -p $(pidof cropctlbasic)";
  const int64_t before = std::atoll(Out("skew", ps).c_str());
  Json h = Health("skew");
  const int64_t after = std::atoll(Out("skew", ps).c_str());
  const int64_t skew = h["clock"].value("skewSecs", 0);
  // The allowed skew is 399 to 401 s. Roughly 400 s appears as "6 minutes" in the title, so the
  // title gives whole minutes without rounding up.
  EXPECT_GE(skew, 399);
  EXPECT_LE(skew, 401);
  EXPECT_EQ(h["clock"]["known"], true);
  const int64_t up = h["process"].value("upSecs", 0);
  EXPECT_GE(up, before - 1) << "ps said " << before << " before the read and " << after << " after it";
  EXPECT_LE(up, after + 1) << "ps said " << before << " before the read and " << after << " after it";
  EXPECT_EQ(Finding(Findings(h), "clock-off").value("title", ""),
            "The controller clock is 6 minutes ahead of this PC");
}

// When plclinux_rt holds the bus, the stopped runtime's finding must be first, and it must name
// that process's pid.
TEST_F(HealthThroughTheShell, PlcRuntimeHoldingTheBusComesFirst) {
  Json h = Health("plc");
  EXPECT_EQ(h["process"]["state"], "stopped");
  const std::string pid = Out("plc", "pidof plclinux_rt");
  EXPECT_EQ(std::to_string(h["process"].value("busPid", 0)), pid);
  Json f = Findings(h);
  ASSERT_FALSE(Ids(f).empty());
  EXPECT_EQ(Ids(f)[0], "runtime-kbus-taken");
  EXPECT_THAT(f[0].value("advice", ""), HasSubstr("plclinux_rt is running as process " + pid + "."));
}

// "nolist" has no process listing, so the pid must come from pidof and match it.
TEST_F(HealthThroughTheShell, WithoutAProcessListingPidofTells) {
  Json h = Health("nolist");
  EXPECT_EQ(h["process"]["source"], "pidof");
  EXPECT_EQ(h["process"]["state"], "running");
  EXPECT_EQ(std::to_string(h["process"].value("pid", 0)), Out("nolist", "pidof cropctlbasic"));
  EXPECT_EQ(h["autostart"]["state"], "unknown") << "no directory can be listed";

  // Neither listing nor pidof, and no sqlite3: unknown, not stopped; files still read.
  Json blind = Health("blind");
  EXPECT_EQ(blind["process"]["state"], "unknown");
  // When neither method worked there is no source at all, and the state reads unknown rather than
  // stopped.
  EXPECT_FALSE(blind["process"].contains("source"));
  EXPECT_EQ(blind["sqlite"], "missing");
  EXPECT_EQ(blind["counts"]["digital"], -1);
  // The file sizes are still read without sqlite3.
  EXPECT_GT(blind["databases"][0].value("size", -1), 0);
  Json f = Findings(blind);
  EXPECT_FALSE(Finding(f, "runtime-unknown").is_null());
  EXPECT_FALSE(Finding(f, "sqlite-missing").is_null());
  EXPECT_TRUE(Finding(f, "runtime-stopped").is_null());
}

// databases[0] is test.db and databases[1] is log.db. Both leftover suffixes are joined into one
// title, and the read leaves the files in place.
TEST_F(HealthThroughTheShell, DamagedConfigurationAndLeftoverLogFiles) {
  Json h = Health("damaged");
  EXPECT_EQ(h["databases"][0]["check"], "failed");
  EXPECT_THAT(h["databases"][0].value("checkDetail", ""), HasSubstr("malformed"));
  EXPECT_EQ(h["databases"][1]["journal"], Json::array({"-wal", "-shm"}));
  Json f = Findings(h);
  EXPECT_EQ(Finding(f, "db-check-failed").value("title", ""), "Configuration database failed its integrity check");
  EXPECT_EQ(Finding(f, "db-journal-left").value("title", ""), "Logging database has a leftover -wal and -shm file");
  EXPECT_EQ(plant::Exec("damaged", "test -e /var/www/KELVA/log.db-wal && test -e /var/www/KELVA/log.db-shm").code, 0);
}

TEST_F(HealthThroughTheShell, LogDbWithoutTestDb) {
  Json h = Health("logonly");
  // A size of -1 stands for a database file that is not there.
  EXPECT_EQ(h["databases"][0]["size"], -1);
  EXPECT_GT(h["databases"][1].value("size", -1), 0);
  EXPECT_EQ(h["sqlite"], "unknown");
  EXPECT_EQ(h["counts"]["logged"], -1);
}

TEST_F(HealthThroughTheShell, NoMarkerAndAnEmptyBus) {
  Json h = Health("nomark");
  EXPECT_EQ(h["process"]["state"], "running");
  EXPECT_EQ(h["program"]["path"], "/usr/bin/cropctlbasic");
  // Without a marker the version key is left out, not set to an empty value.
  EXPECT_FALSE(h["program"].contains("version"));
  EXPECT_EQ(h["counts"]["digital"], 0);
  EXPECT_EQ(h["counts"]["analogOut"], 0);
  EXPECT_EQ(h["counts"]["analogIn"], 0);
  // at(0) throws if there are no findings. The empty-bus finding must come first.
  EXPECT_EQ(Ids(Findings(h)).at(0), "runtime-io-scanned-empty");
}

// The digest the shell reports is that of the program this build packed.
TEST_F(HealthThroughTheShell, RuntimePackageIsThePackedProgram) {
  // The program file this build packed is read byte for byte. An empty read fails before any
  // digest is compared.
  std::ifstream in(std::string(KELVA_CARRIED_RUNTIME_DIR) + "/cropctlbasic", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  ASSERT_FALSE(s.str().empty());
  Json p = shell_->Call("GetRuntimePackage", Json::array());
  EXPECT_EQ(p["available"], true);
  EXPECT_EQ(p["sha256"], base::Sha256Hex(s.str()));
  EXPECT_EQ(p["version"], "15.0.1");
  EXPECT_FALSE(p.contains("error"));
}

}  // namespace
}  // namespace kelva::app
