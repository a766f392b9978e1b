#pragma once
// The tenant's language-model providers: the check of a provider's base
// URL, the rows as the API shows them, their entity tag, and the checks a
// replacement list passes before anything is stored.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/config/ip.hpp"
#include "td-api/error.hpp"
#include "td-core/api/assistant_providers.hpp"
#include "td-core/result.hpp"
#include "td-store/chats.hpp"

namespace td::api::mgmt::assistant {

struct CheckedBaseUrl {
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;  // the URL's own, else the scheme's default
  // The URL as it was read, in its written form as a request sends it:
  // what the calls go to, so that they reach the host and port that were
  // checked.
  std::string url;
  std::vector<IpAddress> addresses;
};

// Parses as browsers read URLs (leading and trailing blanks dropped,
// "https:host" and "http:/host" read with their host, an empty user name
// and password are no credentials, an empty port is the default one),
// takes http or https without credentials and with a host, and
// asks the egress check; the message of the first failure otherwise:
// "base_url: {parser}", "base_url must be http or https", "base_url must
// not carry credentials", "base_url has no host", "base_url: {egress}".
// Resolves the host: run it off the asynchronous threads.
td::Result<CheckedBaseUrl, std::string> check_provider_base_url(
    std::string_view base_url, std::span<const IpNetwork> deny);

// 24 lower-case hex digits of the SHA-256 of the list's compact JSON.
std::string compute_provider_list_etag(const std::vector<LlmProvider>& providers);

LlmProvider llm_provider_from_row(const store::LlmProvider& row);

// The list in request order, each provider's name, then its model ids
// and protocols (422 "assistant.provider"), then its base URL (422
// "assistant.egress", "provider {name}: {message}"); the first fault.
// Resolves the hosts: run it off the asynchronous threads.
td::Result<void, ApiError> check_provider_list(const ProvidersIn& body,
                                               std::span<const IpNetwork> deny);

}  // namespace td::api::mgmt::assistant
