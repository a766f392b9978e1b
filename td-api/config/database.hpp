#pragma once
// The `database` section: an outside PostgreSQL by URL, or the embedded one
// under the state directory, and the size of this replica's pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "td-core/record/describe.hpp"
#include "td-core/record/path_form.hpp"

namespace td::api {

struct Database {
  std::optional<std::string> url;
  // Connections outside the pool; unset: the settings of `url`.
  std::optional<std::string> direct_url;
  std::filesystem::path data_dir = "/var/lib/taldrin";
  std::uint32_t pool_size = 20;
  // Server settings of the embedded PostgreSQL, applied over the ones
  // derived from the machine's memory.
  std::map<std::string, std::string> postgres;
  // The operating-system user the embedded PostgreSQL runs as when the
  // server runs as root (PostgreSQL refuses to run as root).
  std::string embedded_system_user = "taldrin-pg";

  static constexpr auto describe() {
    using core::field;
    return core::record<Database>(
        "Database", {.strict = true}, field("url", &Database::url).defaulted(),
        field("direct_url", &Database::direct_url).defaulted(),
        field("data_dir", &Database::data_dir).defaulted(),
        field("pool_size", &Database::pool_size).defaulted(),
        field("postgres", &Database::postgres).defaulted(),
        field("embedded_system_user", &Database::embedded_system_user).defaulted());
  }
  friend bool operator==(const Database&, const Database&) = default;
};

}  // namespace td::api
