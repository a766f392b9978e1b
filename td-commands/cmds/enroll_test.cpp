/*
 * Exercises machine enrollment on two levels: the EnrollTexts tests feed literal text to the pure
 * helpers, while the EnrollCommand tests run whole command lines and then inspect exit status,
 * output, requests and files. A command test queues server answers on the fake context first, runs
 * the line, and then reads what was recorded, so the order of the queued answers is the order in
 * which the command meets them. Each run gets a new context, but the blocks of a test often share
 * one temporary directory, so a file left by one block can be the input of the next.
 */
#include "td-commands/cmds/enroll.hpp"

#include <sys/stat.h>

#include <tuple>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/command_runs.hpp"
#include "testing/files.hpp"

namespace td::commands {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::request_body;
using td::testing::run_command_line;
using td::testing::slurp;
using td::testing::spit;
using ::testing::HasSubstr;

unsigned mode_of(const fs::path& path) {
  // Starts zeroed, so a path that cannot be examined reads as mode 0 and matches none of the modes
  // expected below.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask keeps the nine permission bits and drops the file type, which st_mode also holds.
  return st.st_mode & 0777;
}

TEST(EnrollTexts, AgentUrlOfTheServer) {
  struct Case {
    std::string_view server;
    std::string_view agent;
  };
  const Case cases[] = {
      {"https://td.example:8443", "https://td.example:8444"},
      {"https://td.example:8443/", "https://td.example:8444"},
      {"https://td.example/", "https://td.example"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"not a url:8443//", "not a url:8443"},
      // The default port is no port: the text is kept.
      {"https://td.example:443/", "https://td.example:443"},
      // The changed URL comes out in its written form as browsers read it.
      {"HTTPS://TD.Example:8443/", "https://td.example:8444"},
      {"https://td.example:08443", "https://td.example:8444"},
      {"https://td.example:8443/a/../b/", "https://td.example:8444/b"},
      {"http://127.0.0.1:8443/%7Efoo/", "http://127.0.0.1:8444/%7Efoo"},
      {"https://td.example:8443/a b", "https://td.example:8444/a%20b"},
      {" https://td.example:8443 ", "https://td.example:8444"},
      {"https://b\u00fccher.example:8443/", "https://xn--bcher-kva.example:8444"},
      {"https://td.example:8443?x#y", "https://td.example:8444/?x#y"},
  };
  // The server text is streamed into the failure message because the loop runs on after a mismatch
  // and the rows share one line.
  for (const auto& c : cases) EXPECT_EQ(derive_agent_url(c.server), c.agent) << c.server;
}

TEST(EnrollTexts, TelegrafAndHostAgentTexts) {
  // A ready "env" text in the answer is passed on unchanged, and the separate "token" field does
  // not alter it.
  EXPECT_EQ(build_telegraf_env(json::parse(R"({"env": "A=1\n", "token": "t"})")), "A=1\n");
  // Without "env" the two lines are built from single fields, and an absent field leaves an empty
  // value instead of failing.
  EXPECT_EQ(build_telegraf_env(json::object{}),
            "TELEGRAF_CONTROLLER_TOKEN=\nTALDRIN_INSTANCE_ID=\n");
  // The URL goes into the environment file as given, trailing slash included, unlike the plist
  // below, where a path is joined to it.
  EXPECT_EQ(build_host_agent_env(json::parse(R"({"token": "k", "instance_id": "i"})"),
                                 "https://td:8444/"),
            "TALDRIN_SERVER_URL=https://td:8444/\nTALDRIN_AGENT_TOKEN=k\nTALDRIN_INSTANCE_ID=i\n");

  // The first line with the name decides: its value is empty, so the result is none and "late" is
  // not considered.
  EXPECT_EQ(find_env_value("A=\nA=late\n", "A"), std::nullopt);
  // The name must start the line, so " A=x" is passed over; the value then loses its surrounding
  // blanks and the carriage return.
  EXPECT_EQ(find_env_value(" A=x\nA= v \r\n", "A"), "v");
  // The ampersands that the replacements themselves bring in must not be escaped again, or "<"
  // would come out as "&amp;lt;".
  EXPECT_EQ(xml_escape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&apos;");

  // The token field is empty, so the token can only come from the env text, where " t&k " is
  // trimmed and then escaped. The instance id is missing from env and comes from its own field.
  // TALDRIN_TLS_CERT has an empty first line, which hides the later "/late".
  const std::string plist = build_telegraf_plist(json::parse(R"({"token": "", "instance_id": "i-1",
                      "env": "TELEGRAF_CONTROLLER_TOKEN= t&k \nTALDRIN_TLS_CERT=\nTALDRIN_TLS_CERT=/late\nTALDRIN_TLS_KEY=/k.pem\n"})"),
                                                 "https://td:8444/", "/opt/tele<graf>");
  EXPECT_THAT(plist,
              ::testing::StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "));
  // The trailing slash of the agent URL and the leading one of the config path must merge into
  // one. The program path needs escaping like any other text in the plist.
  EXPECT_THAT(plist, HasSubstr("    <string>/opt/tele&lt;graf&gt;</string>\n"
                               "    <string>--config</string>\n"
                               "    <string>https://td:8444/agent/v1/telegraf/config</string>\n"
                               "    <string>--config-url-watch-interval</string>\n"
                               "    <string>1m</string>\n"));
  // The whole dictionary is matched as one run of text, so this also proves that no
  // TALDRIN_TLS_CERT key stands between the instance id and the TLS key.
  EXPECT_THAT(plist, HasSubstr("  <dict>\n"
                               "    <key>TELEGRAF_CONTROLLER_TOKEN</key>\n"
                               "    <string>t&amp;k</string>\n"
                               "    <key>TALDRIN_INSTANCE_ID</key>\n"
                               "    <string>i-1</string>\n"
                               "    <key>TALDRIN_TLS_KEY</key>\n"
                               "    <string>/k.pem</string>\n"
                               "  </dict>\n"
                               "  <key>RunAtLoad</key>\n"));
  EXPECT_THAT(plist, ::testing::EndsWith("</dict>\n</plist>\n"));
}

TEST(EnrollTexts, TokensOfAnEarlierEnrollment) {
  EXPECT_EQ(find_telegraf_token("X=1\nTELEGRAF_CONTROLLER_TOKEN= tok \n"), "tok");
  // As with find_env_value, a name that does not start its line does not count.
  EXPECT_EQ(find_telegraf_token(" TELEGRAF_CONTROLLER_TOKEN=tok\n"), std::nullopt);
  // In a plist the token is the string element after the key, with white space allowed between
  // them. Entities are decoded and the ends trimmed, so " a&amp;b&lt; " gives "a&b<", the reverse
  // of what build_telegraf_plist does.
  EXPECT_EQ(find_telegraf_token("<key>TELEGRAF_CONTROLLER_TOKEN</key>\n  <string> a&amp;b&lt; "
                                "</string>"),
            "a&b<");
  // Both forms are tried on the same text: an empty environment line does not end the search, and
  // the plist form still supplies "p".
  EXPECT_EQ(find_telegraf_token("TELEGRAF_CONTROLLER_TOKEN=\n<key>TELEGRAF_CONTROLLER_TOKEN</key>"
                                "<string>p</string>"),
            "p");
  EXPECT_EQ(find_telegraf_token("<key>TELEGRAF_CONTROLLER_TOKEN</key><string> </string>"),
            std::nullopt);
  // A damaged token is still the token recorded: the check refuses it.
  EXPECT_EQ(find_telegraf_token("<key>TELEGRAF_CONTROLLER_TOKEN</key><string>a\nb</string>"),
            "a\nb");
  EXPECT_EQ(find_telegraf_token("TELEGRAF_CONTROLLER_TOKEN=a\rb\n"), "a\rb");
  // The file holds a backslash followed by n, which is decoded as a string escape. The result
  // therefore contains a real line break, which the reuse check has to catch later.
  EXPECT_EQ(find_alloy_token("remotecfg {\n  bearer_token = \"a\\nb\"\n}\n"), "a\nb");

  EXPECT_EQ(find_vector_token("[sinks]\n    Authorization = \"Bearer abc\"\n"), "abc");
  // The scheme alone records no token; the result is none, not an empty string.
  EXPECT_EQ(find_vector_token("Authorization = \"Bearer \"\n"), std::nullopt);
  EXPECT_EQ(find_vector_token("Authorization = \"Basic abc\"\n"), std::nullopt);

  // Logstash keeps its token inside the URL, as the path segment right before "pipeline.conf".
  // Leading blanks are accepted here, unlike in the Telegraf environment form.
  EXPECT_EQ(find_logstash_token("  TALDRIN_CONFIG_URL=https://td/agent/v1/logstash/tdl_x/"
                                "pipeline.conf\n"),
            "tdl_x");
  // The segment may also begin the value, with no slash in front of it.
  EXPECT_EQ(find_logstash_token("TALDRIN_CONFIG_URL=tdl_y/pipeline.conf\n"), "tdl_y");
  // The segment before the file name must carry the "tdl_" prefix, so "x" is not taken for a
  // token.
  EXPECT_EQ(find_logstash_token("TALDRIN_CONFIG_URL=https://td/x/pipeline.conf\n"), std::nullopt);
  EXPECT_EQ(find_logstash_token("TALDRIN_CONFIG_URL=https://td/tdl_z/pipeline.yml\n"),
            std::nullopt);

  EXPECT_EQ(
      find_alloy_token("logging {}\nremotecfg {\n  url = \"u\"\n  bearer_token = \"b1\"\n}\n"),
      "b1");
  // A token given as an expression has no literal to read, so the search moves on to the next
  // remotecfg block.
  EXPECT_EQ(find_alloy_token("remotecfg {\n  bearer_token = env(\"T\")\n}\n"
                             "remotecfg {\n  bearer_token = \"b2\"\n}\n"),
            "b2");
  // A block that is cut off right after its brace must end the search cleanly with none.
  EXPECT_EQ(find_alloy_token("remotecfg {"), std::nullopt);
}

TEST(EnrollTexts, GroupsOfTheRoot) {
  td::testing::TempDir root("enroll-group-");
  // A root without etc/group is an ordinary case and yields none.
  EXPECT_EQ(find_group_id(root.path(), "vector"), std::nullopt);
  // The first vector row has no numeric id and is passed over, so the second one, with its plus
  // sign, gives 991. The alloy row has no fields at all. The logstash id is 2^32, one more than 32
  // bits hold; cut down to 32 bits it would become 0, so it has to be rejected.
  spit(root.path() / "etc" / "group",
       "root:x:0:\nvector:x:abc:\r\nvector:x:+991:\nalloy\nlogstash:x:4294967296:\n");
  EXPECT_EQ(find_group_id(root.path(), "vector"), 991u);
  EXPECT_EQ(find_group_id(root.path(), "alloy"), std::nullopt);
  EXPECT_EQ(find_group_id(root.path(), "logstash"), std::nullopt);
  // Joining an absolute path with the filesystem operator would discard the root, so the leading
  // slash of the target has to go first. Without that, files meant for an image would land on the
  // running system.
  EXPECT_EQ(under_root("/srv/img", "/etc/vector/taldrin.toml"),
            fs::path("/srv/img/etc/vector/taldrin.toml"));
  EXPECT_EQ(under_root("/", "/etc/x"), fs::path("/etc/x"));
}

TEST(EnrollCommand, TelegrafSendsItsBodyToTheAgentListenerAndPrintsTheText) {
  td::testing::TempDir dir("enroll-telegraf-");
  spit(dir.path() / "c.pem", "cert");
  spit(dir.path() / "k.pem", "key");
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(201, R"({"instance_id": "i-1", "token": "tdt_x"})", kJsonHeaders);
    // Asserted, not merely expected: after a failed run there may be no request, and the lines
    // below index into the list.
    ASSERT_EQ(run_command_line(f,
                               "-o json agent enroll telegraf --token tdn_1 --hostname web-1 "
                               "--agent-url https://td:8444 --cert c.pem --key k.pem"),
              0)
        << *f.err;
    ASSERT_EQ(f.api->requests.size(), 1u);
    const ApiRequest& sent = f.api->requests[0];
    EXPECT_EQ(sent.path, "/agent/v1/telegraf/enroll");
    ASSERT_TRUE(sent.agent);
    EXPECT_EQ(sent.agent->url, "https://td:8444");
    ASSERT_TRUE(sent.agent->identity);
    // The relative names from the command line are resolved against the working directory of the
    // context, not that of the test process.
    EXPECT_EQ(sent.agent->identity->first, dir.path() / "c.pem");
    // The body carries the paths of the certificate and key, not their contents, and the
    // enrollment token is absent because it travels in the authorization header.
    EXPECT_EQ(request_body(sent), (json::object{{"hostname", "web-1"},
                                                {"os", "linux"},
                                                {"arch", "x86_64"},
                                                {"tls_cert", (dir.path() / "c.pem").string()},
                                                {"tls_key", (dir.path() / "k.pem").string()}}));
    EXPECT_THAT(sent.headers, ::testing::Contains(std::pair<std::string, std::string>(
                                  "authorization", "Bearer tdn_1")));
    for (const auto& [name, value] : sent.headers) EXPECT_NE(name, "idempotency-key");
    // Without --out the text alone, also with JSON output.
    EXPECT_EQ(*f.out, "TELEGRAF_CONTROLLER_TOKEN=tdt_x\nTALDRIN_INSTANCE_ID=i-1\n");
  }
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(201, R"({"instance_id": "i-2", "token": "t", "pending_approval": true})",
                  kJsonHeaders);
    // No --format is given, so the ending of the output name picks the plist form, and upper case
    // counts as well.
    ASSERT_EQ(
        run_command_line(f, "agent enroll telegraf --token tdn_1 --hostname web-1 --out t.PLIST"),
        0)
        << *f.err;
    // Derived from the server the transport talks to.
    EXPECT_EQ(f.api->requests[0].agent->url, "https://td.example");
    // Without a certificate the field is still sent, as null; at() would throw if it were left
    // out.
    EXPECT_EQ(request_body(f.api->requests[0]).at("tls_cert"), nullptr);
    EXPECT_THAT(slurp(dir.path() / "t.PLIST"), HasSubstr("<string>com.taldrin.telegraf</string>"));
    // A property list is readable by its owner alone, whereas the environment form below also
    // grants its group read access.
    EXPECT_EQ(mode_of(dir.path() / "t.PLIST"), 0600u);
    EXPECT_EQ(*f.out, "enrolled web-1 as i-2 (pending approval); wrote " +
                          (dir.path() / "t.PLIST").string() + "\n");
  }
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(201, R"({"instance_id": "i-3"})", kJsonHeaders);
    // An explicit --format wins over the ".plist" ending, and the permissions follow the chosen
    // format as well, not the name.
    ASSERT_EQ(run_command_line(
                  f, "agent enroll telegraf --token t --hostname h --out t.plist --format env"),
              0);
    // An answer without a token still counts as a success here and leaves the value empty.
    EXPECT_EQ(slurp(dir.path() / "t.plist"),
              "TELEGRAF_CONTROLLER_TOKEN=\nTALDRIN_INSTANCE_ID=i-3\n");
    EXPECT_EQ(mode_of(dir.path() / "t.plist"), 0640u);
  }
  {
    FakeCommandContext f;
    // Status 2 marks a command line that is refused before anything is sent; a run that fails
    // later, as in the next block, ends with 1.
    EXPECT_EQ(run_command_line(f, "agent enroll vector --token t --format env"), 2);
    EXPECT_EQ(*f.err, "error: --format and --telegraf-bin apply only to telegraf\n");
    EXPECT_TRUE(f.api->requests.empty());
  }
  {
    FakeCommandContext f;
    f.api->answer(401, R"({"status": 401, "title": "Unauthorized", "code": "enroll.token"})");
    EXPECT_EQ(run_command_line(f, "agent enroll telegraf --token t --hostname h"), 1);
    EXPECT_THAT(*f.err, ::testing::StartsWith("error: 401 "));
    EXPECT_EQ(*f.out, "");
  }
}

