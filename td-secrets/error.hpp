#pragma once
// The error of every seal, open and key operation, the start-up check of
// the deployment keys against the stored fingerprints included.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "td-core/api/error_kinds.hpp"
#include "td-store/pg/error.hpp"

namespace td::secrets {

inline constexpr std::string_view WRONG_KEY_TEXT =
    "the secret key is missing or does not match the database";
inline constexpr std::string_view DECRYPT_TEXT = "decryption failed";

struct SecretsError {
  enum class Kind {
    WrongKey,  // the needed key is not there or does not match
    Decrypt,   // authentication failed or the sealed data is malformed
    Other,     // a message (keyring text, missing data key, transit)
    Db,        // a database error, unchanged
  };

  Kind kind = Kind::Other;
  td::store::StoreError db;  // Db only
  std::string message;       // Other only

  static SecretsError from_db(td::store::StoreError error) {
    SecretsError e;
    e.kind = Kind::Db;
    e.db = std::move(error);
    return e;
  }
  static SecretsError wrong_key() { return SecretsError{Kind::WrongKey, {}, {}}; }
  static SecretsError decrypt() { return SecretsError{Kind::Decrypt, {}, {}}; }
  static SecretsError other(std::string message) {
    return SecretsError{Kind::Other, {}, std::move(message)};
  }

  // The display form.
  std::string text() const {
    switch (kind) {
      case Kind::Db: return db.message;
      case Kind::WrongKey: return std::string(WRONG_KEY_TEXT);
      case Kind::Decrypt: return std::string(DECRYPT_TEXT);
      case Kind::Other: return message;
    }
    return message;
  }
  // The kind by name, for logs and wrapped error chains: `WrongKey`,
  // `Other("…")`, `Db("…")` with the database's text.
  std::string debug() const {
    switch (kind) {
      case Kind::WrongKey: return "WrongKey";
      case Kind::Decrypt: return "Decrypt";
      case Kind::Other: return td::api::debug_wrapped_text("Other", message);
      case Kind::Db: return td::api::debug_wrapped_text("Db", db.message);
    }
    return "Other";
  }
};

template <class T>
using SecretsResult = td::Result<T, SecretsError>;

inline std::unexpected<SecretsError> secrets_fail(SecretsError e) {
  return std::unexpected(std::move(e));
}
inline std::unexpected<SecretsError> db_fail(td::store::StoreError e) {
  return std::unexpected(SecretsError::from_db(std::move(e)));
}

}  // namespace td::secrets
