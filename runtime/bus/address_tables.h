// Writing the scanned channels into DOAddress, AOAddress and AIAddress of
// test.db at start-up.
//
// Rows 2…N+1 are upserted in bus order and rows above the highest Id written
// are removed; references to removed rows are left as they are (the health
// reader counts them as dangling). Every step (open, prepare, bind, step,
// finalize) is repeated every 1 ms until it succeeds, within a bound of
// failed attempts for the whole rebuild so a database that stays locked or
// damaged ends the start-up in an orderly way.
#pragma once

#include <memory>
#include <string>

#include "runtime/bus/layout.h"
#include "runtime/core/clock.h"
#include "runtime/db/db.h"

namespace kelva::bus {

enum class AddressTable { kDigitalOut, kAnalogOut, kAnalogIn };

// Where the scan puts its rows. Implemented over SQLite below and by fakes.
class AddressSink {
 public:
  virtual ~AddressSink() = default;
  virtual bool Put(AddressTable table, const AddressEntry& entry) = 0;
  // Removes the rows above `highest_id` (1 when nothing was written).
  virtual bool RemoveAbove(AddressTable table, int highest_id) = 0;
};

class SqliteAddressSink final : public AddressSink {
 public:
  // About ten seconds against a database locked by a page (each attempt
  // waits up to the 50 ms busy timeout), a fraction of a second when it
  // fails at once.
  static constexpr int kDefaultFailureBudget = 200;

  SqliteAddressSink(std::string test_db_path, core::Clock& clock,
                    int failure_budget = kDefaultFailureBudget);

  bool Put(AddressTable table, const AddressEntry& entry) override;
  bool RemoveAbove(AddressTable table, int highest_id) override;
  int failures() const { return failures_; }

 private:
  // Runs `step` until it returns true, sleeping 1 ms between attempts.
  template <typename F>
  bool Retry(F&& step);
  bool Connected();

  std::string path_;
  core::Clock& clock_;
  int budget_;
  int failures_ = 0;
  std::unique_ptr<db::Db> db_;
};

}  // namespace kelva::bus
