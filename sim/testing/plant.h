// Access to the simulated plant from a test. A test executable linked with
// kelva::plant gets a main() that moves the whole process into the plant's
// simulated PC network namespace before any test runs, so every connection a
// test makes starts at the engineer's PC. The plant is the one named by
// $KELVA_SIM_PLANT (set by kelva_plant_test); it is brought up and taken down
// by CTest fixtures, never by the test itself.
//
// Every function here reads the plant's state under /run/kelva-sim/<plant>/
// or runs sim/kelva-sim; all are safe to call from any thread. A controller
// name that the plant does not have is a test bug: the call fails the current
// test (ADD_FAILURE) and returns an empty value.
#pragma once

#include <string>

namespace kelva::plant {

// The plant's name ($KELVA_SIM_PLANT).
std::string Name();

// A controller's IPv4 address, e.g. "10.213.1.11".
std::string Address(const std::string& controller);

// The address of the simulated PC on the plant's bridge.
std::string PCAddress();

// The outcome of a command: its exit code (128 + signal number when killed)
// and its standard output and standard error, interleaved as written.
struct Ran {
  int code;
  std::string out;
};

// Runs `sh -c sh` inside a controller (its mount, PID, UTS and network view),
// as `kelva-sim exec` does. Blocks until the command ends.
Ran Exec(const std::string& controller, const std::string& sh);

// Injects a fault: `kelva-sim fault <controller> <args>`, where args is split
// into words by the shell (quote patterns that hold blanks). See
// sim/README.md for the fault kinds.
Ran Fault(const std::string& controller, const std::string& args);

// The root password the scenario gives the controller; "" when it is empty.
std::string RootPassword(const std::string& controller);

}  // namespace kelva::plant
