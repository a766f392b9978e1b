/*
 * Answers web API reads over HTTPS from lists of JSON objects that the test sets. A request passes
 * the Basic credentials, the path prefix and any failure set for its object, and is then served
 * from a stored page or from the object named in the path. Filtered records go out whole or cut
 * into pages, the rest being kept under a new page id for the next request. Records, failures and
 * pages share one mutex.
 */
#include "testing/fake_wapi.hpp"

#include <arpa/inet.h>

#include <regex>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "td-core/encoding.hpp"

namespace td::testing {

namespace {

namespace json = boost::json;

// Anything but a string reads as empty, so a record lacking a field fails a filter on it unless
// the wanted value is empty.
std::string text_of(const json::value& object, std::string_view key) {
  const auto* o = object.if_object();
  const auto* v = o != nullptr ? o->if_contains(key) : nullptr;
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<std::uint32_t> ipv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string extattr(const json::value& object, std::string_view name) {
  const auto* o = object.if_object();
  const auto* attrs = o != nullptr ? o->if_contains("extattrs") : nullptr;
  if (attrs == nullptr || !attrs->is_object()) return {};
  const auto* entry = attrs->get_object().if_contains(name);
  if (entry == nullptr || !entry->is_object()) return {};
  return text_of(*entry, "value");
}

Answer json_answer(int status, const json::value& body) { return {status, json::serialize(body), {{"Content-Type", "application/json"}}}; }

}  // namespace

FakeWapi::FakeWapi(std::string username, std::string password)
    : authorization_("Basic " + core::base64_encode(std::string_view(username + ":" + password))),
      server_([this](const SeenRequest& request) { return serve(request); }) {}

std::string FakeWapi::url() const { return server_.url("/wapi/v2.12"); }

void FakeWapi::set_networks(std::vector<json::value> networks) {
  std::lock_guard lock(mutex_);
  networks_ = std::move(networks);
}
void FakeWapi::set_addresses(std::vector<json::value> addresses) {
  std::lock_guard lock(mutex_);
  addresses_ = std::move(addresses);
}
void FakeWapi::set_hosts(std::vector<json::value> hosts) {
  std::lock_guard lock(mutex_);
  hosts_ = std::move(hosts);
}
void FakeWapi::fail(const std::string& object, Answer answer) {
  std::lock_guard lock(mutex_);
  failures_[object] = std::move(answer);
}

Answer FakeWapi::serve(const SeenRequest& request) {
  auto auth = request.headers.find("authorization");
  if (auth == request.headers.end() || auth->second != authorization_)
    return json_answer(401, json::object{{"Error", "AdmConProtoError: Authorization failed"},
                                         {"text", "Authorization failed"}});
  auto target = boost::urls::parse_origin_form(request.target);
  if (!target) return {400, "bad target", {}};
  std::string path(target->path());
  const std::string prefix = "/wapi/v2.12/";
  if (!path.starts_with(prefix)) return {404, "", {}};
  const std::string object = path.substr(prefix.size());
  std::multimap<std::string, std::string> query;
  for (const auto& p : target->params()) query.emplace(p.key, p.value);
  const auto one = [&](const std::string& key) -> std::optional<std::string> {
    auto it = query.find(key);
    if (it == query.end()) return std::nullopt;
    return it->second;
  };

  std::lock_guard lock(mutex_);
  // Looked up before the page id, so a failure set between two pages also stops the rest of a
  // paged read.
  if (auto f = failures_.find(object); f != failures_.end()) return f->second;
  std::vector<json::value> found;
  if (auto page = one("_page_id")) {
    auto it = pages_.find(*page);
    if (it == pages_.end()) return json_answer(400, json::object{{"text", "page not found"}});
    // A page id works once: its objects are moved out and its entry erased. Size and paging go
    // back into the query because the follow-up can carry just the id, and the paging code below
    // needs both.
    found = std::move(it->second.first);
    const std::size_t size = it->second.second;
    pages_.erase(it);
    query.emplace("_max_results", std::to_string(size));
    query.emplace("_paging", "1");
  } else if (object == "grid") {
    return json_answer(200, json::array{json::object{{"_ref", "grid/1"}, {"name", "Infoblox"}}});
  } else if (object == "network") {
    for (const auto& n : networks_) {
      // A request without a view means "default", but a record must spell out its view to be
      // found.
      if (text_of(n, "network_view") != one("network_view").value_or("default")) continue;
      if (auto cidr = one("network"); cidr && text_of(n, "network") != *cidr) continue;
      bool attrs_match = true;
      // Attribute filters must all hold: "*Site=A" compares the value of "Site" in extattrs with
      // "A".
      for (const auto& [key, value] : query)
        if (key.starts_with("*") && extattr(n, key.substr(1)) != value) attrs_match = false;
      if (attrs_match) found.push_back(n);
    }
  } else if (object == "ipv4address") {
    const auto low = ipv4(one("ip_address>").value_or("0.0.0.0"));
    const auto high = ipv4(one("ip_address<").value_or("255.255.255.255"));
    bool in_a_network = false;
    for (const auto& n : networks_) {
      const std::string cidr = text_of(n, "network");
      if (ipv4(cidr.substr(0, cidr.find('/'))) == low) in_a_network = true;
    }
    if (!in_a_network)
      return json_answer(400, json::object{{"Error", "AdmConDataNotFoundError"},
                                           {"text", "The network was not found"}});
    for (const auto& a : addresses_) {
      const auto ip = ipv4(text_of(a, "ip_address"));
      if (!ip || !low || !high || *ip < *low || *ip > *high) continue;
      if (text_of(a, "network_view") != one("network_view").value_or("default")) continue;
      if (auto status = one("status"); status && text_of(a, "status") != *status) continue;
      found.push_back(a);
    }
  } else if (object == "record:host") {
    std::optional<std::regex> name;
    if (auto pattern = one("name~")) name.emplace(*pattern, std::regex::ECMAScript | std::regex::icase);
    for (const auto& h : hosts_) {
      if (text_of(h, "view") != one("view").value_or("default")) continue;
      // Matches anywhere in the name, ignoring case: "web" finds "prod-WEB-1".
      if (name && !std::regex_search(text_of(h, "name"), *name)) continue;
      found.push_back(h);
    }
  } else {
    return json_answer(400, json::object{{"text", "Unknown object type " + object}});
  }

  const std::size_t size = std::stoul(one("_max_results").value_or("1000"));
  if (one("_paging") != "1") return json_answer(200, json::value_from(found));
  json::object answer;
  json::array result;
  for (std::size_t i = 0; i < found.size() && i < size; ++i) result.push_back(found[i]);
  answer["result"] = std::move(result);
  // Five records at size 2 go out as 2, 2 and 1: the first answer stores three as page-1, the
  // second stores one as page-2, and the last has no next_page_id. Stored pages are copies, so
  // records set meanwhile do not change them.
  if (found.size() > size) {
    const std::string id = "page-" + std::to_string(++next_page_);
    pages_[id] = {std::vector<json::value>(found.begin() + static_cast<std::ptrdiff_t>(size), found.end()), size};
    answer["next_page_id"] = id;
  }
  return json_answer(200, answer);
}

}  // namespace td::testing
