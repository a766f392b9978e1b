// What OAuth clients send the authorization server: form bodies and query
// strings, redirect URIs and origins, Basic credentials.
//
// Properties: a form read without a refusal names no key twice, and reads
// as a token request exactly when it has `grant_type`, as a revocation
// exactly when it has `token`; a URL of a tuple origin that reads
// serialises to a text that reads to the same URL, and a redirect built
// from it reads again, keeps its host and names no user; a URL of another
// origin takes no redirect and names no host; an allowed redirect URI is
// http or https; form_encode's output decodes back to its input.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "td-api/mcp/oauth.hpp"
#include "td-api/mcp/url.hpp"
#include "td-core/web_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api::mcp;
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  switch (choice % 4) {
    case 0: {
      auto form = parse_form_unique(text);
      const bool token_read = read_token_form(text).has_value();
      const bool revocation_read = read_revocation_form(text).has_value();
      if (form) {
        std::set<std::string> keys;
        for (const auto& [key, value] : *form)
          if (!keys.insert(key).second) td::fuzz::property_failed("a key read twice");
        if (token_read != keys.contains("grant_type"))
          td::fuzz::property_failed("a token request read otherwise than its grant_type");
        if (revocation_read != keys.contains("token"))
          td::fuzz::property_failed("a revocation read otherwise than its token");
      } else if (token_read || revocation_read) {
        td::fuzz::property_failed("a form that does not read read as a record");
      }
      if (form_decode_value(form_encode(text)) != text)
        td::fuzz::property_failed("an encoded value decodes differently");
      break;
    }
    case 1: {
      auto url = td::core::parse_web_url(text);
      const bool tuple_origin = url && url->origin() != "null";
      if (tuple_origin) {
        const std::string serialized = url->serialize();
        auto again = td::core::parse_web_url(serialized);
        if (!again || again->serialize() != serialized)
          td::fuzz::property_failed("a serialised URL reads differently");
        auto redirect = build_client_redirect(text, {{"code", "tdq_x"}, {"state", std::string(text)}});
        if (!redirect) td::fuzz::property_failed("a URL that reads takes no parameters");
        auto built = td::core::parse_web_url(*redirect);
        if (!built || built->host != url->host || built->has_credentials())
          td::fuzz::property_failed("a redirect moved to another host or names a user");
        if (url_host(text) != url->host.value_or(""))
          td::fuzz::property_failed("the host named is not the URL's");
      } else if (build_client_redirect(text, {{"code", "tdq_x"}}) || !url_host(text).empty()) {
        td::fuzz::property_failed("a URL without a tuple origin takes parameters or names a host");
      }
      if (is_allowed_redirect_uri(text) &&
          (!url || (url->scheme != "https" && url->scheme != "http")))
        td::fuzz::property_failed("a redirect URI of another scheme is allowed");
      break;
    }
    case 2: {
      const auto [origin, public_url] = td::fuzz::split_first_line(text);
      if (same_origin(origin, public_url) != same_origin(public_url, origin))
        td::fuzz::property_failed("origin comparison is not symmetric");
      (void)is_mcp_endpoint_resource(public_url, origin);
      break;
    }
    default:
      (void)read_basic_credential(text);
      break;
  }
  return 0;
}
