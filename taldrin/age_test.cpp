// age files written here are read by the age command-line tool.
#include "taldrin/age.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "taldrin/backup.hpp"
#include "testing/bech32.hpp"
#include "testing/files.hpp"
#include "testing/result_matchers.hpp"

namespace td::taldrin {
namespace {

namespace fs = std::filesystem;

using td::testing::IsErrWith;
using td::testing::spit;

// Fixes the directory prefix so that each test can simply declare a TempDir.
struct TempDir : td::testing::TempDir {
  TempDir() : td::testing::TempDir("taldrin-age-test-") {}
};

// The first argument is the program and must be present. A tool that cannot be run is recorded as
// a failure, and an empty result goes back so that the caller can continue.
ToolResult run(std::vector<std::string> args) {
  ToolRun r{args.front(), {args.begin() + 1, args.end()}, {}, true};
  auto result = run_tool(r);
  EXPECT_TRUE(result) << result.error().message;
  return result ? *result : ToolResult{};
}

// An identity file from age-keygen and its recipient text.
std::string make_identity(const fs::path& file) {
  // The first call writes the identity file; the second reads it back and prints its public half.
  auto made = run({"age-keygen", "-o", file.string()});
  EXPECT_TRUE(made.success) << made.err;
  auto pub = run({"age-keygen", "-y", file.string()});
  EXPECT_TRUE(pub.success) << pub.err;
  // The trailing newline must go, because the Bech32 decoder refuses characters below 33.
  std::string text = pub.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The bytes repeat every 1792 positions, which does not divide 65536, so the chunks of one
// plaintext differ: byte 0 is 0 and byte 65536 is 146. Chunks swapped or repeated would show up in
// the comparison.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(AgeRecipient, RefusalsNameWhatIsWrong) {
  std::array<std::uint8_t, 32> key{};
  // Gives 1, 8, 15 and so on up to 218, all distinct, so a misplaced byte changes the key.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::string good = td::testing::bech32_encode("age", key);
  ASSERT_TRUE(parse_age_recipient(good));
  EXPECT_EQ(parse_age_recipient(good)->public_key, key);

  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_age_recipient(upper), parse_age_recipient(good));

