#pragma once
// The `catalog`, `elastic` and `telemetry` sections. Whether the files and
// the URL named here are usable is found out where they are used.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "td-core/record/describe.hpp"
#include "td-core/record/path_form.hpp"

namespace td::api {

struct Catalog {
  // The loader moves it under database.data_dir unless the document gave it.
  std::filesystem::path cache_dir = "/var/lib/taldrin/catalog";
  // Ed25519 public keys (PEM) that verify catalog bundles.
  std::vector<std::filesystem::path> trusted_keys;
  // Whether the built-in official key verifies bundles as well.
  bool official_key = true;

  static constexpr auto describe() {
    using core::field;
    return core::record<Catalog>("Catalog", {.strict = true},
                                 field("cache_dir", &Catalog::cache_dir).defaulted(),
                                 field("trusted_keys", &Catalog::trusted_keys).defaulted(),
                                 field("official_key", &Catalog::official_key).defaulted());
  }
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

struct Elastic {
  // The PGP public key Elastic agents may fetch to verify upgrades.
  std::optional<std::filesystem::path> upgrade_pgp_key;

  static constexpr auto describe() {
    return core::record<Elastic>(
        "Elastic", {.strict = true},
        core::field("upgrade_pgp_key", &Elastic::upgrade_pgp_key).defaulted());
  }
  friend bool operator==(const Elastic&, const Elastic&) = default;
};

struct Telemetry {
  // Base URL of the time-series store; unset: nothing is forwarded.
  std::optional<std::string> url;
  // File holding the bearer token for `url`.
  std::optional<std::filesystem::path> token_file;

  static constexpr auto describe() {
    using core::field;
    return core::record<Telemetry>("Telemetry", {.strict = true},
                                   field("url", &Telemetry::url).defaulted(),
                                   field("token_file", &Telemetry::token_file).defaulted());
  }
  friend bool operator==(const Telemetry&, const Telemetry&) = default;
};

}  // namespace td::api
