#include "td-installer/tag.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace td::installer {

namespace {

// "TaldrinSetup" and its zero byte open every tag area.
constexpr std::array<std::uint8_t, 13> TAG_MAGIC = {'T', 'a', 'l', 'd', 'r', 'i', 'n',
                                                    'S', 'e', 't', 'u', 'p', 0};
// "TaldrinUnsignedSetup" and its zero byte end an unsigned executable.
constexpr std::array<std::uint8_t, 21> UNSIGNED_TRAILER = {'T', 'a', 'l', 'd', 'r', 'i', 'n',
                                                           'U', 'n', 's', 'i', 'g', 'n', 'e',
                                                           'd', 'S', 'e', 't', 'u', 'p', 0};
// 1.3.6.1.4.1.11129.2.1.999
constexpr std::array<std::uint8_t, 11> TAG_EXTENSION_ID = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xD6,
                                                           0x79, 0x02, 0x01, 0x87, 0x67};
// 1.2.840.113549.1.7.2
constexpr std::array<std::uint8_t, 9> SIGNED_DATA_ID = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                        0x0D, 0x01, 0x07, 0x02};
constexpr std::size_t MOST_DER_FIELDS = 256;

constexpr std::uint8_t DER_INTEGER = 0x02;
constexpr std::uint8_t DER_OCTET_STRING = 0x04;
constexpr std::uint8_t DER_OID = 0x06;
constexpr std::uint8_t DER_SEQUENCE = 0x30;
constexpr std::uint8_t DER_SET = 0x31;
constexpr std::uint8_t DER_CONTEXT_0 = 0xA0;
constexpr std::uint8_t DER_CONTEXT_3 = 0xA3;

std::unexpected<std::string> fail(std::string_view message) {
  return std::unexpected(std::string(message));
}

struct Der {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t content = 0;  // where the content starts; it ends at `end`
  std::uint8_t tag = 0;
};

// One element at `position`, which moves past it; nothing at or beyond
// `limit` (or the data's end) is read.
TagResult<Der> read_der_element(Bytes data, std::size_t& position, std::size_t limit) {
  limit = std::min(limit, data.size());
  Der element;
  element.start = position;
  if (position >= limit) return fail("truncated DER");
  element.tag = data[position++];
  if (position >= limit) return fail("truncated DER length");
  const std::uint8_t first = data[position++];
  std::size_t length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    const std::size_t count = first & 0x7F;
    if (count < 1 || count > 4 || limit - position < count || data[position] == 0)
      return fail("invalid DER length");
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data[position++];
    if (length < 0x80) return fail("non-minimal DER length");
  }
  if (length > limit - position) return fail("DER value out of bounds");
  element.content = position;
  element.end = position + length;
  position = element.end;
  return element;
}

TagResult<std::vector<Der>> read_der_children(Bytes data, std::size_t start, std::size_t end) {
  std::vector<Der> children;
  std::size_t position = start;
  while (position < end) {
    if (children.size() >= MOST_DER_FIELDS) return fail("too many DER fields");
    auto child = read_der_element(data, position, end);
    if (!child) return std::unexpected(std::move(child.error()));
    children.push_back(*child);
  }
  return children;
}

bool content_equals(Bytes data, const Der& element, std::span<const std::uint8_t> expected) {
  const std::size_t length = element.end - element.content;
  return length == expected.size() &&
         std::equal(expected.begin(), expected.end(), data.begin() + element.content);
}

std::uint16_t u16(Bytes data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}
std::uint32_t u32(Bytes data, std::size_t at) {
  return static_cast<std::uint32_t>(data[at]) | (static_cast<std::uint32_t>(data[at + 1]) << 8) |
         (static_cast<std::uint32_t>(data[at + 2]) << 16) |
         (static_cast<std::uint32_t>(data[at + 3]) << 24);
}

struct CertificateTable {
  std::optional<std::pair<std::size_t, std::size_t>> range;  // none: unsigned
  std::size_t directory_entry = 0;                           // file offset
};

