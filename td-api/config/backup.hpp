#pragma once
// The `backup` section: scheduled database backups of `serve`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "td-core/record/describe.hpp"
#include "td-core/record/path_form.hpp"

namespace td::api {

struct Backup {
  // A duration text ("24h"), parsed when `serve` starts; unset: no
  // scheduled backups.
  std::optional<std::string> schedule;
  // Unset: `backups` under database.data_dir.
  std::optional<std::filesystem::path> dir;
  // Unset: 7.
  std::optional<std::uint32_t> keep;
  // age recipients; empty: backups are not encrypted.
  std::vector<std::string> recipients;

  static constexpr auto describe() {
    using core::field;
    return core::record<Backup>(
        "Backup", {.strict = true}, field("schedule", &Backup::schedule).defaulted(),
        field("dir", &Backup::dir).defaulted(), field("keep", &Backup::keep).defaulted(),
        field("recipients", &Backup::recipients).defaulted());
  }
  friend bool operator==(const Backup&, const Backup&) = default;
};

}  // namespace td::api
