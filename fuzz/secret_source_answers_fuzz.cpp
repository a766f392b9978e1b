// The answers of secret stores as a run reads them: a Vault login, KV
// metadata and data, a Conjur resource and text answer, a Central
// Credential Provider account. A failure text never repeats the answer (it
// may carry secret values): the seeds mark their values with LEAKME, which
// no failure may hold; a version read is never empty.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "td-api/connections/secret_source_answers.hpp"

namespace {

// The marker a seed puts into its values to see them leak.
constexpr std::string_view kMarker = "LEAKME";

void check_failure(std::string_view input, const std::string& failure) {
  if (input.find(kMarker) != std::string_view::npos &&
      failure.find(kMarker) != std::string::npos)
    td::fuzz::property_failed("a failure repeats the answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api::connections;
  const auto input = td::fuzz::as_text(data, size);
  if (auto token = read_vault_client_token(input); !token) check_failure(input, token.error());
  if (auto version = read_vault_current_version(input); !version) {
    check_failure(input, version.error());
  } else if (*version && version->value().empty()) {
    td::fuzz::property_failed("an empty version");
  }
  if (auto value = read_vault_value(input, "password"); !value) check_failure(input, value.error());
  if (auto version = read_conjur_version(input); version && *version && (*version)->empty())
    td::fuzz::property_failed("an empty version");
  if (auto content = read_ccp_content(input); !content) check_failure(input, content.error());
  if (auto text = read_conjur_text(td::core::WipedText(input)); !text)
    check_failure(input, text.error());
  else if (text->view() != input)
    td::fuzz::property_failed("a text answer changed");
  return 0;
}
