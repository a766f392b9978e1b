#include "td-installer/tag.hpp"

#include "testing/setup_executable.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace td::installer {
namespace {

using namespace testing::setup_executable;

std::string error_of(const Buffer& file) {
  auto tag = find_installer_tag(file);
  return tag ? "ok" : tag.error();
}

TEST(InstallerTag, FoundInSignedAndUnsignedExecutables) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    const Buffer plain = unsigned_file(tag_area(), {.plus = plus});
    auto tag = find_installer_tag(plain);
    ASSERT_TRUE(tag) << tag.error();
    EXPECT_EQ(tag->second - tag->first, TAG_SIZE);
    EXPECT_EQ(tag->second, plain.size() - 21);
    EXPECT_EQ(installer_is_unsigned(plain), true);

    const Buffer area = tag_area();
    const Buffer signed_ = signed_file(
        win_certificate(content_info({certificate({}), certificate({extension(area)})})),
        {.plus = plus});
    auto found = find_installer_tag(signed_);
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(std::equal(area.begin(), area.end(), signed_.begin() + found->first));
    EXPECT_EQ(installer_is_unsigned(signed_), false);
  }
}

TEST(InstallerTag, ClearingZeroesThePayloadAndNothingElse) {
  for (const Buffer& file :
       {unsigned_file(tag_area("profile=acme")),
        signed_file(win_certificate(content_info({certificate({extension(tag_area("x"))})})))}) {
    auto cleared = clear_installer_tag(file);
    ASSERT_TRUE(cleared) << cleared.error();
    ASSERT_EQ(cleared->size(), file.size());
    const auto [start, end] = *find_installer_tag(file);
    for (std::size_t i = 0; i < file.size(); ++i) {
      if (i >= start + 13 && i < end)
        ASSERT_EQ((*cleared)[i], 0) << i;
      else
        ASSERT_EQ((*cleared)[i], file[i]) << i;
    }
    EXPECT_NE(*cleared, file);
    // A blank template comes back identical.
    EXPECT_EQ(clear_installer_tag(*cleared), *cleared);
  }
}