TagResult<CertificateTable> locate_certificate_table(Bytes data) {
  if (data.size() < 2 || data.size() > LARGEST_INPUT || data[0] != 'M' || data[1] != 'Z')
    return fail("not a Windows executable");
  if (data.size() < 64) return fail("truncated PE header");
  const std::size_t p = u32(data, 0x3C);
  if (data.size() < 24 || p > data.size() - 24) return fail("PE header out of bounds");
  if (data[p] != 'P' || data[p + 1] != 'E' || data[p + 2] != 0 || data[p + 3] != 0)
    return fail("not an executable PE image");
  const std::uint16_t characteristics = u16(data, p + 22);
  if ((characteristics & 0x0002) == 0 || (characteristics & 0x2000) != 0)
    return fail("not an executable PE image");
  if (p + 26 > data.size()) return fail("truncated PE header");
  const std::uint16_t magic = u16(data, p + 24);
  std::size_t d = 0;
  if (magic == 0x10B)
    d = p + 120;
  else if (magic == 0x20B)
    d = p + 136;
  else
    return fail("unsupported PE optional header");
  const std::size_t optional_end = p + 24 + u16(data, p + 20);
  const std::size_t entry = d + 32;
  if (entry + 8 > optional_end) return fail("missing certificate directory");
  if (d > data.size()) return fail("truncated PE header");
  if (u32(data, d - 4) < 5) return fail("missing certificate directory");
  if (entry + 8 > data.size()) return fail("truncated PE header");
  const std::size_t offset = u32(data, entry);
  const std::size_t size = u32(data, entry + 4);
  CertificateTable table;
  table.directory_entry = entry;
  if (offset == 0 && size == 0) return table;
  if (offset < entry + 8 || offset % 8 != 0 || size < 8 || offset > data.size() ||
      size != data.size() - offset)
    return fail("certificate table must end the signed executable");
  table.range = std::pair{offset, offset + size};
  return table;
}

// The data ranges of the PKCS#7 signed-data entries.
TagResult<std::vector<std::pair<std::size_t, std::size_t>>> split_certificate_table(
    Bytes data, std::size_t start, std::size_t end) {
  std::vector<std::pair<std::size_t, std::size_t>> kept;
  std::size_t position = start;
  while (position < end) {
    if (position > data.size() || data.size() - position < 8) return fail("truncated PE header");
    const std::size_t length = u32(data, position);
    const std::uint16_t revision = u16(data, position + 4);
    const std::uint16_t type = u16(data, position + 6);
    if (length < 8 || length > end - position) return fail("invalid WIN_CERTIFICATE length");
    const std::size_t entry_end = position + length;
    if (revision == 0x0200 && type == 0x0002) kept.emplace_back(position + 8, entry_end);
    const std::size_t next = (entry_end + 7) / 8 * 8;
    if (next < entry_end) return fail("invalid PE offset");
    if (next > end) return fail("invalid certificate alignment padding");
    for (std::size_t i = entry_end; i < next; ++i)
      if (data[i] != 0) return fail("invalid certificate alignment padding");
    position = next;
  }
  if (kept.empty()) return fail("missing Authenticode signature");
  return kept;
}

// The certificates element of one signed-data entry.
TagResult<Der> parse_signed_data(Bytes data, std::size_t start, std::size_t end) {
  std::size_t position = start;
  auto info = read_der_element(data, position, end);
  if (!info || info->tag != DER_SEQUENCE) return fail("invalid signed-data envelope");
  for (std::size_t i = info->end; i < end; ++i)
    if (data[i] != 0) return fail("invalid signed-data envelope");
  auto parts = read_der_children(data, info->content, info->end);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (parts->size() != 2 || (*parts)[0].tag != DER_OID ||
      !content_equals(data, (*parts)[0], SIGNED_DATA_ID) || (*parts)[1].tag != DER_CONTEXT_0)
    return fail("not PKCS#7 signed data");
  auto wrapped = read_der_children(data, (*parts)[1].content, (*parts)[1].end);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  if (wrapped->size() != 1 || (*wrapped)[0].tag != DER_SEQUENCE)
    return fail("invalid PKCS#7 content");
  auto signed_data = read_der_children(data, (*wrapped)[0].content, (*wrapped)[0].end);
  if (!signed_data) return std::unexpected(std::move(signed_data.error()));
  const auto& s = *signed_data;
  if (s.size() < 5 || s[0].tag != DER_INTEGER || s[1].tag != DER_SET || s[2].tag != DER_SEQUENCE ||
      s[3].tag != DER_CONTEXT_0)
    return fail("missing PKCS#7 certificates");
  return s[3];
}

bool is_tag_area(Bytes data, std::size_t start) {
  return std::equal(TAG_MAGIC.begin(), TAG_MAGIC.end(), data.begin() + start);
}

