// What this build carries of the control runtime, loaded the way the
// programs load it: a normal build carries the ARM build for controllers, a
// simulation build the native one for simulated controllers.
#include <gtest/gtest.h>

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
  App::Options o;
  o.build = {"14.33", "off"};
  o.inspect = [](std::string_view) -> base::Expected<archive::Info> { return archive::Info{.Version = "14.33"}; };
  auto app = App::NewApp("", fc, o);
  app->setRuntime(RuntimeManifest(), RuntimeProgram());
  model::RuntimePackage p = app->GetRuntimePackage();
  EXPECT_FALSE(p.Enabled);
  EXPECT_TRUE(p.Available);
  EXPECT_EQ(p.SHA256, base::Sha256Hex(PackedProgram()));
  EXPECT_EQ(p.Size, int64_t(PackedProgram().size()));
  EXPECT_EQ(p.Error, "");
  EXPECT_EQ(app->runtimeBin(), RuntimeProgram());
}

}  // namespace
}  // namespace kelva::app::program
