/*
 * Runs check_sink_config directly on JSON texts, without an application or a database. outcome()
 * folds a result into one string, so each table row pairs an input with either its normalised
 * config or its refusal. Hosts are given as numeric literals, and one documentation network is
 * denied, which lets the egress rule be tested without relying on any name being resolvable.
 */
#include "td-api/mgmt/audit/sink_config.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"

namespace td::api::mgmt::audit {
namespace {

std::vector<IpNetwork> deny() { return {*IpNetwork::parse("192.0.2.0/24")}; }

// "ok <normalised config>" or "<code> <detail>".
std::string outcome(std::string_view kind, std::string_view config) {
  auto value = core::read_json(config);
  EXPECT_TRUE(value.has_value()) << config;
  // check_sink_config takes a span, which owns nothing, so the networks are held in a local for
  // the length of the call.
  const auto networks = deny();
  auto checked = check_sink_config(kind, *value, networks);
  if (checked) return "ok " + core::to_json_text(*checked);
  return checked.error().code + " " + checked.error().detail.value_or("");
}

TEST(SinkConfig, SyslogTargets) {
  // Shared by the six rows whose address cannot be split into a host and a port: no colon, nothing
  // after it, a port of 65536, a port given by service name, no host, and brackets with nothing
  // between them.
  const std::string address = "audit_sink.invalid_config address must be host:port";
  struct Case {
    std::string config;
    std::string expected;
  };
  // The second row puts tls before address and writes the port with a plus. The answer has address
  // first, yet keeps the plus: member order is normalised, the address text is not.
  const Case cases[] = {
      {R"({"address":"198.51.100.7:514"})", R"(ok {"address":"198.51.100.7:514","tls":true})"},
      {R"({"tls":false,"address":"198.51.100.7:+6514"})",
       R"(ok {"address":"198.51.100.7:+6514","tls":false})"},
      // A bracketed IPv6 literal is stored as given and checked bare.
      {R"({"address":"[2001:db8::1]:514"})", R"(ok {"address":"[2001:db8::1]:514","tls":true})"},
      {R"({"address":"198.51.100.7:514","tls":"yes"})",
       "audit_sink.invalid_config tls must be a boolean"},
      {R"({"tls":true})", "audit_sink.invalid_config a syslog config needs address"},
      {R"({"address":514})", "audit_sink.invalid_config a syslog config needs address"},
      {R"({"address":"198.51.100.7:514","port":1})",
       "audit_sink.invalid_config a syslog config has only address and tls"},
      {R"({"address":"198.51.100.7"})", address},
      {R"({"address":"198.51.100.7:"})", address},
      {R"({"address":"198.51.100.7:65536"})", address},
      {R"({"address":"198.51.100.7:syslog"})", address},
      {R"({"address":":514"})", address},
      {R"({"address":"[]:514"})", address},
      {R"({"address":"192.0.2.9:514"})",
       "egress.denied 192.0.2.9 resolves to 192.0.2.9, which egress.deny forbids"},
      {R"(["198.51.100.7:514"])", "audit_sink.invalid_config config must be an object"},
      {"null", "audit_sink.invalid_config config must be an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome("syslog", c.config), c.expected) << c.config;
}

TEST(SinkConfig, WebhookTargets) {
  struct Case {
    std::string config;
    std::string expected;
  };
  // In the row with 0xc0 the first part is hexadecimal for 192, so the host falls in the denied
  // network although its text does not look like it. The row with ":@" has an empty user and
  // password, which does not count as carrying credentials.
  const Case cases[] = {
      {R"({"url":"https://198.51.100.7/hook"})", R"(ok {"url":"https://198.51.100.7/hook"})"},
      {R"({"url":"http://198.51.100.7:8080/a?b=c"})",
       R"(ok {"url":"http://198.51.100.7:8080/a?b=c"})"},
      {R"({"url":"ftp://198.51.100.7/hook"})",
       "audit_sink.invalid_config the URL must be http or https"},
      {R"({"url":"https://user:pw@198.51.100.7/hook"})",
       "audit_sink.invalid_config URLs never carry credentials"},
      {R"({"url":"https://user@198.51.100.7/hook"})",
       "audit_sink.invalid_config URLs never carry credentials"},
      {R"({"url":"https://"})", "audit_sink.invalid_config invalid URL: empty host"},
      // Read as browsers read URLs, kept as received.
      {R"({"url":" HTTPS:198.51.100.7/hook "})", R"(ok {"url":" HTTPS:198.51.100.7/hook "})"},
      {R"({"url":"https://:@198.51.100.7/hook"})", R"(ok {"url":"https://:@198.51.100.7/hook"})"},
      {R"({"url":"https://0xc0.0.2.1/hook"})",
       "egress.denied 192.0.2.1 resolves to 192.0.2.1, which egress.deny forbids"},
      {R"({"url":"https://198.51.100.7/","method":"POST"})",
       "audit_sink.invalid_config a webhook config has only url"},
      {"{}", "audit_sink.invalid_config a webhook config needs url"},
      {R"({"url":"https://192.0.2.1/hook"})",
       "egress.denied 192.0.2.1 resolves to 192.0.2.1, which egress.deny forbids"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome("webhook", c.config), c.expected) << c.config;
  // Only the start is compared, which leaves the wording of the parser's own reason open.
  EXPECT_TRUE(outcome("webhook", R"({"url":"no scheme"})")
                  .starts_with("audit_sink.invalid_config invalid URL: "));
  // The config is a valid object here, because that is checked before the kind and would otherwise
  // be the refusal seen.
  EXPECT_EQ(outcome("kafka", "{}"), "audit_sink.invalid_kind unknown sink kind kafka");
}

}  // namespace
}  // namespace td::api::mgmt::audit
