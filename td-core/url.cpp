#include "td-core/url.hpp"

#include <string>

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>

namespace td::core {
namespace {

using Parsed = boost::system::result<boost::urls::url_view>;

template <typename Parse>
boost::system::result<boost::urls::url> parse_with(std::string_view text, Parse parse) {
  const Parsed parsed = parse(text);
  if (!parsed) return parsed.error();
  const std::string_view path = parsed->encoded_path();
  if (!parsed->has_authority() || path.empty() || path.front() == '/')
    return boost::urls::url(*parsed);
  // The host, as the library cut it, ends where its path began; the
  // authority goes on to the path's first "/" (query and fragment were
  // cut correctly). Its last ":" starts the port.
  const std::size_t start = static_cast<std::size_t>(parsed->encoded_host().data() - text.data());
  const std::size_t end = static_cast<std::size_t>(path.data() - text.data()) +
                          std::min(path.find('/'), path.size());
  std::string_view host = text.substr(start, end - start);
  std::string_view port;
  bool has_port = false;
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    has_port = true;
  }
  // The same text with a plain name in the host's place, then the host
  // set as a name.
  std::string stand_in(text.substr(0, start));
  stand_in += "h";
  if (has_port) stand_in.append(":").append(port);
  stand_in += text.substr(end);
  const Parsed again = parse(stand_in);
  if (!again) return again.error();
  const std::string_view rest = again->encoded_path();
  if (!rest.empty() && rest.front() != '/') return boost::urls::grammar::error::invalid;
  try {
    boost::urls::url out(*again);
    out.set_encoded_host_name(host);
    return out;
  } catch (const boost::system::system_error& e) {
    return e.code();
  }
}

}  // namespace

boost::system::result<boost::urls::url> parse_uri(std::string_view text) {
  return parse_with(text, [](std::string_view t) { return boost::urls::parse_uri(t); });
}

boost::system::result<boost::urls::url> parse_absolute_uri(std::string_view text) {
  return parse_with(text, [](std::string_view t) { return boost::urls::parse_absolute_uri(t); });
}

boost::system::result<boost::urls::url> parse_uri_reference(std::string_view text) {
  return parse_with(text, [](std::string_view t) { return boost::urls::parse_uri_reference(t); });
}

}  // namespace td::core
