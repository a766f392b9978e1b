#include "td-installer/tag.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace td::installer {
namespace {

using Buffer = std::vector<std::uint8_t>;

Buffer text(std::string_view s, bool zero = true) {
  Buffer b(s.begin(), s.end());
  if (zero) b.push_back(0);
  return b;
}

Buffer cat(std::initializer_list<Buffer> parts) {
  Buffer out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One DER element, minimal length form.
Buffer der(std::uint8_t tag, const Buffer& content) {
  Buffer out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    Buffer length;
    for (std::size_t v = n; v > 0; v >>= 8) length.insert(length.begin(), v & 0xFF);
    out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

const Buffer TAG_OID =
    der(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01, 0xD6, 0x79, 0x02, 0x01, 0x87, 0x67});
const Buffer SIGNED_OID = der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02});

// A tag area: the magic, then `payload`, zero-filled to `size`.
Buffer tag_area(std::string_view payload = "", std::size_t size = TAG_SIZE,
                bool magic_zero = true) {
  Buffer area = cat({text("TaldrinSetup", magic_zero), text(payload, false)});
  area.resize(size, 0);
  return area;
}

Buffer extension(const Buffer& area) { return der(0x30, cat({TAG_OID, der(0x04, area)})); }

Buffer certificate(std::vector<Buffer> extensions) {
  Buffer list;
  for (const auto& e : extensions) list = cat({list, e});
  const Buffer tbs =
      der(0x30, cat({der(0xA0, der(0x02, {2})), der(0x02, {1}), der(0xA3, der(0x30, list))}));
  return der(0x30, cat({tbs, der(0x30, der(0x06, {0x2A})), der(0x03, {0})}));
}

Buffer content_info(std::vector<Buffer> certificates) {
  Buffer certs;
  for (const auto& c : certificates) certs = cat({certs, c});
  const Buffer signed_data =
      der(0x30, cat({der(0x02, {1}), der(0x31, {}), der(0x30, der(0x06, {0x2A})), der(0xA0, certs),
                     der(0x31, {})}));
  return der(0x30, cat({SIGNED_OID, der(0xA0, signed_data)}));
}

// A WIN_CERTIFICATE entry padded to a multiple of 8.
Buffer win_certificate(const Buffer& data, std::uint16_t revision = 0x0200,
                       std::uint16_t type = 0x0002) {
  const std::uint32_t length = static_cast<std::uint32_t>(8 + data.size());
  Buffer out(8);
  std::memcpy(out.data(), &length, 4);
  std::memcpy(out.data() + 4, &revision, 2);
  std::memcpy(out.data() + 6, &type, 2);
  out = cat({out, data});
  out.resize((out.size() + 7) / 8 * 8, 0);
  return out;
}

struct Pe {
  bool plus = false;
  std::uint16_t characteristics = 0x0002;
  std::uint32_t directories = 16;
};

constexpr std::size_t P = 0x40;

// Headers of an executable and 512 bytes of body; the certificate
// directory's offset (d + 32) is returned through `entry`.
Buffer executable(const Pe& pe, std::size_t* entry = nullptr) {
  const std::size_t optional_size = pe.plus ? 240 : 224;
  Buffer b(P + 24 + optional_size, 0);
  b[0] = 'M';
  b[1] = 'Z';
  const std::uint32_t p = P;
  std::memcpy(b.data() + 0x3C, &p, 4);
  std::memcpy(b.data() + P, "PE\0\0", 4);
  const auto size16 = static_cast<std::uint16_t>(optional_size);
  std::memcpy(b.data() + P + 20, &size16, 2);
  std::memcpy(b.data() + P + 22, &pe.characteristics, 2);
  const std::uint16_t magic = pe.plus ? 0x20B : 0x10B;
  std::memcpy(b.data() + P + 24, &magic, 2);
  const std::size_t d = P + (pe.plus ? 136 : 120);
  std::memcpy(b.data() + d - 4, &pe.directories, 4);
  if (entry) *entry = d + 32;
  b.resize(b.size() + 512, 0x90);
  return b;
}

void set_directory(Buffer& file, std::size_t entry, std::uint32_t offset, std::uint32_t size) {
  std::memcpy(file.data() + entry, &offset, 4);
  std::memcpy(file.data() + entry + 4, &size, 4);
}

Buffer signed_file(const Buffer& table, const Pe& pe = {}) {
  std::size_t entry = 0;
  Buffer file = executable(pe, &entry);
  file.resize((file.size() + 7) / 8 * 8, 0);
  set_directory(file, entry, static_cast<std::uint32_t>(file.size()),
                static_cast<std::uint32_t>(table.size()));
  return cat({file, table});
}

Buffer unsigned_file(const Buffer& area = tag_area(), const Pe& pe = {}) {
  return cat({executable(pe), area, text("TaldrinUnsignedSetup")});
}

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
