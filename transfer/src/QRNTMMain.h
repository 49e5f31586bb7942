// The transfer manager's start-up and end.
#pragma once

namespace qrntm {

// Runs the manager: start-up, the connection loop, the end. Returns only for
// help and for start-up failures before the listening socket exists (the
// status); every later end goes through terminate.
int transfer_manager_main(int argc, char** argv);

// Ends the manager: tells the clients, closes the listening socket and exits
// the process with `status`, without freeing what workers may still use.
[[noreturn]] void terminate(int status);

}  // namespace qrntm
