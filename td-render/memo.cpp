/*
 * Builds a text key from what a rendering reads about one agent and uses it to render agents with
 * equal keys once. render_agent_digest asks render_memo_key for the key, looks it up in the state
 * it is given and renders only on a miss, storing the digest or the diagnostics. render_memo_key
 * writes the scalar fields first, then sections that depend on the agent kind, then the granted
 * secrets. The helpers append to one shared string, so their call order is the key's layout. A
 * renderer that starts to read something new needs it added here, or agents that render
 * differently would share one result.
 */
#include "td-render/memo.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/json_write.hpp"
#include "td-spec/objects/settings.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-spec/objects/values.hpp"

namespace td::render {

namespace json = boost::json;

namespace {

// Gives the object's spec as T, or null when it holds another type, which lets the loops below
// filter the mixed object list. The pointer points into `file` and lives no longer than it.
template <class T>
const T* spec_of(const spec::SpecObjectFile& file) {
  return std::get_if<T>(&file.object.spec);
}

void append_bool(std::string& out, bool value) { out += value ? "true|" : "false|"; }

// An unset value is written as `-`, so the field keeps its place in the key.
void append_optional(std::string& out, const std::optional<std::string>& value) {
  out += value ? *value : std::string("-");
  out += '|';
}

// A missing label reads as empty text, the same as a label set to empty text. The view points into
// `labels`, which must outlive it.
std::string_view label_value(const core::Labels& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  return it != labels.end() ? std::string_view(it->second) : std::string_view();
}

// A monitor applies when its own selector and, if it names an environment, that environment's
// selector both take the agent. An environment that is not found, or that has no selector, narrows
// nothing.
bool monitor_applies(const spec::SpecTree& tree, const spec::Monitor& monitor,
                     const core::Labels& labels) {
  if (!core::selector_matches_labels(monitor.selector, labels)) return false;
  if (!monitor.environment) return true;
  const auto* file =
      spec::find_spec_object_body(tree, core::SpecKind::Environment, *monitor.environment);
  const auto* env = file != nullptr ? spec_of<spec::Environment>(*file) : nullptr;
  return env == nullptr || !env->selector || core::selector_matches_labels(*env->selector, labels);
}

// Both ends must agree: the pipeline's input must accept the agent as a sender and the attachment
// must select it. Unlike an environment in monitor_applies, a pipeline or input that is not found
// rules the object out.
bool attachment_applies(const spec::SpecTree& tree, const spec::Attachment& attachment,
                        const core::Labels& labels) {
  if (!attachment.enabled) return false;
  const auto* file =
      spec::find_spec_object_body(tree, core::SpecKind::Pipeline, attachment.pipeline);
  const auto* pipeline = file != nullptr ? spec_of<spec::Pipeline>(*file) : nullptr;
  if (pipeline == nullptr) return false;
  auto input = pipeline->inputs.find(attachment.input);
  if (input == pipeline->inputs.end()) return false;
  return core::selector_matches_labels(input->second.senders, labels) &&
         core::selector_matches_labels(attachment.selector, labels);
}

// Appends the name of each layer that applies, followed by the label values that feed its tags and
// uses. A `base` layer with a tag from label `site` gives `base;site=ber,`.
void append_layers(const spec::SpecTree& spec, const AgentRenderContext& context,
                   std::string& out) {
  // Tags from labels and template parameters read the class's labels for
  // a class instance.
  const auto& effective = context.class_labels ? *context.class_labels : context.labels;
  for (const auto& [path, file] : spec.objects) {
    const auto* layer = spec_of<spec::LayerSpec>(*file);
    if (layer == nullptr || layer->agent_kind != context.kind) continue;
    // The check for a known version comes first because the match dereferences it.
    if (layer->agent_versions &&
        (!context.agent_version ||
         !spec::agent_versions_match(*layer->agent_versions, *context.agent_version)))
      continue;
    // Composition matches layer selectors against the agent's own labels,
    // also for a class instance: two instances of one class that one
    // selector tells apart render differently.
    if (!core::selector_matches_labels(layer->selector, context.labels)) continue;
    out += file->object.metadata.name;
    // The set sorts the labels and drops repeats, so two tags fed by one label write it once.
    std::set<std::string_view> referenced;
    for (const auto& [tag, label] : layer->tags_from_labels) referenced.insert(label);
    for (auto label : referenced)
      out += fmt::format(";{}={}", label, label_value(effective, label));
    // The labels the uses read through label references and the `where`
    // of targets clauses.
    for (const auto& [name, use] : layer->uses) {
      for (auto label : spec::use_label_keys(use)) {
        // A JSON pair such as `["region","eu"]` keeps a value that holds a separator apart from
        // its neighbours, and null tells a missing label from an empty one.
        json::array pair;
        pair.emplace_back(label);
        if (auto it = effective.find(std::string(label)); it != effective.end())
          pair.emplace_back(it->second);
        else
          pair.emplace_back(nullptr);
        core::append_json(out, pair);
      }
    }
    out += ',';
  }
}

// What the renderers read of the agent's own labels beyond the objects
// those labels select: the platform (a Windows agent gets other paths, an
// Alloy agent its os and arch), whether the telemetry selector takes the
// agent, and, where Telegraf tags metrics with the inventory's host name,
// that name. Two agents that differ in these render differently.
void append_renderer_reads(const spec::SpecTree& spec, const AgentRenderContext& context,
                           std::string& out) {
  out += fmt::format("|os={};arch={};", label_value(context.labels, "os"),
                     label_value(context.labels, "arch"));
  std::optional<spec::AgentTelemetry> telemetry;
  if (context.kind == core::AgentKind::vector) telemetry = spec::find_vector_settings(spec).telemetry;
  if (context.kind == core::AgentKind::telegraf) {
    const auto settings = spec::find_telegraf_settings(spec);
    telemetry = settings.telemetry;
    // A class instance gets no host name here, even with the inventory tag.
    if (settings.host_tag == spec::HostTag::inventory && !context.class_id)
      out += fmt::format("host.name={};", label_value(context.labels, "host.name"));
  }
  // Only the verdict goes in, not the labels behind it, so agents that the selector treats alike
  // can still share a key. Without telemetry settings nothing is written.
  if (telemetry)
    out += spec::telemetry_applies_to(*telemetry, context.labels) ? "telemetry;" : "no-telemetry;";
}

}  // namespace

// A Usage field that affects the rendering must be written here, or a change to it would leave the
// digest as it was. `apps` is written even when empty, while `products` and `web` are left out
// when there is nothing to say.
std::string usage_spec_json(const spec::Usage& usage) {
  json::object o;
  o["selector"] = core::selector_to_json(usage.selector);
  o["interval"] = usage.interval;
  o["port"] = usage.port;
  if (!usage.products.empty()) {
    json::array products;
    for (const auto& p : usage.products) {
      json::array match;
      for (const auto& m : p.match) match.emplace_back(m);
      products.emplace_back(json::object{{"name", p.name}, {"match", std::move(match)}});
    }
    o["products"] = std::move(products);
  }
  json::object apps;
  if (usage.apps.unmapped) apps["unmapped"] = *usage.apps.unmapped;
  o["apps"] = std::move(apps);
  if (usage.web) {
    json::array domains;
    for (const auto& d : usage.web->domains) domains.emplace_back(d);
    json::object web{{"domains", std::move(domains)}};
    if (usage.web->idle_threshold) web["idleThreshold"] = *usage.web->idle_threshold;
    o["web"] = std::move(web);
  }
  return core::to_json_text(o);
}

void append_usage_digests(const spec::SpecTree& spec, const core::Labels& labels,
                          std::string& out) {
  // Written even when no usage matches, so that the next section keeps its place.
  out += '|';
  for (const auto& [path, file] : spec.objects) {
    const auto* usage = spec_of<spec::Usage>(*file);
    if (usage == nullptr || !core::selector_matches_labels(usage->selector, labels)) continue;
    out += file->object.metadata.name;
    out += '=';
    // The hash adds 64 hex digits however long the spec is.
    out += core::sha256_hex(usage_spec_json(*usage));
    out += ',';
  }
}

std::string render_memo_key(const spec::SpecTree& spec, std::int64_t revision,
                            const AgentRenderContext& context, const RenderInputs& inputs) {
  std::string out;
  out.reserve(256);
  out += fmt::format("{}|{}|", revision, core::enum_text(context.kind));
  append_optional(out, context.agent_version);
  append_bool(out, context.certificate_bound);
  append_optional(out, context.class_id);
  append_optional(out, context.connector);
  append_bool(out, context.admin_desktop);
  append_bool(out, context.untrusted_desktop);

  // This kind reads monitors, test settings and usages but no layers, so a layer edit leaves its
  // key alone at the same revision.
  if (context.kind == core::AgentKind::taldrin_agent) {
    for (const auto& [path, file] : spec.objects) {
      const auto* monitor = spec_of<spec::Monitor>(*file);
      if (monitor != nullptr && monitor_applies(spec, *monitor, context.labels))
        out += file->object.metadata.name + ",";
    }
    const auto* settings_file =
        spec::find_spec_object_body(spec, core::SpecKind::Settings, "tests");
    const auto* settings = settings_file ? spec_of<spec::SettingsSpec>(*settings_file) : nullptr;
    // The settings spec is itself a variant, hence the second get_if. Without test settings no
    // metric labels are added.
    const auto* tests = settings ? std::get_if<spec::TestSettings>(settings) : nullptr;
    if (tests != nullptr)
      for (const auto& key : tests->metric_labels)
        out += fmt::format("{}={};", key, label_value(context.labels, key));
    append_usage_digests(spec, context.labels, out);
  } else {
    append_usage_digests(spec, context.labels, out);
    // Just these two kinds get an attachment section. Layouts of different kinds cannot be
    // confused, since the kind is written near the start of the key.
    if (context.kind == core::AgentKind::telegraf || context.kind == core::AgentKind::alloy) {
      out += '|';
      for (const auto& [path, file] : spec.objects) {
        const auto* attachment = spec_of<spec::Attachment>(*file);
        if (attachment != nullptr && attachment->agent_kind == context.kind &&
            attachment_applies(spec, *attachment, context.labels))
          out += file->object.metadata.name + ",";
      }
    }
    append_layers(spec, context, out);
    append_renderer_reads(spec, context, out);
  }

  // Grants. What delivery reads of each granted Secret (its version, its
  // assurance, its unreviewed use) is the same for every agent of one set
  // of render inputs, which every memo is built for.
  out += '|';
  // Grants are matched against the agent's own labels, also for a class instance.
  for (const auto& [name, rule] : inputs.secrets) {
    if (!core::selector_matches_labels(rule.grant, context.labels)) continue;
    out += name;
    out += ',';
  }
  return out;
}

// The base URL, the renderer table and parts of `inputs` are not in the key. Calls that can meet
// on one key in a shared state must agree on them, because a hit returns what the first call got.
td::Result<core::Sha256Digest, Diagnostics> render_agent_digest(
    ImpactDigestState& state, const spec::SpecTree& spec, const AgentRenderContext& context,
    const RenderInputs& inputs, std::string_view tag, const RendererTable& table) {
  // The revision is passed as 0 because the tag already separates the trees, as in
  // `b|0|vector|...`.
  auto key = fmt::format("{}|{}", tag, render_memo_key(spec, 0, context, inputs));
  if (auto hit = state.memo.find(key); hit != state.memo.end()) {
    if (hit->second.failed) return std::unexpected(hit->second.diagnostics);
    return hit->second.hash;
  }
  auto rendered = render_for_agent_kind(spec, context, inputs, state.agent_base_url, table);
  ImpactDigestState::Outcome outcome;
  if (!rendered) {
    outcome.failed = true;
    // Copied, because the same diagnostics are moved into the return value below.
    outcome.diagnostics = rendered.error();
    state.memo.emplace(std::move(key), std::move(outcome));
    return std::unexpected(std::move(rendered.error()));
  }
  outcome.hash = rendered->digest;
  // Different keys can render the same text. try_emplace then keeps the first copy.
  state.artifacts.try_emplace(rendered->digest, std::move(rendered->content));
  // Copied rather than moved, as the hash is still read for the return value.
  state.memo.emplace(std::move(key), outcome);
  return outcome.hash;
}

}  // namespace td::render
