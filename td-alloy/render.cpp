#include "td-alloy/render.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-alloy-syntax/parse.hpp"
#include "td-alloy-syntax/write.hpp"
#include "td-alloy/values.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/objects/values.hpp"

namespace td::alloy {
namespace {

namespace json = boost::json;

core::Diagnostic render_diagnostic(std::string code, std::string message) {
  core::Diagnostic d;
  d.level = core::Level::schema;
  d.severity = core::Severity::error;
  d.code = std::move(code);
  d.message = std::move(message);
  return d;
}

const std::string* find_label(const core::Labels& labels, std::string_view key) {
  auto it = labels.find(key);
  return it == labels.end() ? nullptr : &it->second;
}

bool beyla_platform_ok(const std::string* os, const std::string* arch) {
  if (os != nullptr && *os != "linux") return false;
  if (arch == nullptr) return true;
  return *arch == "aarch64" || *arch == "x86_64" || *arch == "amd64" || *arch == "arm64";
}

// The instance's own external labels merged into the composed ones: a
// user label keeps the composed label's place and takes the user's value.
json::object merge_external_labels(const AlloyLabelMap& composed, const json::value* own) {
  json::object merged;
  for (const auto& [k, v] : composed) merged[k] = v;
  const json::object* user = own != nullptr ? own->if_object() : nullptr;
  if (user != nullptr && user->size() == 1 && user->begin()->key() == "literal" &&
      user->begin()->value().is_object()) {
    user = &user->begin()->value().get_object();
  }
  if (user != nullptr) {
    for (const auto& entry : *user) merged[entry.key()] = entry.value();
  }
  return merged;
}

AlloyStatement attribute(std::string name, AlloyValue value) {
  return AlloyStatement{AlloyAttribute{std::move(name), std::move(value)}};
}

AlloyValue reference_list(std::string_view dotted) {
  return AlloyValue::array({AlloyValue::reference(dotted)});
}

std::vector<AlloyBlock> heartbeat_blocks(const AlloyRenderInput& input, const std::string* os) {
  const std::uint64_t every =
      std::max<std::uint64_t>(spec::alloy_heartbeat_interval(input.settings).seconds, 5);
  const std::uint64_t timeout = std::min<std::uint64_t>(every, 10);

  std::vector<AlloyBlock> out;
  AlloyBlock self = AlloyBlock::make("prometheus.exporter.self", std::string(kAlloyOwnPrefix));
  self.comments.push_back("Module-owned heartbeat (agents/alloy.md §7).");
  out.push_back(std::move(self));

  out.push_back(
      AlloyBlock::make("prometheus.scrape", std::string(kAlloyOwnPrefix))
          .with_attribute("targets",
                          AlloyValue::reference("prometheus.exporter.self.taldrin.targets"))
          .with_attribute("forward_to", reference_list("prometheus.relabel.taldrin.receiver"))
          .with_attribute("job_name", AlloyValue::string("taldrin"))
          .with_attribute("scrape_interval", AlloyValue::string(fmt::format("{}s", every)))
          .with_attribute("scrape_timeout", AlloyValue::string(fmt::format("{}s", timeout))));

  static constexpr std::string_view kKeep[] = {"alloy_build_info",
                                               "alloy_component_controller_running_components",
                                               "remotecfg_last_load_successful",
                                               "remotecfg_load_failures_total",
                                               "alloy_resources_process_resident_memory_bytes",
                                               "alloy_resources_process_cpu_seconds_total"};
  out.push_back(
      AlloyBlock::make("prometheus.relabel", std::string(kAlloyOwnPrefix))
          .with_attribute("forward_to", reference_list("prometheus.remote_write.taldrin.receiver"))
          .with_block(AlloyBlock::make("rule")
                          .with_attribute("source_labels",
                                          AlloyValue::array({AlloyValue::string("__name__")}))
                          .with_attribute(
                              "regex", AlloyValue::string(fmt::format("{}", fmt::join(kKeep, "|"))))
                          .with_attribute("action", AlloyValue::string("keep"))));

  std::string_view base = input.agent_base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  AlloyBlock endpoint =
      AlloyBlock::make("endpoint")
          .with_attribute("url",
                          AlloyValue::string(fmt::format("{}/agent/v1/alloy/heartbeat", base)))
          .with_attribute("bearer_token", AlloyValue::string(std::string(kAlloyTokenPlaceholder)))
          .with_attribute("remote_timeout", AlloyValue::string("10s"))
          .with_block(AlloyBlock::make("metadata_config")
                          .with_attribute("send", AlloyValue::boolean(false)));
  if (input.high_assurance) {
    const bool windows = os != nullptr && core::to_lower(*os) == "windows";
    endpoint = std::move(endpoint).with_block(
        AlloyBlock::make("tls_config")
            .with_attribute(
                "cert_file",
                AlloyValue::string(windows ? "C:/ProgramData/Taldrin/alloy/identity/cert.pem"
                                           : "/etc/alloy/taldrin/cert.pem"))
            .with_attribute(
                "key_file",
                AlloyValue::string(windows ? "C:/ProgramData/Taldrin/alloy/identity/key.pem"
                                           : "/etc/alloy/taldrin/key.pem")));
  }
  out.push_back(AlloyBlock::make("prometheus.remote_write", std::string(kAlloyOwnPrefix))
                    .with_block(std::move(endpoint)));
  return out;
}

bool only_references(const AlloyValue& value) {
  const auto* list = std::get_if<AlloyValue::Array>(&value.v);
  if (list == nullptr || list->empty()) return false;
  return std::all_of(list->begin(), list->end(), [](const AlloyValue& e) {
    return std::holds_alternative<AlloyReference>(e.v);
  });
}

AlloyBlock tap_point(std::string_view name, std::size_t& counter, std::string_view component,
                     std::string_view signal) {
  AlloyBlock b = AlloyBlock::make(name, fmt::format("{}_tap_{}", kAlloyOwnPrefix, counter++));
  b.comments.push_back(fmt::format("tap point {} {}", component, signal));
  return b;
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t out = 0;
  const char* first = text.data() + (text.front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

json::value convert_value(const AlloyValue& value) {
  return std::visit(
      [&](const auto& v) -> json::value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AlloyValue::Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, AlloyValue::Number>) {
          if (auto i = parse_int64(v.text)) return *i;
          double d = 0;
          std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
          return d;
        } else if constexpr (std::is_same_v<T, AlloyValue::String>) {
          return json::string(v.value);
        } else if constexpr (std::is_same_v<T, AlloyValue::Array>) {
          json::array out;
          for (const auto& e : v) out.push_back(convert_value(e));
          return out;
        } else if constexpr (std::is_same_v<T, AlloyValue::Object>) {
          json::object out;
          for (const auto& [k, e] : v) out[k] = convert_value(e);
          return out;
        } else {
          json::object out;
          out["$expr"] = render_alloy_value(value, 0);
          return out;
        }
      },
      value.v);
}

}  // namespace

std::vector<const AlloyBlock*> alloy_user_body(const AlloyDocument& doc) {
  const std::vector<AlloyStatement>* body = &doc.body;
  for (const auto& s : doc.body) {
    const auto* b = s.as_block();
    if (b != nullptr && b->joined_name() == "declare" && b->label == kAlloyOwnPrefix) {
      body = &b->body;
      break;
    }
  }
  std::vector<const AlloyBlock*> out;
  for (const auto& s : *body) {
    if (const auto* b = s.as_block()) out.push_back(b);
  }
  return out;
}

std::vector<const AlloyBlock*> alloy_component_blocks(const AlloyDocument& doc) {
  auto blocks = alloy_user_body(doc);
  std::erase_if(blocks, [](const AlloyBlock* b) { return !b->label.has_value(); });
  return blocks;
}

void insert_alloy_tap_points(std::vector<AlloyBlock>& blocks, std::size_t& counter) {
  std::vector<AlloyBlock> points;
  for (AlloyBlock& block : blocks) {
    if (!block.label || block.label->starts_with(kAlloyOwnPrefix)) continue;
    const std::string id = block.full_name();
    for (AlloyStatement& s : block.body) {
      if (auto* nested = std::get_if<AlloyBlock>(&s.node)) {
        if (nested->joined_name() != "output") continue;
        for (AlloyStatement& inner : nested->body) {
          auto* attr = std::get_if<AlloyAttribute>(&inner.node);
          if (attr == nullptr ||
              (attr->name != "logs" && attr->name != "traces" && attr->name != "metrics") ||
              !only_references(attr->value)) {
            continue;
          }
          AlloyBlock point = tap_point("otelcol.processor.filter", counter, id, attr->name);
          point.body.push_back(AlloyStatement{
              AlloyBlock::make("output").with_attribute(attr->name, std::move(attr->value))});
          attr->value =
              reference_list(fmt::format("otelcol.processor.filter.{}.input", *point.label));
          points.push_back(std::move(point));
        }
        continue;
      }
      auto& attr = std::get<AlloyAttribute>(s.node);
      if (attr.name != "forward_to") continue;
      auto* list = std::get_if<AlloyValue::Array>(&attr.value.v);
      if (list == nullptr) continue;
      for (std::string_view signal : {"metrics", "logs"}) {
        auto split = split_signal_receivers(*list, signal);
        if (split.receivers.empty()) continue;
        const bool metrics = signal == "metrics";
        AlloyBlock point =
            tap_point(metrics ? "prometheus.relabel" : "loki.relabel", counter, id, signal);
        point.body.push_back(
            attribute("forward_to", AlloyValue::array(std::move(split.receivers))));
        if (!metrics) {
          point.body.push_back(
              AlloyStatement{AlloyBlock::make("rule")
                                 .with_attribute("source_labels", AlloyValue::array({}))
                                 .with_attribute("regex", AlloyValue::string(".*"))
                                 .with_attribute("action", AlloyValue::string("keep"))});
        }
        split.others.push_back(AlloyValue::reference(point.full_name() + ".receiver"));
        *list = std::move(split.others);
        points.push_back(std::move(point));
      }
    }
  }
  for (auto& p : points) blocks.push_back(std::move(p));
}

AlloyRenderResult render_alloy_config(const spec::EffectiveConfig& config,
                                      const AlloyRenderInput& input,
                                      const std::set<std::string, std::less<>>& secret_names) {
  const std::string* os = find_label(input.host_labels, "os");
  const std::string* arch = find_label(input.host_labels, "arch");

  AlloyLabelMap external_labels;
  stringify_label_values(config.tags, external_labels);

  std::optional<std::string> attachment_target;
  if (config.attachment) {
    attachment_target = fmt::format("prometheus.remote_write.{}.receiver",
                                    spec::dashes_to_underscores(config.attachment->name));
  }
  auto component_exists = [&](std::string_view id) { return config.instances.contains(id); };

  std::vector<core::Diagnostic> own;
  std::vector<core::Diagnostic> lowering;
  std::vector<AlloyBlock> blocks;
  for (const auto& [key, instance] : config.instances) {
    const auto dot = key.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string type = key.substr(0, dot);
    const std::string label = key.substr(dot + 1);
    if (label.starts_with(kAlloyOwnPrefix)) {
      own.push_back(render_diagnostic(
          "alloy.reserved_label",
          fmt::format("{}: labels starting with {} are Taldrin's own", key, kAlloyOwnPrefix)));
      continue;
    }
    if (type == "beyla.ebpf" && !beyla_platform_ok(os, arch)) {
      own.push_back(render_diagnostic(
          "alloy.platform", fmt::format("{}: {} runs on Linux amd64 and arm64 only", key, type)));
      continue;
    }

    const json::object* options = &instance.options;
    json::object merged;
    if ((type == "loki.write" || type == "prometheus.remote_write") && !external_labels.empty()) {
      for (const auto& entry : instance.options) {
        if (entry.key() != "external_labels") merged[entry.key()] = entry.value();
      }
      json::object literal;
      literal["literal"] =
          merge_external_labels(external_labels, instance.options.if_contains("external_labels"));
      merged["external_labels"] = std::move(literal);
      options = &merged;
    }

    AlloyBlock block = AlloyBlock::make(type, label);
    block.comments.push_back(fmt::format("instance {}", key));
    AlloyLowering ctx;
    ctx.instance = key;
    ctx.component_exists = component_exists;
    ctx.attachment_target = attachment_target;
    block.body = lower_alloy_body(ctx, "", *options);
    for (auto& d : ctx.diagnostics) lowering.push_back(std::move(d));

    if (instance.raw) {
      // Raw text is written as it is, so it may not forge a placeholder.
      if (instance.raw->find(kAlloyReservedNeedle) != std::string::npos) {
        own.push_back(
            render_diagnostic("alloy.reserved_text",
                              fmt::format("{}: raw: {}… is reserved for Taldrin's own placeholders",
                                          key, kAlloyReservedNeedle)));
      } else if (auto parsed = parse_alloy(*instance.raw); !parsed) {
        own.push_back(render_diagnostic(
            "alloy.raw", fmt::format("{}: raw does not parse: {}", key, parsed.error().display())));
      } else {
        for (auto& s : *parsed) block.body.push_back(std::move(s));
      }
    }
    blocks.push_back(std::move(block));
  }
  if (!own.empty() || !lowering.empty()) {
    for (auto& d : lowering) own.push_back(std::move(d));
    return std::unexpected(std::move(own));
  }

  if (input.settings.tap && input.settings.tap->enabled) {
    std::size_t counter = 0;
    insert_alloy_tap_points(blocks, counter);
  }
  for (auto& b : heartbeat_blocks(input, os)) blocks.push_back(std::move(b));

  AlloyDocument doc;
  doc.header_comments.push_back("Rendered by Taldrin. Do not edit; changes are made in the spec.");
  doc.header_comments.push_back(
      fmt::format("stability: {}", core::enum_text(input.settings.stability_level.value_or(
                                       spec::StabilityLevel::generally_available))));
  if (input.settings.community_components)
    doc.header_comments.push_back("community components: enabled");
  if (!secret_names.empty())
    doc.header_comments.push_back(fmt::format("secrets: {}", fmt::join(secret_names, ", ")));
  AlloyBlock declare = AlloyBlock::make("declare", std::string(kAlloyOwnPrefix));
  for (auto& b : blocks) declare.body.push_back(AlloyStatement{std::move(b)});
  doc.body.push_back(AlloyStatement{std::move(declare)});
  doc.body.push_back(AlloyStatement{AlloyBlock::make("taldrin", "config")});

  std::string text = render_alloy_document(doc);
  if (auto reparsed = parse_alloy_document(text); !reparsed) {
    return std::unexpected(std::vector<core::Diagnostic>{render_diagnostic(
        "alloy.invalid_config",
        fmt::format("rendered config does not parse: {}", reparsed.error().display()))});
  }
  return text;
}

json::object convert_alloy_body_to_values(const std::vector<AlloyStatement>& body) {
  json::object out;
  for (const auto& s : body) {
    if (const auto* a = s.as_attribute()) {
      out[a->name] = convert_value(a->value);
      continue;
    }
    const auto* b = s.as_block();
    json::value table = convert_alloy_body_to_values(b->body);
    if (b->label) table.get_object()["$label"] = *b->label;
    auto& slot = out[b->joined_name()];
    if (!slot.is_array()) slot = json::array();
    slot.get_array().push_back(std::move(table));
  }
  return out;
}

td::Result<std::vector<spec::RenderInstance>, std::string> list_alloy_artifact_instances(
    std::string_view artifact, std::string_view alloy_version) {
  auto doc = parse_alloy_document(core::to_valid_utf8(artifact));
  if (!doc) return std::unexpected(doc.error().display());
  std::vector<spec::RenderInstance> out;
  for (const AlloyBlock* b : alloy_user_body(*doc)) {
    if (b->label && b->label->starts_with(kAlloyOwnPrefix)) continue;
    const std::string type = b->joined_name();
    std::string id = b->full_name();
    std::string message =
        fmt::format("{}: component {} does not exist in Alloy {}", id, type, alloy_version);
    out.push_back(spec::new_render_instance("components", type, id,
                                            json::value(convert_alloy_body_to_values(b->body)), id,
                                            std::move(message)));
  }
  return out;
}

}  // namespace td::alloy
