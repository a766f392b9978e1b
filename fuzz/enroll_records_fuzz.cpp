// What `taldctl agent enroll` reads back from files on the host: the agent
// token an earlier run recorded (the first byte picks Telegraf's
// environment file or property list, Vector's bootstrap, Logstash's
// environment block or Alloy's configuration) and, for byte 'g', a group
// file whose first line names the group looked up.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "td-commands/cmds/enroll.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::commands;
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  std::optional<std::string> token;
  switch (choice) {
    case 't': token = find_telegraf_token(text); break;
    case 'v': token = find_vector_token(text); break;
    case 'l':
      token = find_logstash_token(text);
      if (token && !token->starts_with("tdl_"))
        td::fuzz::property_failed("a Logstash token without its prefix");
      break;
    case 'a': token = find_alloy_token(text); break;
    case 'g': {
      const auto [name, file] = td::fuzz::split_first_line(text);
      (void)find_group_id_in(file, name);
      break;
    }
    default: break;
  }
  // A recorded token is sent as a header value: never empty, never a line
  // break in it.
  if (token && (token->empty() || token->find_first_of("\r\n") != std::string::npos))
    td::fuzz::property_failed("a recorded token that is empty or holds a line break");
  return 0;
}
