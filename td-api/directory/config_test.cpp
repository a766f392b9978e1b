/*
 * Exercises read_directory_config and canonical_directory_config on JSON literals, with no
 * directory server involved. The first test pins the defaults and the exact stored text, the
 * second sends a fuller object through reading, storing and reading again, and the third runs
 * tables of refused inputs followed by intervals that are accepted. The tests share no state. The
 * first table compares whole messages, so rewording a refusal in the reader means changing the
 * table as well.
 */
#include "td-api/directory/config.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace td::api::directory {
namespace {

TEST(DirectoryConfig, TheThreeRequiredMembersReadWithEveryDefault) {
  // The input holds just the members that describe() marks neither defaulted nor omit_absent, so
  // all other values checked below come from the struct's initializers.
  auto config = read_directory_config(
      boost::json::parse(R"({"url":"ldaps://dir","bind_dn":"cn=svc","user_base":"ou=people"})"));
  // ASSERT leaves the test here on a refusal; the lines below dereference config, which needs a
  // value.
  ASSERT_TRUE(config) << config.error();
  EXPECT_FALSE(config->start_tls);
  EXPECT_FALSE(config->ca_pem);
  EXPECT_EQ(config->user_filter, DEFAULT_USER_FILTER);
  EXPECT_EQ(config->id_attribute, "objectGUID");
  EXPECT_EQ(config->email_attribute, "mail");
  EXPECT_EQ(config->name_attribute, "displayName");
  EXPECT_FALSE(config->sign_in);
  EXPECT_FALSE(config->link);
  EXPECT_FALSE(config->nested);
  EXPECT_TRUE(config->teams.empty());
  EXPECT_EQ(config->interval, "15m");
  EXPECT_FALSE(config->inventory);

  // The stored form writes every default, in the record's order, and
  // leaves the absent optional members out.
  EXPECT_EQ(boost::json::serialize(canonical_directory_config(*config)),
            R"({"url":"ldaps://dir","start_tls":false,"bind_dn":"cn=svc","user_base":"ou=people",)"
            R"j("user_filter":"(&(objectClass=person)(|(sAMAccountName={username})(uid={username})))",)j"
            R"("id_attribute":"objectGUID","email_attribute":"mail","name_attribute":"displayName",)"
            R"("sign_in":false,"nested":false,"teams":[],"interval":"15m"})");
}

TEST(DirectoryConfig, CanonicalFormReadsBackToTheSameSettings) {
  auto config = read_directory_config(boost::json::parse(R"({
      "url":"ldap://dir:1389","start_tls":true,"bind_dn":"cn=svc","user_base":"ou=people",
      "ca_pem":"PEM","link":{"claim":"email","attribute":"mail"},"nested":true,
      "teams":[{"team":"ops","group":"cn=ops"}],"interval":"90s",
      "inventory":{"base":"ou=hosts","ou_label":"ou","attributes":{"site":"l"},
                   "groups":[{"group":"cn=db","labels":{"role":"db"}}]}})"));
  ASSERT_TRUE(config) << config.error();
  // The stored value goes back into the reader unchanged, so the canonical form must itself pass
  // the strict records and the url, filter and interval checks.
  const auto stored = canonical_directory_config(*config);
  auto again = read_directory_config(stored);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *config);
  // The input names neither member of the inventory, so both values were filled in by the first
  // read, written out in the stored form and read again as ordinary members.
  EXPECT_EQ(again->inventory->filter, "(objectClass=computer)");
  EXPECT_EQ(again->inventory->host_attribute, "dNSHostName");
}

TEST(DirectoryConfig, RefusesWhatItCannotUseSafely) {
  struct Case {
    const char* name;
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {"other scheme", R"({"url":"http://dir","bind_dn":"b","user_base":"u"})",
       "url is ldaps://… or ldap://…"},
      {"scheme in capitals", R"({"url":"LDAPS://dir","bind_dn":"b","user_base":"u"})",
       "url is ldaps://… or ldap://…"},
      {"ldapi", R"({"url":"ldapi://%2Frun","bind_dn":"b","user_base":"u"})",
       "url is ldaps://… or ldap://…"},
      {"clear text", R"({"url":"ldap://dir","bind_dn":"b","user_base":"u"})",
       "ldap:// needs start_tls: credentials never travel in clear text"},
      {"clear text, start_tls false",
       R"({"url":"ldap://dir","start_tls":false,"bind_dn":"b","user_base":"u"})",
       "ldap:// needs start_tls: credentials never travel in clear text"},
      {"filter without placeholder",
       R"j({"url":"ldaps://dir","bind_dn":"b","user_base":"u","user_filter":"(uid=x)"})j",
       "user_filter must contain {username}"},
      {"interval under a minute",
       R"({"url":"ldaps://dir","bind_dn":"b","user_base":"u","interval":"30s"})",
       "interval is at least 1m"},
      {"interval of 59.9s",
       R"({"url":"ldaps://dir","bind_dn":"b","user_base":"u","interval":"59.9s"})",
       "interval is at least 1m"},
      {"unreadable interval",
       R"({"url":"ldaps://dir","bind_dn":"b","user_base":"u","interval":"abc"})",
       "interval: invalid duration abc"},
      {"missing url", R"({"bind_dn":"b","user_base":"u"})", "missing field `url`"},
      {"mapping without group",
       R"({"url":"ldaps://d","bind_dn":"b","user_base":"u","teams":[{"team":"t"}]})",
       "missing field `group`"},
      // The reader's message alone, without the member's place.
      {"inventory member of the wrong type",
       R"({"url":"ldaps://d","bind_dn":"b","user_base":"u","inventory":{"base":7}})",
       "invalid type: integer `7`, expected a string"},
      {"text where a boolean goes",
       R"({"url":"ldaps://d","bind_dn":"b","user_base":"u","sign_in":"true"})",
       "invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto refused = read_directory_config(boost::json::parse(c.json));
    // error() may be called just on a refusal, so an input that is accepted by mistake must stop
    // the test before the next line.
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.message) << c.name;
  }

  // Unknown members anywhere, duplicates and wrong types are the reader's.
  const char* refused_by_reader[] = {
      R"({"url":"ldaps://d","bind_dn":"b","user_base":"u","password":"x"})",
      R"({"url":"ldaps://d","bind_dn":"b","user_base":"u","teams":[{"team":"t","group":"g","x":1}]})",
      R"({"url":"ldaps://d","bind_dn":"b","user_base":"u","inventory":{"base":"b","x":1}})",
      R"({"url":"ldaps://d","bind_dn":"b","user_base":"u","link":{"claim":"c","attribute":"a","y":1}})",
      R"({"url":"ldaps://d","bind_dn":"b","user_base":"u","sign_in":"true"})",
      R"(["ldaps://d"])",
  };
  // These inputs need only be refused; the wording is left open here, and two of them are read
  // again below for the telling part of their message.
  for (const char* json : refused_by_reader) {
    auto refused = read_directory_config(boost::json::parse(json));
    EXPECT_FALSE(refused) << json;
  }
  auto unknown = read_directory_config(boost::json::parse(
      R"({"url":"ldaps://d","bind_dn":"b","user_base":"u","password":"x"})"));
  ASSERT_FALSE(unknown);
  // A substring is enough: the reader goes on to list the fields it expected, and that list
  // changes whenever a setting is added.
  EXPECT_NE(unknown.error().find("unknown field `password`"), std::string::npos) << unknown.error();
  auto typed = read_directory_config(boost::json::parse(R"(["ldaps://d"])"));
  ASSERT_FALSE(typed);
  // A root that is an array fails before any member is read, so the message names the struct as a
  // whole.
  EXPECT_NE(typed.error().find("struct DirectoryConfig"), std::string::npos) << typed.error();

  // The lower bound is inclusive: "1m" and "60s" both give 60 seconds, which is not below 60.
  for (const char* interval : {"1m", "90s", "60s"}) {
    // The raw literal stops right after the opening quote of the interval; the last piece closes
    // that quote and the object.
    auto ok = read_directory_config(boost::json::parse(
        std::string(R"({"url":"ldap://d","start_tls":true,"bind_dn":"b","user_base":"u","interval":")") +
        interval + "\"}"));
    EXPECT_TRUE(ok) << interval;
  }
}

}  // namespace
}  // namespace td::api::directory
