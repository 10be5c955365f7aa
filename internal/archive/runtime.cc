/*
 * Validates a control runtime program and its JSON manifest. InspectRuntime checks the size, then
 * the ELF header through CheckCommon with the target's Elf description (plus the ABI flags for
 * ARM), then asks version::FromRuntime for a version. It reports the digest, the size and whether
 * the audit table text occurs. parseRuntimeManifest reads the manifest's fields by
 * case-insensitive key, and LoadRuntime runs both and accepts the program only when digest,
 * version and size agree.
 */
#include "internal/archive/runtime.h"

#include <string>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/version/version.h"

namespace kelva::archive {
namespace {

// Little-endian reads that do no bounds checks. CheckCommon's minimum header size keeps every
// offset read here, up to byte 39, inside bin.
uint16_t U16(std::string_view b, size_t at) {
  return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}

uint32_t U32(std::string_view b, size_t at) {
  return uint32_t(U16(b, at)) | uint32_t(U16(b, at + 2)) << 16;
}

// The tests both checks share: magic and minimum size, class and encoding,
// type, machine.
struct Elf {
  uint8_t elfClass;  // 1: 32-bit, 2: 64-bit
  size_t headerSize;
  const char* classText;
  uint16_t machine;
  const char* machineText;
};

base::Error CheckCommon(std::string_view bin, const Elf& want) {
  if (bin.size() < want.headerSize || bin.substr(0, 4) != "\x7f" "ELF") {
    return base::Error("the runtime binary is not an ELF file");
  }
  // Byte 4 is the ELF class and byte 5 the data encoding, where 1 means little-endian.
  if (uint8_t(bin[4]) != want.elfClass || uint8_t(bin[5]) != 1) {
    return base::Error(std::string("the runtime binary is not ") + want.classText + " little-endian");
  }
  // e_type is at offset 16: 2 is an executable, 3 a shared object or position-independent
  // executable.
  const uint16_t type = U16(bin, 16);
  if (type != 2 && type != 3) return base::Error("the runtime binary is not an executable");
  if (U16(bin, 18) != want.machine) {
    return base::Error(std::string("the runtime binary is not built for ") + want.machineText);
  }
  return {};
}

constexpr Elf kARM{1, 52, "32-bit", 40, "ARM"};
#if defined(__x86_64__)
constexpr Elf kBuildMachine{2, 64, "64-bit", 62, "x86-64"};
#elif defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr Elf kBuildMachine{2, 64, "64-bit", 183, "AArch64"};
#else
#error "simulation builds are made on x86-64 or little-endian AArch64 machines"
#endif

constexpr char kAuditMarker[] = "CREATE TABLE IF NOT EXISTS AuditEvent";

// Only the JSON key is lower-cased, so key must be passed in lower case. The loop does not stop at
// a match, so of "Size" and "size" the last one the iteration reaches wins. Null values count as
// absent.
const model::Json* Field(const model::Json& obj, const char* key) {
  const model::Json* found = nullptr;
  for (const auto& [k, v] : obj.items()) {
    if (base::ToLower(k) == key && !v.is_null()) found = &v;
  }
  return found;
}

base::Error WrongType(const char* key, const char* want) {
  return base::Error(std::string(key) + " is not " + want);
}

}  // namespace

RuntimeTarget BuildRuntimeTarget() {
#ifdef KELVA_RUNTIME_NATIVE
  return RuntimeTarget::kBuildMachine;
#else
  return RuntimeTarget::kControllerARM;
#endif
}

base::Error checkARMELF(std::string_view bin) {
  if (base::Error err = CheckCommon(bin, kARM)) return err;
  // e_flags of a 32-bit header is at offset 36. Its top byte holds the EABI version (5), and 0x400
  // marks hard-float, so 0x05000200 passes the first test and fails the second.
  const uint32_t flags = U32(bin, 36);
  if ((flags & 0xFF000000u) != 0x05000000u) return base::Error("the runtime binary is not ARM EABI5");
  if ((flags & 0x400u) == 0) return base::Error("the runtime binary is not built for hard-float");
  return {};
}

base::Error checkBuildMachineELF(std::string_view bin) { return CheckCommon(bin, kBuildMachine); }

base::Expected<model::RuntimeInfo> InspectRuntime(std::string_view bin, RuntimeTarget target) {
  if (bin.empty()) return base::Error("the runtime binary is empty");
  // A program of exactly 4194304 bytes passes. This test runs before the ELF tests, so an
  // oversized non-ELF file reports its size.
  if (int64_t(bin.size()) > kMaxRuntimeSize) {
    return base::Error("the runtime binary is " + std::to_string(bin.size()) + " bytes, over the " +
                       std::to_string(kMaxRuntimeSize) + " limit");
  }
  base::Error machine =
      target == RuntimeTarget::kControllerARM ? checkARMELF(bin) : checkBuildMachineELF(bin);
  if (machine) return machine;
  std::string version = version::FromRuntime(bin, true);
  if (version.empty()) return base::Error("the runtime binary has no PLC_VER marker");
  return model::RuntimeInfo{
      .Version = std::move(version),
      .SHA256 = base::Sha256Hex(bin),
      .Size = int64_t(bin.size()),
      .Audit = bin.find(kAuditMarker) != std::string_view::npos,
  };
}

base::Expected<model::RuntimeInfo> parseRuntimeManifest(std::string_view text) {
  model::Json j;
  try {
    j = model::Json::parse(text);
  } catch (const model::Json::exception& e) {
    return base::Error(e.what());
  }
  if (!j.is_object()) return base::Error("the manifest is not a JSON object");
  model::RuntimeInfo m;
  const std::pair<const char*, std::string*> strings[] = {
      {"version", &m.Version}, {"sha256", &m.SHA256}, {"source", &m.Source}};
  for (const auto& [key, to] : strings) {
    const model::Json* v = Field(j, key);
    if (!v) continue;
    if (!v->is_string()) return WrongType(key, "a string");
    *to = v->get<std::string>();
  }
  if (const model::Json* v = Field(j, "size")) {
    // Non-negative integers that fit int64 are accepted, and so are negative integers. 1.5 or "52"
    // fall through to the error.
    if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
      m.Size = int64_t(v->get<uint64_t>());
    } else if (v->is_number_integer() && !v->is_number_unsigned()) {
      m.Size = v->get<int64_t>();
    } else {
      return WrongType("size", "a whole number");
    }
  }
  if (const model::Json* v = Field(j, "audit")) {
    if (!v->is_boolean()) return WrongType("audit", "true or false");
    m.Audit = v->get<bool>();
  }
  return m;
}

LoadedRuntime LoadRuntime(std::string_view manifest, std::string_view bin, RuntimeTarget target) {
  LoadedRuntime out;
  // A blank manifest means nothing is carried: Loaded is false, Err is empty and bin is never
  // looked at.
  if (base::TrimSpace(manifest).empty()) return out;
  base::Expected<model::RuntimeInfo> m = parseRuntimeManifest(manifest);
  if (!m) {
    out.Err = base::Error::Wrap("runtime manifest", m.error());
    return out;
  }
  // An absent, null or empty version also means nothing is carried, even when the program is
  // missing.
  if (m->Version.empty()) return out;
  base::Expected<model::RuntimeInfo> inspected = InspectRuntime(bin, target);
  if (!inspected) {
    out.Err = inspected.error();
    return out;
  }
  // Audit is not compared; the loaded value comes from the program.
  if (inspected->SHA256 != m->SHA256 || inspected->Version != m->Version || inspected->Size != m->Size) {
    out.Err = base::Error("the embedded runtime does not match its manifest");
    return out;
  }
  out.Info = std::move(*inspected);
  out.Info.Source = m->Source;
  out.Loaded = true;
  return out;
}

}  // namespace kelva::archive
