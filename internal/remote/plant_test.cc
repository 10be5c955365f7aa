// The SSH layer against real OpenSSH servers in simulated controllers: the
// login variants, the unreachable kinds, commands with limits, file sessions
// and the pinned host keys store. Runs inside the simulated PC's network.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/remote/client.h"
#include "internal/remote/host.h"
#include "internal/remote/probe.h"
#include "internal/remote/sftp.h"
#include "internal/remote/testing/test_util.h"
#include "sim/testing/plant.h"

namespace kelva::remote {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::Sh;
using testing::TempDir;

// The address of a simulated controller, looked up by its name in the plant.
std::string Host(const std::string& name) { return plant::Address(name); }

// The Login fields are the password, whether a password was given, and the store; a null store
// means no host key pinning.
Login WithPassword(const std::string& pw, std::shared_ptr<KnownHosts> store = nullptr) {
  return Login{pw, true, std::move(store)};
}

// Records the dial error as a failure, then throws so that the calling test stops instead of using
// an empty connection.
Connection MustDial(const std::string& name, const Login& login) {
  auto conn = Dial(Host(name), login);
  EXPECT_TRUE(conn.ok()) << name << ": " << conn.error().message();
  if (!conn.ok()) throw std::runtime_error("dial failed");
  return std::move(*conn);
}

// "10.213.2.11" -> "10.213.2.0xb": a name the resolver would read as the address.
std::string HexLastPart(const std::string& ip) {
  size_t dot = ip.rfind('.');
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", std::stoi(ip.substr(dot + 1)));
  return ip.substr(0, dot + 1) + buf;
}

LoginStatus DialStatus(const std::string& host, const Login& login) {
  // Returns the same classification a caller would get: "ok" on success, otherwise ClassifyLogin
  // with the login's password, password flag and store.
  auto conn = Dial(host, login);
  if (conn.ok()) return {"ok", "", ""};
  return ClassifyLogin(conn.error(), login.Password, login.HasPassword, login.HostKeys.get());
}

// The controller's own public host key of a type, as pinned lines carry it.
HostKey ControllerKey(const std::string& name, const std::string& type) {
  // Read on the controller itself, so the test knows which key the SSH server really presents.
  std::string pub = plant::Exec(name, "cat /etc/ssh/ssh_host_" + type + "_key.pub").out;
  auto fields = base::Fields(pub);
  EXPECT_GE(fields.size(), 2u) << pub;
  auto key = KeyFromBlob(*base::Base64Decode(fields.at(1)));
  EXPECT_TRUE(key.ok());
  return *key;
}

TEST(SshDial, PasswordAndKeyboardInteractive) {
  for (const char* name : {"pw"}) {
    SCOPED_TRACE(name);
    Connection c = MustDial(name, WithPassword(plant::RootPassword(name)));
    // The handshake records the presented host key even when no store is given.
    EXPECT_FALSE(c.presented.empty());
    EXPECT_EQ(*Output(*c.client, "id -un"), "root\n");
  }
}

TEST(SshDial, EmptyPasswordWithoutSuppliedPassword) {
  // Login{} supplies no password, and the "empty" controller accepts sign-in without one.
  Connection c = MustDial("empty", Login{});
  EXPECT_EQ(*Output(*c.client, "echo ok"), "ok\n");
}

TEST(SshDial, RefusedLoginsClassifyByWhetherAPasswordWasGiven) {
  struct Case {
    std::string name;
    Login login;
    std::string status;
  } cases[] = {
      {"pw", WithPassword("wrong"), "password_rejected"},
      {"pw", Login{}, "needs_password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " expecting " + c.status);
    // A wrong password and a missing one both fail authentication; only whether a password was
    // supplied separates the two statuses.
    LoginStatus s = DialStatus(Host(c.name), c.login);
    EXPECT_EQ(s.Status, c.status) << s.Detail;
    EXPECT_NE(s.Detail.find("ssh: unable to authenticate: "), std::string::npos) << s.Detail;
  }
}

TEST(SshDial, UnreachableKinds) {
  struct Case {
    std::string what, host, detail;
  } cases[] = {
      {"closed port", Host("closed"), "connection refused"},
      {"numeric name", "127.1", "no such host"},
      {"inet_aton form of a controller", HexLastPart(Host("pw")), "no such host"},
      // Without a name server in the plant the lookup fails at once.
      {"unknown name", "nosuch.invalid", "lookup nosuch.invalid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every unreachable kind gets the same user text and differs only in Detail; a closed port, a
    // short numeric form and an unknown name are all covered.
    LoginStatus s = DialStatus(c.host, WithPassword("pw"));
    EXPECT_EQ(s.Status, "unreachable") << s.Detail;
    EXPECT_EQ(s.Text, "No response");
    EXPECT_NE(s.Detail.find(c.detail), std::string::npos) << s.Detail;
  }
}

TEST(SshDial, PortThatNeverSpeaksSshTimesOut) {
  auto start = std::chrono::steady_clock::now();
  // The "silent" controller's port never sends an SSH banner, so only the handshake deadline ends
  // the dial.
  LoginStatus s = DialStatus(Host("silent"), WithPassword("pw"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(s.Status, "unreachable") << s.Detail;
  EXPECT_NE(s.Detail.find("i/o timeout"), std::string::npos) << s.Detail;
  EXPECT_LT(took, 20s) << "the handshake deadline bounds a silent server";
}

class SshPinned : public ::testing::Test {
 protected:
  // A fresh store per test, in a folder with a space in its name.
  void SetUp() override { store_ = *OpenKnownHosts(tmp_ / "KELVA Updater/known_hosts"); }
  TempDir tmp_;
  std::shared_ptr<KnownHosts> store_;
};

TEST_F(SshPinned, ChangedKeyIsRefusedBeforeSignIn) {
  // Pin a key the controller does not hold.
  auto r = Sh("ssh-keygen -q -N '' -C '' -t ed25519 -f " + (tmp_ / "other"));
  ASSERT_EQ(r.status, 0);
  HostKey other = *KeyFromBlob(*base::Base64Decode(base::Fields(ReadFile(tmp_ / "other.pub"))[1]));
  // The key is pinned under remote::Address(host), the same form Dial checks, so the next dial
  // finds it.
  ASSERT_FALSE(store_->Pin(remote::Address(Host("pw")), other));

  // The wrong password is never tried: the key mismatch is reported first, so the check runs
  // before authentication.
  auto conn = Dial(Host("pw"), WithPassword("wrong", store_));
  ASSERT_FALSE(conn.ok());
  LoginStatus s = ClassifyLogin(conn.error(), "wrong", true, store_.get());
  EXPECT_EQ(s.Status, "host_key_changed") << s.Detail;
  EXPECT_EQ(s.Text, "The controller's SSH key has changed");
  const auto* changed = conn.error().As<HostKeyChangedError>();
  ASSERT_TRUE(changed);
  // The address carries the default port, ":22".
  EXPECT_EQ(changed->Address, Host("pw") + ":22");
  EXPECT_EQ(changed->Pinned, other.Fingerprint());
  EXPECT_EQ(changed->Presented, ControllerKey("pw", "ed25519").Fingerprint());
  EXPECT_NE(s.Detail.find(changed->Pinned), std::string::npos);
  EXPECT_NE(s.Detail.find(changed->Presented), std::string::npos);
}

TEST_F(SshPinned, RekeyedControllerUntilTheKeyIsForgotten) {
  Login login = WithPassword(plant::RootPassword("pw"), store_);
  // The first successful probe of a KELVA controller pins the ed25519 key the controller presents.
  ASSERT_EQ(Probe(Host("pw"), login).Status, "kelva");
  std::string pinned = ControllerKey("pw", "ed25519").Fingerprint();
  // The rekey fault gives the controller new host keys, and the next line checks that they differ.
  auto rekey = plant::Fault("pw", "rekey");
  ASSERT_EQ(rekey.code, 0) << rekey.out;
  std::string fresh = ControllerKey("pw", "ed25519").Fingerprint();
  ASSERT_NE(pinned, fresh);

  model::Device d = Probe(Host("pw"), login);
  EXPECT_EQ(d.Status, "host_key_changed");
  EXPECT_EQ(d.Error, "The controller's SSH key has changed");
  // The probe's Detail wraps the HostKeyChangedError message after "ssh: handshake failed: ".
  EXPECT_EQ(d.Detail, "ssh: handshake failed: ssh host key for " + Host("pw") + ":22 changed: pinned " + pinned +
                          ", presented " + fresh);

  // Forget clears the pin, so the next probe pins the fresh key; the file then contains its
  // base64.
  ASSERT_FALSE(store_->Forget(remote::Address(Host("pw"))));
  EXPECT_EQ(Probe(Host("pw"), login).Status, "kelva");
  EXPECT_NE(ReadFile(store_->path()).find(ControllerKey("pw", "ed25519").Base64()), std::string::npos);
}

TEST_F(SshPinned, NothingStaysOpen) {
  // Counts this process's open descriptors by listing /proc/self/fd.
  auto fds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                       std::filesystem::directory_iterator()); };
  // One probe runs before counting, so anything opened once on first use is part of the baseline.
  ASSERT_EQ(Probe(Host("pw"), WithPassword(plant::RootPassword("pw"), store_)).Status, "kelva");
  auto before = fds();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Probe(Host("pw"), WithPassword(plant::RootPassword("pw"), store_)).Status, "kelva");
    EXPECT_EQ(Probe(Host("pw"), WithPassword("wrong", store_)).Status, "password_rejected");
    EXPECT_EQ(Probe(Host("closed"), Login{}).Status, "unreachable");
    EXPECT_EQ(Probe(Host("nokelva"), WithPassword(plant::RootPassword("nokelva"))).Status, "not_kelva");
  }
  // Twelve probes across success, a rejected password, an unreachable host and a non-KELVA host
  // leave no descriptor open.
  EXPECT_EQ(fds(), before);
}

TEST_F(SshPinned, PinnedRsaKeyIsTheOneNegotiated) {
  // Only the RSA key is pinned. algorithms then offers only RSA signature types, so the controller
  // must present that key.
  HostKey rsa = ControllerKey("pw", "rsa");
  ASSERT_FALSE(store_->Pin(remote::Address(Host("pw")), rsa));
  Connection c = MustDial("pw", WithPassword(plant::RootPassword("pw"), store_));
  EXPECT_EQ(c.presented, rsa);
  EXPECT_EQ(c.presented.Type, "ssh-rsa");
}

TEST_F(SshPinned, ProbePinsOnlyKelvaControllersOnce) {
  Login login = WithPassword(plant::RootPassword("pw"), store_);
  model::Device d = Probe(Host("pw"), login);
  EXPECT_EQ(d.Status, "kelva") << d.Error << " / " << d.Detail;
  EXPECT_EQ(d.Host, Host("pw"));
  d = Probe(Host("pw"), login);
  EXPECT_EQ(d.Status, "kelva");

  // Probed with the store but not a KELVA controller, so nothing is pinned for it.
  model::Device n = Probe(Host("nokelva"), WithPassword(plant::RootPassword("nokelva"), store_));
  EXPECT_EQ(n.Status, "not_kelva");
  EXPECT_EQ(n.Error, "Not a KELVA controller");

  std::string file = ReadFile(store_->path());
  // Two probes of pw leave exactly one line, starting with its bare address.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
  EXPECT_EQ(file.rfind(Host("pw") + " ", 0), 0u) << file;

  // OpenSSH reads the store's file: ssh-keygen finds the line, and ssh
  // verifies the controller against it (the empty-password controller lets
  // ssh in without a prompt).
  auto found = Sh("ssh-keygen -F " + Host("pw") + " -f '" + store_->path() + "'");
  EXPECT_EQ(found.status, 0) << found.out;
  // Pins the empty-password controller so that ssh can run without a prompt.
  ASSERT_EQ(Probe(Host("empty"), Login{"", false, store_}).Status, "kelva");
  // (ssh splits the option's value on blanks unless it is double-quoted.)
  auto ssh = Sh("ssh -F none -o BatchMode=yes -o StrictHostKeyChecking=yes -o 'UserKnownHostsFile=\"" +
                store_->path() + "\"' -o GlobalKnownHostsFile=/dev/null -o ConnectTimeout=8 root@" + Host("empty") +
                " echo verified 2>&1");
  EXPECT_EQ(ssh.status, 0) << ssh.out;
  EXPECT_NE(ssh.out.find("verified"), std::string::npos) << ssh.out;
}

TEST_F(SshPinned, ProbeStatuses) {
  // A value that is no valid host gives "invalid" before any dial.
  EXPECT_EQ(Probe("not a host", Login{}).Status, "invalid");
  EXPECT_EQ(Probe("not a host", Login{}).Error, "Enter a hostname or IPv4 address.");
  EXPECT_EQ(Probe(Host("pw"), Login{"", false, store_}).Status, "needs_password");
  EXPECT_EQ(Probe(Host("pw"), WithPassword("wrong", store_)).Status, "password_rejected");
  EXPECT_EQ(Probe(Host("closed"), Login{}).Status, "unreachable");
  // Failed sign-ins never pin, so pw is still unknown.
  EXPECT_FALSE(store_->Known(remote::Address(Host("pw"))));
}

class SshCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each command test dials its own connection, without a store.
    auto conn = Dial(Host("pw"), WithPassword(plant::RootPassword("pw")));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    conn_ = std::move(*conn);
  }
  Client& client() { return *conn_.client; }
  Connection conn_;
};

