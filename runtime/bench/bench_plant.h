// A plant of realistic size for the runtime's benchmarks, laid out in a
// temporary folder: a stand-in bus with enough 16-channel digital output
// terminals for the valves and lights, 750-466 analog input terminals and one
// 750-559 (kbus.conf), a test.db made from the schema with the control points
// on six run conditions (placeholder first blocks, variations, fast drainage,
// post-LAF, manual commands, two inactive points), the light points and the
// pressure controller, and an empty log.db path. The default shape is the
// control cycle benchmark's: 48 control points, 8 light points, seven DO16 and
// one 750-466. The folder is removed by the destructor (kept when
// $KELVA_BENCH_KEEP is set, to look at what the cycles wrote).
#pragma once

#include <string>

namespace kelva::bench {

struct PlantShape {
  int control_points = 48;
  int light_points = 8;
  int analog_in_terminals = 1;  // 750-466, two 16-bit channels each
  int max_simultaneous_valves = 10;
};

class BenchPlant {
 public:
  // `parent` is the folder to create the temporary one in; `schema_dir`
  // holds test.sql. Exits the process with a message when a step fails: a
  // benchmark without its plant measures nothing.
  BenchPlant(const std::string& parent, const std::string& schema_dir, PlantShape shape = {});
  ~BenchPlant();
  BenchPlant(const BenchPlant&) = delete;
  BenchPlant& operator=(const BenchPlant&) = delete;

  const std::string& dir() const { return dir_; }
  const PlantShape& shape() const { return shape_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  // Fills the control points, lights and pressure controller into test.db.
  // Call after the bus scan has written the address tables.
  void Configure();
  // Switches the manual commands on again, as a page would (they switch
  // themselves off after 60 or 120 cycles).
  void RearmManual();
  // Writes input.img with every analog input channel at `base` + its
  // channel index (so each cycle can give every channel a new value).
  void SetAnalogInputs(int base) const;

  // Runs `sql` on `db` (a file in the folder); exits on an error.
  void Exec(const std::string& db, const std::string& sql) const;
  long long QueryInt(const std::string& db, const std::string& sql) const;

 private:
  std::string dir_;
  PlantShape shape_;
};

}  // namespace kelva::bench
