/*
 * Tests the known_hosts reader and the pinned host key store against real OpenSSH tools:
 * ssh-keygen makes the keys, hashes a file with -H, and looks up pinned lines with -F. The fixture
 * makes four keys once per suite in a shared folder, and each test writes its store files in its
 * own tmp_ folder. The tests cover pattern matching, parse errors with their line numbers, the
 * check's rules for first contact, changed and revoked keys, file modes on creation, Pin's append
 * rules, offered algorithms, Forget's rewrite, and a check keeping its own copy of the file.
 */
#include "internal/remote/known_hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/remote/testing/test_util.h"

namespace kelva::remote {
namespace {

using testing::ReadFile;
using testing::Sh;
using testing::TempDir;
using testing::WriteFile;

// Host keys made once by ssh-keygen for all tests of this file.
class KnownHostsStore : public ::testing::Test {
 protected:
  // One generated key: the parsed HostKey, its .pub line without a comment, and the .pub path that
  // ssh-keygen -l reads.
  struct Made {
    HostKey key;
    std::string line;  // "type base64" as in a .pub file
    std::string pubPath;
  };

  // Made once for the whole suite. ed2_ is a second ed25519 key, used wherever a different key of
  // a pinned type is needed.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ed_ = Make("ed", "ed25519");
    ed2_ = Make("ed2", "ed25519");
    ecdsa_ = Make("ec", "ecdsa");
    rsa_ = Make("rsa", "rsa -b 2048");
  }
  // Removes the shared key folder after the last test of the suite.
  static void TearDownTestSuite() { delete dir_; }

  static Made* Make(const std::string& name, const std::string& type) {
    std::string path = *dir_ / name;
    // -N '' sets no passphrase and -C '' an empty comment, so the .pub line is just the type and
    // the base64.
    auto r = Sh("ssh-keygen -q -N '' -C '' -t " + type + " -f " + path + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    auto fields = base::Fields(ReadFile(path + ".pub"));
    EXPECT_GE(fields.size(), 2u);
    // The second .pub field is the base64 blob. It goes through the same KeyFromBlob that the
    // store uses, so Pin writes exactly this key.
    auto key = KeyFromBlob(*base::Base64Decode(fields[1]));
    EXPECT_TRUE(key.ok());
    return new Made{*key, fields[0] + " " + fields[1], path + ".pub"};
  }

  static inline TempDir* dir_;
  static inline Made *ed_, *ed2_, *ecdsa_, *rsa_;

  // A per-test folder, separate from the suite's key folder.
  TempDir tmp_;
};

TEST_F(KnownHostsStore, FingerprintMatchesSshKeygen) {
  for (const Made* m : {ed_, ecdsa_, rsa_}) {
    // ssh-keygen -l prints bits, fingerprint, comment and type, so the second field is the
    // fingerprint to compare.
    auto fields = base::Fields(Sh("ssh-keygen -l -E sha256 -f " + m->pubPath).out);
    ASSERT_GE(fields.size(), 2u);
    EXPECT_EQ(m->key.Fingerprint(), fields[1]);
  }
  EXPECT_EQ(rsa_->key.Type, "ssh-rsa");
  // The type names come from the blobs; an ECDSA key made without -b gets the nistp256 curve.
  EXPECT_EQ(ecdsa_->key.Type, "ecdsa-sha2-nistp256");
}

// Covers case-insensitive names, both wildcards, bracketed ports, and the rule that a bare name
// means port 22 only.
TEST(KnownHostsPattern, HostFieldEntries) {
  struct Case {
    std::string pattern, host;
    int port;
    bool want;
  } cases[] = {
      {"ctl1", "ctl1", 22, true},
      {"ctl1", "ctl1", 2222, false},
      {"CTL1", "ctl1", 22, true},
      {"ctl*", "ctl1.plant", 22, true},
      {"ctl?", "ctl1", 22, true},
      {"ctl?", "ctl10", 22, false},
      {"*.plant", "ctl1.plant", 22, true},
      {"*.plant", "plant", 22, false},
      {"10.0.0.*", "10.0.0.7", 22, true},
      {"[ctl1]:2222", "ctl1", 2222, true},
      {"[ctl1]:2222", "ctl1", 22, false},
      {"[ctl*]:2222", "ctl9", 2222, true},
      {"[ctl1]:22", "ctl1", 22, true},
      {"[ctl1]", "ctl1", 22, false},
      {"*", "anything", 22, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " vs " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(MatchPattern(c.pattern, c.host, c.port), c.want);
  }
}

TEST_F(KnownHostsStore, HostListsNegationAndMarkers) {
  // A comment, a blank line, a host list, negation followed by a trailing comment field, and both
  // markers.
  std::string text = "# comment\n\n"
                     "ctl1,10.0.0.1 " + ed_->line + "\n"
                     "*.plant,!bad.plant " + ecdsa_->line + " a comment\n"
                     "@cert-authority * " + rsa_->line + "\n"
                     "@revoked * " + ed2_->line + "\n";
  auto file = KnownHostsFile::Parse(text);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->KeysFor("10.0.0.1", 22).size(), 1u);
  EXPECT_EQ(file->KeysFor("ctl1", 22).size(), 1u);
  EXPECT_EQ(file->KeysFor("ctl1", 2222).size(), 0u);
  ASSERT_EQ(file->KeysFor("good.plant", 22).size(), 1u);
  EXPECT_EQ(file->KeysFor("good.plant", 22)[0]->Key, ecdsa_->key);
  // ecdsa_'s line matches bad.plant through "*.plant", but the negated entry on the same line
  // drops it.
  EXPECT_EQ(file->KeysFor("bad.plant", 22).size(), 0u) << "negation wins";
  EXPECT_EQ(file->KeysFor("other", 22).size(), 0u) << "@cert-authority and @revoked are not host keys";
  EXPECT_TRUE(file->Revoked(ed2_->key));
  EXPECT_FALSE(file->Revoked(ed_->key));
}

TEST_F(KnownHostsStore, MalformedLinesFailWithTheirNumber) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"unknown marker", "@trusted ctl " + ed_->line, "known_hosts line 1: unknown marker"},
      {"missing key", "\nctl ssh-ed25519", "known_hosts line 2: missing"},
      {"marker without key", "@revoked ctl " + ed_->line.substr(0, 11), "known_hosts line 1: missing"},
      {"bad base64", "ctl ssh-ed25519 AAAA$$$", "known_hosts line 1: key is not valid base64"},
      {"type mismatch", "ctl ssh-rsa " + base::Fields(ed_->line)[1], "known_hosts line 1: key type"},
      {"truncated blob", "ctl ssh-ed25519 AAAAC3Nz", "known_hosts line 1: public key"},
      {"bad hash", "|1|xx|yy " + ed_->line, "known_hosts line 1: malformed hashed host name"},
      {"empty pattern", "a,,b " + ed_->line, "known_hosts line 1: empty host pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = KnownHostsFile::Parse(c.text);
    ASSERT_FALSE(file.ok());
    // rfind(want, 0) == 0 checks only that the message starts with the wanted prefix.
    EXPECT_EQ(file.error().message().rfind(c.want, 0), 0u) << file.error().message();
  }
}