TEST(EnrollCommand, ReuseKeepsTheFileUnlessTheServerRefusesItsToken) {
  td::testing::TempDir dir("enroll-reuse-");
  spit(dir.path() / "env", "TELEGRAF_CONTROLLER_TOKEN=old\n");
  // None of these answers proves that the token is refused, so the file stays, even on 403 or 500.
  // Because it stays, each round finds the same "old" token in it again.
  for (const std::uint16_t status : {200, 404, 500, 403}) {
    SCOPED_TRACE(status);
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(status);
    ASSERT_EQ(run_command_line(
                  f, "-o json agent enroll telegraf --token t --hostname h --reuse --out env"),
              0)
        << *f.err;
    ASSERT_EQ(f.api->requests.size(), 1u);
    EXPECT_EQ(f.api->requests[0].path, "/agent/v1/telegraf/config");
    EXPECT_THAT(f.api->requests[0].headers, ::testing::Contains(std::pair<std::string, std::string>(
                                                "authorization", "Bearer old")));
    // The message stays plain text although JSON output was asked for.
    EXPECT_EQ(*f.out, "h is still enrolled; kept " + (dir.path() / "env").string() + "\n");
  }
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    // The first answer meets the check of the old token and the second the enrollment. Of the
    // statuses tried in this test, 401 alone leads to a new enrollment.
    f.api->answer(401);
    f.api->answer(201, R"({"instance_id": "i", "token": "new"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "agent enroll telegraf --token t --hostname h --reuse --out env"),
              0);
    EXPECT_EQ(f.api->requests.size(), 2u);
    EXPECT_EQ(slurp(dir.path() / "env"), "TELEGRAF_CONTROLLER_TOKEN=new\nTALDRIN_INSTANCE_ID=i\n");
  }
  {
    // A missing file, or one without a token, enrolls.
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(201, R"({"bootstrap": "b"})", kJsonHeaders);
    ASSERT_EQ(
        run_command_line(f, "agent enroll vector --token t --hostname h --reuse --out v.toml"), 0);
    // The enrollment being the first request shows that no check went out for a file that does not
    // exist.
    EXPECT_EQ(f.api->requests[0].path, "/agent/v1/vector/enroll");
  }
  {
    // A recorded token that cannot be sent as it stands fails the check
    // before any request: neither the damage nor the enrollment goes out.
    const std::tuple<const char*, const char*, const char*, const char*> damaged[] = {
        {"telegraf", "t.env", "TELEGRAF_CONTROLLER_TOKEN=a\rb\n", "holds a control character"},
        {"telegraf", "t.plist", "<key>TELEGRAF_CONTROLLER_TOKEN</key>\n<string>a\nb</string>\n",
         "holds a control character"},
        {"vector", "v1.toml", "Authorization = \"Bearer a\x01z\"\n", "holds a control character"},
        {"vector", "v2.toml", "Authorization = \"Bearer a\tz\"\n", "holds a control character"},
        {"alloy", "a.alloy", "remotecfg {\n  bearer_token = \"a\\nb\"\n}\n",
         "holds a control character"},
        {"alloy", "b.alloy", "remotecfg {\n  bearer_token = \"a\\u007fb\"\n}\n",
         "holds a control character"},
        {"logstash", "l1.env",
         "TALDRIN_CONFIG_URL=https://td/agent/v1/logstash/tdl_a?b/pipeline.conf\n",
         "cannot stand in a request path"},
        {"logstash", "l2.env", "TALDRIN_CONFIG_URL=https://td/tdl_a b/pipeline.conf\n",
         "cannot stand in a request path"},
        {"logstash", "l3.env", "TALDRIN_CONFIG_URL=https://td/tdl_a\x7f/pipeline.conf\n",
         "cannot stand in a request path"},
    };
    // The Telegraf token is sent in a header, where a control character has no place, and this
    // covers the tab, 0x7f and characters that appear only once an escape is decoded. The Logstash
    // token becomes part of the request path, so its rule is stricter: a question mark would start
    // a query there, and a blank is refused too.
    for (const auto& [kind, file, text, fault] : damaged) {
      SCOPED_TRACE(file);
      FakeCommandContext f;
      f.ctx.working_dir = dir.path();
      spit(dir.path() / file, text);
      EXPECT_EQ(run_command_line(f, fmt::format("agent enroll {} --token t --hostname h --reuse "
                                                "--out {}",
                                                kind, file)),
                1);
      EXPECT_TRUE(f.api->requests.empty());
      EXPECT_EQ(*f.err, fmt::format("error: {}: the recorded agent token {}; repair or remove the "
                                    "file\n",
                                    (dir.path() / file).string(), fault));
      // The damaged file must be left byte for byte as it was, since the message asks the user to
      // repair or remove it.
      EXPECT_EQ(slurp(dir.path() / file), text);
    }
  }
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    // The file "env" does hold a token by now, yet the kind of agent is refused as a usage error
    // before that matters.
    EXPECT_EQ(run_command_line(f, "agent enroll taldrin-agent --token t --reuse --out env"), 2);
    EXPECT_EQ(*f.err, "error: --reuse supports telegraf, vector, logstash and alloy\n");
  }
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    spit(dir.path() / "ls.env",
         "TALDRIN_CONFIG_URL=https://td:8444/agent/v1/logstash/tdl_abc/pipeline.conf\n");
    f.api->answer(200);
    // Neither "c" nor "k" exists in the directory. The run still succeeds because the check
    // presents no client certificate and a kept enrollment has no use for the pair.
    ASSERT_EQ(run_command_line(f,
                               "agent enroll logstash --token t --hostname h --reuse --out ls.env "
                               "--cert c --key k"),
              0);
    EXPECT_EQ(f.api->requests[0].path, "/agent/v1/logstash/tdl_abc/pipeline.conf");
    EXPECT_FALSE(f.api->requests[0].agent->identity);
    // The token already stands in the path, so no authorization header goes with it.
    for (const auto& [name, value] : f.api->requests[0].headers) EXPECT_NE(name, "authorization");
  }
}

