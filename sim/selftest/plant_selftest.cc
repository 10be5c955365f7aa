// The plant's self-test, run from the simulated PC: every login variant with
// the OpenSSH client, SFTP on both servers, the configuration tool stand-ins,
// HTTPS per TLS profile (cross-checked with nmap), the controller clock and
// every fault verb. Scenario "selftest".
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/testing/plant.h"

namespace kelva::plant {
namespace {

// Drives the plant from the simulated PC and checks controllers against what their scenario sets
// up: SSH logins and SFTP through the OpenSSH client, config-tool answers through Exec, TLS
// versions and ciphers through openssl, curl and nmap, the shifted wall clock, and the fault verbs
// through Fault. Sh runs a command in the test's own PC namespace, while Exec runs one inside a
// controller. Client keeps the known_hosts, password and askpass files that its SSH and SFTP calls
// share. Several tests change a controller and put it back before ending (TLS profile, clock
// offset, command and page faults), because later tests expect the starting state.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs a shell command here, in the PC namespace; output with stderr.
Ran Sh(const std::string& cmd) {
  // Starts at code 0 with empty output; both are filled from the pipe below.
  Ran ran{0, ""};
  // stderr joins the same pipe, so messages such as ssh's "Permission denied" land in out, in the
  // order they were written.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  // 127 matches the shell's code for a command that could not be run.
  if (p == nullptr) return {127, "popen failed"};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) ran.out.append(buf, n);
  int status = pclose(p);
  // A command killed by signal 15 reports 143; a normal exit reports its own status, the same rule
  // Run in plant.cc uses.
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

// Base-10 parse that skips leading blanks and stops at the first non-digit, so "3600\n" gives
// 3600; text with no leading number gives 0.
long Number(const std::string& s) { return std::strtol(s.c_str(), nullptr, 10); }

// A temporary folder with a known_hosts file and an askpass program that
// answers with a password file, so no password is ever on a command line.
class Client {
 public:
  // mkdtemp fills in the XXXXXX in place, giving a fresh folder for this Client; the destructor
  // removes it with everything in it.
  Client() {
    char tmpl[] = "/tmp/plant-selftest-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/askpass") << "#!/bin/sh\nexec cat " << dir_ << "/password\n";
    // owner_all is mode 0700, so ssh can run the script.
    std::filesystem::permissions(dir_ + "/askpass", std::filesystem::perms::owner_all);
  }
  ~Client() { std::filesystem::remove_all(dir_); }

