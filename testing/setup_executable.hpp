#pragma once
// Windows setup executables built byte by byte for tests: the headers a
// reader of the configuration tag looks at, a blank or filled tag, signed
// (a hand-made PKCS#7 certificate set carrying the tag extension) or
// unsigned (the tag before the trailer).

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "td-installer/tag.hpp"

namespace td::testing::setup_executable {

using installer::TAG_SIZE;

using Buffer = std::vector<std::uint8_t>;

inline Buffer text(std::string_view s, bool zero = true) {
  Buffer b(s.begin(), s.end());
  if (zero) b.push_back(0);
  return b;
}

inline Buffer cat(std::initializer_list<Buffer> parts) {
  Buffer out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One DER element, minimal length form.
inline Buffer der(std::uint8_t tag, const Buffer& content) {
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

inline const Buffer TAG_OID =
    der(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01, 0xD6, 0x79, 0x02, 0x01, 0x87, 0x67});
inline const Buffer SIGNED_OID = der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02});

// A tag area: the magic, then `payload`, zero-filled to `size`.
inline Buffer tag_area(std::string_view payload = "", std::size_t size = TAG_SIZE,
                       bool magic_zero = true) {
  Buffer area = cat({text("TaldrinSetup", magic_zero), text(payload, false)});
  area.resize(size, 0);
  return area;
}

inline Buffer extension(const Buffer& area) { return der(0x30, cat({TAG_OID, der(0x04, area)})); }

inline Buffer certificate(std::vector<Buffer> extensions) {
  Buffer list;
  for (const auto& e : extensions) list = cat({list, e});
  const Buffer tbs =
      der(0x30, cat({der(0xA0, der(0x02, {2})), der(0x02, {1}), der(0xA3, der(0x30, list))}));
  return der(0x30, cat({tbs, der(0x30, der(0x06, {0x2A})), der(0x03, {0})}));
}

inline Buffer content_info(std::vector<Buffer> certificates) {
  Buffer certs;
  for (const auto& c : certificates) certs = cat({certs, c});
  const Buffer signed_data =
      der(0x30, cat({der(0x02, {1}), der(0x31, {}), der(0x30, der(0x06, {0x2A})), der(0xA0, certs),
                     der(0x31, {})}));
  return der(0x30, cat({SIGNED_OID, der(0xA0, signed_data)}));
}

// A WIN_CERTIFICATE entry padded to a multiple of 8.
inline Buffer win_certificate(const Buffer& data, std::uint16_t revision = 0x0200,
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

inline constexpr std::size_t P = 0x40;

// Headers of an executable and 512 bytes of body; the certificate
// directory's offset (d + 32) is returned through `entry`.
inline Buffer executable(const Pe& pe, std::size_t* entry = nullptr) {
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

inline void set_directory(Buffer& file, std::size_t entry, std::uint32_t offset,
                          std::uint32_t size) {
  std::memcpy(file.data() + entry, &offset, 4);
  std::memcpy(file.data() + entry + 4, &size, 4);
}

inline Buffer signed_file(const Buffer& table, const Pe& pe = {}) {
  std::size_t entry = 0;
  Buffer file = executable(pe, &entry);
  file.resize((file.size() + 7) / 8 * 8, 0);
  set_directory(file, entry, static_cast<std::uint32_t>(file.size()),
                static_cast<std::uint32_t>(table.size()));
  return cat({file, table});
}

inline Buffer unsigned_file(const Buffer& area = tag_area(), const Pe& pe = {}) {
  return cat({executable(pe), area, text("TaldrinUnsignedSetup")});
}

}  // namespace td::testing::setup_executable
