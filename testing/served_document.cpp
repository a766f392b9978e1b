/*
 * Compares HTTP answers seen by tests with the API document and reports each disagreement as a
 * test failure. check_answers_from registers a port and installs the hook; for an exchange on a
 * registered port, the hook parses the URL and headers and passes the pieces to the one Document
 * of the process. That object picks the path template and operation, then checks request body,
 * status, problem code, media type and finally the JSON body against its schema. Compiled schemas
 * and the port table are shared state, each behind its own mutex. Exchanges on unregistered ports
 * are ignored.
 */
#include "testing/served_document.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "td-core/json_write.hpp"
#include "td-spec/check/json_schema.hpp"
#include "testing/answer_check.hpp"

namespace td::testing {

namespace json = boost::json;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 can be as plain char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // A carriage return is dropped at the end only: header lines are cut at the line feed, which
  // leaves it as their last character.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// "application/json; charset=utf-8" -> "application/json".
std::string media_type(std::string_view content_type) {
  // Without a semicolon, find gives npos and substr keeps the whole text.
  return lower(trim(content_type.substr(0, content_type.find(';'))));
}

bool is_json_type(std::string_view media) {
  return media == "application/json" || media.ends_with("+json");
}

// Turns "%41" into "A". A percent sign without two hex digits after it, as in "%4" or "%zz", is
// copied unchanged, and so is "+".
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Needs a path that starts with "/", because the search begins at index 1. "/a/b" gives "a" and
// "b"; "/a/" gives "a" and an empty segment; "/" gives one empty segment.
std::vector<std::string> segments_of(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 1;  // past the leading "/"
  for (;;) {
    const auto slash = path.find('/', at);
    out.push_back(
        std::string(path.substr(at, slash == std::string_view::npos ? slash : slash - at)));
    if (slash == std::string_view::npos) return out;
    at = slash + 1;
  }
}

bool is_parameter(std::string_view segment) {
  // The size test makes "{}" a static segment, since it names no parameter.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Returns what could be decoded: damaged or cut-off data yields the part before the fault, and a
// failed set-up yields an empty string.
std::string gunzip(std::string_view data) {
  z_stream z{};
  // In zlib, 15 is the largest window and adding 16 selects the gzip wrapper, so a bare zlib
  // stream is refused.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  // Z_OK means that progress was made and more may follow. The end of the stream, an error, or
  // input that ran out (Z_BUF_ERROR) all end the loop.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

// Gathers the names of component schemas referred to anywhere inside the value. References are
// recorded and not followed, so recursive schemas cannot loop here; compile follows them.
void collect_component_refs(const json::value& v, std::set<std::string>& out) {
  if (const auto* o = v.if_object()) {
    for (const auto& member : *o) {
      if (member.key() == "$ref" && member.value().is_string()) {
        constexpr std::string_view prefix = "#/components/schemas/";
        const std::string_view ref = member.value().get_string();
        if (ref.starts_with(prefix)) out.emplace(ref.substr(prefix.size()));
      } else {
        // A "$ref" member that is not a string, such as a property with that name, is searched
        // like any other member.
        collect_component_refs(member.value(), out);
      }
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& item : *a) collect_component_refs(item, out);
  }
}

// The parsed document with an index of its paths by listener. After construction only the cache of
// compiled schemas changes, so findings can be called from several threads.
class Document {
 public:
  Document() {
    std::ifstream in(TD_OPENAPI_DOCUMENT, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    document_ = json::parse(text.str(), ec);
    if (ec || !document_.is_object()) {
      // The failure is kept instead of thrown, and findings then returns it for every exchange, so
      // an unreadable document cannot pass as agreement.
      error_ = std::string("cannot read ") + TD_OPENAPI_DOCUMENT;
      return;
    }
    for (const auto& [path, item] : document_.at("paths").as_object()) {
      Template t;
      t.path = std::string(path);
      t.segments = segments_of(path);
      for (const auto& [method, operation] : item.as_object()) {
        // One tag that starts with "agent-" puts the operation on the agent listener; an operation
        // without tags counts as management. A path can hold methods of both.
        bool agent = false;
        if (const auto* tags = operation.as_object().if_contains("tags"))
          for (const auto& tag : tags->as_array())
            agent = agent || tag.as_string().starts_with("agent-");
        (agent ? t.agent_methods : t.management_methods).insert(std::string(method));
      }
      templates_.push_back(std::move(t));
    }
  }

  const json::value& json() const { return document_; }

  // Returns one text for each disagreement, and an empty list when there is none. Steps return
  // early once nothing further can be checked, keeping the findings made so far.
  std::vector<std::string> findings(ServedListener listener, const ServedExchange& x) const {
    if (!error_.empty()) return {error_};
    std::string_view target = x.target;
    // The query and fragment are cut off first, since templates describe the path alone.
    target = target.substr(0, target.find_first_of("?#"));
    const auto segments = segments_of(target);
    const Template* found = match(listener, segments);
    // A path or method the document does not describe for this listener is passed over without a
    // finding, so tests may ask for unknown routes.
    if (found == nullptr) return {};
    const std::string method = lower(x.method);
    auto methods = found->methods(listener);
    std::string key = method;
    // HEAD is checked against the GET operation when the document describes no HEAD of its own.
    if (!methods.contains(key) && key == "head") key = "get";
    if (!methods.contains(key)) return {};
    const auto& operation = document_.at("paths").at(found->path).at(key).as_object();
    const std::string pointer = "/paths/" + spec::json_pointer_token(found->path) + "/" + key;
    const std::string id = operation.contains("operationId")
                               ? std::string(operation.at("operationId").as_string())
                               : "";
    const std::string where = std::string(x.method) + " " + std::string(x.target) + " (" + id + ")";

    std::vector<std::string> out;
    if (x.request_body && !x.request_body->empty() && !operation.contains("requestBody"))
      out.push_back(where + ": a body was sent; the operation describes none");

    const auto status = std::to_string(x.status);
    const auto& responses = operation.at("responses").as_object();
    // Only the exact status counts: a range or "default" entry would not be consulted.
    const json::value* response = responses.if_contains(status);
    std::string response_at = pointer + "/responses/" + status;
    if (response == nullptr) {
      std::string listed;
      for (const auto& r : responses) listed += (listed.empty() ? "" : ", ") + std::string(r.key());
      out.push_back(where + " answered " + status + ", which the operation does not list (" +
                    listed + "); body: " + excerpt(x.body));
      // Without a described response there is nothing to hold the body against.
      return out;
    }
    if (const auto* ref = response->as_object().if_contains("$ref")) {
      const std::string_view text = ref->as_string();
      constexpr std::string_view prefix = "#/components/responses/";
      const std::string name(text.substr(prefix.size()));
      response = &document_.at("components").at("responses").at(name);
      // The pointer moves to the shared response, so operations that refer to the same one also
      // share its compiled schema in the cache.
      response_at = "/components/responses/" + spec::json_pointer_token(name);
    }
    const auto* content = response->as_object().if_contains("content");
    const std::string media = media_type(x.content_type);
    std::string body;
    // The body is decoded before the checks below, because the schema describes the JSON and not
    // its compressed bytes.
    if (lower(trim(x.content_encoding)) == "gzip")
      body = gunzip(x.body);
    else if (x.content_encoding.empty() || lower(trim(x.content_encoding)) == "identity")
      body = std::string(x.body);
    else
      return out;  // a coding this check does not read
    // A problem document's code is one the response names; a response
    // that names no codes names none.
    if (media == "application/problem+json" && lower(x.method) != "head") {
      boost::system::error_code ec;
      const json::value problem = json::parse(body, ec);
      // A body that does not parse, or has no "code", is passed over here; the JSON and schema
      // checks further down deal with it when the response describes content.
      const auto* code = !ec && problem.is_object() ? problem.as_object().if_contains("code")
                                                    : nullptr;
      const auto* text = response->as_object().if_contains("description");
      if (code != nullptr && code->is_string() && text != nullptr && text->is_string()) {
        // The allowed codes are taken from the response's description text, so editing that prose
        // can change what this check accepts.
        const auto codes = listed_problem_codes(text->as_string());
        if (!codes.contains(std::string(code->as_string()))) {
          std::string listed;
          for (const auto& c : codes) listed += (listed.empty() ? "`" : ", `") + c + "`";
          out.push_back(where + " answered " + status + " `" + std::string(code->as_string()) +
                        (codes.empty() ? "`, and the response names no codes"
                                       : "`, a code the response does not list (" + listed + ")"));
        }
      }
    }
    if (content == nullptr || content->as_object().empty()) {
      if (!body.empty())
        out.push_back(where + " answered " + status + " with a body (" +
                      std::string(x.content_type) +
                      "); the response describes none: " + excerpt(body));
      return out;
    }
    // An answer to HEAD carries no body, so its absence is no disagreement.
    if (body.empty() && lower(x.method) == "head") return out;
    const json::value* entry = nullptr;
    std::string listed;
    for (const auto& c : content->as_object()) {
      listed += (listed.empty() ? "" : ", ") + std::string(c.key());
      // Both sides are reduced to the bare lower-case type, so "application/json; charset=utf-8"
      // matches an entry for "application/json".
      if (media_type(c.key()) == media) {
        entry = &c.value();
        response_at += "/content/" + spec::json_pointer_token(c.key());
      }
    }
    if (entry == nullptr) {
      out.push_back(where + " answered " + status + " as \"" + std::string(x.content_type) +
                    "\"; the response lists " + listed + ": " + excerpt(body));
      return out;
    }
    // Other media types are checked by name only.
    if (!is_json_type(media)) return out;
    const auto* schema = entry->as_object().if_contains("schema");
    if (schema == nullptr) return out;
    boost::system::error_code ec;
    const json::value value = json::parse(body, ec);
    if (ec) {
      out.push_back(where + " answered " + status +
                    " with a body that is not JSON: " + excerpt(body));
      return out;
    }
    // The pointer is the cache key, so it has to identify the schema's place in the document.
    auto compiled = compile(response_at + "/schema", *schema);
    if (!compiled) {
      out.push_back(where + ": the response's schema does not compile: " + compiled.error());
      return out;
    }
    const auto violations = spec::validate_json_schema(**compiled, value);
    if (!violations.empty()) {
      std::string text = where + " answered " + status + " with a body the schema refuses:";
      std::size_t shown = 0;
      for (const auto& v : violations) {
        // Six violations are written out at most; the seventh ends the loop and keeps the failure
        // readable.
        if (++shown > 6) break;
        text += "\n  at " + (v.instance_location.empty() ? "/" : v.instance_location) + " (" +
                v.schema_location + "): " + v.text;
      }
      text += "\n  body: " + excerpt(body);
      out.push_back(std::move(text));
    }
    return out;
  }

 private:
  // One path of the document, with its methods split by the listener that serves them. Method
  // names are kept as the document writes them and looked up in lower case.
  struct Template {
    std::string path;
    std::vector<std::string> segments;
    std::set<std::string> management_methods;
    std::set<std::string> agent_methods;

    // Gives the union for a port that serves both, so a template counts there when either listener
    // has an operation on it.
    std::set<std::string> methods(ServedListener listener) const {
      switch (listener) {
        case ServedListener::management: return management_methods;
        case ServedListener::agent: return agent_methods;
        case ServedListener::both: {
          auto all = management_methods;
          all.insert(agent_methods.begin(), agent_methods.end());
          return all;
        }
      }
      return {};
    }
  };

  // The template of the listener's operations that the path takes, a static
  // segment winning over a parameter at the same place.
  const Template* match(ServedListener listener, const std::vector<std::string>& segments) const {
    const Template* best = nullptr;
    // Records for each segment of the best match whether it was static. Vectors compare from the
    // left with true above false: for "/runs/latest", the template "/runs/latest" gives {true,
    // true} and beats "/runs/{id}" with {true, false}. On a tie the earlier template stays.
    std::vector<bool> best_static;
    for (const auto& t : templates_) {
      // Templates with no operation on this listener are skipped before ranking, so they cannot
      // hide one that has.
      if (t.segments.size() != segments.size() || t.methods(listener).empty()) continue;
      std::vector<bool> statics;
      bool matches = true;
      for (std::size_t i = 0; i < segments.size() && matches; ++i) {
        if (is_parameter(t.segments[i])) {
          // A parameter needs a value: "/runs/" does not match "/runs/{id}".
          matches = !segments[i].empty();
          statics.push_back(false);
        } else {
          // Only the request's segment is decoded, after the path was split, so an encoded slash
          // stays inside its segment.
          matches = t.segments[i] == percent_decoded(segments[i]);
          statics.push_back(true);
        }
      }
      if (matches && (best == nullptr || statics > best_static)) {
        best = &t;
        best_static = std::move(statics);
      }
    }
    return best;
  }

  // The schema with the component schemas it reaches, compiled once.
  td::Result<std::shared_ptr<const spec::CompiledSchema>, std::string> compile(
      const std::string& pointer, const json::value& schema) const {
    // Held during compilation too, so two threads cannot compile the same schema at once.
    std::lock_guard lock(mutex_);
    if (auto it = compiled_.find(pointer); it != compiled_.end()) return it->second;
    const auto& components = document_.at("components").at("schemas").as_object();
    std::set<std::string> names;
    collect_component_refs(schema, names);
    // Follows references until no new name turns up. If A refers to B and B back to A, A is
    // already in names the second time and is not queued again, so cycles end.
    std::vector<std::string> pending(names.begin(), names.end());
    while (!pending.empty()) {
      const std::string name = pending.back();
      pending.pop_back();
      const auto* component = components.if_contains(name);
      // A reference to a component that does not exist is not copied either; it stays unresolved
      // in the schema given to the compiler.
      if (component == nullptr) continue;
      std::set<std::string> more;
      collect_component_refs(*component, more);
      for (const auto& m : more)
        if (names.insert(m).second) pending.push_back(m);
    }
    json::object reached;
    for (const auto& name : names)
      if (const auto* component = components.if_contains(name)) reached[name] = *component;
    json::object root;
    // The allOf wrapper keeps the schema's own keys apart from "components", which must sit at the
    // root for "#/components/schemas/..." to resolve.
    root["allOf"] = json::array{schema};
    root["components"] = json::object{{"schemas", std::move(reached)}};
    auto compiled = spec::compile_json_schema(root);
    // A failure is not cached, so the next exchange with this schema tries again and reports it
    // again.
    if (!compiled) return std::unexpected(compiled.error().message);
    compiled_.emplace(pointer, *compiled);
    return *compiled;
  }

  // Keeps failure messages short: a body of 601 bytes shows its first 600 and an ellipsis, one of
  // 600 is shown whole.
  static std::string excerpt(std::string_view body) {
    constexpr std::size_t limit = 600;
    if (body.size() <= limit) return std::string(body);
    return std::string(body.substr(0, limit)) + "…";
  }

  json::value document_;
  std::string error_;
  std::vector<Template> templates_;
  // Guards compiled_, which is mutable so that the const findings can fill it.
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<const spec::CompiledSchema>> compiled_;
};

// The document is read on first use and kept for the process; the language makes this
// initialisation happen once even when threads race.
const Document& served_document() {
  static const Document document;
  return document;
}

std::mutex& listeners_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers must hold listeners_mutex while they use the map or an iterator into it.
std::map<std::uint16_t, ServedListener>& listeners() {
  static std::map<std::uint16_t, ServedListener> ports;
  return ports;
}

// The last value of a header in the last header block (curl hands over the
// blocks of interim answers too).
std::string header_value(std::string_view headers, std::string_view name) {
  while (headers.ends_with("\r\n")) headers.remove_suffix(2);
  // With the trailing line ends removed, the last blank line is the one before the final block, so
  // headers of an interim answer are left out.
  if (const auto last = headers.rfind("\r\n\r\n"); last != std::string_view::npos)
    headers = headers.substr(last + 4);
  // The name must be given in lower case, as only the header's side is lowered. A repeated header
  // keeps its last value, and a missing one gives an empty string.
  std::string value;
  std::size_t at = 0;
  while (at < headers.size()) {
    auto end = headers.find('\n', at);
    if (end == std::string_view::npos) end = headers.size();
    const std::string_view line = headers.substr(at, end - at);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && lower(trim(line.substr(0, colon))) == name)
      value = std::string(trim(line.substr(colon + 1)));
    at = end + 1;
  }
  return value;
}

// Called for each exchange through the answer hook. URLs without a scheme or an explicit numeric
// port are ignored, as they cannot name a registered listener.
void check_served_exchange(const Exchange& x) {
  // "http://127.0.0.1:PORT/path?query"
  const auto scheme = x.url.find("://");
  if (scheme == std::string_view::npos) return;
  const auto path_at = x.url.find('/', scheme + 3);
  const std::string_view authority =
      x.url.substr(scheme + 3, path_at == std::string_view::npos ? path_at : path_at - scheme - 3);
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return;
  int port = 0;
  for (char c : authority.substr(colon + 1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return;
    port = port * 10 + (c - '0');
  }
  ServedListener listener;
  {
    // The lock covers the lookup alone and is released before the document check, which may have
    // to compile a schema.
    std::lock_guard lock(listeners_mutex());
    auto it = listeners().find(static_cast<std::uint16_t>(port));
    if (it == listeners().end()) return;
    listener = it->second;
  }
  const std::string content_type = header_value(x.headers, "content-type");
  const std::string content_encoding = header_value(x.headers, "content-encoding");
  const std::string_view target =
      path_at == std::string_view::npos ? std::string_view("/") : x.url.substr(path_at);
  // ADD_FAILURE does not stop the test, so every finding of an exchange is reported.
  for (const auto& finding : served_document_findings(
           listener,
           {x.method, target, x.request_body, x.status, content_type, content_encoding, x.body}))
    ADD_FAILURE() << "the API document disagrees: " << finding;
}

}  // namespace

// Registering a port again for the other listener widens it to both. Entries are not removed, so a
// port stays checked for the rest of the process.
void check_answers_from(std::uint16_t port, ServedListener listener) {
  {
    std::lock_guard lock(listeners_mutex());
    auto [it, added] = listeners().emplace(port, listener);
    if (!added && it->second != listener) it->second = ServedListener::both;
  }
  // Stored after the port is in the map, so the hook already finds it on the first exchange.
  answer_check().store(&check_served_exchange);
}

const boost::json::value& served_api_document() { return served_document().json(); }

std::vector<std::string> served_document_findings(ServedListener listener,
                                                  const ServedExchange& exchange) {
  return served_document().findings(listener, exchange);
}

}  // namespace td::testing