TEST(EnrollCommand, VectorWritesItsFilesUnderTheRoot) {
  td::testing::TempDir dir("enroll-vector-");
  const fs::path root = dir.path() / "img";
  // The name vector is mapped to the group of the test process itself, a group that it may give to
  // its own files without special rights.
  spit(root / "etc/group", "vector:x:" + std::to_string(::getgid()) + ":\n");
  // Both VECTOR_CONFIG lines, the indented one too, must give way to a single new line at the end,
  // while OTHER is kept. The unusual mode 0600 is there to show that an edited file keeps its
  // permissions.
  spit(root / "etc/default/vector", "VECTOR_CONFIG=/old.toml\n  VECTOR_CONFIG=/x\nOTHER=1\n",
       fs::perms(0600));
  spit(dir.path() / "cert.pem", "CERT");
  spit(dir.path() / "key.pem", "KEY");
  FakeCommandContext f;
  f.ctx.working_dir = dir.path();
  f.api->answer(201, R"({"instance_id": "v-1", "bootstrap": "[api]\n"})", kJsonHeaders);
  ASSERT_EQ(
      run_command_line(f,
                       "agent enroll vector --token t --hostname h --root img --cert cert.pem "
                       "--key key.pem --ca-cert /etc/ca.pem"),
      0)
      << *f.err;
  // For Vector the CA path is only passed on as given. The file is not needed at this point and
  // does not appear among the written files below.
  EXPECT_EQ(request_body(f.api->requests[0]).at("ca_file"), "/etc/ca.pem");
  EXPECT_EQ(slurp(root / "etc/vector/taldrin.toml"), "[api]\n");
  EXPECT_EQ(mode_of(root / "etc/vector/taldrin.toml"), 0640u);
  EXPECT_EQ(slurp(root / "etc/vector/taldrin/cert.pem"), "CERT");
  // The value names the path as the service will see it once the root is its file system, so "img"
  // must not appear in it.
  EXPECT_EQ(slurp(root / "etc/default/vector"),
            "OTHER=1\nVECTOR_CONFIG=/etc/vector/taldrin.toml\n");
  EXPECT_EQ(mode_of(root / "etc/default/vector"), 0600u);
  EXPECT_THAT(slurp(root / "etc/systemd/system/vector.service.d/taldrin.conf"),
              ::testing::StartsWith("# Written by Taldrin enrollment"));
  const std::string r = root.string();
  EXPECT_EQ(*f.out, "enrolled h as v-1; wrote " + r + "/etc/vector/taldrin.toml, " + r +
                        "/etc/vector/taldrin/cert.pem, " + r + "/etc/vector/taldrin/key.pem, " + r +
                        "/etc/default/vector, " + r +
                        "/etc/systemd/system/vector.service.d/taldrin.conf\n"
                        "next: systemctl daemon-reload && systemctl enable vector && systemctl "
                        "restart vector\n");

  // The host is already set up by the first run, so the one thing wrong here is the answer, and it
  // ends the command with status 1.
  FakeCommandContext missing;
  missing.ctx.working_dir = dir.path();
  missing.api->answer(201, R"({"instance_id": "v-1"})", kJsonHeaders);
  EXPECT_EQ(run_command_line(missing, "agent enroll vector --token t --root img"), 1);
  EXPECT_EQ(*missing.err, "error: the enrollment response has no bootstrap\n");
}

