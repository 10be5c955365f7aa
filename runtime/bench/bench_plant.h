// A plant of realistic size for the control cycle benchmark, laid out in a
// temporary folder: a stand-in bus with seven 16-channel digital output
// terminals, one 750-466 and one 750-559 (kbus.conf), a test.db made from the
// schema with 48 control points on six run conditions (placeholder first
// blocks, variations, fast drainage, post-LAF, manual commands, two inactive
// points), eight light points and the pressure controller, and an empty
// log.db path. The folder is removed by the destructor (kept when
// $KELVA_BENCH_KEEP is set, to look at what the cycles wrote).
#pragma once

#include <string>

namespace kelva::bench {

inline constexpr int kControlPoints = 48;
inline constexpr int kLightPoints = 8;
inline constexpr int kMaxSimultaneousValves = 10;

class BenchPlant {
 public:
  // `parent` is the folder to create the temporary one in; `schema_dir`
  // holds test.sql. Exits the process with a message when a step fails: a
  // benchmark without its plant measures nothing.
  BenchPlant(const std::string& parent, const std::string& schema_dir);
  ~BenchPlant();
  BenchPlant(const BenchPlant&) = delete;
  BenchPlant& operator=(const BenchPlant&) = delete;

  const std::string& dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  // Fills the control points, lights and pressure controller into test.db.
  // Call after the bus scan has written the address tables.
  void Configure();
  // Switches the manual commands on again, as a page would (they switch
  // themselves off after 60 or 120 cycles).
  void RearmManual();

  // Runs `sql` on `db` (a file in the folder); exits on an error.
  void Exec(const std::string& db, const std::string& sql) const;
  long long QueryInt(const std::string& db, const std::string& sql) const;

 private:
  std::string dir_;
};

}  // namespace kelva::bench
