/*
 * Wipes memory through OPENSSL_cleanse; a null pointer or zero size is ignored.
 */
#include "td-secrets/secure_memory.hpp"

#include <openssl/crypto.h>

namespace td::secrets {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace td::secrets
