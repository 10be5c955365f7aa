// The carried control runtime: validation of a runtime program file
// (InspectRuntime, also run by the runtime install on the bytes it sends) and
// the loading of the carried program with its manifest.json (LoadRuntime).
//
// Which machine a program must be built for depends on the build: a normal
// build accepts only what a PFC200 runs (32-bit little-endian ARM executable,
// EABI5, hard-float); a simulation build (KELVA_SIMULATION_BUILD) carries the
// native runtime that simulated controllers run and accepts only programs for
// the build machine's type. Both checks are always available for tests.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/model/runtime.h"

namespace kelva::archive {

// The largest runtime program accepted, in bytes (a file of exactly this
// size passes).
inline constexpr int64_t kMaxRuntimeSize = 4194304;

enum class RuntimeTarget {
  kControllerARM,  // real controllers
  kBuildMachine,   // simulated controllers: this build machine's type
};

// kBuildMachine in a simulation build, else kControllerARM.
RuntimeTarget BuildRuntimeTarget();

// Checks a program file in this order, failing at the first fault:
//   "the runtime binary is empty"
//   "the runtime binary is N bytes, over the 4194304 limit"
//   the machine check's error (checkARMELF or checkBuildMachineELF)
//   "the runtime binary has no PLC_VER marker"
// and returns Version (first PLC_VER marker), SHA256 (lower-case hex), Size
// and Audit (the text "CREATE TABLE IF NOT EXISTS AuditEvent" occurs).
// Source is left empty.
base::Expected<model::RuntimeInfo> InspectRuntime(std::string_view bin,
                                                  RuntimeTarget target = BuildRuntimeTarget());

// The 32-bit ELF header of a PFC200 program, tested in this order:
//   at least 52 bytes and the ELF magic    "the runtime binary is not an ELF file"
//   class 32-bit, little-endian            "the runtime binary is not 32-bit little-endian"
//   type executable (2) or PIE/shared (3)  "the runtime binary is not an executable"
//   machine ARM (40)                       "the runtime binary is not built for ARM"
//   flags ABI version 5                    "the runtime binary is not ARM EABI5"
//   flags hard-float ABI (0x400)           "the runtime binary is not built for hard-float"
base::Error checkARMELF(std::string_view bin);

// The same tests for the build machine's own type (x86-64: 64-bit
// little-endian, machine 62, "... is not built for x86-64").
base::Error checkBuildMachineELF(std::string_view bin);

// The outcome of LoadRuntime: loaded (Loaded, no Err), nothing carried (no
// Loaded, no Err) or unusable (Err).
struct LoadedRuntime {
  model::RuntimeInfo Info;  // when loaded: the inspection with Source from the manifest
  bool Loaded = false;
  base::Error Err;
};

// Loads the carried runtime: an empty (or blank) manifest, or one whose
// version is empty, carries nothing; a manifest that does not parse gives
// "runtime manifest: <reason>"; then InspectRuntime's error unchanged (a
// missing program reads as empty: "the runtime binary is empty"); then
// "the embedded runtime does not match its manifest" unless digest, version
// and size agree. Manifest keys are matched without regard to letter case;
// other keys are ignored. Audit comes from the inspection.
LoadedRuntime LoadRuntime(std::string_view manifest, std::string_view bin,
                          RuntimeTarget target = BuildRuntimeTarget());

// The manifest's fields, keys matched case-insensitively (the last of
// several spellings wins), unknown keys and null values ignored. Errors name
// the key whose value has the wrong type, or the JSON parser's reason.
base::Expected<model::RuntimeInfo> parseRuntimeManifest(std::string_view text);

}  // namespace kelva::archive
