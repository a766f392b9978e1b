/*
 * Compares the filter and path builders with expected texts written out in full. The tables pair
 * ordinary names with ones that contain filter syntax, so a missing escape shows up as a changed
 * filter. The functions under test are pure, so the cases do not depend on their order.
 */
#include "td-api/directory/filter.hpp"

#include <gtest/gtest.h>

namespace td::api::directory {
namespace {

TEST(DirectoryFilter, EscapesEveryByteThatCouldChangeAFilter) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // In "a*)(uid=*" four bytes are escaped and "uid=" stays, so the text can no longer close one
  // condition and open another. The NUL case gives its length, 8, because a view made from the
  // bare literal would end at "nul".
  const Case cases[] = {
      {"alice", "alice"},
      {"*", "\\2a"},
      {"a*)(uid=*", "a\\2a\\29\\28uid=\\2a"},
      {"*)(|(objectClass=*)", "\\2a\\29\\28|\\28objectClass=\\2a\\29"},
      {"back\\slash", "back\\5cslash"},
      {"\\2a", "\\5c2a"},  // already looks escaped: escaped again
      {std::string_view("nul\0byte", 8), "nul\\00byte"},
      // Only the five bytes above are escaped; every other byte is kept.
      {"tab\tnl\n", "tab\tnl\n"},
      {"del\x7f", "del\x7f"},
      {"J\xc3\xb6rg", "J\xc3\xb6rg"},
      {"bad\xff\xfe", "bad\xff\xfe"},
      {"a*b(c)", "a\\2ab\\28c\\29"},
      {"cn=a\\,b (c)", "cn=a\\5c,b \\28c\\29"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_filter_value(c.in), c.out) << c.in;
}

TEST(DirectoryFilter, UserFilterReplacesEveryPlaceholderOnce) {
  const std::string_view standard =
      "(&(objectClass=person)(|(sAMAccountName={username})(uid={username})))";
  struct Case {
    std::string_view filter;
    std::string_view user;
    std::string_view out;
  };
  // "{user}" is not the placeholder and passes through unchanged, whatever the user name is.
  const Case cases[] = {
      {standard, "alice", "(&(objectClass=person)(|(sAMAccountName=alice)(uid=alice)))"},
      {standard, "*", "(&(objectClass=person)(|(sAMAccountName=\\2a)(uid=\\2a)))"},
      {standard, "a*b(c)",
       "(&(objectClass=person)(|(sAMAccountName=a\\2ab\\28c\\29)(uid=a\\2ab\\28c\\29)))"},
      {"(uid={username})", "x)(uid=*", "(uid=x\\29\\28uid=\\2a)"},
      // A user name that reads like the placeholder is not expanded again.
      {"(uid={username})", "{username}", "(uid={username})"},
      {"(uid={username}{username})", "a", "(uid=aa)"},
      {"(uid={user})", "a", "(uid={user})"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_user_filter(c.filter, c.user), c.out) << c.user;
  // Here the asterisks must stay bare, unlike the user name "*" in the table, which becomes "\2a".
  EXPECT_EQ(build_all_users_filter(standard), "(&(objectClass=person)(|(sAMAccountName=*)(uid=*)))");
}

TEST(DirectoryFilter, MemberOfFilterEscapesTheGroupAndNamesTheInChainRule) {
  struct Case {
    bool nested;
    std::string_view group;
    std::string_view out;
  };
  // The backslash of "\2C" in a DN is escaped as well, giving "\5c2C"; the server undoes one level
  // and gets the DN's own "\2C" back.
  const Case cases[] = {
      {false, "cn=staff,ou=groups,dc=example,dc=test",
       "(memberOf=cn=staff,ou=groups,dc=example,dc=test)"},
      {true, "cn=staff,ou=groups,dc=example,dc=test",
       "(memberOf:1.2.840.113556.1.4.1941:=cn=staff,ou=groups,dc=example,dc=test)"},
      {false, "cn=ops (night)\\2C shift*,dc=x",
       "(memberOf=cn=ops \\28night\\29\\5c2C shift\\2a,dc=x)"},
      {true, "cn=x)(memberOf=*", "(memberOf:1.2.840.113556.1.4.1941:=cn=x\\29\\28memberOf=\\2a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_member_of_filter(c.nested, c.group), c.out);
}

TEST(DirectoryFilter, DnToPathReversesThePiecesAsTheyAre) {
  struct Case {
    std::string_view dn;
    std::string_view path;
  };
  // Splitting "CN=a,,DC=b" gives three pieces with an empty one in the middle, hence the double
  // slash. A space after a comma belongs to the piece that follows it and moves with it, so the
  // second path starts with a space.
  const Case cases[] = {
      {"CN=web01,OU=Servers,DC=corp", "DC=corp/OU=Servers/CN=web01"},
      {"CN=web01, OU=Servers, DC=corp", " DC=corp/ OU=Servers/CN=web01"},
      {"CN=a,,DC=b", "DC=b//CN=a"},
      {"CN=only", "CN=only"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dn_to_path(c.dn), c.path) << c.dn;
}

}  // namespace
}  // namespace td::api::directory
