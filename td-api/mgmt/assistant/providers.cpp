/*
 * Decides which provider lists a tenant may store and turns stored rows into the view the API
 * shows. The base-URL check serves both the saving of a list and the preparing of each call, since
 * a host can resolve differently later. The entity tag is computed over the API view, so rows have
 * to be converted before they are hashed.
 */
#include "td-api/mgmt/assistant/providers.hpp"

#include <set>

#include <fmt/format.h>

#include "td-api/egress/destination.hpp"
#include "td-api/outbound.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_write.hpp"
#include "td-core/web_url.hpp"
#include "td-core/text.hpp"

namespace td::api::mgmt::assistant {

td::Result<CheckedBaseUrl, std::string> check_provider_base_url(std::string_view base_url,
                                                                std::span<const IpNetwork> deny) {
  auto parsed = td::core::parse_web_url(base_url);
  if (!parsed) return std::unexpected("base_url: " + parsed.error().message);
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return std::unexpected(std::string("base_url must be http or https"));
  if (parsed->has_credentials())
    return std::unexpected(std::string("base_url must not carry credentials"));
  CheckedBaseUrl out;
  out.host = parsed->hostname();
  if (out.host.empty()) return std::unexpected(std::string("base_url has no host"));
  // Both accepted schemes have a default port, 80 and 443, so the fallback only satisfies the
  // optional.
  out.port = parsed->port_or_default().value_or(443);
  out.url = parsed->request_form();
  // Checks the host as parsed, not as typed: "0x7f.1" arrives here as 127.0.0.1.
  auto addresses = check_egress_destination(out.host, out.port, deny);
  if (!addresses) return std::unexpected("base_url: " + addresses.error().message);
  out.addresses = std::move(*addresses);
  return out;
}

// The hash covers the list in its given order, so the same providers in another order give another
// tag.
std::string compute_provider_list_etag(const std::vector<LlmProvider>& providers) {
  const std::string text = core::to_json_text(llm_provider_list_json(providers));
  return core::sha256_hex(text).substr(0, 24);
}

LlmProvider llm_provider_from_row(const store::LlmProvider& row) {
  LlmProvider p;
  p.name = row.name;
  p.kind = row.kind;
  p.base_url = row.base_url;
  p.api_key_set = row.api_key_id.has_value();
  // Stored models that can't be read don't fail the conversion; the view just gets none from them.
  if (auto models = read_stored_models(row.models)) p.models = std::move(*models);
  p.enabled = row.enabled;
  return p;
}

td::Result<void, ApiError> check_provider_list(const ProvidersIn& body,
                                               std::span<const IpNetwork> deny) {
  auto refuse = [](std::string detail) {
    return std::unexpected(
        make_validation_error_with_detail("assistant.provider", std::move(detail), {}));
  };
  std::set<std::string, std::less<>> names;
  for (const auto& p : body.items) {
    // A model reference is "name/id" and is split at its first slash, so a slash in the name would
    // cut it in the wrong place.
    if (p.name.empty() || p.name.find('/') != std::string::npos || names.contains(p.name))
      return refuse(fmt::format("provider name {} is empty, contains '/' or repeats",
                                core::debug_quote(p.name)));
    names.insert(p.name);
    std::set<std::string, std::less<>> ids;
    for (const auto& m : p.models) {
      if (m.id.empty() || ids.contains(m.id))
        return refuse(
            fmt::format("provider {}: model id {} is empty or repeats", p.name, core::debug_quote(m.id)));
      ids.insert(m.id);
      // No protocol, or auto, fits either kind.
      if (!m.protocol || *m.protocol == ModelProtocol::auto_) continue;
      // An anthropic provider takes only messages; with responses it is refused, while the other
      // kind takes responses or chat_completions.
      const bool fits = p.kind == ProviderKind::anthropic
                            ? *m.protocol == ModelProtocol::messages
                            : *m.protocol == ModelProtocol::chat_completions ||
                                  *m.protocol == ModelProtocol::responses;
      if (!fits)
        return refuse(fmt::format("provider {}: protocol {} does not fit kind {}", p.name,
                                  core::enum_text(*m.protocol), core::enum_text(p.kind)));
    }
    // Comes last for each provider because it resolves the host.
    if (auto url = check_provider_base_url(p.base_url, deny); !url)
      return std::unexpected(make_validation_error_with_detail(
          "assistant.egress", fmt::format("provider {}: {}", p.name, url.error()), {}));
  }
  return {};
}

}  // namespace td::api::mgmt::assistant