  // Rewrites the password file on every call, so one Client can try a right and then a wrong
  // password; the returned prefix forces ssh to ask the askpass program even without a terminal.
  std::string Prefix(const std::string& password) {
    std::ofstream(dir_ + "/password") << password << "\n";
    return "SSH_ASKPASS=" + dir_ + "/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=none ";
  }
  // -F none ignores ssh config files; known_hosts in the temp folder lets accept-new record each
  // controller's key on first contact; a single prompt makes a wrong password fail at once.
  std::string Options() {
    return " -F none -o UserKnownHostsFile=" + dir_ +
           "/known_hosts -o StrictHostKeyChecking=accept-new -o ConnectTimeout=5 -o LogLevel=ERROR"
           " -o NumberOfPasswordPrompts=1 ";
  }
  // The remote command is wrapped in single quotes, so it must not contain one; setsid -w runs ssh
  // without a controlling terminal and waits for it, and stdin from /dev/null keeps it off the
  // test's input.
  Ran Ssh(const std::string& controller, const std::string& method, const std::string& password,
          const std::string& command) {
    return Sh(Prefix(password) + "setsid -w ssh" + Options() + "-o PreferredAuthentications=" +
              method + " root@" + Address(controller) + " '" + command + "' </dev/null");
  }
  // The batch is fed through stdin from a file in the temp folder, and the login always uses the
  // controller's own root password.
  Ran Sftp(const std::string& controller, const std::string& batch) {
    std::ofstream(dir_ + "/batch") << batch;
    return Sh(Prefix(RootPassword(controller)) + "setsid -w sftp" + Options() + "root@" +
              Address(controller) + " <" + dir_ + "/batch");
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(SelfTestSsh, EveryLoginVariant) {
  struct Case {
    const char* controller;
    const char* method;
    bool right_password;
    bool accepted;
  } cases[] = {
      {"both", "password", true, true},
      {"both", "keyboard-interactive", true, true},
      {"both", "password", false, false},
      {"empty", "none", true, true},
      {"kbd", "keyboard-interactive", true, true},
      {"kbd", "password", true, false},
      {"pwonly", "password", true, true},
      {"pwonly", "keyboard-interactive", true, false},
      {"drop", "password", true, true},
      {"drop", "password", false, false},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.controller) + " " + c.method + (c.right_password ? "" : " wrong"));
    std::string pw = c.right_password ? RootPassword(c.controller) : "wrong-password";
    Ran ran = client.Ssh(c.controller, c.method, pw, "hostname");
    // Accepted logins run hostname, whose output holds the controller's name and a newline;
    // refusals are ssh's exit code 255 with "Permission denied", e.g. "kbd" when only password is
    // offered.
    if (c.accepted) {
      EXPECT_EQ(ran.code, 0) << ran.out;
      EXPECT_TRUE(Has(ran.out, std::string(c.controller) + "\n")) << ran.out;
    } else {
      EXPECT_EQ(ran.code, 255) << ran.out;
      EXPECT_TRUE(Has(ran.out, "Permission denied")) << ran.out;
    }
  }
}

TEST(SelfTestSsh, SftpRoundTripOnBothServers) {
  Client client;
  std::string local = client.dir() + "/payload";
  // 1 MiB of random bytes; the first 64 characters of sha256sum's line are the hex digest,
  // compared against the fetched copy and the copy left on the controller.
  ASSERT_EQ(Sh("head -c 1048576 /dev/urandom >" + local).code, 0);
  std::string digest = Sh("sha256sum <" + local).out.substr(0, 64);
  // Runs the same put-then-get batch against each controller; the .back copy is removed so the
  // next round cannot pass on a stale file.
  for (const char* controller : {"both", "drop"}) {
    SCOPED_TRACE(controller);
    Ran put = client.Sftp(controller, "put " + local + " /root/payload\nget /root/payload " +
                                          local + ".back\n");
    ASSERT_EQ(put.code, 0) << put.out;
    EXPECT_EQ(Sh("sha256sum <" + local + ".back").out.substr(0, 64), digest);
    EXPECT_EQ(Exec(controller, "sha256sum </root/payload").out.substr(0, 64), digest);
    std::filesystem::remove(local + ".back");
  }
}

TEST(SelfTestConfigTools, AnswerFromTheController) {
  struct Case {
    const char* controller;
    const char* command;
    const char* first_line;
  } cases[] = {
      {"both", "get_typelabel_value ORDER", "750-8212"},
      {"both", "get_coupler_details firmware-revision", "03.10.08(22)"},
      {"both", "get_ssh_config state", "enabled"},
      {"both", "get_ssh_config root-access-state", "enabled"},
      {"both", "get_ssh_config password-request-state", "enabled"},
      {"kbd", "get_ssh_config password-request-state", "disabled"},
      {"drop", "get_ssh_config state", "enabled"},
      {"both", "get_https_tls_config cipher-list", "standard"},
      {"strong", "get_https_tls_config cipher-list", "strong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.controller) + ": " + c.command);
    Ran ran = Exec(c.controller, std::string("/etc/config-tools/") + c.command);
    EXPECT_EQ(ran.code, 0) << ran.out;
    // Only the first line is compared; with no newline, find gives npos and substr keeps the whole
    // text.
    EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), c.first_line);
  }
  Ran zones = Exec("both", "/etc/config-tools/get_clock_data timezone-strings-json");
  ASSERT_EQ(zones.code, 0);
  EXPECT_TRUE(Has(zones.out, "\"Europe/Berlin\"")) << zones.out;
  // Each JSON string carries two quote marks, so half the count is the number of zone names, which
  // must equal the line count of the controller's zoneinfos list.
  EXPECT_EQ(std::count(zones.out.begin(), zones.out.end(), '"') / 2,
            Number(Exec("both", "wc -l </usr/share/zoneinfo/zoneinfos").out));
  EXPECT_NE(Exec("both", "/etc/config-tools/get_ssh_config bogus").code, 0);
}

