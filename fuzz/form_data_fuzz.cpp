// The multipart/form-data reader of the runner's results upload: the first
// line is the Content-Type header, the rest the body. Every part it hands
// out lies inside the body, and reading ends.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-api/agent/taldrin_agent/multipart.hpp"
#include "td-api/agent/taldrin_agent/results.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ta = td::api::agent::taldrin_agent;
  const std::string_view input = td::fuzz::as_text(data, size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const auto boundary = ta::form_data_boundary(input.substr(0, newline));
  if (!boundary) return 0;
  const std::string_view body = input.substr(newline + 1);
  ta::FormDataReader reader(body, *boundary);
  for (std::size_t parts = 0;; ++parts) {
    if (parts > body.size() + 1) td::fuzz::property_failed("more parts than bytes");
    auto part = reader.next();
    if (!part || !*part) break;
    const auto& bytes = (*part)->bytes;
    if (bytes.data() < body.data() || bytes.data() + bytes.size() > body.data() + body.size())
      td::fuzz::property_failed("a part outside the body");
    if ((*part)->name == "results") (void)ta::read_posted_runs(bytes);
  }
  return 0;
}
