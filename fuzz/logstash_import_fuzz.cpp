// Importing a Logstash pipeline file: its name on the first line, the
// pipeline after it.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-logstash/import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [choice, input] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  auto [name, text] = td::fuzz::split_first_line(input);
  td::logstash::LogstashImportRun run;
  td::spec::ImportOptions options{.owner = "team-a", .directory = "layers/imported"};
  (void)td::logstash::import_logstash_config(run, name, text, options, choice & 1);
  return 0;
}
