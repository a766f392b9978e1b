#pragma once
// The null-terminated array of C strings that exec and posix_spawn take
// for argv and envp, pointing into `words` (which must outlive it).

#include <string>
#include <vector>

namespace td::testing {

inline std::vector<char*> exec_args(std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace td::testing