TEST_F(SshCommands, ExitStatusesAreResultsNotErrors) {
  struct Case {
    std::string cmd;
    int code;
    std::string out, err;
  } cases[] = {
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"echo partial; exit 3", 3, "partial\n", ""},
      {"no-such-command-here", 127, "", ""},
      {"kill -KILL $$", -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    base::Error err;
    // Exit statuses come back in Code with no error. "kill -KILL $$" kills the shell by a signal,
    // giving no status: Code -1 and Ran() false.
    Result r = RunTimeout(client(), c.cmd, 10s, &err);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(r.Code, c.code);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.Stdout, c.out);
    // 127 means the command was not found; that stderr text comes from the remote shell and is not
    // compared.
    if (c.code == 127) {
      EXPECT_TRUE(r.NotFound());
    } else {
      EXPECT_EQ(r.Stderr, c.err);
    }
    EXPECT_EQ(r.Ran(), c.code >= 0);
    EXPECT_EQ(r.OK(), c.code == 0);
  }
}

TEST_F(SshCommands, OutputCombinesStreamsAndFailsOnNonZeroStatus) {
  // Output merges stdout and stderr into one string, in the order they arrive here.
  EXPECT_EQ(*Output(client(), "echo a; echo b >&2"), "a\nb\n");
  auto failed = Output(client(), "echo x; exit 2");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Process exited with status 2");
  EXPECT_EQ(*OutputTimeout(client(), "printf '%s' done", 5s), "done");
  // Large output arrives whole (more than one channel window), up to 1 MiB.
  auto big = Output(client(), "head -c 1048576 /dev/zero | tr '\\0' x");
  // 1048576 bytes is exactly 1 MiB, which is still accepted whole.
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_EQ(big->size(), 1048576u);
}

