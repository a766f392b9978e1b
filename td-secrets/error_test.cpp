/*
 * Checks the debug and display forms of the error kinds through one table of cases, built with the
 * same factory functions that callers use.
 */
#include "td-secrets/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace td::secrets {
namespace {

TEST(SecretsError, DebugFormsInTheOrderOfTheKinds) {
  const struct {
    SecretsError error;
    std::string debug;
    std::string text;
  } cases[] = {
      {SecretsError::wrong_key(), "WrongKey", std::string(WRONG_KEY_TEXT)},
      {SecretsError::decrypt(), "Decrypt", std::string(DECRYPT_TEXT)},
      {SecretsError::other("fingerprint \"k1\" unknown"), R"(Other("fingerprint \"k1\" unknown"))",
       "fingerprint \"k1\" unknown"},
      {SecretsError::from_db(td::store::StoreError::database("terminating\nconnection")),
       R"(Db("terminating\nconnection"))", "terminating\nconnection"},
  };
  // The cases must stand in the order of the enum: the counter runs from 0 to 3 and has to equal
  // each kind's numeric value.
  int order = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(static_cast<int>(c.error.kind), order++) << c.debug;
  }
}

}  // namespace
}  // namespace td::secrets
