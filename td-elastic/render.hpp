#pragma once
// The Elastic Agent policy of one agent: its outputs, inputs, agent
// settings, the Fleet server address (this server) and the version to
// upgrade to, as sorted, indented JSON. The policy never holds a secret
// value: a secret reference becomes a marker object naming the secret and
// its version, which the Fleet hand-over replaces by the value.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/diagnostic.hpp"
#include "td-spec/compose/effective.hpp"
#include "td-spec/compose/render.hpp"
#include "td-spec/objects/settings.hpp"

namespace td::elastic {

// The member that makes an object a secret marker.
inline constexpr std::string_view kSecretMarker = "$taldrin_secret";

struct ElasticRenderInput {
  std::string agent_base_url;
  spec::ElasticSettings settings;
};

// The composed routes are the outputs, the instances the inputs and agent
// settings ("settings.agent…" keys), the tags the fields added to every
// event. Fails with every finding of the inputs and settings, or with the
// unclosed variables.
spec::RenderOutcome render_elastic_policy(const spec::EffectiveConfig& config,
                                          const ElasticRenderInput& input,
                                          const spec::SecretVersions& versions);

// A copy in which every object with "secretRef" is replaced by a marker:
// {"$taldrin_secret": "{name}@v{version}"} with the reference's "format"
// when it has one (version 0 for a secret not in `versions`).
boost::json::value mark_secret_refs(const boost::json::value& value,
                                    const spec::SecretVersions& versions);

// Deep merge: objects met on both sides merge, anything else is replaced
// in place or appended; arrays are replaced, never joined.
void merge_into_object(boost::json::object& target, const boost::json::object& source);

// The dotted paths of the texts holding a "${" that no "}" closes, walking
// members in their stored order.
std::vector<std::string> find_unclosed_variables(const boost::json::value& value);

}  // namespace td::elastic
