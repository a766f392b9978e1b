// What git and Grafana connections read from outside: the first byte picks
// the reader (0 a receive-pack ref advertisement, 1 a receive-pack status
// report, 2 pkt-line framing, 3 git, Grafana and secret-source settings,
// 4 Grafana's folder
// listing and health answer; others modulo 5). Framed payloads framed
// again must read back alike; settings that read must read back from their
// written form to the same record, and a Grafana URL that reads gives a
// request URL that the run's client reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-api/connections/git_config.hpp"
#include "td-api/connections/grafana_rules.hpp"
#include "td-api/connections/secret_sources.hpp"
#include "td-api/common/written_settings.hpp"
#include "td-core/json_read.hpp"
#include "td-core/url.hpp"
#include "td-git/smart_http.hpp"

namespace {

using namespace td::api::connections;

void advertisement(std::string_view text) {
  auto refs = td::git::parse_ref_advertisement(text);
  if (!refs) return;
  for (const auto& [name, id] : *refs) {
    auto again = td::git::ObjectId::from_hex(id.hex());
    if (!again || *again != id) td::fuzz::property_failed("object id reads back");
  }
}

void report(std::string_view text) {
  (void)td::git::read_receive_pack_result(text, "refs/heads/main");
}

void framing(std::string_view text) {
  auto lines = td::git::read_pkt_lines(text);
  if (!lines) return;
  std::string framed;
  for (const auto& payload : *lines) framed += payload.empty() ? "0000" : td::git::pkt_line(payload);
  auto again = td::git::read_pkt_lines(framed);
  if (!again || *again != *lines) td::fuzz::property_failed("framed payloads read back");
}

// Read as written, settings without a repeated key are read as their value
// is, refusals included.
template <class Read>
void written_reads_alike(const boost::json::value& value, const WrittenJson& written,
                         const Read& read) {
  const auto plain = read(SettingsInput(value));
  const auto as_written = read(SettingsInput(value, &written));
  if (written.holds_repeat()) {
    if (plain.has_value() && as_written.has_value())
      td::fuzz::property_failed("a repeated key is refused");
    return;
  }
  if (plain.has_value() != as_written.has_value() ||
      (!plain.has_value() && plain.error() != as_written.error()))
    td::fuzz::property_failed("settings read alike as written");
}

void settings(std::string_view text) {
  if (auto read = td::core::read_json(text)) {
    if (auto written = WrittenJson::read(text)) {
      written_reads_alike(*read, *written, [](const SettingsInput& s) { return read_git_config(s); });
      written_reads_alike(*read, *written,
                          [](const SettingsInput& s) { return read_grafana_config(s); });
      for (std::string_view kind : {"vault", "cyberark"})
        written_reads_alike(*read, *written, [&](const SettingsInput& s) {
          return parse_secret_source_config(kind, s);
        });
    } else {
      td::fuzz::property_failed("JSON text reads as written");
    }
  }
  boost::system::error_code ec;
  const auto value = boost::json::parse(text, ec);
  if (ec) return;
  if (auto git = read_git_config(value)) {
    auto again = read_git_config(write_git_config(*git));
    if (!again || !(*again == *git)) td::fuzz::property_failed("git settings read back");
  }
  if (auto grafana = read_grafana_config(value)) {
    if (!grafana->url.ends_with('/')) td::fuzz::property_failed("grafana url ends with /");
    auto again = read_grafana_config(write_grafana_config(*grafana));
    if (!again || !(*again == *grafana)) td::fuzz::property_failed("grafana settings read back");
    // The run sends to the URL as it was read, which its client must read.
    if (!td::core::parse_uri(settings_request_url(grafana->url)))
      td::fuzz::property_failed("grafana request URL reads");
  }
  for (std::string_view kind : {"vault", "cyberark"}) {
    auto source = parse_secret_source_config(kind, value);
    if (!source) continue;
    auto again = parse_secret_source_config(kind, write_secret_source_config(*source));
    if (!again || !(*again == *source))
      td::fuzz::property_failed("secret-source settings read back");
  }
}

void grafana_answer(std::string_view text) {
  (void)parse_version_numbers(text);
  boost::system::error_code ec;
  const auto value = boost::json::parse(text, ec);
  if (ec) return;
  (void)prometheus_duration_seconds(value);
  const auto* object = value.if_object();
  if (object == nullptr) return;
  td::spec::RuleGroup ours;
  ours.name = "taldrin:usage";
  ours.interval = "1d";
  td::spec::Rule rule;
  rule.alert = "A";
  rule.expr = "up == 0";
  rule.for_ = "5m";
  rule.labels["severity"] = "page";
  ours.rules.push_back(rule);
  for (const auto& [folder, groups] : *object) {
    if (!groups.is_array()) continue;
    for (const auto& [name, group] : key_folder_groups(groups.get_array())) {
      (void)rule_group_matches(ours, group);
      if (const auto* g = group.if_object())
        if (const auto* interval = g->if_contains("interval"))
          (void)prometheus_duration_seconds(*interval);
    }
  }
  if (const auto* version = object->if_contains("version"); version && version->is_string())
    (void)parse_version_numbers(version->get_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  switch (choice % 5) {
    case 0: advertisement(text); break;
    case 1: report(text); break;
    case 2: framing(text); break;
    case 3: settings(text); break;
    default: grafana_answer(text); break;
  }
  return 0;
}