TEST_F(SshCommands, OutputPastOneMebibyteStopsTheCommand) {
  const std::string cmd = "head -c 3000000 /dev/zero | tr '\\0' x";
  const std::string want = base::Quote(cmd) + " printed more than 1 MiB of output and was stopped";
  auto out = Output(client(), cmd);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), want);
  EXPECT_NE(out.error().As<OutputTooLong>(), nullptr);
  // Both streams count; nothing of the output is kept.
  base::Error err;
  // 600000 bytes on each stream together pass 1 MiB although neither does alone. The command is
  // stopped well before its sleep ends, with TimedOut false and nothing kept.
  Result r = RunTimeout(client(), "head -c 600000 /dev/zero; head -c 600000 /dev/zero >&2; sleep 30", 20s, &err);
  EXPECT_EQ(r.Code, -1);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Stdout.size() + r.Stderr.size(), 0u);
  ASSERT_TRUE(err);
  EXPECT_NE(err.As<OutputTooLong>(), nullptr);
  // The connection still runs commands after a command was stopped for its output.
  EXPECT_EQ(*OutputTimeout(client(), "echo still here", 5s), "still here\n");
}

TEST_F(SshCommands, CommandOverItsLimitIsEndedAndBlocksNothing) {
  auto start = std::chrono::steady_clock::now();
  base::Error err;
  // The 500ms limit ends the sleep early; the call must return within 5s, and the output so far is
  // dropped.
  Result r = RunTimeout(client(), "echo started; sleep 30", 500ms, &err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Stdout, "") << "output so far is dropped";
  // The message quotes the command and states the limit as given.
  EXPECT_EQ(err.message(), "\"echo started; sleep 30\" did not finish within 500ms");

  auto out = OutputTimeout(client(), "sleep 30", 2s);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "\"sleep 30\" did not finish within 2s");

  // The same connection keeps working afterwards, also once the server's
  // late answers for the abandoned channels arrive.
  for (int i = 0; i < 3; ++i) {
    // sleep 0.3 gives the server's late answers for the abandoned channels time to arrive while
    // new commands run.
    EXPECT_EQ(*OutputTimeout(client(), "echo still here; sleep 0.3", 5s), "still here\n");
  }
}