// The tag extension's content range in one certificate, if it has one.
TagResult<std::optional<std::pair<std::size_t, std::size_t>>> tag_in_certificate(
    Bytes data, const Der& certificate) {
  if (certificate.tag != DER_SEQUENCE) return fail("invalid X.509 certificate");
  auto body = read_der_children(data, certificate.content, certificate.end);
  if (!body) return std::unexpected(std::move(body.error()));
  if (body->empty() || (*body)[0].tag != DER_SEQUENCE) return fail("invalid X.509 body");
  auto fields = read_der_children(data, (*body)[0].content, (*body)[0].end);
  if (!fields) return std::unexpected(std::move(fields.error()));
  for (const auto& field : *fields) {
    if (field.tag != DER_CONTEXT_3) continue;
    auto wrapper = read_der_children(data, field.content, field.end);
    if (!wrapper) return std::unexpected(std::move(wrapper.error()));
    if (wrapper->size() != 1 || (*wrapper)[0].tag != DER_SEQUENCE)
      return fail("invalid X.509 extensions");
    auto extensions = read_der_children(data, (*wrapper)[0].content, (*wrapper)[0].end);
    if (!extensions) return std::unexpected(std::move(extensions.error()));
    for (const auto& extension : *extensions) {
      auto parts = read_der_children(data, extension.content, extension.end);
      if (!parts) return std::unexpected(std::move(parts.error()));
      if (parts->size() != 2) continue;
      const Der& id = (*parts)[0];
      const Der& value = (*parts)[1];
      if (id.tag != DER_OID || !content_equals(data, id, TAG_EXTENSION_ID)) continue;
      if (value.tag != DER_OCTET_STRING || value.end - value.content != TAG_SIZE) continue;
      if (!is_tag_area(data, value.content)) continue;
      return std::optional{std::pair{value.content, value.end}};
    }
  }
  return std::optional<std::pair<std::size_t, std::size_t>>{};
}

}  // namespace

TagResult<std::pair<std::size_t, std::size_t>> find_installer_tag(Bytes file) {
  auto table = locate_certificate_table(file);
  if (!table) return std::unexpected(std::move(table.error()));
  if (!table->range) {
    const std::size_t needed = TAG_SIZE + UNSIGNED_TRAILER.size();
    if (file.size() < needed || file.size() - needed < table->directory_entry + 8)
      return fail("missing unsigned installer tag");
    const std::size_t start = file.size() - needed;
    const bool trailer = std::equal(UNSIGNED_TRAILER.begin(), UNSIGNED_TRAILER.end(),
                                    file.begin() + start + TAG_SIZE);
    if (!trailer || !is_tag_area(file, start))
      return fail("no Taldrin tag; use a prepared installer template");
    return std::pair{start, start + TAG_SIZE};
  }
  auto entries = split_certificate_table(file, table->range->first, table->range->second);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::optional<std::pair<std::size_t, std::size_t>> found;
  for (const auto& [start, end] : *entries) {
    auto certificates = parse_signed_data(file, start, end);
    if (!certificates) return std::unexpected(std::move(certificates.error()));
    auto list = read_der_children(file, certificates->content, certificates->end);
    if (!list) return std::unexpected(std::move(list.error()));
    for (const auto& certificate : *list) {
      auto tag = tag_in_certificate(file, certificate);
      if (!tag) return std::unexpected(std::move(tag.error()));
      if (!*tag) continue;
      if (found) return fail("ambiguous installer tags");
      found = **tag;
    }
  }
  if (!found) return fail("no Taldrin tag; use a prepared installer template");
  return *found;
}

TagResult<bool> installer_is_unsigned(Bytes file) {
  auto tag = find_installer_tag(file);
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto table = locate_certificate_table(file);
  if (!table) return std::unexpected(std::move(table.error()));
  return !table->range.has_value();
}

TagResult<std::vector<std::uint8_t>> clear_installer_tag(Bytes file) {
  auto tag = find_installer_tag(file);
  if (!tag) return std::unexpected(std::move(tag.error()));
  std::vector<std::uint8_t> copy(file.begin(), file.end());
  std::fill(copy.begin() + static_cast<std::ptrdiff_t>(tag->first + TAG_MAGIC.size()),
            copy.begin() + static_cast<std::ptrdiff_t>(tag->second), std::uint8_t{0});
  return copy;
}

}  // namespace td::installer
