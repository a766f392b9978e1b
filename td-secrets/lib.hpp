#pragma once
// Secrets and key management: envelope encryption of secret values under
// per-tenant data keys, which are wrapped by the deployment keyring or by
// Vault transit.

#include "td-secrets/aead.hpp"             // IWYU pragma: export
#include "td-secrets/data_keys.hpp"        // IWYU pragma: export
#include "td-secrets/deployment_keys.hpp"  // IWYU pragma: export
#include "td-secrets/error.hpp"            // IWYU pragma: export
#include "td-secrets/key_manager.hpp"      // IWYU pragma: export
#include "td-secrets/keyring.hpp"          // IWYU pragma: export
#include "td-secrets/sealed.hpp"           // IWYU pragma: export
#include "td-secrets/transit.hpp"          // IWYU pragma: export
