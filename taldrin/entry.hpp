#pragma once
// The first code of the server program: the user-database shim, the
// runtime, and the asynchronous main run to its end.

#include <cstddef>

namespace td::taldrin {

// Returns the process's exit status: 0 on success, 1 after a failure
// (reported on standard error), or the command line's own status.
int process_entry(int argc, char** argv);

// One worker thread per processor this process may run on.
std::size_t runtime_worker_count();

}  // namespace td::taldrin
