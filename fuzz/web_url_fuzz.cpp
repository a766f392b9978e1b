// URLs as recordings, provider settings, sink settings and logins write
// them, read as browsers read them. A URL that reads is written in a form
// that reads again as the same URL; a special URL other than file always
// has a host, which read alone is the same host. An http or https URL's
// request form reads as a URI, and as a web URL again names the same host
// and port.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "td-core/url.hpp"
#include "td-core/web_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto url = td::core::parse_web_url(td::fuzz::as_text(data, size));
  if (!url) {
    if (url.error().message.empty()) td::fuzz::property_failed("a refusal without a message");
    return 0;
  }
  const std::string written = url->serialize();
  auto again = td::core::parse_web_url(written);
  if (!again) td::fuzz::property_failed("the written form does not read");
  if (again->serialize() != written) td::fuzz::property_failed("the written form reads otherwise");
  if (again->host != url->host || again->port != url->port || again->path() != url->path() ||
      again->origin() != url->origin())
    td::fuzz::property_failed("the written form has other parts");
  if (url->special() && url->scheme != "file" && (!url->host || url->host->empty()))
    td::fuzz::property_failed("a special URL without a host");
  if (url->special() && url->host && !url->host->empty()) {
    auto host = td::core::parse_web_url_host(*url->host);
    if (!host || host->text != *url->host || host->kind != url->host_kind)
      td::fuzz::property_failed("the host alone reads otherwise");
  }
  if (url->scheme == "http" || url->scheme == "https") {
    const std::string sent = url->request_form();
    if (!td::core::parse_uri(sent)) td::fuzz::property_failed("the request form does not read");
    auto back = td::core::parse_web_url(sent);
    if (!back || back->host != url->host || back->port != url->port)
      td::fuzz::property_failed("the request form names another host");
  }
  return 0;
}
