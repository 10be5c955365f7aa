// What this build carries of the control runtime, loaded the way the
// programs load it: a normal build carries the ARM build for controllers, a
// simulation build the native one for simulated controllers.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/core/app.h"
#include "app/core/testing/fake_controllers.h"
#include "app/program/carried.h"
#include "internal/archive/runtime.h"
#include "internal/base/crypto.h"

namespace kelva::app::program {
namespace {

std::string PackedProgram() {
  std::ifstream in(std::string(KELVA_CARRIED_RUNTIME_DIR) + "/cropctlbasic", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An App of a 14.33 build with the runtime install off and no package.
std::unique_ptr<App> NewApp(testing::FakeControllers& fc) {
  App::Options o;
  o.build = {"14.33", "off"};
  o.inspect = [](std::string_view) -> base::Expected<archive::Info> { return archive::Info{.Version = "14.33"}; };
  return App::NewApp("", fc, o);
}

TEST(CarriedRuntime, IsThePackedProgramForThisBuildsControllers) {
  ASSERT_FALSE(RuntimeProgram().empty());
  EXPECT_EQ(RuntimeProgram(), PackedProgram());
  archive::LoadedRuntime r = archive::LoadRuntime(RuntimeManifest(), RuntimeProgram());
  ASSERT_FALSE(r.Err.failed()) << r.Err.message();
  ASSERT_TRUE(r.Loaded);
  EXPECT_EQ(r.Info.Version, "15.0.1");
  EXPECT_TRUE(r.Info.Audit);
  EXPECT_EQ(r.Info.Source.size(), 7u);
#ifdef KELVA_SIMULATION_BUILD
  EXPECT_EQ(archive::BuildRuntimeTarget(), archive::RuntimeTarget::kBuildMachine);
  EXPECT_FALSE(archive::checkBuildMachineELF(RuntimeProgram()).failed());
  EXPECT_EQ(archive::checkARMELF(RuntimeProgram()).message(), "the runtime binary is not 32-bit little-endian");
#else
  EXPECT_EQ(archive::BuildRuntimeTarget(), archive::RuntimeTarget::kControllerARM);
  EXPECT_FALSE(archive::checkARMELF(RuntimeProgram()).failed());
  EXPECT_TRUE(archive::checkBuildMachineELF(RuntimeProgram()).failed());
#endif
}

TEST(CarriedRuntime, TheAppReportsItAsGetRuntimePackage) {
  testing::FakeControllers fc;
  auto app = NewApp(fc);
  app->setRuntime(RuntimeManifest(), RuntimeProgram());
  model::RuntimePackage p = app->GetRuntimePackage();
  EXPECT_FALSE(p.Enabled);
  EXPECT_TRUE(p.Available);
  EXPECT_EQ(p.SHA256, base::Sha256Hex(PackedProgram()));
  EXPECT_EQ(p.Size, int64_t(PackedProgram().size()));
  EXPECT_EQ(p.Error, "");
  EXPECT_EQ(app->runtimeBin(), RuntimeProgram());
}

// Resident kB of this process's mapping that holds `p` (/proc/self/smaps).
long ResidentKB(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  bool in = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2 && line.find(':') > line.find(' ')) {
      in = at >= begin && at < end;
    } else if (in && line.rfind("Rss:", 0) == 0) {
      return std::stol(line.substr(4));
    }
  }
  return -1;
}

TEST(CarriedRuntime, ReleasedPagesAreGivenBackAndReadAgainUnchanged) {
  std::string_view program = RuntimeProgram();
  const std::string digest = base::Sha256Hex(program);  // reads every page
  const long before = ResidentKB(program.data());
  ASSERT_GT(before, 0);
  ASSERT_TRUE(ReleaseCarried(program));
  const long after = ResidentKB(program.data());
  EXPECT_LE(after, before - long(program.size() / 1024) + 8) << "before " << before << " kB";
  EXPECT_EQ(base::Sha256Hex(program), digest);
  EXPECT_EQ(program, PackedProgram());
}

TEST(CarriedRuntime, BytesThatAreNotCarriedAreNotReleased) {
  std::string copy(RuntimeProgram());  // on the heap: dropping its pages would zero them
  EXPECT_FALSE(ReleaseCarried(copy));
  EXPECT_FALSE(ReleaseCarried(std::string_view()));
  EXPECT_EQ(copy, PackedProgram());
  char local[64] = "on the stack";
  EXPECT_FALSE(ReleaseCarried(std::string_view(local, sizeof local)));
  EXPECT_STREQ(local, "on the stack");
}

TEST(CarriedRuntime, TheAppKeepsTheCarriedBytesWithoutACopy) {
  testing::FakeControllers fc;
  auto app = NewApp(fc);
  app->setCarriedRuntime(RuntimeManifest(), RuntimeProgram());
  EXPECT_TRUE(app->GetRuntimePackage().Available);
  EXPECT_EQ(app->runtimeBin().data(), RuntimeProgram().data());
  // A program that does not match the manifest is not kept.
  app->setCarriedRuntime(RuntimeManifest(), RuntimeProgram().substr(1));
  EXPECT_FALSE(app->GetRuntimePackage().Available);
  EXPECT_TRUE(app->runtimeBin().empty());
}

}  // namespace
}  // namespace kelva::app::program
