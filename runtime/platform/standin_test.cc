#include "runtime/platform/standin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/core/clock.h"
#include "runtime/log/test_db.h"

namespace kelva::platform {
namespace {

TEST(ParseStandinConfig, ReadsTerminalsAndFaults) {
  StandinConfig c;
  std::string error;
  // Type is accepted in hex or decimal, '#' starts a comment and blank lines are skipped.
  ASSERT_TRUE(ParseStandinConfig("# plant\n"
                                 "terminal 0x9000 0 8 0 16 16   # DO16\n"
                                 "\n"
                                 "terminal 466 32 0 32 0 2\n"
                                 "fail push_result 3\n"
                                 "fail open\n"
                                 "fail push 1 after 1500\n"
                                 "stall read_start 8000 1\n",
                                 &c, &error))
      << error;
  ASSERT_EQ(c.terminals.size(), 2u);
  EXPECT_EQ(c.terminals[0].type, 0x9000);
  // Of the five numbers after the type, the second is the output offset, the first the input
  // offset and the last the channel count.
  EXPECT_EQ(c.terminals[0].info.output_offset, 8);
  EXPECT_EQ(c.terminals[1].info.input_offset, 32);
  EXPECT_EQ(c.terminals[1].info.channels, 2);
  EXPECT_EQ(c.faults.at("push_result"), 3);
  // A fail line without a count is kept as -1.
  EXPECT_EQ(c.faults.at("open"), -1);
  EXPECT_EQ(c.fault_after.at("push"), 1500);
  EXPECT_EQ(c.stalls.at("read_start").ms, 8000);
  EXPECT_EQ(c.stalls.at("read_start").count, 1);
}

TEST(ParseStandinConfig, RefusesMalformedLines) {
  // Each text has one flaw, such as five numbers instead of six, a type over 16 bits, 256
  // channels, a count of 0 or "before" in place of "after".
  for (const char* text : {"terminal 466 0 0 32 0\n", "terminal 0x10000 0 0 0 0 1\n",
                           "terminal 466 0 0 32 0 256\n", "terminal 466 a 0 32 0 2\n",
                           "fail reboot\n", "fail open 0\n", "modules 3\n", "fail push 1 before 3\n",
                           "fail push 1 after\n", "stall push 10\n", "stall read 0\n"}) {
    SCOPED_TRACE(text);
    StandinConfig c;
    std::string error;
    EXPECT_FALSE(ParseStandinConfig(text, &c, &error));
    // The error must name the line it came from.
    EXPECT_NE(error.find("line 1"), std::string::npos);
  }
}

class StandinTest : public ::testing::Test {
 protected:
  void Fit(const std::string& conf) { std::ofstream(dir_.File("kbus.conf")) << conf; }
  StandinPaths paths() const { return {dir_.path(), dir_.File("dal.lock")}; }
  testing::TempDir dir_;
};

TEST_F(StandinTest, MalformedConfigurationMeansNoBusDevice) {
  // A terminal line with only a type does not parse, so Init exposes no device.
  Fit("terminal 466\n");
  Standin s(paths());
  s.dal().Init();
  DeviceInfo devices[kMaxDevices];
  EXPECT_EQ(s.dal().GetDeviceList(kMaxDevices, devices), 0);
}

TEST_F(StandinTest, ConfiguredFaultsCountDownAndPushResultFails) {
  Fit("terminal 0x8800 0 0 0 8 8\nfail push_result 2\nfail read_start 1\n");
  Standin s(paths());
  s.dal().Init();
  DeviceInfo devices[kMaxDevices];
  ASSERT_EQ(s.dal().GetDeviceList(kMaxDevices, devices), 1);
  EXPECT_STREQ(devices[0].name, kBusDeviceName);
  const int id = devices[0].id;
  int result = 0;
  EXPECT_EQ(s.dal().CallDeviceSpecific(id, kPushFunction, &result), -1);  // not open yet
  ASSERT_EQ(s.dal().OpenDevice(id), 0);
  // With "fail push_result 2", the push call itself succeeds, but its result is 1 for two calls
  // and 0 from the third.
  for (int want : {1, 1, 0}) {
    ASSERT_EQ(s.dal().CallDeviceSpecific(id, kPushFunction, &result), 0);
    EXPECT_EQ(result, want);
  }
  EXPECT_EQ(s.dal().CallDeviceSpecific(id, "other", &result), -1);
  // "fail read_start 1" fails only the first ReadStart.
  EXPECT_EQ(s.dal().ReadStart(id, 0), -1);
  EXPECT_EQ(s.dal().ReadStart(id, 0), 0);
  uint8_t buf[4];
  EXPECT_EQ(s.dal().ReadBytes(id, 0, 4094, 4, buf), -1);  // beyond the image
}

TEST_F(StandinTest, FaultAfterLetsCallsThroughFirstAndStallsDelayACall) {
  Fit("terminal 0x8800 0 0 0 8 8\nfail push_result 1 after 2\nstall read_end 30 1\n");
  Standin s(paths());
  s.dal().Init();
  DeviceInfo devices[kMaxDevices];
  ASSERT_EQ(s.dal().GetDeviceList(kMaxDevices, devices), 1);
  const int id = devices[0].id;
  ASSERT_EQ(s.dal().OpenDevice(id), 0);
  int result = -1;
  // "after 2" lets two pushes through; the third gets result 1, and the fourth is back to 0 once
  // the count of 1 is spent.
  for (int want : {0, 0, 1, 0}) {
    ASSERT_EQ(s.dal().CallDeviceSpecific(id, kPushFunction, &result), 0);
    EXPECT_EQ(result, want);
  }
  kelva::core::SystemClock clock;
  const int64_t start = clock.MonoMs();
  EXPECT_EQ(s.dal().ReadEnd(id, 0), 0);
  EXPECT_GE(clock.MonoMs() - start, 30);  // a lower bound only: the stall happened
  EXPECT_EQ(s.dal().ReadEnd(id, 0), 0);   // once
}

// Closing the device while another thread is inside a process image call is
// the caller's fault; the stand-in ends the process loudly.
TEST_F(StandinTest, ClosingTheDeviceUnderARunningCallAborts) {
  Fit("terminal 0x8800 0 0 0 8 8\nstall read_start 2000 1\n");
  // The 2000 ms stall keeps ReadStart running when CloseDevice comes 200 ms later.
  EXPECT_DEATH(
      {
        Standin s(paths());
        s.dal().Init();
        DeviceInfo devices[kMaxDevices];
        s.dal().GetDeviceList(kMaxDevices, devices);
        s.dal().OpenDevice(devices[0].id);
        std::thread cycle([&] { s.dal().ReadStart(devices[0].id, 0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        s.dal().CloseDevice(devices[0].id);
        cycle.join();
      },
      "closed while a process image call was running");
}

TEST_F(StandinTest, RetainMemoryIsAFixedSizeFileThatPersists) {
  {
    Standin s(paths());
    ASSERT_TRUE(s.retain().Open());
    ASSERT_EQ(s.retain().size(), kRetainBytes);
    // The byte must still be there after this Standin is destroyed and a new one opens the file.
    s.retain().data()[100] = 0x5A;
  }
  struct stat st {};
  ASSERT_EQ(stat(dir_.File("retain.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t(kRetainBytes));
  Standin again(paths());
  ASSERT_TRUE(again.retain().Open());
  EXPECT_EQ(again.retain().data()[100], 0x5A);
  again.retain().Close();
  // A FailCall fault makes the next Open fail even though the file exists.
  again.FailCall("retain_open", 1);
  EXPECT_FALSE(again.retain().Open());
}

TEST_F(StandinTest, LockIsReleasedWhenTheOwnerGoes) {
  Fit("terminal 0x8800 0 0 0 8 8\n");
  DeviceInfo devices[kMaxDevices];
  {
    Standin first(paths());
    first.dal().Init();
    Standin second(paths());
    second.dal().Init();
    // The first Standin holds dal.lock, so the second gets no device.
    EXPECT_EQ(second.dal().GetDeviceList(kMaxDevices, devices), 0);
  }
  // Both owners are gone, so the lock is free again.
  Standin third(paths());
  third.dal().Init();
  EXPECT_EQ(third.dal().GetDeviceList(kMaxDevices, devices), 1);
}

}  // namespace
}  // namespace kelva::platform