TEST_F(KnownHostsStore, ReadsNamesHashedBySshKeygen) {
  std::string path = tmp_ / "known_hosts";
  WriteFile(path, "192.168.1.10 " + ed_->line + "\n[ctl.plant]:2222 " + ecdsa_->line + "\n");
  // -H rewrites the file in place, replacing each name with a |1| hashed entry.
  auto r = Sh("ssh-keygen -H -f " + path + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string hashed = ReadFile(path);
  ASSERT_EQ(hashed.find("192.168.1.10"), std::string::npos);
  ASSERT_EQ(hashed.rfind("|1|", 0), 0u);

  auto file = KnownHostsFile::Parse(hashed);
  ASSERT_TRUE(file.ok()) << file.error().message();
  ASSERT_EQ(file->KeysFor("192.168.1.10", 22).size(), 1u);
  EXPECT_EQ(file->KeysFor("192.168.1.10", 22)[0]->Key, ed_->key);
  EXPECT_EQ(file->KeysFor("192.168.1.100", 22).size(), 0u);
  EXPECT_EQ(file->KeysFor("192.168.1.10", 2222).size(), 0u);
  EXPECT_EQ(file->KeysFor("ctl.plant", 2222).size(), 1u);
  EXPECT_EQ(file->KeysFor("ctl.plant", 22).size(), 0u);

  HostKeyCheck check(std::move(*file));
  // The pinned key passes. A different key of the same type fails with HostKeyChangedError, whose
  // message names both fingerprints.
  EXPECT_FALSE(check.Check("192.168.1.10:22", ed_->key));
  base::Error changed = check.Check("192.168.1.10:22", ed2_->key);
  ASSERT_TRUE(changed.As<HostKeyChangedError>());
  EXPECT_EQ(changed.message(), "ssh host key for 192.168.1.10:22 changed: pinned " + ed_->key.Fingerprint() +
                                   ", presented " + ed2_->key.Fingerprint());
}

TEST_F(KnownHostsStore, CheckRules) {
  // ctl1 has an ed25519 and an RSA key pinned, and ed2_ is revoked for every host.
  std::string text = "ctl1 " + ed_->line + "\nctl1 " + rsa_->line + "\n@revoked * " + ed2_->line + "\n";
  auto file = KnownHostsFile::Parse(text);
  ASSERT_TRUE(file.ok());
  HostKeyCheck check(std::move(*file));

  EXPECT_FALSE(check.Check("ctl1:22", ed_->key)) << "pinned key of its type";
  EXPECT_FALSE(check.Check("ctl1:22", rsa_->key)) << "the second pinned type";
  // ctl2 has no lines at all, so any key is accepted.
  EXPECT_FALSE(check.Check("ctl2:22", ecdsa_->key)) << "first contact";

  // An ECDSA key for ctl1 matches neither pinned type. It counts as changed, and Pinned reports
  // the key from the first matching line.
  base::Error otherType = check.Check("ctl1:22", ecdsa_->key);
  const auto* changed = otherType.As<HostKeyChangedError>();
  ASSERT_TRUE(changed) << otherType.message();
  EXPECT_EQ(changed->Address, "ctl1:22");
  EXPECT_EQ(changed->Pinned, ed_->key.Fingerprint()) << "the first pinned key";
  EXPECT_EQ(changed->Presented, ecdsa_->key.Fingerprint());

  // The revoked key fails for a pinned host and an unpinned one alike, with a plain error and not
  // HostKeyChangedError.
  for (const char* addr : {"ctl1:22", "ctl9:22"}) {
    base::Error revoked = check.Check(addr, ed2_->key);
    ASSERT_TRUE(revoked);
    EXPECT_FALSE(revoked.As<HostKeyChangedError>());
    EXPECT_NE(revoked.message().find("revoked"), std::string::npos);
  }
}

TEST_F(KnownHostsStore, OpenCreatesFolderAndFilePrivately) {
  // A path with a space and two missing folders; both folders must end up with mode 0700.
  std::string path = tmp_ / "cfg/KELVA Updater/known_hosts";
  auto store = OpenKnownHosts(path);
  ASSERT_TRUE(store.ok()) << store.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "cfg/KELVA Updater").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp_ / "cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // An empty file: nothing known, any key accepted.
  EXPECT_FALSE((*store)->Known("10.0.0.5:22"));
  EXPECT_TRUE((*store)->algorithms("10.0.0.5:22").empty());
  auto check = (*store)->NewCheck();
  ASSERT_TRUE(check.ok());
  EXPECT_FALSE(check->Check("10.0.0.5:22", ed_->key));

  // A regular file stands where the folder should be, so the folder cannot be made and opening
  // fails.
  WriteFile(tmp_ / "file", "");
  EXPECT_FALSE(OpenKnownHosts(tmp_ / "file/known_hosts").ok());
}

