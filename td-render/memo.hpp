#pragma once
// The memo key of one agent's rendering: a text that lists everything the
// rendering reads, so that agents with equal keys share one rendering.
// Built by selector matching alone, without composing or rendering. Every
// memo is kept for one set of render inputs, so what those inputs give all
// agents alike (secret and target-set versions) is not part of a key.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "td-core/hash.hpp"
#include "td-render/lib.hpp"

namespace td::render {

std::string render_memo_key(const spec::SpecTree& spec, std::int64_t revision,
                            const AgentRenderContext& context, const RenderInputs& inputs);

// "|" then "name=<sha256 of its spec JSON>," for every Usage object whose
// selector matches the labels, in spec order.
void append_usage_digests(const spec::SpecTree& spec, const core::Labels& labels, std::string& out);

// The compact JSON of a Usage spec that its digest covers.
std::string usage_spec_json(const spec::Usage& usage);

// The memoized renderings of one change-set evaluation.
struct ImpactDigestState {
  struct Outcome {
    bool failed = false;
    Diagnostics diagnostics;
    core::Sha256Digest hash{};
  };
  std::map<std::string, Outcome, std::less<>> memo;
  std::map<core::Sha256Digest, std::string> artifacts;  // one entry per distinct artifact
  std::string agent_base_url;
};

// `tag` keeps renderings of different revisions apart ("b" before, "a" after).
td::Result<core::Sha256Digest, Diagnostics> render_agent_digest(
    ImpactDigestState& state, const spec::SpecTree& spec, const AgentRenderContext& context,
    const RenderInputs& inputs, std::string_view tag,
    const RendererTable& table = builtin_renderers());

}  // namespace td::render
