/*
 * Pins down the keyring text format and the values derived from it. Most tests build a text from
 * keys made of one repeated byte, parse it, and compare the ids, the first key byte or the exact
 * error text. The fingerprint test also fixes one known value, because stored fingerprints must
 * keep matching. The last test sends generated lines back through the parser.
 */
#include "td-secrets/keyring.hpp"

#include <gtest/gtest.h>

#include "td-core/encoding.hpp"

namespace td::secrets {
namespace {

// A repeated byte makes keys easy to tell apart by their first byte; other sizes than 32 serve the
// length errors.
std::string key_text(std::uint8_t fill, std::size_t size = 32) {
  return td::core::base64_encode(std::string(size, static_cast<char>(fill)));
}

// Gives "parsed" on success, so a text that is wrongly accepted shows up as a plain mismatch in
// the comparison.
std::string parse_error(std::string_view text) {
  auto r = parse_keyring(text);
  if (r) return "parsed";
  EXPECT_EQ(r.error().kind, SecretsError::Kind::Other);
  return r.error().text();
}

TEST(Keyring, BareKeyIsIdOne) {
  auto k = parse_keyring(key_text(7) + "\n");
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(keyring_key_ids(*k), std::vector<std::int32_t>{1});
  EXPECT_EQ((*deployment_key(*k, 1))->span()[0], 7);
}

TEST(Keyring, CommentsAndBlankLinesAreSkippedAndNotCounted) {
  const std::string text = "  # first\n\n   \t\n" + std::string("3 ") + key_text(1) +
                           "\n# between\n   5\t  " + key_text(2) + "  \n";
  auto k = parse_keyring(text);
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(keyring_key_ids(*k), (std::vector<std::int32_t>{3, 5}));
  EXPECT_EQ(current_deployment_key_id(*k), 5);
  EXPECT_EQ(parse_error("  # comment\n\nx1 " + key_text(1)), "keyring line 1: bad id");
  EXPECT_EQ(parse_error("1 " + key_text(1) + "\n#c\n\n2 " + key_text(1, 24)),
            "keyring line 2: key must be 32 bytes");
}

TEST(Keyring, LaterLineReplacesSameId) {
  auto k = parse_keyring("1 " + key_text(1) + "\n1 " + key_text(2));
  ASSERT_TRUE(k);
  EXPECT_EQ(keyring_key_ids(*k), std::vector<std::int32_t>{1});
  EXPECT_EQ((*deployment_key(*k, 1))->span()[0], 2);
}

TEST(Keyring, Ids) {
  // Both ends of the 32-bit range, a sign of either kind and zero are valid ids, and they come
  // back in numeric order, not in the order of the text.
  auto k = parse_keyring("-3 " + key_text(1) + "\n+7 " + key_text(2) + "\n0 " + key_text(3) +
                         "\n-2147483648 " + key_text(4) + "\n2147483647 " + key_text(5));
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(keyring_key_ids(*k), (std::vector<std::int32_t>{INT32_MIN, -3, 0, 7, INT32_MAX}));
  // The numbers here lie one past each end of the range. The last entry is an Arabic-Indic digit
  // one: a digit in Unicode, but not accepted in an id.
  for (std::string id : {"+", "-", "1.5", "2147483648", "-2147483649", "0x1", "+-1", "١"}) {
    EXPECT_EQ(parse_error(id + " " + key_text(1)), "keyring line 1: bad id") << id;
  }
}

TEST(Keyring, KeyText) {
  std::string unpadded = key_text(1);
  unpadded.pop_back();  // 43 characters, no padding
  EXPECT_EQ(parse_error("1 " + unpadded), "keyring line 1: bad base64");
  // The last symbol before "=" carries 2 unused bits: "B" leaves them set.
  std::string nonzero = key_text(0);
  // 32 bytes take 43 symbols and one "=". The symbols hold 258 bits for 256 bits of key, and index
  // 42 is the last of them; "A" is 0 and "B" is 1, so the change sets a spare bit.
  nonzero[42] = 'B';
  EXPECT_EQ(parse_error("1 " + nonzero), "keyring line 1: bad base64");
  // The id ends at the first white space, so "extra" stays in the key text, where the blank is not
  // valid base64.
  EXPECT_EQ(parse_error("1 " + key_text(1) + " extra"), "keyring line 1: bad base64");
  EXPECT_EQ(parse_error("1 " + key_text(1, 24)), "keyring line 1: key must be 32 bytes");
  // One byte too many is refused as well; the key is not cut to length.
  EXPECT_EQ(parse_error("1 " + key_text(1, 33)), "keyring line 1: key must be 32 bytes");
  EXPECT_EQ(parse_error(""), "empty keyring");
  EXPECT_EQ(parse_error("# only a comment\n\n"), "empty keyring");
}

TEST(Keyring, CrLfLikeLf) {
  const std::string lf = "1 " + key_text(1) + "\n# c\n2 " + key_text(2) + "\n";
  std::string crlf;
  for (char c : lf) {
    // The carriage return is left at the end of each line and goes with the white space trimmed
    // there.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto a = parse_keyring(lf);
  auto b = parse_keyring(crlf);
  ASSERT_TRUE(a && b);
  // Compares the key bytes too, not just the ids.
  EXPECT_EQ(a->keys(), b->keys());
}

TEST(Keyring, UnicodeWhiteSpaceSeparatesAndTrims) {
  // U+3000 ideographic space between id and key, U+00A0 at the end.
  auto k = parse_keyring("4\u3000" + key_text(9) + "\u00a0");
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(keyring_key_ids(*k), std::vector<std::int32_t>{4});
}

TEST(Keyring, LookupsOfUnknownIdsAreWrongKey) {
  auto k = parse_keyring("2 " + key_text(1));
  ASSERT_TRUE(k);
  EXPECT_EQ(deployment_key(*k, 1).error().kind, SecretsError::Kind::WrongKey);
  EXPECT_EQ(fingerprint_deployment_key(*k, 1).error().kind, SecretsError::Kind::WrongKey);
  auto line = format_keyring_line(*k, 3);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().text(), "the secret key is missing or does not match the database");
}

TEST(Keyring, Fingerprints) {
  auto k = parse_keyring("1 " + key_text(1) + "\n2 " + key_text(1) + "\n3 " + key_text(2));
  ASSERT_TRUE(k);
  auto f1 = fingerprint_deployment_key(*k, 1), f2 = fingerprint_deployment_key(*k, 2),
       f3 = fingerprint_deployment_key(*k, 3);
  ASSERT_TRUE(f1 && f2 && f3);
  // Ids 1 and 2 hold the same key: the id does not enter the fingerprint.
  EXPECT_EQ(*f1, *f2);
  EXPECT_NE(*f1, *f3);
  // Stored in every database: pinned so a change of label or nonce shows.
  auto zero = parse_keyring("1 " + key_text(0));
  EXPECT_EQ(td::core::hex_encode(*fingerprint_deployment_key(*zero, 1)),
            "461b1919f524309d30b9d76b8adbd66697456eedbddf0b1c8dbf8ece8c10c119");
}

TEST(Keyring, GeneratedAndFormattedLines) {
  const SecretText line = generate_deployment_key(6);
  // "6 " is 2 characters, 32 bytes in base64 are 44, and the line feed is 1, so 47 in all.
  ASSERT_EQ(line.size(), 2 + 44 + 1);
  EXPECT_TRUE(line.view().starts_with("6 "));
  EXPECT_TRUE(line.view().ends_with("\n"));
  auto k = parse_keyring(line.view());
  ASSERT_TRUE(k);
  auto formatted = format_keyring_line(*k, 6);
  ASSERT_TRUE(formatted);
  // An exported line differs from the generated one only by the missing line feed.
  EXPECT_EQ(std::string(formatted->view()) + "\n", line.view());
  EXPECT_NE(generate_deployment_key(6), line);
  // The minus sign survives the round trip, and a sole key is the current one even with a negative
  // id.
  auto negative = parse_keyring(generate_deployment_key(-12).view());
  ASSERT_TRUE(negative);
  EXPECT_EQ(current_deployment_key_id(*negative), -12);
}

}  // namespace
}  // namespace td::secrets
