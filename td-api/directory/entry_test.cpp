#include "td-api/directory/entry.hpp"

#include <gtest/gtest.h>

namespace td::api::directory {
namespace {

const std::string GUID_BYTES("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10",
                             16);

TEST(DirectoryEntry, EntryIdFromGuidOrLowerCasedText) {
  struct Case {
    const char* what;
    SearchEntry entry;
    std::string_view attribute;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"GUID: first three groups little-endian",
       {"cn=a", {}, {{"objectGUID", {GUID_BYTES}}}},
       "objectGUID",
       "04030201-0605-0807-090a-0b0c0d0e0f10"},
      {"name compared without ASCII case",
       {"cn=a", {}, {{"OBJECTGUID", {GUID_BYTES}}}},
       "objectguid",
       "04030201-0605-0807-090a-0b0c0d0e0f10"},
      {"binary value of another length counts as missing",
       {"cn=a", {{"objectGUID", {"x"}}}, {{"objectGUID", {std::string("\x01\x02\x03\x04", 4)}}}},
       "objectGUID",
       std::nullopt},
      {"GUID one byte short", {"cn=a", {}, {{"objectGUID", {GUID_BYTES.substr(0, 15)}}}},
       "objectGUID", std::nullopt},
      {"text id", {"cn=a", {{"entryUUID", {"ABC-Def"}}}, {}}, "entryuuid", "abc-def"},
      {"text lower-cased beyond ASCII",
       {"cn=a", {{"uid", {"ÄLICE", "second"}}}, {}},
       "UID",
       "älice"},
      {"absent", {"cn=a", {{"mail", {"a@b"}}}, {}}, "uid", std::nullopt},
      {"no values", {"cn=a", {{"uid", {}}}, {}}, "uid", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ldap_entry_attr_first(c.entry, c.attribute), c.id) << c.what;
}

TEST(DirectoryEntry, FirstTextValueIgnoresBinaryAttributes) {
  const SearchEntry entry{"cn=a", {{"Mail", {"First@x", "second@x"}}}, {{"photo", {"\xff"}}}};
  EXPECT_EQ(ldap_entry_attr_text(entry, "mail"), "First@x");
  EXPECT_EQ(ldap_entry_attr_text(entry, "photo"), std::nullopt);
  EXPECT_EQ(ldap_entry_attr_text(entry, "displayName"), std::nullopt);
}

TEST(DirectoryEntry, KnownByteAttributesAreBinaryWhateverTheirBytes) {
  EXPECT_TRUE(is_binary_attribute("objectGUID"));
  EXPECT_TRUE(is_binary_attribute("objectsid"));
  EXPECT_TRUE(is_binary_attribute("userCertificate;binary"));
  EXPECT_FALSE(is_binary_attribute("uid"));
  EXPECT_FALSE(is_binary_attribute("binary"));
}

}  // namespace
}  // namespace td::api::directory