TEST(InstallerTag, MalformedFilesAreRefusedWithTheirMessage) {
  const Buffer good_entry = win_certificate(content_info({certificate({extension(tag_area())})}));
  struct Case {
    const char* name;
    std::function<Buffer()> make;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty", [] { return Buffer{}; }, "not a Windows executable"},
      {"no MZ", [] { return Buffer(100, 0); }, "not a Windows executable"},
      {"over 64 MiB",
       [] {
         Buffer b(LARGEST_INPUT + 1, 0);
         b[0] = 'M';
         b[1] = 'Z';
         return b;
       },
       "not a Windows executable"},
      {"short", [] { return text("MZ", false); }, "truncated PE header"},
      {"PE offset too far",
       [] {
         Buffer b = executable({});
         const std::uint32_t far = static_cast<std::uint32_t>(b.size() - 23);
         std::memcpy(b.data() + 0x3C, &far, 4);
         return b;
       },
       "PE header out of bounds"},
      {"DLL", [] { return unsigned_file(tag_area(), {.characteristics = 0x2002}); },
       "not an executable PE image"},
      {"not an image", [] { return unsigned_file(tag_area(), {.characteristics = 0}); },
       "not an executable PE image"},
      {"ROM optional header",
       [] {
         Buffer b = unsigned_file();
         b[P + 24] = 0x07;
         b[P + 25] = 0x01;
         return b;
       },
       "unsupported PE optional header"},
      {"four data directories", [] { return unsigned_file(tag_area(), {.directories = 4}); },
       "missing certificate directory"},
      {"data appended after signing",
       [&] {
         return cat({signed_file(good_entry), Buffer(8, 0)});
       },
       "certificate table must end the signed executable"},
      {"entry length past the table",
       [&] {
         Buffer entry = good_entry;
         const std::uint32_t length = static_cast<std::uint32_t>(entry.size() + 8);
         std::memcpy(entry.data(), &length, 4);
         return signed_file(entry);
       },
       "invalid WIN_CERTIFICATE length"},
      {"non-zero padding",
       [&] {
         Buffer data = content_info({certificate({extension(tag_area())})});
         Buffer entry = win_certificate(data);
         if (entry.size() == 8 + data.size()) entry = win_certificate(cat({data, Buffer{0}}));
         entry.back() = 1;
         const std::uint32_t length = static_cast<std::uint32_t>(8 + data.size());
         std::memcpy(entry.data(), &length, 4);
         return signed_file(entry);
       },
       "invalid certificate alignment padding"},
      {"only other certificate types",
       [] { return signed_file(win_certificate(Buffer(16, 0), 0x0200, 0x0001)); },
       "missing Authenticode signature"},
      {"trailing data in the envelope",
       [] {
         return signed_file(win_certificate(
             cat({content_info({certificate({extension(tag_area())})}), Buffer{0, 7}})));
       },
       "invalid signed-data envelope"},
      {"not signed data",
       [] {
         return signed_file(win_certificate(der(0x30, cat({der(0x06, {0x2A}), der(0xA0, {})}))));
       },
       "not PKCS#7 signed data"},
      {"two tag certificates",
       [] {
         const Buffer c = certificate({extension(tag_area())});
         return signed_file(win_certificate(content_info({c, c})));
       },
       "ambiguous installer tags"},
      {"tag area one byte short",
       [] {
         return signed_file(
             win_certificate(content_info({certificate({extension(tag_area("", TAG_SIZE - 1))})})));
       },
       "no Taldrin tag; use a prepared installer template"},
      {"tag area one byte long",
       [] {
         return signed_file(
             win_certificate(content_info({certificate({extension(tag_area("", TAG_SIZE + 1))})})));
       },
       "no Taldrin tag; use a prepared installer template"},
      {"magic without its zero byte",
       [] {
         return signed_file(win_certificate(
             content_info({certificate({extension(tag_area("X", TAG_SIZE, false))})})));
       },
       "no Taldrin tag; use a prepared installer template"},
      {"unsigned, area without magic", [] { return unsigned_file(Buffer(TAG_SIZE, 0)); },
       "no Taldrin tag; use a prepared installer template"},
      {"unsigned, too short", [] { return executable({}); }, "missing unsigned installer tag"},
      {"indefinite DER length",
       [] {
         Buffer info = content_info({});
         info[1] = 0x80;
         return signed_file(win_certificate(info));
       },
       "invalid signed-data envelope"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.make()), c.message) << c.name;
}

TEST(InstallerTag, DerLengthsAreCheckedBeforeAnyRead) {
  // Certificates whose inner lengths are malformed, reached through a
  // valid envelope.
  const auto with_certificate = [](const Buffer& raw) {
    const Buffer signed_data = der(
        0x30, cat({der(0x02, {1}), der(0x31, {}), der(0x30, {}), der(0xA0, raw), der(0x31, {})}));
    return signed_file(win_certificate(der(0x30, cat({SIGNED_OID, der(0xA0, signed_data)}))));
  };
  struct Case {
    Buffer raw;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{0x30, 0x81, 0x05, 0, 0, 0, 0, 0}, "non-minimal DER length"},
      {{0x30, 0x85, 1, 0, 0, 0, 0}, "invalid DER length"},
      {{0x30, 0x82, 0x00, 0x90}, "invalid DER length"},
      {{0x30, 0x05, 0x30}, "DER value out of bounds"},
      {{0x30}, "truncated DER length"},
      {{0x02, 0x01, 0x00}, "invalid X.509 certificate"},
      {{0x30, 0x00}, "invalid X.509 body"},
      {der(0x30, der(0x30, der(0xA3, cat({der(0x30, {}), der(0x30, {})})))),
       "invalid X.509 extensions"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(with_certificate(c.raw)), c.message);

  Buffer many;
  for (int i = 0; i < 257; ++i) many = cat({many, der(0x30, {})});
  EXPECT_EQ(error_of(with_certificate(many)), "too many DER fields");
}

TEST(InstallerTag, TheFirstTagExtensionOfACertificateCounts) {
  const Buffer file = signed_file(win_certificate(
      content_info({certificate({extension(tag_area("first")), extension(tag_area("second"))})})));
  auto tag = find_installer_tag(file);
  ASSERT_TRUE(tag) << tag.error();
  EXPECT_EQ(std::string(file.begin() + tag->first + 13, file.begin() + tag->first + 18), "first");
}

}  // namespace
}  // namespace td::installer