// Whether a TLS handshake of exactly this version completes from the PC.
bool Accepts(const std::string& controller, const std::string& version) {
  // -tls1, -tls1_2 and so on pin one protocol version; ALL with SECLEVEL=0 lets the client offer
  // old ciphers, so a refusal comes from the server's profile. A completed handshake exits 0
  // without "Cipher is (NONE)".
  Ran ran = Sh("timeout 10 openssl s_client -connect " + Address(controller) + ":443 -" +
               version + " -cipher 'ALL:@SECLEVEL=0' </dev/null");
  return ran.code == 0 && !Has(ran.out, "Cipher is (NONE)");
}

TEST(SelfTestHttps, ProfilesAcceptWhatTheyPromise) {
  struct Case {
    const char* controller;
    const char* version;
    bool accepted;
  } cases[] = {
      {"both", "tls1", true},     {"both", "tls1_1", true},   {"both", "tls1_2", true},
      {"both", "tls1_3", true},   {"strong", "tls1", false},  {"strong", "tls1_1", false},
      {"strong", "tls1_2", true}, {"strong", "tls1_3", false}, {"des", "tls1", true},
      {"des", "tls1_2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.controller) + " " + c.version);
    EXPECT_EQ(Accepts(c.controller, c.version), c.accepted);
  }
  // curl -k skips certificate checks; only the PHP page's body is checked, for the product name.
  for (const char* path : {"/wbm/", "/KELVA/MainMenu.php"}) {
    SCOPED_TRACE(path);
    Ran page = Sh("curl -sk --http1.1 -m 10 https://" + Address("both") + path);
    EXPECT_EQ(page.code, 0) << page.out;
    if (std::string(path) == "/KELVA/MainMenu.php") {
      EXPECT_TRUE(Has(page.out, "KELVA™ Controls")) << page.out;
    }
  }
}

TEST(SelfTestHttps, NmapCrossCheck) {
  Ran scan = Sh("nmap -Pn -n --script ssl-enum-ciphers -p 443 " + Address("both") + " " +
                Address("strong") + " " + Address("des"));
  ASSERT_EQ(scan.code, 0) << scan.out;
  // Cuts one host's section out of the scan, from its "Nmap scan report for" line to the next
  // report or the end; an address with no report gives "", which fails the checks below.
  auto report = [&](const std::string& controller) {
    size_t at = scan.out.find("Nmap scan report for " + Address(controller) + "\n");
    size_t end = scan.out.find("Nmap scan report for", at + 1);
    return at == std::string::npos ? std::string() : scan.out.substr(at, end - at);
  };
  std::string both = report("both"), strong = report("strong"), des = report("des");
  EXPECT_TRUE(Has(both, "TLSv1.0:") && Has(both, "TLSv1.3:")) << both;
  EXPECT_TRUE(Has(both, "TLS_RSA_WITH_AES_128_CBC_SHA")) << both;
  EXPECT_TRUE(Has(strong, "TLSv1.2:")) << strong;
  // strong must list TLSv1.2 and no other version.
  EXPECT_FALSE(Has(strong, "TLSv1.0:") || Has(strong, "TLSv1.1:") || Has(strong, "TLSv1.3:"))
      << strong;
  // strong offers no CBC cipher and no plain RSA key exchange.
  EXPECT_FALSE(Has(strong, "_CBC_") || Has(strong, "TLS_RSA_")) << strong;
  EXPECT_TRUE(Has(des, "3DES_EDE_CBC")) << des;
  EXPECT_FALSE(Has(both, "3DES")) << both;
}

TEST(SelfTestConfigTools, ProfileSwitchRestartsTheWebServer) {
  // Switching to strong must also repoint the tls.conf symlink and restart the web server, which
  // the handshake results then show.
  ASSERT_EQ(Exec("both", "/etc/config-tools/config_https_tls cipher-list=strong "
                         "restart-webserver=YES").code, 0);
  EXPECT_EQ(Exec("both", "/etc/config-tools/get_https_tls_config cipher-list").out, "strong\n");
  EXPECT_EQ(Exec("both", "readlink /etc/lighttpd/tls.conf").out, "tls-strong.conf\n");
  EXPECT_FALSE(Accepts("both", "tls1"));
  EXPECT_TRUE(Accepts("both", "tls1_2"));
  // Switches back to standard, since later tests expect "both" to accept TLS 1.0; the unknown
  // profile "weak" must be refused.
  ASSERT_EQ(Exec("both", "/etc/config-tools/config_https_tls cipher-list=standard "
                         "restart-webserver=YES").code, 0);
  EXPECT_TRUE(Accepts("both", "tls1"));
  EXPECT_NE(Exec("both", "/etc/config-tools/config_https_tls cipher-list=weak").code, 0);
}

TEST(SelfTestClock, ControllerHasItsOwnWallClock) {
  // The PC's time at the start, used for the skew check and again to show the machine's clock did
  // not move.
  long pc = std::time(nullptr);
  long controller = Number(Exec("skewed", "/bin/date -u +%s").out);
  // skewed starts 3600 seconds behind the PC, with 5 seconds of slack.
  EXPECT_NEAR(controller - pc, -3600, 5);
  // A file written now carries the controller's now, as PHP and sqlite3 see it.
  Ran seen = Exec("skewed",
                  "echo x >/tmp/f; date +%s; stat -c %Y /tmp/f; php -r 'echo time(), PHP_EOL;';"
                  " sqlite3 :memory: \"SELECT strftime('%s','now')\"");
  ASSERT_EQ(seen.code, 0) << seen.out;
  std::istringstream lines(seen.out);
  long date, mtime, php, sql;
  // The output lines are date, stat's mtime, PHP's time and sqlite's time, read in that order as
  // four numbers.
  lines >> date >> mtime >> php >> sql;
  EXPECT_NEAR(mtime, date, 2);
  EXPECT_NEAR(php, date, 2);
  EXPECT_NEAR(sql, date, 2);
  // The monotonic clock is the machine's.
  double up_pc = std::stod(Sh("cut -d' ' -f1 /proc/uptime").out);
  double up_ctl = std::stod(Exec("skewed", "cut -d' ' -f1 /proc/uptime").out);
  EXPECT_NEAR(up_ctl, up_pc, 2);
  ASSERT_EQ(Exec("skewed", "/etc/config-tools/config_clock type=utc time=12:00:00 date=01.06.2030")
                .code, 0);
  // The sleep outlasts the preload's once-a-second reread of the offset file, so date sees the new
  // setting; 1906545600 is the epoch second of the time just set.
  Ran after = Exec("skewed", "sleep 1.2; /bin/date -u +%s");
  EXPECT_NEAR(Number(after.out), 1906545600, 5) << after.out;
  // 30 seconds covers the sleeps and commands since the start time was taken.
  EXPECT_NEAR(std::time(nullptr), pc, 30) << "the machine's clock must not move";
  // Hour 25 is out of range and must be refused.
  EXPECT_NE(Exec("skewed", "/etc/config-tools/config_clock type=utc time=25:00 date=1.1.2030").code,
            0);
  // Restores the -3600 offset so the skew check at the top holds on the next run.
  ASSERT_EQ(Fault("skewed", "clock -3600").code, 0);
}

TEST(SelfTestFaults, DropSshNowAndMidTransfer) {
  Client client;
  std::string session = client.Prefix(RootPassword("both")) + "setsid -w ssh" + client.Options() +
                        "root@" + Address("both") + " 'echo started; sleep 30; echo finished'" +
                        " </dev/null";
  FILE* p = popen((session + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  // Reading "started" proves the session is live before the fault is injected, so the drop lands
  // mid-session during the 30-second sleep.
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  EXPECT_STREQ(line, "started\n");
  ASSERT_EQ(Fault("both", "drop-ssh").code, 0);
  std::string rest;
  while (fgets(line, sizeof line, p) != nullptr) rest += line;
  int status = pclose(p);
  // ssh exits 255 when the connection is cut, and "finished" never arrives.
  EXPECT_EQ(WEXITSTATUS(status), 255) << rest;
  EXPECT_FALSE(Has(rest, "finished")) << rest;

  std::string big = client.dir() + "/big";
  ASSERT_EQ(Sh("head -c 20000000 /dev/urandom >" + big).code, 0);
  // Arms a drop for when /root/big reaches 1000000 bytes, so the 20000000-byte upload stops
  // partway and the size left lies between the two.
  ASSERT_EQ(Fault("both", "drop-ssh --when-size /root/big 1000000").code, 0);
  Ran put = client.Sftp("both", "put " + big + " /root/big\n");
  EXPECT_NE(put.code, 0) << put.out;
  long size = Number(Exec("both", "stat -c %s /root/big").out);
  EXPECT_GE(size, 1000000);
  EXPECT_LT(size, 20000000);
  EXPECT_EQ(Exec("both", "cat /run/kelva-fault-dropped").out, "dropped\n");
}

TEST(SelfTestFaults, FullDiskAndLockedLogDb) {
  // The fourth column of df -Pk's second line is the free space in KiB, which must be 8 or less
  // after the fill.
  ASSERT_EQ(Fault("skewed", "fill-www 8192").code, 0);
  EXPECT_LE(Number(Exec("skewed", "df -Pk /var/www | awk 'NR==2 {print $4}'").out), 8);
  EXPECT_NE(Exec("skewed", "head -c 100000 /dev/zero >/var/www/KELVA/x").code, 0);
  ASSERT_EQ(Fault("skewed", "unfill-www").code, 0);
  EXPECT_EQ(Exec("skewed", "head -c 100000 /dev/zero >/var/www/KELVA/x && rm /var/www/KELVA/x")
                .code, 0);

  if (Exec("both", "test -f /var/www/KELVA/log.db").code != 0) {
    GTEST_SKIP() << "no log.db (runtime/schema/log.sql is not in the tree)";
  }
  // With the database held locked, an immediate write fails with sqlite's "locked" message; after
  // 3.5 seconds, past the 3 given to lock-logdb, a write must succeed.
  ASSERT_EQ(Fault("both", "lock-logdb 3").code, 0);
  Ran locked = Exec("both", "sqlite3 /var/www/KELVA/log.db 'CREATE TABLE t(x)'");
  EXPECT_NE(locked.code, 0);
  EXPECT_TRUE(Has(locked.out, "locked")) << locked.out;
  EXPECT_EQ(Exec("both", "sleep 3.5; sqlite3 /var/www/KELVA/log.db 'CREATE TABLE t(x); DROP TABLE t'")
                .code, 0);
}

TEST(SelfTestFaults, RekeyAndWebServerStopStart) {
  for (const char* controller : {"both", "drop"}) {
    SCOPED_TRACE(controller);
    // Only the ed25519 key is fetched, so before and after compare the same key type.
    std::string scan = "ssh-keyscan -T 5 -t ed25519 " + Address(controller) + " 2>/dev/null";
    std::string before = Sh(scan).out;
    ASSERT_TRUE(Has(before, "ssh-ed25519")) << before;
    ASSERT_EQ(Fault(controller, "rekey").code, 0);
    std::string after = Sh(scan).out;
    EXPECT_TRUE(Has(after, "ssh-ed25519")) << after;
    EXPECT_NE(before, after);
  }
  std::string page = "curl -sk --http1.1 -m 5 -o /dev/null -w '%{http_code}' https://" +
                     Address("both") + "/wbm/";
  ASSERT_EQ(Fault("both", "web stop").code, 0);
  // curl prints 000 when no HTTP answer arrives at all.
  EXPECT_EQ(Sh(page).out, "000");
  ASSERT_EQ(Fault("both", "web start").code, 0);
  EXPECT_EQ(Sh(page).out, "200");
}

TEST(SelfTestFaults, CommandFailsHangsOrDoesNothingOnAPattern) {
  // The fault applies only when the arguments match the pattern: a tar line naming kelva-update
  // exits 1 with the simulated message, while the next tar runs normally.
  ASSERT_EQ(Fault("both", "command tar fail 'kelva-update'").code, 0);
  Ran failed = Exec("both", "tar -xzf /tmp/kelva-update.tar.gz -C /tmp");
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(Has(failed.out, "tar: simulated failure")) << failed.out;
  EXPECT_EQ(Exec("both", "tar -cf /tmp/other.tar /etc/hostname").code, 0);

  // noop makes a matching mv succeed without moving anything, so /tmp/a is still there.
  ASSERT_EQ(Fault("both", "command /bin/mv noop 'moved'").code, 0);
  EXPECT_EQ(Exec("both", "touch /tmp/a && mv /tmp/a /tmp/moved && test -f /tmp/a").code, 0);

  ASSERT_EQ(Fault("both", "command /etc/config-tools/get_https_tls_config hang 1 cipher").code, 0);
  EXPECT_EQ(Exec("both", "/etc/config-tools/get_https_tls_config cipher-list").out, "standard\n");

  // A call without arguments matches '^$' (a launcher run as the boot runs it).
  ASSERT_EQ(Fault("both", "command sync fail '^$'").code, 0);
  Ran bare = Exec("both", "sync");
  EXPECT_EQ(bare.code, 1);
  EXPECT_TRUE(Has(bare.out, "sync: simulated failure")) << bare.out;
  // With an argument, sync does not match ^$ and runs for real.
  EXPECT_EQ(Exec("both", "sync /etc/hostname").code, 0);

  // Clears every command fault set above so later tests see the real programs, as the real tar
  // version line and a real mv then show.
  for (const char* cmd : {"tar", "/bin/mv", "/etc/config-tools/get_https_tls_config", "sync"}) {
    ASSERT_EQ(Fault("both", std::string("command ") + cmd + " clear").code, 0);
  }
  EXPECT_EQ(Exec("both", "tar --version | head -n 1").out, "tar (GNU tar) 1.34\n");
  EXPECT_EQ(Exec("both", "touch /tmp/b && mv /tmp/b /tmp/moved && test ! -f /tmp/b").code, 0);
  // A program or fault verb the tool does not know must be refused.
  EXPECT_NE(Fault("both", "command no-such-program fail x").code, 0);
  EXPECT_NE(Fault("both", "no-such-fault").code, 0);
}

TEST(SelfTestFaults, CommandPrintsAnAnswerAndAPageAnswersAStatus) {
  // The text goes through backslash escapes, octal \0377 giving byte 0xff, so bare hostname prints
  // "plc-", that byte, a newline, "x" and a newline.
  ASSERT_EQ(Fault("both", "command hostname print 'plc-\\0377\\nx\\n' '^$'").code, 0);
  EXPECT_EQ(Exec("both", "hostname").out, "plc-\xff\nx\n");
  EXPECT_EQ(Exec("both", "hostname -s").out, "both\n");  // other arguments: the real one
  ASSERT_EQ(Exec("both", "head -c 300000 /dev/zero | tr '\\0' a >/tmp/big").code, 0);
  // @file answers with the file's content; 300000 bytes of "a" checks that a large answer arrives
  // whole.
  ASSERT_EQ(Fault("both", "command hostname print @/tmp/big '^$'").code, 0);
  EXPECT_EQ(Exec("both", "hostname | wc -c").out, "300000\n");
  ASSERT_EQ(Fault("both", "command hostname clear").code, 0);
  EXPECT_EQ(Exec("both", "hostname; rm -f /tmp/big").out, "both\n");

  std::string page = "curl -sk --http1.1 -m 5 -o /dev/null -w '%{http_code}' https://" + Address("both") +
                     "/KELVA/MainMenu.php";
  // page makes one PHP page answer with the given status, and clear brings back 200.
  ASSERT_EQ(Fault("both", "page /KELVA/MainMenu.php 503").code, 0);
  EXPECT_EQ(Sh(page).out, "503");
  ASSERT_EQ(Fault("both", "page /KELVA/MainMenu.php clear").code, 0);
  EXPECT_EQ(Sh(page).out, "200");
  EXPECT_NE(Fault("both", "page /wbm/ 503").code, 0) << "only PHP pages";
}

TEST(SelfTestIsolation, ControllerHasItsOwnView) {
  // The reads below expect lo's address first and the controller's interface second, each as
  // address/prefix in the fourth field of ip -o.
  Ran ran = Exec("both", "hostname; ps -e --no-headers | wc -l; ip -o -4 addr show | awk '{print $4}'");
  ASSERT_EQ(ran.code, 0) << ran.out;
  std::istringstream lines(ran.out);
  std::string host, count, lo, eth;
  lines >> host >> count >> lo >> eth;
  EXPECT_EQ(host, "both");
  EXPECT_LT(Number(count), 15) << ran.out;
  EXPECT_EQ(eth, Address("both") + "/24");
  // Its root password lives in its own /etc/shadow.
  std::ifstream shadow("/etc/shadow");
  std::string machine_root;
  while (std::getline(shadow, machine_root) && machine_root.rfind("root:", 0) != 0) {
  }
  std::string own_root = Exec("both", "grep '^root:' /etc/shadow").out;
  // Only the first line of the controller's grep output is compared with the machine's root line.
  EXPECT_NE(own_root.substr(0, own_root.find('\n')), machine_root);
  // empty's root entry has an empty password field, exactly once.
  EXPECT_EQ(Exec("empty", "grep -c '^root::' /etc/shadow").out, "1\n");
}

}  // namespace
}  // namespace kelva::plant
