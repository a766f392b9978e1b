// The MIB reader: up to four module files, separated by a line "%%", the
// first line of each naming its module.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "td-mib/lib.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = td::fuzz::as_text(data, size);
  (void)td::mib::tokenize_mib(input);
  std::vector<td::mib::MibFile> files;
  for (auto piece : td::fuzz::split_pieces(input, "\n%%\n", 4)) {
    auto [name, text] = td::fuzz::split_first_line(piece);
    files.push_back({std::string(name), std::string(text)});
  }
  auto set = td::mib::parse_mib_files(files);
  for (const auto& object : set.objects) (void)td::mib::object_json(object);
  return 0;
}