TEST(EnrollCommand, AlloyEditsTheEnvironmentFileItFindsAndNeedsItsDropIn) {
  td::testing::TempDir dir("enroll-alloy-");
  const fs::path root = dir.path() / "img";
  // This is the only environment file present, so it is the one to edit; a new etc/default/alloy
  // must not appear beside it.
  spit(root / "etc/sysconfig/alloy", "CONFIG_FILE=/etc/alloy/config.alloy\nKEEP=1\n");
  FakeCommandContext f;
  f.ctx.working_dir = dir.path();
  f.api->answer(
      201,
      R"({"bootstrap": "remotecfg {}\n", "default_env": "CONFIG_FILE=/etc/alloy/taldrin.alloy\n"})",
      kJsonHeaders);
  // The missing drop-in is noticed late: the bootstrap and environment are already written by then
  // and its directory exists. The checks below pin down that partial state, which the second run
  // then starts from.
  EXPECT_EQ(run_command_line(f, "agent enroll alloy --token t --hostname h --root img --beyla"), 1);
  EXPECT_EQ(*f.err, "error: the enrollment response has no drop_in\n");
  EXPECT_EQ(request_body(f.api->requests[0]),
            json::parse(R"({"hostname": "h", "os": "linux", "arch": "x86_64", "ca_file": null,
                            "beyla": true})"));
  EXPECT_EQ(slurp(root / "etc/alloy/taldrin.alloy"), "remotecfg {}\n");
  EXPECT_EQ(slurp(root / "etc/sysconfig/alloy"), "KEEP=1\nCONFIG_FILE=/etc/alloy/taldrin.alloy\n");
  EXPECT_TRUE(fs::is_directory(root / "etc/systemd/system/alloy.service.d"));
  EXPECT_FALSE(fs::exists(root / "etc/default/alloy"));

  // With its drop-in the service is enabled and restarted, so that an Alloy
  // that runs already takes the new environment.
  FakeCommandContext done;
  done.ctx.working_dir = dir.path();
  done.api->answer(201, R"({"instance_id": "a-1", "bootstrap": "remotecfg {}\n",
                            "default_env": "CONFIG_FILE=/etc/alloy/taldrin.alloy\n",
                            "drop_in": "[Service]\n"})",
                   kJsonHeaders);
  ASSERT_EQ(run_command_line(done, "agent enroll alloy --token t --hostname h --root img"), 0)
      << *done.err;
  EXPECT_EQ(slurp(root / "etc/systemd/system/alloy.service.d/taldrin.conf"), "[Service]\n");
  EXPECT_TRUE(done.out->ends_with(
      "/etc/systemd/system/alloy.service.d/taldrin.conf\n"
      "next: systemctl daemon-reload && systemctl restart alloy\n"))
      << *done.out;
}