TEST_F(SshCommands, DroppedConnectionIsAnErrorNotAnExitStatus) {
  auto started = std::chrono::steady_clock::now();
  // The SSH link is dropped half a second after the command has started.
  std::thread dropper([] {
    std::this_thread::sleep_for(500ms);
    plant::Fault("pw", "drop-ssh");
  });
  base::Error err;
  Result r = RunTimeout(client(), "sleep 20", 15s, &err);
  dropper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(r.Code, -1);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_TRUE(err) << "a lost connection is not an exit status";
  // Once the link is down, later commands on the same client fail as well.
  EXPECT_FALSE(Output(client(), "true").ok());
}

class SshFiles : public SshCommands {
 protected:
  void SetUp() override {
    SshCommands::SetUp();
    // Stops here if the base class failed to dial, since there is no client to open SFTP on.
    if (HasFatalFailure()) return;
    auto s = OpenSftp(client());
    ASSERT_TRUE(s.ok()) << s.error().message();
    sftp_ = std::move(*s);
    // Each test starts with an empty /tmp/ft on the controller.
    ASSERT_TRUE(Output(client(), "rm -rf /tmp/ft && mkdir /tmp/ft").ok());
  }
  void TearDown() override { sftp_.reset(); }
  std::unique_ptr<Sftp> sftp_;
};

