/*
 * Walks a parsed recording once, in step order, and lets each step append to one shared builder
 * that holds the script lines, warnings, hosts and typed values. A step on an element first has
 * its recorded selectors ranked, then the best one is written into an app call. The first navigate
 * step with a URL becomes the start page of the Test instead of a script line. At the end the
 * lines are joined, placed in a Test document and, with an interval, a Monitor document is built
 * beside it. Both go through the spec reader before they are returned, so a document it refuses
 * ends the import with an error.
 */
#include "td-runner/import/chrome.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-core/json.hpp"
#include "td-core/json_write.hpp"
#include "td-core/text.hpp"
#include "td-core/types/names.hpp"
#include "td-core/types/spec_kind.hpp"
#include "td-core/unicode.hpp"
#include "td-core/web_url.hpp"
#include "td-runner/check/check.hpp"
#include "td-spec/canonical.hpp"
#include "td-spec/file/read.hpp"

namespace td::runner {

namespace json = boost::json;

// The prefix depends on kind alone, so a Monitor document that the spec reader refuses also reads
// "invalid test: ", because it is built with the test kind.
std::string ChromeImportError::text() const {
  return (kind == ChromeImportErrorKind::recording ? "invalid recording: " : "invalid test: ") +
         message;
}

std::string json_string_literal(std::string_view text) {
  std::string out;
  core::append_json_string(out, text);
  return out;
}

// Collects the set fields as pairs and then joins them, so the commas come out right whichever of
// role and name is present. The pairs hold views into this selector, not copies. A role of button
// without a name gives { role: "button" }.
std::string ScriptSelector::script_form() const {
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  switch (kind) {
    case ScriptSelectorKind::role_name:
      if (role) fields.emplace_back("role", *role);
      if (name) fields.emplace_back("name", *name);
      break;
    case ScriptSelectorKind::text: fields.emplace_back("text", value); break;
    case ScriptSelectorKind::css: fields.emplace_back("css", value); break;
    case ScriptSelectorKind::xpath: fields.emplace_back("xpath", value); break;
    case ScriptSelectorKind::pierce: fields.emplace_back("pierce", value); break;
  }
  std::string out = "{ ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fields[i].first;
    out += ": ";
    out += json_string_literal(fields[i].second);
  }
  out += " }";
  return out;
}

namespace {

// For the kinds that carry a single text in value. Role and name stay unset, as script_form does
// not read them for these kinds.
ScriptSelector plain(ScriptSelectorKind kind, std::string_view value) {
  ScriptSelector s;
  s.kind = kind;
  s.value = std::string(value);
  return s;
}

// Splits the text after "aria/" into a name and a trailing [role="…"]. For Save[role="button"] the
// marker is at 4, the role starts at 11 and is 19 - 2 - 11 = 6 characters long. Text without such
// an ending becomes the name as a whole.
ScriptSelector aria_selector(std::string_view rest) {
  constexpr std::string_view marker = "[role=\"";
  ScriptSelector s;
  s.kind = ScriptSelectorKind::role_name;
  if (rest.size() >= 2 && rest.ends_with("\"]")) {
    // The last marker is the one that counts, so a name may itself contain the marker text. The
    // ending is tested first, since a marker in the middle, as in a[role="x"]b, belongs to the
    // name.
    auto at = rest.rfind(marker);
    // A marker whose own quote is the closing one has no role between them:
    // the whole text is a name.
    if (at != std::string_view::npos && at + marker.size() <= rest.size() - 2) {
      auto name = rest.substr(0, at);
      s.role = std::string(rest.substr(at + marker.size(), rest.size() - 2 - at - marker.size()));
      // An empty name is left unset so that the script asks for the role alone and not for an
      // element with an empty name.
      if (!name.empty()) s.name = std::string(name);
      return s;
    }
  }
  s.name = std::string(rest);
  return s;
}

}  // namespace

