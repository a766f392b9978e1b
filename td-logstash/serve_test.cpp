/*
 * Checks how values are refused or escaped, how a whole artifact is filled, which error text comes
 * back and what the preview shows. The tests are tables of inputs with exact expected text, so a
 * change of wording in an error breaks them as surely as a change of logic. Secrets come from
 * plain maps, which sends the delivery tests through the map overload and its escaping.
 */
#include "td-logstash/serve.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace td::logstash {
namespace {

using Secrets = std::map<std::string, std::string, std::less<>>;

TEST(LogstashServe, ValuesThatAStringCannotHold) {
  struct Case {
    std::string value;
    std::optional<std::string> reason;
    // Compared only when there is no reason; the refused rows leave it empty.
    std::string escaped;
  };
  // Near misses stand beside the refusals: "${5}" is refused because a digit counts as a name
  // character, while "${ 5}" passes because the space ends the name at length 0. The \xc3\xa9 row
  // has a two-byte letter at each end of the name, so it needs whole code points to be read, not
  // bytes.
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"a\"b\\c", std::nullopt, "a\\\"b\\\\c"},
      {"l1\nl2\t\r", std::nullopt, "l1\\nl2\\t\\r"},
      {"x\\", "ends in a backslash", ""},
      {"${A}", "contains a ${NAME} reference", ""},
      {"${A:x}", "contains a ${NAME} reference", ""},
      {"$${B}", "contains a ${NAME} reference", ""},
      {"cost: ${5}", "contains a ${NAME} reference", ""},
      {"${\xc3\xa9t\xc3\xa9}", "contains a ${NAME} reference", ""},
      {"${ ${A}", "contains a ${NAME} reference", ""},
      {"${}", std::nullopt, "${}"},
      {"${ A}", std::nullopt, "${ A}"},
      {"${A-b}", std::nullopt, "${A-b}"},
      {"${A", std::nullopt, "${A"},
      {"$x", std::nullopt, "$x"},
      {"price $ {5}", std::nullopt, "price $ {5}"},
      {"${ 5}", std::nullopt, "${ 5}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_logstash_string_value(c.value), c.reason) << c.value;
    auto quoted = quote_for_logstash_string(c.value);
    // The quoting step must hand on the checker's reason unchanged, since callers build their own
    // messages around it.
    if (c.reason) {
      EXPECT_EQ(quoted, std::unexpected(*c.reason)) << c.value;
    } else {
      EXPECT_EQ(quoted, c.escaped) << c.value;
    }
  }
}

TEST(LogstashServe, FillsArtifactTokenAndSecrets) {
  const std::string artifact =
      "headers => { \"Authorization\" => \"Bearer @{taldrin/token}\" \"X\" => "
      "\"@{taldrin/artifact}\" }\npassword => \"@{taldrin:db}\" user => \"u:@{taldrin:db}\"\n";
  // The token is t, a quote, k, a backslash and the letter n, not a line break. The quote and the
  // backslash each gain a backslash, so the n stays a plain letter.
  auto served = serve_logstash_artifact(artifact, "f00d", "t\"k\\n", Secrets{{"db", "a\"b\\c"}});
  // Stops the test here on failure, because the next check dereferences the result.
  ASSERT_TRUE(served.has_value()) << served.error();
  EXPECT_EQ(*served,
            "headers => { \"Authorization\" => \"Bearer t\\\"k\\\\n\" \"X\" => \"f00d\" }\n"
            "password => \"a\\\"b\\\\c\" user => \"u:a\\\"b\\\\c\"\n");

  // Placeholders inside the artifact id are filled by the later steps; a
  // secret value is never read for placeholders again.
  auto nested =
      serve_logstash_artifact("\"@{taldrin/artifact}\" \"@{taldrin:s}\"", "@{taldrin/token}", "tok",
                              Secrets{{"s", "@{taldrin/token}"}});
  EXPECT_EQ(nested, "\"tok\" \"@{taldrin/token}\"");

  // Without placeholders the text is served as it is, ill-formed bytes
  // replaced.
  EXPECT_EQ(serve_logstash_artifact("input { stdin {} } \xff", "a", "t", Secrets{}),
            "input { stdin {} } \xef\xbf\xbd");
}

TEST(LogstashServe, RefusesWhatItCannotServe) {
  struct Case {
    std::string artifact;
    std::string token;
    Secrets secrets;
    std::string error;
  };
  // The first two artifacts hold no placeholder, which shows that the token is checked regardless.
  // In the last row the secret exists, so the error can only come from the missing closing brace.
  const Case cases[] = {
      {"x", "tok\\", {}, "the agent token ends in a backslash"},
      {"x", "${HOME}", {}, "the agent token contains a ${NAME} reference"},
      {"\"@{taldrin:db}\"", "t", {{"other", "v"}}, "secret db is not deliverable to this agent"},
      {"\"@{taldrin:db}\"",
       "t",
       {{"db", "cost: ${5}"}},
       "secret db contains a ${NAME} reference, which a Logstash config cannot hold"},
      {"\"@{taldrin:db}\"",
       "t",
       {{"db", "C:\\"}},
       "secret db ends in a backslash, which a Logstash config cannot hold"},
      {"\"@{taldrin:db", "t", {{"db", "v"}}, "unterminated placeholder"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(serve_logstash_artifact(c.artifact, "id", c.token, c.secrets),
              std::unexpected(c.error))
        << c.error;
}

TEST(LogstashServe, PreviewShowsNamesNeverValues) {
  const std::string artifact =
      "a => \"Bearer @{taldrin/token}\" b => \"@{taldrin/artifact}\" c => \"@{taldrin:db}\" d => "
      "\"@{taldrin:api}\" e => \"@{taldrin:x@v}\"";
  struct Case {
    std::vector<std::string> refs;
    std::string db, api;
  };
  // Row by row: the later version wins; "vx" is no number and "api" has no version; a plus is
  // dropped while a minus is kept; and 2147483648 is one above the 32-bit maximum, "+-1" has two
  // signs and "v" has no digits, so these three show the bare name.
  const Case cases[] = {
      {{"db@v2", "db@v7"}, "<secret:db@v7>", "<secret:api>"},
      {{"db@vx", "api"}, "<secret:db>", "<secret:api>"},
      {{"db@v+3", "api@v-1"}, "<secret:db@v3>", "<secret:api@v-1>"},
      {{"db@v2147483648", "db@v+-1", "api@v"}, "<secret:db>", "<secret:api>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(preview_logstash_artifact(artifact, "id1", c.refs),
              "a => \"Bearer <agent token>\" b => \"id1\" c => \"" + c.db + "\" d => \"" + c.api +
                  "\" e => \"<secret:x@v>\"")
        << c.refs[0];

  // Text that cannot be filled is shown as stored.
  const std::string unterminated = "t => \"@{taldrin/token}\" s => \"@{taldrin:db\xff";
  // The token placeholder stays too, although it could have been filled: the preview falls back to
  // the stored text, not to a half-filled one.
  EXPECT_EQ(preview_logstash_artifact(unterminated, "id", {"db@v1"}),
            "t => \"@{taldrin/token}\" s => \"@{taldrin:db\xef\xbf\xbd");
}

}  // namespace
}  // namespace td::logstash