TEST_F(SshFiles, ChunkedWriteOfSeveralMegabytes) {
  // 5 MiB plus 123 bytes from a fixed seed, so the data is reproducible and not a round size.
  std::string data(5 * 1024 * 1024 + 123, '\0');
  std::mt19937 rng(7);
  for (char& c : data) c = char(rng());
  {
    auto w = sftp_->Create("/tmp/ft/big", 0640);
    ASSERT_TRUE(w.ok()) << w.error().message();
    // Two writes of unequal size, the second one over 4 MB.
    ASSERT_FALSE((*w)->Write(std::string_view(data).substr(0, 1000000)));
    ASSERT_FALSE((*w)->Write(std::string_view(data).substr(1000000)));
    ASSERT_FALSE((*w)->Close());
  }
  auto sum = Output(client(), "sha256sum /tmp/ft/big; stat -c %a /tmp/ft/big");
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(base::Fields(*sum)[0], base::Sha256Hex(data));
  // The third field is the mode from stat -c %a, coming after sha256sum's hash and file name.
  EXPECT_EQ(base::Fields(*sum)[2], "640");

  // Reads the file back through SFTP under a 64 MiB limit and compares it byte for byte.
  auto back = readLimited(*sftp_, "/tmp/ft/big", 64 * 1024 * 1024);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == data);
}

