/*
 * Builds the status line from a run's counts, then shortens it by bytes if it is too long.
 */
#include "td-controllers/suite_status.hpp"

#include <fmt/format.h>

namespace td::controllers {

std::string suite_status_description(const SuiteRunNotification& run) {
  const auto& c = run.counts;
  std::string parts = fmt::format("{}/{} passed", c.passed, c.cases);
  // Zero and negative counts add nothing, so a clean run shows only the passed part.
  const auto add = [&parts](std::int32_t n, const char* what) {
    if (n > 0) parts += fmt::format(", {} {}", n, what);
  };
  add(c.failed, "failed");
  add(c.error, "error");
  add(c.flaky, "flaky");
  add(c.quarantined, "quarantined");
  std::string line = fmt::format("Suite {} {}: {}", run.suite, run.result, parts);
  if (line.size() <= SUITE_STATUS_DESCRIPTION_MAX) return line;
  // Leaves 3 bytes for the dots. line[cut] is the first byte dropped; if it continues a character,
  // that character's start must go too.
  std::size_t cut = SUITE_STATUS_DESCRIPTION_MAX - 3;
  // Back up over continuation bytes so the kept text ends on a whole
  // character.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  line.resize(cut);
  line += "...";
  return line;
}

}  // namespace td::controllers
