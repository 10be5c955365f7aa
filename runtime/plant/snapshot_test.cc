#include "runtime/plant/snapshot.h"

#include <gtest/gtest.h>

#include <string>

namespace kelva::plant {
namespace {

// Expected values computed outside this code: Python's struct.pack('<...')
// of the name, module, channel and the eighteen fields of each block record,
// folded with FNV-1a.
TEST(ConfigHashTest, MatchesFnv1aOverNameOutputAndBlockRecords) {
  ValveState v;
  v.name = "Rack A";
  v.output_module = 3;
  v.output_channel = 7;
  v.blocks[0].run_condition_id = 2;
  v.blocks[0].run_period = 14;
  v.blocks[0].frequency = 10;
  v.blocks[0].duration = 60;
  v.blocks[0].pressure = 2.5f;
  EXPECT_EQ(ConfigHash(v), 0x3a15c1bbu);

  // State fields are not configuration.
  v.open = 1;
  v.block = 3;
  v.queue_position = 2;
  EXPECT_EQ(ConfigHash(v), 0x3a15c1bbu);

  // The name counts up to its first zero byte.
  v.name = std::string("Rack A\0junk", 11);
  EXPECT_EQ(ConfigHash(v), 0x3a15c1bbu);

  v.blocks[4].duration_variation_interval = 1;
  EXPECT_NE(ConfigHash(v), 0x3a15c1bbu);
}

TEST(ConfigHashTest, NameCountsAtMostEightyBytes) {
  ValveState v;
  v.output_module = 1;
  v.output_channel = 2;
  v.name = std::string(80, 'x');
  EXPECT_EQ(ConfigHash(v), 0x0ce5abc7u);
  v.name = std::string(100, 'x');
  EXPECT_EQ(ConfigHash(v), 0x0ce5abc7u);
}

}  // namespace
}  // namespace kelva::plant
