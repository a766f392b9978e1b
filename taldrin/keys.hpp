#pragma once
// `taldrin secrets`: printing the current deployment key for safekeeping
// (`export-key`) and rotating keys (`rotate-key`): a new deployment key with
// every tenant data key re-wrapped under it (in two phases when replicas
// share the keyring through TALDRIN_SECRET_KEY), a re-wrap under the newest
// Vault transit key version, or one tenant's new data key.

#include <cstdio>

#include "taldrin/cli.hpp"
#include "taldrin/config.hpp"
#include "taldrin/failure.hpp"

namespace td::taldrin {

// Runs the command, printing its lines on `out`. Blocks until done.
Outcome run_secrets_command(const Config& config, const SecretsCommand& command,
                            std::FILE* out = stdout);

}  // namespace td::taldrin
