// What `taldctl agent enroll` reads back from files on the host: the agent
// token an earlier run recorded (the first byte picks Telegraf's
// environment file or property list, Vector's bootstrap, Logstash's
// environment block or Alloy's configuration) and the request that checks
// it, and, for byte 'g', a group file whose first line names the group
// looked up.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "td-commands/cmds/enroll.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::commands;
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  std::optional<std::string> token;
  const char* kind = nullptr;
  switch (choice) {
    case 't':
      kind = "telegraf";
      token = find_telegraf_token(text);
      break;
    case 'v':
      kind = "vector";
      token = find_vector_token(text);
      break;
    case 'l':
      kind = "logstash";
      token = find_logstash_token(text);
      if (token && !token->starts_with("tdl_"))
        td::fuzz::property_failed("a Logstash token without its prefix");
      break;
    case 'a':
      kind = "alloy";
      token = find_alloy_token(text);
      break;
    case 'g': {
      const auto [name, file] = td::fuzz::split_first_line(text);
      (void)find_group_id_in(file, name);
      break;
    }
    default: break;
  }
  if (token && token->empty()) td::fuzz::property_failed("an empty recorded token");
  if (!kind) return 0;
  // The check built from the file carries no control character in its
  // headers or its path, and there is one exactly when a token is recorded.
  const auto check = reuse_check_request(kind, text);
  if (check && check->has_value() != token.has_value())
    td::fuzz::property_failed("a check without a recorded token, or none for one");
  if (!check || !*check) return 0;
  const auto has_control = [](std::string_view value) {
    for (unsigned char c : value)
      if (c < 0x20 || c == 0x7f) return true;
    return false;
  };
  if (has_control((*check)->path)) td::fuzz::property_failed("a control character in the path");
  for (const auto& [name, value] : (*check)->headers)
    if (has_control(value)) td::fuzz::property_failed("a control character in a header");
  return 0;
}
