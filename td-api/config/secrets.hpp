#pragma once
// The `secrets` section: the deployment keyring file, or Vault transit with
// its login method. Credentials are only ever named by file; the files are
// read when the server logs in to Vault.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "td-core/record/describe.hpp"
#include "td-core/record/path_form.hpp"
#include "td-core/transit_config.hpp"

namespace td::api {

using core::TransitAuth;
using core::TransitConfig;

struct Secrets {
  // The deployment keyring, read when TALDRIN_SECRET_KEY is not set.
  std::filesystem::path key_file = "/etc/taldrin/secret.key";
  std::optional<TransitConfig> transit;
  // Files that the Vault kubernetes and Conjur JWT logins of secret-source
  // connections may read as their token, besides the service-account
  // token; a tenant admin chooses among these and no other.
  std::vector<std::string> token_paths;

  static constexpr auto describe() {
    using core::field;
    return core::record<Secrets>("Secrets", {.strict = true},
                                 field("key_file", &Secrets::key_file).defaulted(),
                                 field("transit", &Secrets::transit).defaulted(),
                                 field("token_paths", &Secrets::token_paths).defaulted());
  }
  friend bool operator==(const Secrets&, const Secrets&) = default;
};

}  // namespace td::api
