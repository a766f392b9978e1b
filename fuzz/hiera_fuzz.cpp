// Importing a Hiera hierarchy: hiera.yaml, then the data files
// data/common.yaml and data/nodes/web.yaml, separated by lines "%%".
// The import reads a directory, so each input is written to a scratch
// directory first. Texts naming their own data directory (or holding
// escapes that could spell one) are passed over: a data directory of "/"
// would have the import walk the whole machine, which is what the client
// is asked to do, not a fault.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "td-telegraf/hiera.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "td-fuzz-hiera-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::create_directories(fs::path(pattern) / "data" / "nodes");
    return fs::path(pattern);
  }();
  return dir;
}

void write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pieces = td::fuzz::split_pieces(td::fuzz::as_text(data, size), "\n%%\n", 3);
  if (pieces[0].find("datadir") != std::string_view::npos ||
      pieces[0].find('\\') != std::string_view::npos) {
    return 0;
  }
  const auto& dir = scratch();
  write(dir / "hiera.yaml", pieces[0]);
  write(dir / "data" / "common.yaml", pieces.size() > 1 ? pieces[1] : std::string_view());
  write(dir / "data" / "nodes" / "web.yaml", pieces.size() > 2 ? pieces[2] : std::string_view());
  td::telegraf::HieraImportOptions options{.owner = "team-a"};
  options.fact_map.emplace("trusted.certname", "host");
  (void)td::telegraf::import_hiera_hierarchy(dir, options);
  return 0;
}
