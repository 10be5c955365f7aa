// The socket-passing convention of service managers: LISTEN_FDS=1 (and
// LISTEN_PID equal to this process, when set) hands over a listening socket
// as file descriptor 3.
#pragma once

namespace kelva::app::program {

// The inherited listening socket, or -1. Clears both variables, so programs
// started from here do not take the socket as theirs.
int InheritedListenFd();

}  // namespace kelva::app::program
