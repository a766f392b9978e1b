/*
 * Checks how attributes are sorted into text and binary and how the readers turn them into values
 * and entry ids. The first two tests fill SearchEntry by hand, so they test the readers apart from
 * the sorting. The later two go through add_attribute, as a wrong sorting would there also change
 * what the readers return. Expected ids are written out in full, which makes the byte order of a
 * GUID visible.
 */
#include "td-api/directory/entry.hpp"

#include <gtest/gtest.h>

namespace td::api::directory {
namespace {

// Each byte equals its position counted from 1, so an expected id shows directly which byte landed
// where: the first group "04030201" is bytes 4, 3, 2, 1.
const std::string GUID_BYTES("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10",
                             16);

TEST(DirectoryEntry, EntryIdFromGuidOrLowerCasedText) {
  struct Case {
    const char* what;
    SearchEntry entry;
    std::string_view attribute;
    std::optional<std::string> id;
  };
  // The third case puts objectGUID in both lists. The text value "x" would be a usable id, so the
  // expected none proves that a binary value of the wrong length does not fall back to text.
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
  // "First@x" must come back with its capital, since lower-casing belongs to the entry id reader
  // alone.
  const SearchEntry entry{"cn=a", {{"Mail", {"First@x", "second@x"}}}, {{"photo", {"\xff"}}}};
  EXPECT_EQ(ldap_entry_attr_text(entry, "mail"), "First@x");
  EXPECT_EQ(ldap_entry_attr_text(entry, "photo"), std::nullopt);
  EXPECT_EQ(ldap_entry_attr_text(entry, "displayName"), std::nullopt);
}

// An attribute known to hold bytes stays binary when its value could be a
// binary GUID or SID, and is text when the directory plainly sends text;
// the entry id follows the form.
TEST(DirectoryEntry, KnownByteAttributesAreBinaryOnlyWhenTheirValuesCanBeBytes) {
  // A binary SID: revision 1, five sub-authorities, authority 5
  // (S-1-5-21-1-2-3-500), 28 bytes.
  std::string sid("\x01\x05\x00\x00\x00\x00\x00\x05", 8);
  // Appends each sub-authority as four bytes, lowest first, which makes 8 + 5 * 4 = 28 bytes. 500
  // is 0x01f4 and becomes f4 01 00 00; f4 followed by 01 is not UTF-8, so this SID is already
  // binary at the first check of holds_bytes.
  for (const unsigned sub : {21u, 1u, 2u, 3u, 500u})
    for (int b = 0; b < 4; ++b) sid += static_cast<char>((sub >> (8 * b)) & 0xff);
  // Valid UTF-8 without control characters, so nothing but the length of 16 can mark it as bytes.
  const std::string printable_guid = "0123456789abcdef";  // 16 bytes, all printable
  struct Case {
    const char* what;
    std::string_view attribute;
    std::vector<std::string> values;
    bool bytes;
    std::optional<std::string> id;
  };
  // The two-value case is binary because of its second value, yet has no id, because the id is
  // read from the first value, "abc", which is 3 bytes long. The name "binary" lacks the semicolon
  // and is shorter than the ";binary" tail, so its 16 bytes stay text.
  const Case cases[] = {
      {"GUID bytes", "objectGUID", {GUID_BYTES}, true, "04030201-0605-0807-090a-0b0c0d0e0f10"},
      {"GUID of printable bytes", "objectGUID", {printable_guid}, true,
       "33323130-3534-3736-3839-616263646566"},
      {"GUID sent as text", "objectGUID", {"ABC-Def"}, false, "abc-def"},
      {"GUID sent as UUID text", "OBJECTGUID", {"6F9619FF-8B86-D011-B42D-00C04FC964FF"}, false,
       "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {"short value of control bytes", "objectGUID", {std::string("\x00\x01\x02\x03", 4)}, true,
       std::nullopt},
      {"not UTF-8", "objectGUID", {"\xff\xfe"}, true, std::nullopt},
      {"one value of the binary length makes all binary", "objectGUID", {"abc", GUID_BYTES},
       true, std::nullopt},
      {"binary SID", "objectSid", {sid}, true, std::nullopt},
      {"SID sent as text", "objectsid", {"S-1-5-21-1004336348-1177238915-682003330-512"}, false,
       "s-1-5-21-1004336348-1177238915-682003330-512"},
      // A SID text of 16 characters is no GUID.
      {"SID text of 16 characters", "objectSid", {"S-1-5-21-1-2-345"}, false, "s-1-5-21-1-2-345"},
      {";binary option", "entryUUID;binary", {printable_guid}, true,
       "33323130-3534-3736-3839-616263646566"},
      {";binary option sent as text", "entryUUID;Binary", {"Text-Id"}, false, "text-id"},
      {"other attribute of 16 bytes", "uid", {printable_guid}, false, printable_guid},
      {"other attribute with control bytes", "uid", {"a\tb"}, false, "a\tb"},
      {"other attribute, not UTF-8", "photo", {"\xff"}, true, std::nullopt},
      {"a name that is only the option's word", "binary", {printable_guid}, false, printable_guid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holds_bytes(c.attribute, c.values), c.bytes) << c.what;
    SearchEntry entry{"cn=a", {}, {}};
    add_attribute(entry, std::string(c.attribute), c.values);
    // A fresh entry per case means that a count of 1 in the expected list shows where the
    // attribute went.
    EXPECT_EQ((c.bytes ? entry.bin_attrs : entry.attrs).size(), 1u) << c.what;
    EXPECT_EQ(ldap_entry_attr_first(entry, c.attribute), c.id) << c.what;
  }
}

// Stored text cannot hold U+0000: a host name, label, e-mail address,
// user name or entry id with it would fail the whole run (or the held
// run's records) or the sign-in, so such a value is no stored text; the
// attribute itself is still text.
TEST(DirectoryEntry, AValueHoldingUPlus0000NamesNothingStored) {
  // The explicit length of 12 keeps the part after the NUL; without it the string would end at
  // "web".
  const std::string with_nul("web\0.example", 12);
  SearchEntry entry{"cn=a", {}, {}};
  add_attribute(entry, "dNSHostName", {with_nul});
  // Here the NUL is in the second value. Just the first is examined, so "a@example" is still
  // returned below.
  add_attribute(entry, "mail", {"a@example", with_nul});
  add_attribute(entry, "uid", {with_nul});
  // U+0000 is a control character, but these names are not among the known byte attributes, so
  // that rule does not apply to them.
  EXPECT_TRUE(entry.bin_attrs.empty());
  EXPECT_EQ(ldap_entry_attr_text(entry, "dnshostname"), with_nul);
  EXPECT_EQ(ldap_entry_attr_stored_text(entry, "dNSHostName"), std::nullopt);
  EXPECT_EQ(ldap_entry_attr_stored_text(entry, "mail"), "a@example");
  // The id reader takes its text through ldap_entry_attr_stored_text and so refuses the NUL too.
  EXPECT_EQ(ldap_entry_attr_first(entry, "uid"), std::nullopt);
  EXPECT_EQ(ldap_entry_attr_stored_text(entry, "absent"), std::nullopt);
}

}  // namespace
}  // namespace td::api::directory
