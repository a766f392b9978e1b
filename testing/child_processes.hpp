#pragma once
// The processes a process started, as /proc shows them: for tests of the
// script-check workers.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace td::testing {

struct ChildProcess {
  pid_t pid = 0;
  char state = 0;  // as /proc/<pid>/stat gives it: 'R' running, 'S' sleeping, 'Z' ended…
};

// The processes whose parent is `parent`, those that ended and were not yet
// collected included.
inline std::vector<ChildProcess> child_processes_of(pid_t parent = ::getpid()) {
  std::vector<ChildProcess> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...; the name may hold blanks and brackets.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t of = 0;
    rest >> state >> of;
    if (of == parent) out.push_back({static_cast<pid_t>(std::stol(name)), state});
  }
  ::closedir(proc);
  return out;
}

// The pids of this process's children that have not ended.
inline std::vector<pid_t> live_child_processes() {
  std::vector<pid_t> out;
  for (const auto& child : child_processes_of())
    if (child.state != 'Z') out.push_back(child.pid);
  return out;
}

}  // namespace td::testing
