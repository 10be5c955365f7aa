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

// After the evaluation the hashes are taken from the read's snapshots (the
// evaluation changes no configuration field); a valve they lack is hashed.
TEST(ConfigHashTest, SnapshotsReuseTheReadHashes) {
  std::vector<ValveState> valves(3);
  for (int i = 0; i < 3; ++i) {
    valves[i].id = 2 + i;
    valves[i].name = "cp" + std::to_string(i);
    valves[i].blocks[0].duration = 10 * i;
  }
  std::vector<PointSnapshot> read = Snapshots(valves);
  read.pop_back();
  read[0].config_hash = 7;  // stands out if it is taken over
  valves[1].open = 1;
  const std::vector<PointSnapshot> now = Snapshots(valves, read);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0].config_hash, 7u);
  EXPECT_EQ(now[1].config_hash, ConfigHash(valves[1]));
  EXPECT_EQ(now[1].open, 1);
  EXPECT_EQ(now[2].config_hash, ConfigHash(valves[2]));
}

}  // namespace
}  // namespace kelva::plant