// Maps the prefix of a recorded part to a selector kind and a preference: 0 for aria, 1 for text,
// 2 for CSS, 3 for XPath and single pierce parts, 4 for chains, 5 for what is left without a
// usable text. The source keeps the parts as recorded, prefixes included.
SelectorCandidate convert_recorder_selector(const std::vector<std::string>& parts) {
  SelectorCandidate c;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) c.source += " >> ";
    c.source += parts[i];
  }
  // Guards the calls of back() and front() below, which need at least one part. The import itself
  // does not pass an empty chain, since recorded_chains leaves those out.
  if (parts.empty()) {
    c.selector = plain(ScriptSelectorKind::css, "");
    c.preference = 5;
    return c;
  }
  // A chain leads through shadow hosts to its last part. Only that part goes into the selector, so
  // #host followed by pierce/#b becomes { pierce: "#b" }; the hosts remain visible in source.
  if (parts.size() >= 2) {
    std::string_view last = parts.back();
    if (last.starts_with("pierce/")) last.remove_prefix(7);
    c.selector = plain(ScriptSelectorKind::pierce, last);
    c.preference = 4;
    return c;
  }
  std::string_view part = parts.front();
  if (part.starts_with("aria/")) {
    auto rest = part.substr(5);
    // A bare "aria/" names nothing, so its whole text is kept as CSS with the worst preference and
    // is chosen only when there is no better alternative.
    if (rest.empty()) {
      c.selector = plain(ScriptSelectorKind::css, part);
      c.preference = 5;
    } else {
      c.selector = aria_selector(rest);
      c.preference = 0;
    }
  } else if (part.starts_with("text/")) {
    c.selector = plain(ScriptSelectorKind::text, part.substr(5));
    c.preference = 1;
  } else if (part.starts_with("xpath/")) {
    // Only the six characters "xpath/" are removed, and the slashes after them belong to the
    // expression: xpath///b becomes //b.
    c.selector = plain(ScriptSelectorKind::xpath, part.substr(6));
    c.preference = 3;
  } else if (part.starts_with("pierce/")) {
    c.selector = plain(ScriptSelectorKind::pierce, part.substr(7));
    c.preference = 3;
  } else {
    c.selector = plain(ScriptSelectorKind::css, part);
    c.preference = 2;
  }
  return c;
}