TEST(EnrollCommand, LogstashMergesIntoAnInstalledLogstash) {
  td::testing::TempDir dir("enroll-logstash-");
  const fs::path root = dir.path() / "img";
  const std::string answer =
      R"({"instance_id": "l-1", "environment": "# BEGIN taldrin\nTALDRIN_CONFIG_URL=u\n# END taldrin\n",
          "settings_block": "# BEGIN taldrin\nconfig.reload.automatic: true\n# END taldrin\n"})";
  {
    // The root has no Logstash settings yet, which this kind of agent needs because it merges into
    // them.
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(201, answer, kJsonHeaders);
    EXPECT_EQ(run_command_line(f, "agent enroll logstash --token t --hostname h --root img"), 1);
    EXPECT_EQ(*f.err, "error: " + (root / "etc/logstash/logstash.yml").string() +
                          ": No such file or directory; is Logstash installed?\n");
    // Found out before the enrollment: the token is not spent.
    EXPECT_TRUE(f.api->requests.empty());
  }
  spit(root / "etc/logstash/logstash.yml", "node.name: a\n");
  // The directory exists but holds no logstash file, so the command has to create one there.
  fs::create_directories(root / "etc/sysconfig");
  spit(dir.path() / "ca.pem", "CA");
  FakeCommandContext f;
  f.ctx.working_dir = dir.path();
  f.api->answer(201, answer, kJsonHeaders);
  ASSERT_EQ(run_command_line(
                f, "agent enroll logstash --token t --hostname h --root img --ca-cert ca.pem"),
            0)
      << *f.err;
  // The file is copied into the root, and the server is told the path without the root, as the
  // installed host will know it.
  EXPECT_EQ(request_body(f.api->requests[0]).at("ca_file"), "/etc/logstash/taldrin/ca.pem");
  // The block is appended after a blank line, and the settings that were there stay in front of
  // it.
  EXPECT_THAT(slurp(root / "etc/logstash/logstash.yml"),
              HasSubstr("node.name: a\n\n# BEGIN taldrin\nconfig.reload.automatic: true\n"));
  EXPECT_THAT(slurp(root / "etc/sysconfig/logstash"), HasSubstr("TALDRIN_CONFIG_URL=u\n"));
  EXPECT_EQ(slurp(root / "etc/logstash/taldrin/ca.pem"), "CA");
  EXPECT_THAT(*f.out,
              HasSubstr("; the heartbeat trusts the CA once heartbeat.caFile = "
                        "\"/etc/logstash/taldrin/ca.pem\" is set in settings/logstash.toml\n"));
}

