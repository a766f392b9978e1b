/*
 * Implements the request and answer helpers over a plain list of header fields, where lookup,
 * replacement and removal all go through one comparison that ignores ASCII case.
 */
#include "td-api/http/message.hpp"

#include <algorithm>

namespace td::api::http {

namespace {
// Only A to Z change, so the result does not depend on the locale as that of std::tolower does.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool header_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The view points into the stored field, so use it before the list is changed. A header with an
// empty value yields an empty view, not nullopt.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (header_name_equal(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (header_name_equal(f.name, name)) out.emplace_back(f.value);
  return out;
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

// Removing first leaves exactly one field of that name, which moves to the end of the list.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.push_back({std::string(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return header_name_equal(f.name, name); });
}

std::string PeerAddress::to_string() const {
  // The brackets keep the port's colon apart from those inside an IPv6 address.
  if (ip.family == IpFamily::v6) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

std::optional<std::string_view> Request::path_param(std::string_view name) const {
  for (const auto& [n, v] : path_params)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

Response text_response(int status, std::string body, std::string_view content_type) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

Response json_response(int status, std::string json_text) {
  return text_response(status, std::move(json_text), "application/json");
}

}  // namespace td::api::http
