/*
 * Pins the settings readers by comparing whole texts: the written form of what was accepted, or
 * the exact message of what was refused. The helpers run a JSON text through reading and writing
 * and fold both outcomes into one string, so that a test case is one input and one expected text.
 * The tests cover the written form, values just inside the limits, the URL form that requests use,
 * and the refusals with their order.
 */
#include "td-api/connections/git_config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-core/json_write.hpp"
#include "testing/api_records.hpp"

namespace td::api::connections {
namespace {

using testing::json_value;

// A refusal comes back as "error: " and the message, which can't be mistaken for the JSON object
// of an accepted record. Defaults show up in the result because the record is written out again
// after reading.
std::string git(std::string_view json) {
  auto read = read_git_config(json_value(json));
  return read ? core::to_json_text(write_git_config(*read)) : "error: " + read.error();
}

std::string grafana(std::string_view json) {
  auto read = read_grafana_config(json_value(json));
  return read ? core::to_json_text(write_grafana_config(*read)) : "error: " + read.error();
}

// Puts one member behind a valid url and datasource, so that the outcome depends on that member
// alone. The member must be complete JSON, with its key and quotes.
std::string grafana_with(std::string_view member) {
  return grafana(std::string(R"({"url":"https://g.example/","datasource":"prom",)") +
                 std::string(member) + "}");
}

TEST(GitGrafanaSettings, WrittenFormHoldsEveryFieldInOrder) {
  EXPECT_EQ(git(R"({"url":"https://git.example/r.git"})"),
            R"({"url":"https://git.example/r.git","branch":"main","username":"git","path":"",)"
            R"("interval":"1m"})");
  // A null ca_pem counts as unset and is left out of the written form. The interval "0" stays, as
  // git settings have no lower limit.
  EXPECT_EQ(git(R"({"url":"https://g/r","ca_pem":null,"interval":"0"})"),
            R"({"url":"https://g/r","branch":"main","username":"git","path":"","interval":"0"})");
  // An array fills the fields in declaration order. One element sets only the url, and the others
  // take their defaults.
  EXPECT_EQ(git(R"(["https://g/r"])"),
            R"({"url":"https://g/r","branch":"main","username":"git","path":"","interval":"1m"})");
  EXPECT_EQ(grafana(R"({"url":"https://grafana.example","datasource":"prom1"})"),
            R"({"url":"https://grafana.example/","datasource":"prom1","folder":"Taldrin",)"
            R"("interval":"15m"})");
  // The slash goes behind "/sub", the folder keeps its outer blanks, and "60s" is kept as text
  // instead of being turned into "1m".
  EXPECT_EQ(grafana(R"({"url":"https://g.example/sub","datasource":"p","folder":" a b ",)"
                    R"("interval":"60s","ca_pem":"PEM"})"),
            R"({"url":"https://g.example/sub/","datasource":"p","folder":" a b ",)"
            R"("interval":"60s","ca_pem":"PEM"})");
  // Written forms read back to themselves.
  const std::string stored = grafana(R"({"url":"HTTPS://g.example/","datasource":"p"})");
  // The upper-case scheme passes because the Grafana check looks at the parsed scheme. Reading the
  // stored text a second time must change nothing, not even add another slash.
  EXPECT_EQ(grafana(stored), stored);
  // Blanks and control characters at the end, which the URL reader drops,
  // give way to the "/", so the stored text reads again.
  const std::string trailing = grafana(R"({"url":"HTTPS:\\g.example/x \t\n","datasource":"p"})");
  // The JSON escapes decode to one backslash, and to a blank, a tab and a newline at the end.
  // Those three are removed from the back before the slash is added; the backslash and the
  // capitals stay, since the stored url is the user's text and not its parsed form.
  EXPECT_EQ(trailing,
            R"({"url":"HTTPS:\\g.example/x/","datasource":"p","folder":"Taldrin","interval":"15m"})");
  EXPECT_EQ(grafana(trailing), trailing);
}

// Holds values that lie right at a limit or look wrong but are accepted. Each case searches the
// result for "error", so no accepted input here may contain that word itself.
TEST(GitGrafanaSettings, AcceptedEdges) {
  for (const char* branch : {"feature/x", "release/", "a.b.c", "v1.2"})
    EXPECT_EQ(git(std::string(R"({"url":"https://g/r","branch":")") + branch + "\"}").find("error"),
              std::string::npos)
        << branch;
  // Only a piece that is exactly two dots leaves the repository. Empty pieces, a leading slash,
  // one dot and three dots are therefore all accepted.
  for (const char* path : {"", "/specs", "a//b", "./x", "a/.../b"})
    EXPECT_EQ(git(std::string(R"({"url":"https://g/r","path":")") + path + "\"}").find("error"),
              std::string::npos)
        << path;
  // 189 bytes is the longest folder title accepted; the refusals below try 190.
  EXPECT_EQ(grafana_with(R"("folder":")" + std::string(189, 'f') + "\"").find("error"),
            std::string::npos);
  // 40 characters is the longest datasource accepted; the refusals below try 41.
  EXPECT_EQ(grafana(R"({"url":"https://g/","datasource":")" + std::string(40, 'a') + "\"}")
                .find("error"),
            std::string::npos);
  // One minute is exactly the 60 seconds required, so the limit itself is allowed.
  EXPECT_EQ(grafana_with(R"("interval":"1m")").find("error"), std::string::npos);
  // Hosts that end in a number are IPv4 addresses in any of their forms;
  // ports may carry leading zeros.
  for (const char* url : {"https://127.1/", "https://0x7f.0.0.1/", "https://192.0.2.1./",
                          "https://g:65535/", "https://g:000443/", "https://g:/",
                          "https://1.example/", "https://cafe/",
                          // Read as browsers read them: a host beyond ASCII,
                          // one without slashes or after backslashes, a blank
                          // in the path.
                          "https://grafana.bücher.example/", "https:g.example/",
                          R"(https:\\\\g.example\\sub)", "https://g.example/a b/"})
    EXPECT_EQ(grafana(fmt::format(R"({{"url":"{}","datasource":"p"}})", url)).find("error"),
              std::string::npos)
        << url;
  // An empty user name and an empty password are no credentials.
  for (const char* url : {"https://@g/", "https://:@g/"})
    EXPECT_EQ(grafana(fmt::format(R"({{"url":"{}","datasource":"p"}})", url)).find("error"),
              std::string::npos)
        << url;
}

TEST(GitGrafanaSettings, RunsSendToTheURLAsItWasRead) {
  // The scheme and host become lower case, the host's "ü" turns into its xn-- form, and 443 is
  // dropped as the default port of https. In the path, ".." removes "a b", which leaves "/c/".
  EXPECT_EQ(settings_request_url("HTTPS://Grafana.Bücher.example:443/a b/../c/"),
            "https://grafana.xn--bcher-kva.example/c/");
  // This raw string goes straight to the function without JSON decoding, so it really holds two
  // backslashes after the colon. Backslashes are read as slashes, in the path as well.
  EXPECT_EQ(settings_request_url(R"(https:\\gm\wapi\v2.12)"), "https://gm/wapi/v2.12");
  EXPECT_EQ(settings_request_url("https://g.example/x y/"), "https://g.example/x%20y/");
  // What browsers leave as it is but a request's URL may not hold.
  EXPECT_EQ(settings_request_url("https://[::1]:8443/a|b^c/[d]/%zz/%41?q=|#f#g"),
            "https://[::1]:8443/a%7Cb%5Ec/%5Bd%5D/%25zz/%41?q=%7C#f%23g");
  EXPECT_EQ(settings_request_url("https://g`{x}.example/"), "https://g%60%7Bx%7D.example/");
  // A text that does not read is left to the run's own reader to refuse.
  EXPECT_EQ(settings_request_url("not a url"), "not a url");
}

// Each row breaks at least one rule and expects the full message, so a change in wording or in the
// order of the checks fails here.
TEST(GitGrafanaSettings, Refusals) {
  struct Case {
    // The helper's whole result, computed while the table is built.
    std::string got;
    // The message with its connection prefix but without the leading "error: ", which the loop
    // adds.
    std::string want;
  };
  // Rows with several faults fix which one is reported. An unknown key wins over the http url, the
  // datasource "a.b" and the 5s interval beside it, since reading the record comes before every
  // check. For git, "../x" is reported as a bad branch only once the url is https. Other rows sit
  // one step past an accepted value: port 65536, 41 datasource characters, 190 folder bytes, 59.9
  // seconds. In "1.16777216" the last number is 2 to the power of 24, one more than the three
  // remaining bytes of an IPv4 address can hold.
  const std::vector<Case> cases = {
      // What was stored from outside before and is refused now.
      {git(R"({"url":"http://x","branch":"../x"})"), "git config: url must be https://"},
      {git(R"({"url":"https://x","branch":"../x"})"), "git config: invalid branch \"../x\""},
      {grafana(R"({"url":"http://10.0.0.1","datasource":"a.b","interval":"5s","extra":1})"),
       "grafana config: unknown field `extra`, expected one of `url`, `datasource`, `folder`, "
       "`interval`, `ca_pem`"},
      {grafana(R"({"url":"https://10.0.0.1","datasource":"a.b"})"),
       "grafana config: \"a.b\" is not a datasource UID"},
      // Reading.
      {git(R"({"extra":1})"),
       "git config: unknown field `extra`, expected one of `url`, `branch`, `username`, `path`, "
       "`interval`, `ca_pem`"},
      {git(R"({"branch":"dev"})"), "git config: missing field `url`"},
      {git(R"({"url":"https://g/r","branch":null})"),
       "git config: invalid type: null, expected a string"},
      {git(R"({"url":7})"), "git config: invalid type: integer `7`, expected a string"},
      {git("true"), "git config: invalid type: boolean `true`, expected struct GitConfig"},
      {git("[]"), "git config: invalid length 0, expected struct GitConfig with 6 elements"},
      {git(R"(["https://g/r","main","git","","1m",null,7])"),
       "git config: invalid length 7, expected fewer elements in array"},
      {grafana(R"(["https://g/"])"),
       "grafana config: invalid length 1, expected struct GrafanaConfig with 5 elements"},
      {grafana(R"({"datasource":"p"})"), "grafana config: missing field `url`"},
      // Git checks.
      {git(R"({"url":"HTTPS://g/r"})"), "git config: url must be https://"},
      // The URL is read as every web URL is: a host the reader refuses is
      // refused here too.
      {git(R"({"url":"https://a%00b.example/r"})"), "git config: url: invalid domain character"},
      {git(R"({"url":"https://[::1/r"})"), "git config: url: invalid IPv6 address"},
      {git(R"({"url":"https://"})"), "git config: url: empty host"},
      {git(R"({"url":"https://g/r","branch":""})"), "git config: invalid branch \"\""},
      {git(R"({"url":"https://g/r","branch":"a..b"})"), "git config: invalid branch \"a..b\""},
      {git(R"({"url":"https://g/r","branch":"/main"})"), "git config: invalid branch \"/main\""},
      {git(R"({"url":"https://g/r","branch":"a b"})"), "git config: invalid branch \"a b\""},
      {git("{\"url\":\"https://g/r\",\"branch\":\"a\u00a0b\"}"),
       "git config: invalid branch \"a\\u{a0}b\""},
      {git(R"({"url":"https://g/r","path":".."})"),
       "git config: path must stay inside the repository"},
      {git(R"({"url":"https://g/r","path":"../a"})"),
       "git config: path must stay inside the repository"},
      {git(R"({"url":"https://g/r","path":"a/../b"})"),
       "git config: path must stay inside the repository"},
      {git(R"({"url":"https://g/r","path":"a/.."})"),
       "git config: path must stay inside the repository"},
      {git(R"({"url":"https://g/r","interval":"soon"})"),
       "git config: interval: invalid duration soon"},
      // Grafana checks.
      {grafana(R"({"url":"/relative","datasource":"p"})"),
       "grafana config: url: relative URL without a base"},
      {grafana(R"({"url":"https://g .example/","datasource":"p"})"),
       "grafana config: url: invalid domain character"},
      {grafana(R"({"url":"https://xn--a/","datasource":"p"})"),
       "grafana config: url: invalid international domain name"},
      {grafana(R"({"url":"https://999.1.1.1/","datasource":"p"})"),
       "grafana config: url: invalid IPv4 address"},
      {grafana(R"({"url":"https://1.2.3.4.5/","datasource":"p"})"),
       "grafana config: url: invalid IPv4 address"},
      {grafana(R"({"url":"https://g.1.09/","datasource":"p"})"),
       "grafana config: url: invalid IPv4 address"},
      {grafana(R"({"url":"https://1.16777216/","datasource":"p"})"),
       "grafana config: url: invalid IPv4 address"},
      {grafana(R"({"url":"https://g:65536/","datasource":"p"})"),
       "grafana config: url: invalid port number"},
      {grafana(R"({"url":"https://g:99999999999999999999/","datasource":"p"})"),
       "grafana config: url: invalid port number"},
      {grafana(R"({"url":"http://g/","datasource":"p"})"),
       "grafana config: url must be https://, without credentials, query or fragment"},
      {grafana(R"({"url":"https://u@g/","datasource":"p"})"),
       "grafana config: url must be https://, without credentials, query or fragment"},
      {grafana(R"({"url":"https://u:p@g/","datasource":"p"})"),
       "grafana config: url must be https://, without credentials, query or fragment"},
      {grafana(R"({"url":"https://:p@g/","datasource":"p"})"),
       "grafana config: url must be https://, without credentials, query or fragment"},
      {grafana(R"({"url":"https://g/?","datasource":"p"})"),
       "grafana config: url must be https://, without credentials, query or fragment"},
      {grafana(R"({"url":"https://g/#","datasource":"p"})"),
       "grafana config: url must be https://, without credentials, query or fragment"},
      {grafana(R"({"url":"https://g/","datasource":""})"),
       "grafana config: \"\" is not a datasource UID"},
      {grafana(R"({"url":"https://g/","datasource":")" + std::string(41, 'a') + "\"}"),
       "grafana config: \"" + std::string(41, 'a') + "\" is not a datasource UID"},
      {grafana(R"({"url":"https://g/","datasource":"a b"})"),
       "grafana config: \"a b\" is not a datasource UID"},
      {grafana_with(R"("folder":"   ")"), "grafana config: invalid folder title \"   \""},
      {grafana_with(R"("folder":"")"), "grafana config: invalid folder title \"\""},
      {grafana_with(R"("folder":"a/b")"), "grafana config: invalid folder title \"a/b\""},
      {grafana_with(R"("folder":")" + std::string(190, 'f') + "\""),
       "grafana config: invalid folder title \"" + std::string(190, 'f') + "\""},
      {grafana_with(R"("interval":"59s")"), "grafana config: interval must be at least 1m"},
      {grafana_with(R"("interval":"59.9s")"), "grafana config: interval must be at least 1m"},
      {grafana_with(R"("interval":"x")"), "grafana config: interval: invalid duration x"},
      // Only the first failure is reported.
      {grafana(R"({"url":"http://g/","datasource":"p","interval":"1s"})"),
       "grafana config: url must be https://, without credentials, query or fragment"},
  };
  // Comparing the full text also catches an input that was wrongly accepted, because its written
  // JSON would stand in place of the message. EXPECT_EQ lets the loop go on, so one run shows
  // every row that differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, "error: " + c.want);
}

}  // namespace
}  // namespace td::api::connections