namespace {

// ------------------------------------------------------------ reading the recording

const json::value* member(const json::value& step, std::string_view key) {
  // Null when the step is not an object or lacks the key, so callers can pass an element of any
  // JSON kind. A member whose value is JSON null still gives a pointer.
  const auto* object = step.if_object();
  if (!object) return nullptr;
  return object->if_contains(key);
}

// The view points into the recording and is valid only as long as that value lives unchanged. A
// member of another JSON kind counts as missing.
std::optional<std::string_view> string_member(const json::value& step, std::string_view key) {
  const auto* v = member(step, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

// For callers to whom a missing, a non-string and an empty member are all the same. Where the
// difference matters, string_member is used instead.
std::string_view text_member(const json::value& step, std::string_view key) {
  return string_member(step, key).value_or(std::string_view{});
}

struct NavigationEvent {
  std::optional<std::string> url;
  std::optional<std::string> title;
};

// Takes the first asserted event of type navigation and ignores later ones. Its empty URL or blank
// title is left unset, so the result may hold neither; it still tells the caller that a navigation
// took place.
std::optional<NavigationEvent> navigation_asserted_event(const json::value& step) {
  const auto* events = member(step, "assertedEvents");
  if (!events || !events->is_array()) return std::nullopt;
  for (const auto& event : events->get_array()) {
    if (text_member(event, "type") != "navigation" || !string_member(event, "type")) continue;
    NavigationEvent nav;
    if (auto url = string_member(event, "url"); url && !url->empty()) nav.url = std::string(*url);
    if (auto title = string_member(event, "title")) {
      auto trimmed = core::trim_white_space(*title);
      if (!trimmed.empty()) nav.title = std::string(trimmed);
    }
    return nav;
  }
  return std::nullopt;
}

// An absolute URL with its host, origin and path as browsers read them;
// none for other texts. An empty host (file:///x) counts as none.
struct ParsedUrl {
  std::optional<std::string> host;
  std::string origin;
  std::string path;
};

// Changes only A to Z, byte by byte, so the length and any UTF-8 bytes stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  auto url = core::parse_web_url(text);
  if (!url) return std::nullopt;
  ParsedUrl out;
  if (url->host && !url->host->empty()) out.host = *url->host;
  out.origin = url->origin();
  out.path = url->path();
  return out;
}

// Nothing both for a text that is no URL and for a URL without a host, so neither adds an entry to
// the allowed hosts.
std::optional<std::string> url_host_text(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  return url->host;
}

std::string step_label(const std::optional<std::string>& title, std::string_view url) {
  if (title) return *title;
  if (auto parsed = parse_url(url)) return parsed->host.value_or("") + parsed->path;
  return std::string(url);
}

// ------------------------------------------------------------ the builder

struct ImportScriptBuilder {
  // Append only: typed values record positions in this list, so inserting or removing an earlier
  // line would shift them.
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
  std::vector<api::TypedValue> typed_values;
  std::vector<std::string> upload_names;
  // The recorded target text of the page the script is on, not its shortened label. It starts as
  // "main", so a recording that stays on its first page gets no page waits.
  std::string current_page = "main";
  std::map<std::string, std::uint32_t> label_counts;
  std::uint32_t dropped_passwords = 0;
  bool warned_input_before_navigation = false;
  // Unset until the first navigate step with a URL. Besides the address it tells whether a
  // navigate step opens the Test or becomes a call, and whether input came too early.
  std::optional<std::string> start_url;
  // A sorted set, so a host visited many times is listed once, and the warning and allowHosts give
  // the same order.
  std::set<std::string> hosts;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> viewport;

  void add_host_of(std::string_view url) {
    if (auto host = url_host_text(url)) hosts.insert(*host);
  }

  // Opens a named part of the script after a blank line. A label seen before gets its count: the
  // second "Shop" becomes "Shop (2)".
  void begin_step_section(const std::string& label) {
    auto count = ++label_counts[label];
    auto section = count == 1 ? label : fmt::format("{} ({})", label, count);
    lines.emplace_back();
    lines.push_back("app.step(" + json_string_literal(section) + ");");
  }

  // An event without a URL still opens a section, named by its title or else "page", but gives no
  // wait, as there is no address to wait for.
  void add_navigation_wait(const NavigationEvent& event) {
    begin_step_section(step_label(event.title, event.url ? std::string_view(*event.url) : "page"));
    if (event.url) lines.push_back("app.waitFor({ url: " + json_string_literal(*event.url) + " });");
  }

  // The step as recorded, but for a typed value: a password typed into a
  // field without usable selectors must not reach the Test file.
  void add_unconverted_step(std::size_t number, const json::value& step, std::string_view reason) {
    // Works on a copy, since the recording is const and the value has to be taken out before the
    // step is written as text.
    json::value copy = core::sort_json_object_keys(step);
    if (auto* object = copy.if_object()) object->erase("value");
    lines.push_back("// TODO(import): " + core::to_json_text(copy));
    warnings.push_back(fmt::format("step {}: {}", number, reason));
  }
};

// Searches the lower-cased JSON text of all alternatives, not just the chosen one. A field picked
// as { name: "Login" } still counts when another alternative is #pwd. A step without selectors
// gives false.
bool selectors_look_like_password(const json::value& step) {
  const auto* selectors = member(step, "selectors");
  std::string text = selectors ? core::to_lower(core::to_json_text(*selectors)) : std::string{};
  for (std::string_view word : {"password", "passwort", "passwd", "pwd", "kennwort",
                                "mot de passe", "contrase\u00f1a"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// The alternatives of a step's `selectors`: strings, or arrays of their
// string elements.
std::vector<std::vector<std::string>> recorded_chains(const json::value& step) {
  std::vector<std::vector<std::string>> chains;
  const auto* selectors = member(step, "selectors");
  if (!selectors || !selectors->is_array()) return chains;
  for (const auto& alternative : selectors->get_array()) {
    if (alternative.is_string()) {
      chains.push_back({std::string(alternative.get_string())});
    } else if (alternative.is_array()) {
      std::vector<std::string> parts;
      for (const auto& part : alternative.get_array())
        if (part.is_string()) parts.emplace_back(part.get_string());
      if (!parts.empty()) chains.push_back(std::move(parts));
    }
  }
  return chains;
}

// Writes the line of alternatives itself, before the caller adds the action, so the comment stands
// right above the call. Returns nothing when no alternative holds a string, and then neither a
// line nor a warning has been added.
std::optional<SelectorCandidate> choose_step_selector(const json::value& step, std::size_t number,
                                                      ImportScriptBuilder& b) {
  std::vector<SelectorCandidate> candidates;
  for (const auto& chain : recorded_chains(step))
    candidates.push_back(convert_recorder_selector(chain));
  if (candidates.empty()) return std::nullopt;
  // The sort is stable so that alternatives of equal preference keep their recorded order and the
  // same recording gives the same script each time.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.preference < b.preference; });
  if (candidates.size() >= 2) {
    std::string others;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      if (i > 1) others += " | ";
      others += candidates[i].source;
    }
    b.lines.push_back("// alternatives: " + others);
  }
  // The front is the best after sorting, so 3 or more here means that no role, name, text or plain
  // CSS alternative was recorded.
  if (candidates.front().preference >= 3)
    b.warnings.push_back(
        fmt::format("step {}: only an XPath or pierce selector ({}); prefer a role and name",
                    number, candidates.front().selector.script_form()));
  return std::move(candidates.front());
}

bool is_file_input(const json::value& step, std::string_view value) {
  constexpr std::string_view fakepath = "c:\\fakepath\\";
  if (value.size() >= fakepath.size() && ascii_lower(value.substr(0, fakepath.size())) == fakepath)
    return true;
  const auto* selectors = member(step, "selectors");
  if (!selectors) return false;
  std::string text = core::to_lower(core::to_json_text(*selectors));
  // The JSON text writes the quotes inside a selector as \", so input[type="file"] would not be
  // found as it stands. The loop drops the backslash before each such quote.
  std::string unescaped;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
      unescaped += '"';
      ++i;
    } else {
      unescaped += text[i];
    }
  }
  return unescaped.find("type=\"file\"") != std::string::npos ||
         unescaped.find("type=file") != std::string::npos;
}

// Looks at the last element of a path. In form > select#size that is select#size, where # follows
// the six letters of "select"; in select-box a hyphen follows, so it is another element.
bool names_select_element(std::string_view text) {
  if (text.starts_with("xpath/")) {
    auto x = text.substr(6);
    auto slash = x.rfind('/');
    auto last = slash == std::string_view::npos ? x : x.substr(slash + 1);
    return last == "select" || last.starts_with("select[");
  }
  // Past the XPath case a slash means a prefixed form such as aria/ or text/, whose words say
  // nothing about the element's tag.
  if (text.find('/') != std::string_view::npos) return false;
  auto cut = text.find_last_of(" >+~");
  auto last = cut == std::string_view::npos ? text : text.substr(cut + 1);
  if (!last.starts_with("select")) return false;
  if (last.size() == 6) return true;
  char next = last[6];
  return next == '#' || next == '.' || next == ':' || next == '[';
}

bool is_select_element(const json::value& step) {
  const auto* selectors = member(step, "selectors");
  if (!selectors || !selectors->is_array()) return false;
  for (const auto& alternative : selectors->get_array()) {
    const json::value* last = &alternative;
    if (alternative.is_array()) {
      // An empty array has no last element, and calling back() on it would be undefined.
      if (alternative.get_array().empty()) continue;
      last = &alternative.get_array().back();
    }
    if (last->is_string() && names_select_element(last->get_string())) return true;
  }
  return false;
}

// The order of the cases decides: file input, then select element, then password field, then plain
// text. Only the last case lists the value in typed_values. A missing or non-string value is taken
// as empty text.
void type_into(const json::value& step, std::size_t number, const std::string& selector,
               ImportScriptBuilder& b) {
  std::string_view value = text_member(step, "value");
  if (is_file_input(step, value)) {
    auto cut = value.find_last_of("\\/");
    auto file = core::trim_white_space(cut == std::string_view::npos ? value
                                                                      : value.substr(cut + 1));
    if (file.empty()) {
      b.add_unconverted_step(number, step, "a file input without a file name");
      return;
    }
    std::string file_name(file);
    b.lines.push_back("// TODO(import): add " + json_string_literal(file_name) +
                      " to spec.files (as text or base64)");
    b.lines.push_back("app.upload(" + selector + ", " + json_string_literal(file_name) + ");");
    b.warnings.push_back(
        fmt::format("step {}: uploads {}: add the file to spec.files", number, file_name));
    // A file uploaded twice is listed once. The names are later handed to the script check as
    // known files.
    if (std::find(b.upload_names.begin(), b.upload_names.end(), file_name) == b.upload_names.end())
      b.upload_names.push_back(file_name);
    return;
  }
  if (is_select_element(step)) {
    b.lines.push_back("app.select(" + selector + ", " + json_string_literal(value) + ");");
    return;
  }
  // From here on the recorded value is not used: the script line, the warning and the counter are
  // written without it.
  if (selectors_look_like_password(step)) {
    ++b.dropped_passwords;
    b.lines.push_back(
        "// TODO(import): the recorded password was dropped; name its Secret in spec.secrets: "
        "password = { secretRef = \"\u2026\" }");
    b.lines.push_back("app.fill(" + selector + ", app.secret(\"password\"));");
    b.warnings.push_back(fmt::format(
        "step {}: password value dropped; the script fills app.secret(\"password\")", number));
    return;
  }
  b.lines.push_back("app.fill(" + selector + ", " + json_string_literal(value) + ");");
  // The fill was just pushed, so the size of the list is its position counted from 1. The length
  // is in code points, so a character of several UTF-8 bytes counts once.
  b.typed_values.push_back(api::TypedValue{.line = static_cast<std::uint32_t>(b.lines.size()),
                                           .selector = selector,
                                           .length = core::count_code_points(value)});
}

void wait_for_element(const json::value& step, std::size_t number, const std::string& selector,
                      ImportScriptBuilder& b) {
  const auto* visible = member(step, "visible");
  // Only an explicit false asks for a hidden element. A missing member or one of another kind
  // gives the plain wait.
  if (visible && visible->is_bool() && !visible->get_bool())
    b.lines.push_back("app.waitFor(" + selector + ", { state: \"hidden\" });");
  else
    b.lines.push_back("app.waitFor(" + selector + ");");
  std::string conditions;
  // The keys are tried in this fixed order, so the comment reads "operator, count" even when the
  // recording has count first. The wait above is still written; only the extra conditions are left
  // to the user.
  for (std::string_view key : {"operator", "count", "attributes", "properties"}) {
    if (!member(step, key)) continue;
    if (!conditions.empty()) conditions += ", ";
    conditions += key;
  }
  if (!conditions.empty()) {
    b.lines.push_back("// TODO(import): conditions not converted: " + conditions);
    b.warnings.push_back(
        fmt::format("step {}: waitForElement conditions not converted ({})", number, conditions));
  }
}

// Handles the step types that act on one element: choose the selector, add hints, write the
// action, then wait for a navigation it caused. Without a selector it stops early, so that step's
// asserted navigation gets no section either.
void element_step(const json::value& step, std::size_t number, std::string_view type,
                  ImportScriptBuilder& b) {
  auto chosen = choose_step_selector(step, number, b);
  if (!chosen) {
    b.add_unconverted_step(number, step, "no selector");
    return;
  }
  const std::string s = chosen->selector.script_form();
  if (!b.start_url && !b.warned_input_before_navigation) {
    b.warnings.push_back(fmt::format("step {}: input before the first navigation", number));
    b.warned_input_before_navigation = true;
  }
  const auto* frame = member(step, "frame");
  auto kind = chosen->selector.kind;
  // The hint is given for CSS, XPath and pierce selectors only; role, name and text selectors get
  // none. An empty frame array means the page itself.
  if (frame && frame->is_array() && !frame->get_array().empty() &&
      (kind == ScriptSelectorKind::css || kind == ScriptSelectorKind::xpath ||
       kind == ScriptSelectorKind::pierce)) {
    std::string path;
    for (const auto& element : frame->get_array()) {
      if (!path.empty()) path += ", ";
      path += core::to_json_text(element);
    }
    b.lines.push_back("// TODO(import): in frame [" + path +
                      "]; add frame: \"<its title, name or URL>\" to the selector when it also "
                      "matches outside");
    b.warnings.push_back(fmt::format(
        "step {}: in frame [{}] with a CSS, XPath or pierce selector: narrow it with frame", number,
        path));
  }
  if (type == "click")
    b.lines.push_back("app.click(" + s + ");");
  else if (type == "doubleClick")
    b.lines.push_back("app.click(" + s + ", { count: 2 });");
  else if (type == "hover")
    b.lines.push_back("app.hover(" + s + ");");
  else if (type == "change")
    type_into(step, number, s, b);
  else
    wait_for_element(step, number, s, b);
  // Comes after the action, because the wait is for the page that the action leads to.
  if (auto nav = navigation_asserted_event(step)) b.add_navigation_wait(*nav);
}

// Adds a page wait when the target differs from that of the previous tracked step. It has to run
// before the step's own lines are written, since the wait selects the page they act on.
void track_page(const json::value& step, std::size_t number, ImportScriptBuilder& b) {
  std::string target(text_member(step, "target"));
  if (target.empty()) target = "main";
  if (target == b.current_page) return;
  b.current_page = target;
  // Reached only when coming back from another page, as the current page starts as "main".
  if (target == "main") {
    b.lines.push_back("app.waitFor({ page: 0 });");
    return;
  }
  std::string label = target;
  auto parsed = parse_url(target);
  if (parsed && parsed->host) {
    label = parsed->origin + parsed->path;
    b.hosts.insert(*parsed->host);
  }
  b.lines.push_back("// TODO(import): the next steps ran in " + json_string_literal(label) +
                    ", taken as a popup or new tab; if it is a frame of the page, delete this "
                    "line and the app.waitFor({ page: 0 }) after them");
  b.lines.push_back("app.waitFor({ page: " + json_string_literal(label) + " });");
  b.warnings.push_back(
      fmt::format("step {}: runs in {}, imported as another page (a popup or tab); a "
                  "cross-origin frame of the page is recorded alike and needs no page wait",
                  number, label));
}

// Both integer kinds are handled, as the JSON value may hold a number as signed or unsigned. Zero,
// negative numbers, fractions and other kinds give nothing.
std::optional<std::uint64_t> positive_integer(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64() == 0 ? std::nullopt : std::optional(v->get_uint64());
  if (v->is_int64() && v->get_int64() > 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// Writes the document as canonical text and reads it back under its path, so the spec rules are
// applied to what the user will get. All messages of a refused document are joined with "; " into
// one error.
td::Result<api::ChromeImportFile, ChromeImportError> build_import_spec_file(
    const std::string& path, const json::object& document, core::SpecKind kind) {
  auto text = spec::write_canonical_object(document, kind);
  auto file = spec::parse_spec_file(path, text);
  if (!file) {
    std::string message;
    for (const auto& d : file.error()) {
      if (!message.empty()) message += "; ";
      message += d.message;
    }
    return std::unexpected(ChromeImportError{ChromeImportErrorKind::test, std::move(message)});
  }
  return api::ChromeImportFile{.path = path, .content = std::move(file->canonical)};
}

}  // namespace

td::Result<ChromeImportOutput, ChromeImportError> convert_chrome_recording_to_script(
    const ChromeImportOptions& options, const json::value& recording) {
  auto test_error = [](std::string message) {
    return std::unexpected(ChromeImportError{ChromeImportErrorKind::test, std::move(message)});
  };
  auto recording_error = [](std::string message) {
    return std::unexpected(
        ChromeImportError{ChromeImportErrorKind::recording, std::move(message)});
  };
  // The options are checked before the recording, so a bad name is reported even when the steps
  // are missing too. The name also becomes part of the file paths below.
  if (!core::is_valid_object_name(core::SpecKind::Test, options.name))
    return test_error("invalid test name " + core::debug_quote(options.name));
  if (options.selector && !options.interval)
    return test_error("the selector is the monitor's; give an interval too");
  const auto* steps_value = member(recording, "steps");
  if (!steps_value || !steps_value->is_array()) return recording_error("no steps");
  const auto& steps = steps_value->get_array();
  const std::string title(text_member(recording, "title"));

  ImportScriptBuilder b;
  b.lines.push_back("// Imported from Chrome Recorder: " + json_string_literal(title));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    const std::size_t number = i + 1;
    const std::string_view type = text_member(step, "type");
    auto nav = navigation_asserted_event(step);
    if (auto url = string_member(step, "url")) b.add_host_of(*url);
    if (nav && nav->url) b.add_host_of(*nav->url);
    // A viewport step acts on no page, and the first navigation opens the Test's own page, so
    // neither may cause a page wait.
    if (type != "setViewport" && !(type == "navigate" && !b.start_url)) track_page(step, number, b);

    if (type == "navigate") {
      auto url = string_member(step, "url");
      if (!url) {
        b.add_unconverted_step(number, step, "navigate without url");
        // The start page stays unset here, so a later navigate step that has a URL can still
        // become it.
        continue;
      }
      auto label = step_label(nav ? nav->title : std::nullopt, *url);
      // The first URL goes into the Test as startUrl, so the script only gets a section for it.
      // Later ones need a call to navigate.
      if (!b.start_url) {
        b.start_url = std::string(*url);
        b.begin_step_section(label);
      } else {
        b.begin_step_section(label);
        b.lines.push_back("app.navigate(" + json_string_literal(*url) + ");");
      }
    } else if (type == "setViewport") {
      // The Test has one viewport for the whole run, so the last step with two usable sizes wins.
      auto width = positive_integer(member(step, "width"));
      auto height = positive_integer(member(step, "height"));
      if (width && height)
        b.viewport = std::pair(*width, *height);
      else
        b.add_unconverted_step(number, step, "viewport without size");
    } else if (type == "keyDown") {
      std::string_view key = text_member(step, "key");
      const json::value* next = i + 1 < steps.size() ? &steps[i + 1] : nullptr;
      auto next_key = next ? string_member(*next, "key") : std::nullopt;
      if (!key.empty() && next && text_member(*next, "type") == "keyUp" && next_key &&
          *next_key == key) {
        b.lines.push_back("app.press(" + json_string_literal(key) + ");");
        // Either half of the key press may carry the navigation; the keyDown's is preferred. The
        // keyUp's host has to be added here because the loop does not visit that step.
        auto event = nav ? nav : navigation_asserted_event(*next);
        if (event) {
          if (event->url) b.add_host_of(*event->url);
          b.add_navigation_wait(*event);
        }
        // Skips the keyUp just used, which would otherwise be reported as not converted. Step
        // numbers still match the recording, as they come from the index.
        ++i;
      } else {
        b.add_unconverted_step(number, step, "keyDown without a matching keyUp");
      }
    } else if (type == "click" || type == "doubleClick" || type == "hover" || type == "change" ||
               type == "waitForElement") {
      element_step(step, number, type, b);
    } else {
      // An empty type stands for a missing one, a non-string one and a step that is no object at
      // all.
      b.add_unconverted_step(
          number, step,
          fmt::format("{} is not converted", type.empty() ? std::string_view("this step") : type));
    }
  }
  // Without a start page there is no startUrl for the Test, so nothing is built even when other
  // steps were converted.
  if (!b.start_url) return recording_error("the recording has no navigate step");
  b.lines.push_back(
      "// TODO(import): recordings contain no assertions; name the main heading and assert what "
      "this test proves");
  b.lines.push_back("app.waitFor({ role: \"heading\" });");
  b.warnings.push_back(
      "the recording has no assertions: a waitFor on the last page's main heading was added; "
      "name it and add assertions");
  std::string host_list;
  for (const auto& host : b.hosts) {
    if (!host_list.empty()) host_list += ", ";
    host_list += host;
  }
  b.warnings.push_back(fmt::format(
      "allowHosts lists the recorded pages' hosts ({}): add the hosts their scripts, styles and "
      "APIs load from; a run lists the requests it blocked in its output",
      host_list));
  std::string script;
  for (const auto& line : b.lines) {
    script += line;
    script += '\n';
  }

  // The Test file.
  json::object metadata{{"name", options.name}, {"owner", options.owner}};
  // An untitled recording gets no description, rather than one that ends after the colon.
  if (!title.empty()) metadata["description"] = "Imported from Chrome Recorder: " + title;
  json::array allow_hosts;
  for (const auto& host : b.hosts) allow_hosts.emplace_back(host);
  json::object browser{{"startUrl", *b.start_url}, {"allowHosts", std::move(allow_hosts)}};
  if (b.viewport)
    browser["viewport"] = json::object{{"width", b.viewport->first}, {"height", b.viewport->second}};
  // The script is copied into the document, as the script check further down still needs it.
  json::object test_doc{
      {"apiVersion", "v1"},
      {"kind", "Test"},
      {"metadata", std::move(metadata)},
      {"spec", json::object{{"timeout", "30s"}, {"browser", std::move(browser)}, {"script", script}}}};
  ChromeImportOutput out;
  auto test_file = build_import_spec_file("tests/" + options.name + ".toml", test_doc,
                                          core::SpecKind::Test);
  if (!test_file) return std::unexpected(std::move(test_file.error()));
  out.test = std::move(*test_file);

  // The builder's warnings are moved out here, so later ones have to be added to out.warnings.
  out.warnings = std::move(b.warnings);
  if (options.interval) {
    json::value selector;
    if (options.selector) {
      selector = *options.selector;
    } else {
      out.warnings.push_back(
          "the monitor's selector defaults to matchLabels role=synthetic-runner: adjust it to the "
          "runners that should run the test");
      selector = json::object{{"matchLabels", json::object{{"role", "synthetic-runner"}}}};
    }
    json::object monitor_doc{
        {"apiVersion", "v1"},
        {"kind", "Monitor"},
        {"metadata", json::object{{"name", options.name}, {"owner", options.owner}}},
        {"spec", json::object{{"test", options.name},
                              {"interval", *options.interval},
                              {"selector", std::move(selector)}}}};
    auto monitor_file = build_import_spec_file("monitors/" + options.name + ".toml", monitor_doc,
                                               core::SpecKind::Monitor);
    if (!monitor_file) return std::unexpected(std::move(monitor_file.error()));
    out.monitor = std::move(*monitor_file);
  }

  // The uploaded files are not in the Test yet, so their names are passed along as known. Findings
  // become warnings and do not refuse the import.
  ScriptCheckContext context{.param_names = {}, .file_names = b.upload_names};
  for (const auto& finding : check_test_script(script, context, ScriptTarget::Browser))
    out.warnings.push_back("script check: " + finding.message);
  out.typed_values = std::move(b.typed_values);
  out.dropped_passwords = b.dropped_passwords;
  return out;
}

}  // namespace td::runner