// A host that cannot take the bootstrap is refused before the enrollment
// request, so the single-use token stays unspent and nothing is written;
// the same host put right enrolls.
TEST(EnrollCommand, TheHostIsCheckedBeforeTheTokenIsSpent) {
  td::testing::TempDir dir("enroll-check-");
  const fs::path root = dir.path() / "img";
  spit(dir.path() / "cert.pem", "CERT");
  spit(dir.path() / "key.pem", "KEY");
  // Two bytes that cannot occur in UTF-8, so the file can be read but is not valid text.
  spit(dir.path() / "bad.pem", std::string("\xff\xfe", 2));
  const std::string missing = "No such file or directory";
  const std::string gone = "reading " + (dir.path() / "gone.pem").string();
  struct Case {
    std::string line;
    std::string logstash_yml;  // empty: none
    std::string error;
  };
  const std::string yml = (root / "etc/logstash/logstash.yml").string();
  // Each row breaks one thing, except the one with "gone.key", where both files are missing and
  // the error must name the certificate, which is therefore looked at first. The two path rows
  // cover a setting that would clash with the one the enrollment makes, once in dotted and once in
  // nested form.
  for (const auto& c : std::vector<Case>{
           // The certificate and key are named, as the enrollment request
           // that presents them would name them; a CA file is only copied.
           {"vector --cert gone.pem --key key.pem", "", gone + ": " + missing},
           {"vector --cert cert.pem --key gone.pem", "", gone + ": " + missing},
           {"alloy --cert cert.pem --key gone.pem", "", gone + ": " + missing},
           {"alloy --cert gone.pem --key gone.key", "", gone + ": " + missing},
           {"alloy --cert bad.pem --key key.pem", "", "Invalid or incomplete multibyte or wide character"},
           {"logstash", "", yml + ": " + missing + "; is Logstash installed?"},
           {"logstash", "path.config: /etc/logstash/conf.d\n",
            yml + ": path.config is set in logstash.yml; remove it, Taldrin sets it"},
           {"logstash", "path:\n  config: x\n", yml + ": logstash.yml has a nested path: map"},
           {"logstash --ca-cert gone.pem", "node.name: a\n", missing},
           {"logstash --cert cert.pem --key gone.pem --ca-cert cert.pem", "node.name: a\n",
            gone + ": " + missing},
       }) {
    SCOPED_TRACE(c.line + " / " + c.logstash_yml);
    // Removing the root keeps one row's files from deciding the next, and lets a row without
    // settings check that the root is not even created.
    fs::remove_all(root);
    if (!c.logstash_yml.empty()) spit(root / "etc/logstash/logstash.yml", c.logstash_yml);
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    // This answer should stay unused: were a request sent too early, it would show up in the list
    // checked below.
    f.api->answer(201, R"({"instance_id": "i-1", "bootstrap": "[api]\n"})", kJsonHeaders);
    EXPECT_EQ(run_command_line(f, "agent enroll " + c.line + " --token t --hostname h --root img"),
              1);
    // Only the start is compared, since the message may go on with further detail.
    EXPECT_THAT(*f.err, ::testing::StartsWith("error: " + c.error)) << *f.err;
    EXPECT_TRUE(f.api->requests.empty());
    EXPECT_EQ(*f.out, "");
    if (c.logstash_yml.empty()) {
      EXPECT_FALSE(fs::exists(root));
    } else {
      // A refusal must leave the settings untouched and create no directory for the certificates.
      EXPECT_EQ(slurp(root / "etc/logstash/logstash.yml"), c.logstash_yml);
      EXPECT_FALSE(fs::exists(root / "etc/logstash/taldrin"));
    }
  }

  // With --out nothing of the host is read, so nothing is refused.
  fs::remove_all(root);
  FakeCommandContext out;
  out.ctx.working_dir = dir.path();
  out.api->answer(201, R"({"instance_id": "l-1", "environment": "E\n", "settings_block": "S\n"})",
                  kJsonHeaders);
  ASSERT_EQ(run_command_line(out, "agent enroll logstash --token t --hostname h --root img "
                                  "--out env --cert gone.pem --key gone.pem"),
            0)
      << *out.err;
  // Only the environment text goes into the output file; the settings block of the same answer is
  // not added to it.
  EXPECT_EQ(slurp(dir.path() / "env"), "E\n");

  // Logstash in place: the pair and the CA file copied as they were read.
  spit(root / "etc/logstash/logstash.yml", "node.name: a\n");
  FakeCommandContext f;
  f.ctx.working_dir = dir.path();
  f.api->answer(201, R"({"instance_id": "l-1", "environment": "E\n", "settings_block": "S\n"})",
                kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "agent enroll logstash --token t --hostname h --root img --cert "
                                "cert.pem --key key.pem --ca-cert cert.pem"),
            0)
      << *f.err;
  EXPECT_EQ(f.api->requests.size(), 1u);
  EXPECT_EQ(slurp(root / "etc/logstash/logstash.yml"), "node.name: a\n\nS\n");
  EXPECT_EQ(slurp(root / "etc/logstash/taldrin/cert.pem"), "CERT");
  EXPECT_EQ(slurp(root / "etc/logstash/taldrin/key.pem"), "KEY");
  // The target name is fixed by its role, so cert.pem given as the CA arrives as ca.pem with the
  // same content.
  EXPECT_EQ(slurp(root / "etc/logstash/taldrin/ca.pem"), "CERT");
}

}  // namespace
}  // namespace td::commands