TEST_F(SshFiles, Operations) {
  // l is a relative link to f, and etc is a link to a folder outside the test tree.
  ASSERT_TRUE(Output(client(), "printf abc > /tmp/ft/f && ln -s f /tmp/ft/l && ln -s /etc /tmp/ft/etc").ok());
  auto st = sftp_->Stat("/tmp/ft/l");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->Size, 3);
  auto lst = sftp_->Lstat("/tmp/ft/l");
  ASSERT_TRUE(lst.ok());
  EXPECT_TRUE(lst->IsSymlink());
  EXPECT_EQ(*sftp_->ReadLink("/tmp/ft/l"), "f");
  EXPECT_TRUE(FileMissing(sftp_->Stat("/tmp/ft/nothing").error()));
  EXPECT_TRUE(FileMissing(sftp_->Open("/tmp/ft/nothing").error()));

  // Exclusive create refuses anything at the path, links included, with status 4.
  for (const char* p : {"/tmp/ft/f", "/tmp/ft/etc"}) {
    // Status 4 for both a regular file and a link to a folder: exclusive create refuses anything
    // already at the path.
    auto ex = sftp_->CreateExclusive(p, 0644);
    ASSERT_FALSE(ex.ok());
    EXPECT_EQ(ex.error().As<SftpStatus>()->Code, 4) << ex.error().message();
  }
  auto ex = sftp_->CreateExclusive("/tmp/ft/new", 0600);
  ASSERT_TRUE(ex.ok());
  ASSERT_FALSE((*ex)->Write("n"));
  ASSERT_FALSE((*ex)->Close());

  ASSERT_FALSE(sftp_->Chmod("/tmp/ft/new", 0751));
  EXPECT_EQ(sftp_->Stat("/tmp/ft/new")->Perm(), 0751u);
  ASSERT_FALSE(sftp_->MkdirAll("/tmp/ft/a/b/c", 0755));
  // A second MkdirAll on existing folders succeeds; going through the regular file f fails.
  ASSERT_FALSE(sftp_->MkdirAll("/tmp/ft/a/b/c", 0755));
  EXPECT_TRUE(sftp_->MkdirAll("/tmp/ft/f/x", 0755));
  ASSERT_FALSE(sftp_->Rename("/tmp/ft/new", "/tmp/ft/a/moved"));
  // Rename never replaces an existing target.
  EXPECT_TRUE(sftp_->Rename("/tmp/ft/a/moved", "/tmp/ft/f")) << "an existing target is not replaced";

  auto entries = sftp_->ReadDir("/tmp/ft");
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "etc", "f", "l"}));

  std::vector<std::string> walked;
  ASSERT_FALSE(sftp_->Walk("/tmp/ft", [&](const std::string& path, const FileInfo&) {
    walked.push_back(path);
    return base::Error();
  }));
  // Walk visits the root first, then each entry in name order with folders fully before the next
  // name. The etc link is listed but not followed.
  EXPECT_EQ(walked, (std::vector<std::string>{"/tmp/ft", "/tmp/ft/a", "/tmp/ft/a/b", "/tmp/ft/a/b/c",
                                               "/tmp/ft/a/moved", "/tmp/ft/etc", "/tmp/ft/f", "/tmp/ft/l"}));

  ASSERT_FALSE(sftp_->Remove("/tmp/ft/etc"));
  EXPECT_TRUE(sftp_->Stat("/etc").ok()) << "removing a link leaves its target";
  // b still holds c, so removing b fails; removing c first works.
  EXPECT_TRUE(sftp_->RemoveDir("/tmp/ft/a/b"));
  ASSERT_FALSE(sftp_->RemoveDir("/tmp/ft/a/b/c"));
  EXPECT_TRUE(FileMissing(sftp_->Lstat("/tmp/ft/a/b/c").error()));
}

TEST_F(SshFiles, AStatusFromBeforeADroppedLinkIsNotTakenForAMissingFile) {
  // The server's last answer was "no such file"; then the link drops.
  ASSERT_TRUE(FileMissing(sftp_->Stat("/tmp/ft/missing").error()));
  plant::Fault("pw", "drop-ssh");
  auto st = sftp_->Stat("/var/www/KELVA");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(FileMissing(st.error())) << st.error().message();
  // The error after the drop is not an SFTP status, so it cannot be taken for the earlier
  // missing-file answer.
  EXPECT_EQ(st.error().As<SftpStatus>(), nullptr);
  // So the probe's readers fail instead of reporting no KELVA or no version.
  EXPECT_FALSE(HasKELVA(*sftp_).ok());
  auto version = ReadUIVersion(*sftp_);
  EXPECT_FALSE(version.ok()) << "version read as \"" << (version.ok() ? *version : "") << "\"";
}

TEST_F(SshFiles, KelvaTreeAndVersion) {
  // The "pw" controller carries a KELVA tree with a version that is not empty.
  EXPECT_TRUE(*HasKELVA(*sftp_));
  auto v = ReadUIVersion(*sftp_);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_FALSE(v->empty());
}

}  // namespace
}  // namespace kelva::remote
