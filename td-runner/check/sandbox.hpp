#pragma once
// What a script-check worker keeps of the server's authority: nothing but
// what compiling a script needs. A worker compiles scripts that users
// wrote; should an engine fault ever run code of theirs, that code must
// find no key, no file to write, no network and no other process to reach.
//
// confine_script_check_worker, called first in the worker, makes the
// process so:
// - its working directory is an empty directory of its own, removed at
//   once (nothing can be made in it), not the server's, which holds the
//   deployment key;
// - limits: address space (not in sanitized builds, whose shadow memory
//   is larger than any limit), open files, no file may be written (size
//   0), no locked memory, no core file;
// - no capability: effective, permitted, inheritable and ambient sets
//   empty and, where the process may drop them (as root), the bounding set
//   too; and no_new_privs, so nothing it could start would gain any;
// - a system-call filter that refuses (EPERM) making or reaching sockets
//   (it talks on the channel it was given, a connected socket), starting
//   programs, making processes (threads only), opening a file for writing
//   and every other change of a file or directory (create, truncate,
//   rename, unlink, link, mode, owner, times, attributes), locks, reaching
//   other processes (signals, priorities, limits, tracing, their memory),
//   namespaces, mounts, kernel modules, keys, the clock, shared memory and
//   the system-call rings through which a filter sees nothing. What the
//   engine needs stays: memory (executable memory included), threads and
//   their futexes, reading files, the channel, signals to itself.
//
// A process that cannot be confined so (no filter on this kernel or
// machine, a container that forbids it) gets the failure: the worker then
// ends without checking anything, and each check is the finding of a
// worker that ended without an answer.

#include "td-core/result.hpp"

namespace td::runner {

td::Result<void> confine_script_check_worker();

}  // namespace td::runner
