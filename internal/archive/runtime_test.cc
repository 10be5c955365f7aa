/*
 * Tests the ELF checks, InspectRuntime and LoadRuntime on zero-filled buffers that set only the
 * header fields the checks read, followed by marker text. The case tables assert exact messages,
 * so each refusal also shows which check runs first.
 */
#include "internal/archive/runtime.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/crypto.h"

namespace kelva::archive {
namespace {

using namespace std::string_literals;

// The defaults describe an accepted PFC200 header: 32-bit, little-endian, executable, machine 40,
// flags 0x05000400 (EABI5 plus hard-float 0x400), 52 bytes.
struct Header {
  uint8_t cls = 1, data = 1;
  uint16_t type = 2, machine = 40;
  uint32_t flags = 0x05000400;
  size_t size = 52;
};

// Writes little-endian, the byte order the runtime's U16 reads.
void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = char(v & 0xff);
  b[at + 1] = char(v >> 8);
}

// An ELF header as the runtime's checks read it, padded with zeros.
std::string Elf(const Header& h) {
  std::string b(h.size, '\0');
  b.replace(0, 4, "\x7f" "ELF");
  b[4] = char(h.cls);
  b[5] = char(h.data);
  Put16(b, 16, h.type);
  Put16(b, 18, h.machine);
  // The flags go in as two 16-bit halves at offsets 36 and 38, the layout U32 reads back.
  Put16(b, 36, uint16_t(h.flags & 0xffff));
  Put16(b, 38, uint16_t(h.flags >> 16));
  return b;
}

// The s suffix keeps the NUL between the version marker and the audit text; a plain literal would
// stop the string at that NUL.
std::string ArmProgram(const std::string& tail = "PLC_VER=15.0.1\0CREATE TABLE IF NOT EXISTS AuditEvent"s) {
  return Elf({}) + tail;
}

TEST(CheckARMELF, TestsTheHeaderInOrder) {
  // Each case breaks one field of an otherwise accepted header. The "x86-64" case changes both
  // class and machine, and the class test fires first.
  const struct {
    const char* name;
    std::string bin;
    std::string want;  // empty: accepted
  } cases[] = {
      {"executable", Elf({}), ""},
      {"position-independent executable", Elf({.type = 3}), ""},
      {"51 bytes", Elf({}).substr(0, 51), "the runtime binary is not an ELF file"},
      {"no magic", "\x7f" "ELG"s + std::string(60, '\0'), "the runtime binary is not an ELF file"},
      {"x86-64", Elf({.cls = 2, .machine = 62, .size = 64}), "the runtime binary is not 32-bit little-endian"},
      {"big-endian ARM", Elf({.data = 2}), "the runtime binary is not 32-bit little-endian"},
      {"object file", Elf({.type = 1}), "the runtime binary is not an executable"},
      {"32-bit x86", Elf({.machine = 3}), "the runtime binary is not built for ARM"},
      {"EABI4", Elf({.flags = 0x04000400}), "the runtime binary is not ARM EABI5"},
      {"EABI5 soft-float", Elf({.flags = 0x05000200}), "the runtime binary is not built for hard-float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkARMELF(c.bin).message(), c.want);
  }
}

TEST(CheckBuildMachineELF, AcceptsOnlyThisMachinesPrograms) {
  // These use x86-64 values (class 2, machine 62, 64-byte header). A 63-byte file fails the length
  // test before any field is read.
  EXPECT_FALSE(checkBuildMachineELF(Elf({.cls = 2, .machine = 62, .size = 64})).failed());
  EXPECT_EQ(checkBuildMachineELF(Elf({.size = 64})).message(), "the runtime binary is not 64-bit little-endian");
  EXPECT_EQ(checkBuildMachineELF(Elf({.cls = 2, .machine = 183, .size = 64})).message(),
            "the runtime binary is not built for x86-64");
  EXPECT_EQ(checkBuildMachineELF(Elf({.cls = 2, .machine = 62, .size = 63})).message(),
            "the runtime binary is not an ELF file");
}

TEST(InspectRuntime, ReadsMarkersAndDigest) {
  // The program holds two version markers, and the expected Version is the first one's.
  const std::string bin = ArmProgram("PLC_VER=15.0.1\0PLC_VER=16.0\0CREATE TABLE IF NOT EXISTS AuditEvent"s);
  auto info = InspectRuntime(bin, RuntimeTarget::kControllerARM);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(*info, (model::RuntimeInfo{.Version = "15.0.1", .SHA256 = base::Sha256Hex(bin),
                                      .Size = int64_t(bin.size()), .Audit = true}));
  // Without the audit text, Audit is false.
  auto noAudit = InspectRuntime(ArmProgram("PLC_VER=14.9\0"s), RuntimeTarget::kControllerARM);
  ASSERT_TRUE(noAudit);
  EXPECT_FALSE(noAudit->Audit);
}

TEST(InspectRuntime, RefusesInOrder) {
  std::string exact = ArmProgram();
  // Padded with zeros to exactly kMaxRuntimeSize bytes.
  exact.resize(size_t(kMaxRuntimeSize), '\0');
  EXPECT_TRUE(InspectRuntime(exact, RuntimeTarget::kControllerARM)) << "exactly 4 MiB passes";
  // The "size before machine" case is not ELF at all, yet it reports its size because the size
  // test comes first. The "no marker" case expects "PLC_VER=x" to yield no version.
  const struct {
    const char* name;
    std::string bin;
    std::string want;
  } cases[] = {
      {"empty", "", "the runtime binary is empty"},
      {"one byte over", exact + "x", "the runtime binary is 4194305 bytes, over the 4194304 limit"},
      {"size before machine", std::string(size_t(kMaxRuntimeSize) + 1, 'x'),
       "the runtime binary is 4194305 bytes, over the 4194304 limit"},
      {"not ELF", "PLC_VER=15.0.1", "the runtime binary is not an ELF file"},
      {"no marker", ArmProgram("PLC_VER=x"), "the runtime binary has no PLC_VER marker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = InspectRuntime(c.bin, RuntimeTarget::kControllerARM);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The build machine's check refuses the ARM program.
  EXPECT_EQ(InspectRuntime(ArmProgram(), RuntimeTarget::kBuildMachine).error().message(),
            "the runtime binary is not 64-bit little-endian");
}

// Builds a manifest that matches bin unless version or delta say otherwise. It claims audit false,
// which LoadRuntime ignores.
std::string ManifestFor(const std::string& bin, const std::string& version = "15.0.1", int64_t delta = 0) {
  return "{\n  \"version\": \"" + version + "\",\n  \"sha256\": \"" + base::Sha256Hex(bin) +
         "\",\n  \"size\": " + std::to_string(int64_t(bin.size()) + delta) +
         ",\n  \"audit\": false,\n  \"source\": \"abc1234\"\n}\n";
}

TEST(LoadRuntime, LoadedNothingCarriedOrUnusable) {
  const std::string bin = ArmProgram();
  const auto arm = RuntimeTarget::kControllerARM;

  LoadedRuntime ok = LoadRuntime(ManifestFor(bin), bin, arm);
  ASSERT_FALSE(ok.Err.failed()) << ok.Err.message();
  EXPECT_TRUE(ok.Loaded);
  EXPECT_EQ(ok.Info.Source, "abc1234");
  EXPECT_TRUE(ok.Info.Audit) << "the audit mark comes from the program, not the manifest";

  // An empty err means nothing is carried. "empty version" pairs with "anything" to show the
  // program is not inspected, "null version" counts as absent, and "not JSON" checks only the
  // prefix because the parser's reason follows it.
  const struct {
    const char* name;
    std::string manifest, bin;
    std::string err;  // empty: nothing carried
  } cases[] = {
      {"no manifest, a program", "", bin, ""},
      {"blank manifest", " \n\t", bin, ""},
      {"empty version", R"({"version": "", "size": 1})", "anything", ""},
      {"null version", R"({"version": null})", bin, ""},
      {"manifest without its program", ManifestFor(bin), "", "the runtime binary is empty"},
      {"size one byte off", ManifestFor(bin, "15.0.1", 1), bin, "the embedded runtime does not match its manifest"},
      {"other version", ManifestFor(bin, "15.0.2"), bin, "the embedded runtime does not match its manifest"},
      {"not JSON", "{version", bin, "runtime manifest: "},
      {"not an object", R"(["15.0.1"])", bin, "runtime manifest: the manifest is not a JSON object"},
      {"size as text", R"({"version": "15.0.1", "size": "52"})", bin, "runtime manifest: size is not a whole number"},
      {"size with a fraction", R"({"version": "15.0.1", "size": 1.5})", bin,
       "runtime manifest: size is not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedRuntime got = LoadRuntime(c.manifest, c.bin, arm);
    EXPECT_FALSE(got.Loaded);
    if (c.err.empty()) {
      EXPECT_FALSE(got.Err.failed()) << got.Err.message();
    } else {
      // A prefix comparison, so the parser's wording need not be fixed here.
      EXPECT_EQ(got.Err.message().substr(0, c.err.size()), c.err) << got.Err.message();
    }
  }
}

// Mixed-case keys and the unknown "builtBy" key still load.
TEST(LoadRuntime, ManifestKeysIgnoreLetterCaseAndUnknownKeys) {
  const std::string bin = ArmProgram();
  const std::string manifest = R"({"Version": "15.0.1", "SHA256": ")" + base::Sha256Hex(bin) +
                               R"(", "SIZE": )" + std::to_string(bin.size()) +
                               R"(, "Source": "def5678", "builtBy": "ci", "audit": false})";
  LoadedRuntime got = LoadRuntime(manifest, bin, RuntimeTarget::kControllerARM);
  ASSERT_FALSE(got.Err.failed()) << got.Err.message();
  EXPECT_TRUE(got.Loaded);
  EXPECT_EQ(got.Info.Source, "def5678");
  EXPECT_EQ(got.Info.Version, "15.0.1");
}

}  // namespace
}  // namespace kelva::archive