TEST_F(KnownHostsStore, PinWritesOneLineThatOpenSshFinds) {
  std::string path = tmp_ / "known_hosts";
  auto store = *OpenKnownHosts(path);
  // Port 22 is written as the bare host, giving exactly one line ending in a line feed.
  ASSERT_FALSE(store->Pin("192.168.1.10:22", ed_->key));
  EXPECT_EQ(ReadFile(path), "192.168.1.10 " + ed_->line + "\n");
  ASSERT_FALSE(store->Pin("ctl.plant:2222", ecdsa_->key));

  // A second key for a pinned host changes nothing.
  std::string before = ReadFile(path);
  // The address already has a key, so Pin writes nothing and still reports success.
  ASSERT_FALSE(store->Pin("192.168.1.10:22", ed2_->key));
  EXPECT_EQ(ReadFile(path), before);

  // ssh-keygen -F exits 0 only when it finds a line for the name, which shows OpenSSH reads both
  // the bare and the bracketed-port forms.
  auto found = Sh("ssh-keygen -F 192.168.1.10 -f '" + path + "'");
  EXPECT_EQ(found.status, 0);
  EXPECT_NE(found.out.find(ed_->line), std::string::npos) << found.out;
  found = Sh("ssh-keygen -F '[ctl.plant]:2222' -f '" + path + "'");
  EXPECT_EQ(found.status, 0);
  EXPECT_NE(found.out.find(ecdsa_->line), std::string::npos) << found.out;
  EXPECT_NE(Sh("ssh-keygen -F 192.168.1.100 -f '" + path + "'").status, 0);

  EXPECT_TRUE(store->Known("192.168.1.10:22"));
  EXPECT_FALSE(store->Known("192.168.1.100:22"));
}