  std::string flipped = good;
  // Changes one data character to another valid one, leaving only the checksum to catch it. The
  // choice between two letters guarantees a real change.
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
  std::string mixed = good;
  // Index 5 is a data character, here 'y', so raising it really does mix the cases; a digit would
  // have stayed the same.
  mixed[5] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[5])));

  struct Case {
    std::string text;
    std::string message;
  };
  // The SSH key fails on its space. The two foreign prefixes carry a full 32 bytes, so only the
  // prefix can be at fault, and 31 and 33 bytes test both sides of the right length.
  const Case cases[] = {
      {"", "invalid Bech32 encoding"},
      {"age1", "invalid Bech32 encoding"},
      {flipped, "invalid Bech32 encoding"},
      {mixed, "invalid Bech32 encoding"},
      {good + " ", "invalid Bech32 encoding"},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHsKLqeplhpW+uObz5dvMgjz1OxfM/XXUB+VHtZ6isGN",
       "invalid Bech32 encoding"},
      {td::testing::bech32_encode("agx", key), "incorrect HRP"},
      {td::testing::bech32_encode("age-secret-key-", key), "incorrect HRP"},
      {td::testing::bech32_encode("age", std::span(key).first(31)), "incorrect pubkey length"},
      {td::testing::bech32_encode("age", std::vector<std::uint8_t>(33, 1)),
       "incorrect pubkey length"},
  };
  for (const auto& c : cases) {
    auto r = parse_age_recipient(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(AgeRecipient, ReadsWhatAgeKeygenPrints) {
  TempDir dir;
  std::string recipient = make_identity(dir.path() / "key");
  ASSERT_TRUE(recipient.starts_with("age1")) << recipient;
  auto parsed = parse_age_recipient(recipient);
  ASSERT_TRUE(parsed) << parsed.error();
  // Encoding the parsed key again must give the printed text, which shows that no bit was lost or
  // moved.
  EXPECT_EQ(td::testing::bech32_encode("age", parsed->public_key), recipient);
}

TEST(AgeEncrypt, TheAgeToolDecryptsForEveryRecipient) {
  TempDir dir;
  std::vector<AgeRecipient> recipients;
  // The names double as identity file names, which the decryption loop below uses again.
  for (const char* name : {"one", "two"}) {
    auto parsed = parse_age_recipient(make_identity(dir.path() / name));
    ASSERT_TRUE(parsed) << parsed.error();
    recipients.push_back(*parsed);
  }
  // Empty, short, exactly one chunk, one byte over, several chunks.
  for (std::size_t size : {0u, 1u, 65536u, 65537u, 200000u}) {
    std::string plain = pattern(size);
    auto sealed = age_encrypt(recipients, plain);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(sealed->starts_with("age-encryption.org/v1\n-> X25519 "));
    // Rounds up, except that empty input still has one chunk: 65536 gives 1, 65537 gives 2 and
    // 200000 gives 4.
    std::size_t chunks = size == 0 ? 1 : (size + 65535) / 65536;
    // Finds the start of the MAC line, then the byte after its newline, where the binary payload
    // begins.
    auto header_end = sealed->find("\n---") + 1;
    header_end = sealed->find('\n', header_end) + 1;
    // The 16-byte payload nonce, the plaintext and a tag per chunk: 200080 bytes for a plaintext
    // of 200000.
    EXPECT_EQ(sealed->size() - header_end, 16 + size + 16 * chunks) << size;
    fs::path file = dir.path() / ("file-" + std::to_string(size) + ".age");
    spit(file, *sealed);
    // Each identity is tried alone on the same file, so every stanza has to unlock it by itself.
    for (const char* name : {"one", "two"}) {
      auto opened = run({"age", "-d", "-i", (dir.path() / name).string(), file.string()});
      ASSERT_TRUE(opened.success) << size << " " << name << ": " << opened.err;
      EXPECT_EQ(opened.out, plain) << size << " " << name;
    }
  }
}

// A stream cut into pieces of any size gives the file of the whole: every
// chunk but the last is full, and only the last carries the final mark.
TEST(AgeEncrypt, PiecesOfAnySizeMakeOneFile) {
  TempDir dir;
  auto parsed = parse_age_recipient(make_identity(dir.path() / "one"));
  ASSERT_TRUE(parsed) << parsed.error();
  const std::vector<AgeRecipient> recipients{*parsed};
  // In the second case the first piece only fills the pending chunk. The second piece pushes it
  // out, and finish seals the other 65536 bytes as the last chunk, with no empty one after it.
  const std::vector<std::vector<std::size_t>> cases = {
      {0, 0},                // nothing at all
      {65536, 65536},        // two full chunks: the second is the last
      {1, 65535, 65536, 7},  // pieces across chunk boundaries
      {131073},              // one piece of several chunks
  };
  for (const auto& pieces : cases) {
    std::size_t size = 0;
    for (auto n : pieces) size += n;
    const std::string plain = pattern(size);
    std::string sealed;
    // The header goes into the same string that update and finish extend, so it ends up as the
    // complete file.
    auto encryptor = AgeEncryptor::start(recipients, sealed);
    ASSERT_TRUE(encryptor) << encryptor.error();
    std::size_t at = 0;
    for (auto n : pieces) {
      ASSERT_TRUE(encryptor->update(std::string_view(plain).substr(at, n), sealed));
      at += n;
    }
    ASSERT_TRUE(encryptor->finish(sealed));
    const std::size_t chunks = size == 0 ? 1 : (size + 65535) / 65536;
    auto header_end = sealed.find("\n---") + 1;
    header_end = sealed.find('\n', header_end) + 1;
    EXPECT_EQ(sealed.size() - header_end, 16 + size + 16 * chunks) << size;
    // The totals are 0, 131072, 131079 and 131073, so no case overwrites another's file.
    fs::path file = dir.path() / ("pieces-" + std::to_string(size) + ".age");
    spit(file, sealed);
    auto opened = run({"age", "-d", "-i", (dir.path() / "one").string(), file.string()});
    ASSERT_TRUE(opened.success) << size << ": " << opened.err;
    EXPECT_EQ(opened.out, plain) << size;
  }
}

TEST(AgeEncrypt, ATamperedFileIsRefusedByTheAgeTool) {
  TempDir dir;
  auto recipient = parse_age_recipient(make_identity(dir.path() / "key"));
  ASSERT_TRUE(recipient);
  auto sealed = age_encrypt(std::span(&*recipient, 1), "some dump bytes");
  ASSERT_TRUE(sealed);
  std::string tampered = *sealed;
  // The final byte belongs to the last chunk's tag. The header stays intact, so the refusal has to
  // come from checking the payload.
  tampered.back() = static_cast<char>(tampered.back() ^ 1);
  spit(dir.path() / "f.age", tampered);
  auto opened =
      run({"age", "-d", "-i", (dir.path() / "key").string(), (dir.path() / "f.age").string()});
  EXPECT_FALSE(opened.success);
}

TEST(AgeEncrypt, ALowOrderKeyGivesNoSharedSecret) {
  AgeRecipient zero;  // all zero bytes: a point of small order
  auto sealed = age_encrypt(std::span(&zero, 1), "x");
  // The error arises while the stanza is built and passes unchanged through start and age_encrypt.
  // Both checks on the shared secret use this text, so the test does not depend on which one
  // refuses.
  EXPECT_THAT(sealed, IsErrWith("X25519 recipient gives no shared secret"));
}

}  // namespace
}  // namespace td::taldrin
