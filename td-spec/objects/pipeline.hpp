#pragma once
// Pipelines publish named inputs of one of their team's layers; Attachments
// make a set of agents send their metrics to one published input.
//
// The readers check shapes only: whether the named layer, source, pipeline
// or input exists, and which agent kinds may attach, is left to validation.

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/record/describe.hpp"
#include "td-core/record/selector_form.hpp"
#include "td-core/selector.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-spec/objects/placement.hpp"
#include "td-spec/objects/read_record.hpp"
#include "td-spec/objects/secret.hpp"

namespace td::spec {

// The protocol of a published input; stated in every input although there
// is only one.
enum class InputProfile { prometheus_remote_write };

}  // namespace td::spec

namespace td::core {
template <>
struct EnumText<spec::InputProfile> {
  static constexpr std::string_view name = "InputProfile";
  static constexpr std::array<std::string_view, 1> texts = {"prometheus-remote-write"};
};
}  // namespace td::core

namespace td::spec {

// One remote-write endpoint that a Pipeline publishes.
struct PublishedInput {
  std::string source;  // the source of the Pipeline's layer that receives it
  InputProfile profile = InputProfile::prometheus_remote_write;
  std::string url;
  std::string username;
  SecretRef password;      // never a value
  UsableBy usable_by;      // the teams whose Attachments may use it; none when empty
  core::Selector senders;  // the agents the Pipeline's owner lets send

  friend bool operator==(const PublishedInput&, const PublishedInput&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<PublishedInput>(
        "PublishedInput", {.strict = true, .omit_absent = true},
        field("source", &PublishedInput::source), field("profile", &PublishedInput::profile),
        field("url", &PublishedInput::url), field("username", &PublishedInput::username),
        field("password", &PublishedInput::password),
        field("usableBy", &PublishedInput::usable_by).defaulted().omit_empty(),
        field("senders", &PublishedInput::senders));
  }
};

struct Pipeline {
  std::string layer;
  std::map<std::string, PublishedInput> inputs;  // by input name, in byte order

  friend bool operator==(const Pipeline&, const Pipeline&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<Pipeline>("Pipeline", {.strict = true, .omit_absent = true},
                                  field("layer", &Pipeline::layer),
                                  field("inputs", &Pipeline::inputs));
  }
};

struct Attachment {
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::string pipeline;
  std::string input;
  core::Selector selector;                // the sending agents, by their hosts' labels
  std::vector<std::string> measurements;  // what a Telegraf agent sends; empty: all
  bool enabled = false;

  friend bool operator==(const Attachment&, const Attachment&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<Attachment>(
        "Attachment", {.strict = true, .omit_absent = true},
        field("agentKind", &Attachment::agent_kind).defaulted().omit_default(),
        field("pipeline", &Attachment::pipeline), field("input", &Attachment::input),
        field("selector", &Attachment::selector),
        field("measurements", &Attachment::measurements).defaulted().omit_empty(),
        field("enabled", &Attachment::enabled).defaulted());
  }
};

// Compiled once, in pipeline_read.cpp.
extern template Result<Pipeline> read_record_with_path<Pipeline>(const boost::json::value&);
extern template Result<Attachment> read_record_with_path<Attachment>(const boost::json::value&);

}  // namespace td::spec
