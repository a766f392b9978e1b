#pragma once
// URL parsing for every URL the system connects to or checks.
//
// The URL library reads a host that begins like an IPv4 address but goes
// on ("10.0.0.1.nip.io", "127.0.0.1.example.com:8080") as that address,
// taking the rest for the path, so a check would look at one host while
// the request goes to another. After an authority a path is empty or
// begins with "/"; where the library's reading breaks that rule, the host
// is read again, whole, as a name. The results own their text.

#include <string_view>

#include <boost/system/result.hpp>
#include <boost/url/url.hpp>

namespace td::core {

boost::system::result<boost::urls::url> parse_uri(std::string_view text);
boost::system::result<boost::urls::url> parse_absolute_uri(std::string_view text);
boost::system::result<boost::urls::url> parse_uri_reference(std::string_view text);

}  // namespace td::core