TEST_F(KnownHostsStore, PinAddsMissingFinalLineFeed) {
  std::string path = tmp_ / "known_hosts";
  auto store = *OpenKnownHosts(path);
  // A hand-edited file whose last line has no line feed; Pin must add one before appending.
  WriteFile(path, "# edited by hand\nctl1 " + ed_->line);
  ASSERT_FALSE(store->Pin("ctl2:22", ecdsa_->key));
  EXPECT_EQ(ReadFile(path), "# edited by hand\nctl1 " + ed_->line + "\nctl2 " + ecdsa_->line + "\n");
  auto file = KnownHostsFile::Parse(ReadFile(path));
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->KeysFor("ctl1", 22).size(), 1u);
  EXPECT_EQ(file->KeysFor("ctl2", 22).size(), 1u);
}

TEST_F(KnownHostsStore, PinDoesNotCreateTheFile) {
  auto store = *OpenKnownHosts(tmp_ / "known_hosts");
  ::unlink((tmp_ / "known_hosts").c_str());
  EXPECT_TRUE(store->Pin("ctl1:22", ed_->key));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "known_hosts"));
}

TEST_F(KnownHostsStore, PinnedRsaOffersAllThreeSignatureAlgorithms) {
  std::string path = tmp_ / "known_hosts";
  auto store = *OpenKnownHosts(path);
  // A pinned RSA key expands to all three RSA signature algorithms, strongest first.
  ASSERT_FALSE(store->Pin("10.0.0.2:22", rsa_->key));
  EXPECT_EQ(store->algorithms("10.0.0.2:22"),
            (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}));
  // Written directly over the store's file; algorithms reads the file again on each call, in file
  // order.
  WriteFile(path, "10.0.0.3 " + ed_->line + "\n10.0.0.3 " + rsa_->line + "\n");
  EXPECT_EQ(store->algorithms("10.0.0.3:22"),
            (std::vector<std::string>{"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}));
  EXPECT_TRUE(store->algorithms("10.0.0.4:22").empty());
}

TEST_F(KnownHostsStore, ForgetDropsOnlyThatHost) {
  std::string path = tmp_ / "known_hosts";
  auto store = *OpenKnownHosts(path);
  WriteFile(path, "192.168.1.10 " + ed_->line + "\r\n\n192.168.1.100 " + ecdsa_->line +
                      "\n# note\n192.168.1.10 " + rsa_->line);
  ASSERT_FALSE(store->Forget("192.168.1.10:22"));
  EXPECT_EQ(ReadFile(path), "\n192.168.1.100 " + ecdsa_->line + "\n# note\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(store->Known("192.168.1.10:22"));
  EXPECT_TRUE(store->Known("192.168.1.100:22"));

  // Pin after Forget pins the new key.
  ASSERT_FALSE(store->Pin("192.168.1.10:22", ed2_->key));
  EXPECT_NE(ReadFile(path).find("192.168.1.10 " + ed2_->line), std::string::npos);
}

TEST_F(KnownHostsStore, FailedForgetLeavesTheFile) {
  std::string path = tmp_ / "known_hosts";
  auto store = *OpenKnownHosts(path);
  WriteFile(path, "ctl1 " + ed_->line + "\n");
  // A folder at "<path>.tmp" cannot be replaced by the temporary file, so Forget fails and the
  // original stays as it was.
  std::filesystem::create_directory(path + ".tmp");  // the rename target cannot be written
  EXPECT_TRUE(store->Forget("ctl1:22"));
  EXPECT_EQ(ReadFile(path), "ctl1 " + ed_->line + "\n");
}

TEST_F(KnownHostsStore, CheckWorksOnItsOwnCopy) {
  std::string path = tmp_ / "known_hosts";
  auto store = *OpenKnownHosts(path);
  ASSERT_FALSE(store->Pin("ctl1:22", ed_->key));
  auto check = store->NewCheck();
  ASSERT_TRUE(check.ok());
  // The check made before Forget still holds the pin; a check made afterwards accepts any key.
  ASSERT_FALSE(store->Forget("ctl1:22"));
  EXPECT_TRUE(check->Check("ctl1:22", ed2_->key).As<HostKeyChangedError>());
  EXPECT_FALSE(store->NewCheck()->Check("ctl1:22", ed2_->key));
}

TEST_F(KnownHostsStore, UnparsableFileFailsTheCheck) {
  std::string path = tmp_ / "known_hosts";
  auto store = *OpenKnownHosts(path);
  // Invalid base64 makes parsing fail, so NewCheck fails with the line number. Once the file is
  // removed, NewCheck fails because the file cannot be read.
  WriteFile(path, "ctl1 ssh-ed25519 not-base64!\n");
  auto check = store->NewCheck();
  ASSERT_FALSE(check.ok());
  EXPECT_NE(check.error().message().find("known_hosts line 1"), std::string::npos);
  ::unlink(path.c_str());
  EXPECT_FALSE(store->NewCheck().ok());
}

}  // namespace
}  // namespace kelva::remote
