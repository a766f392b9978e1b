/*
 * Validates one Targets object and provides the IPv4 network parser and the attribute-name test it
 * relies on. The set of source fields that are present is first reduced to a kind, and that kind
 * steers the rest: whether query fields are allowed, which query rules run and what form the
 * right-hand side of an attribute must take. Problems are appended to the caller's Diagnostics and
 * checking continues. The kind must be settled first, because later steps dereference the source
 * object on the strength of it.
 */
#include "td-spec/file/rules_targets.hpp"

#include <fmt/format.h>

#include "td-core/glob.hpp"
#include "td-core/selector.hpp"
#include "td-core/text.hpp"
#include "td-core/types/names.hpp"

namespace td::spec {
namespace {

// `none` stands for combinations of fields that fit no kind, not just for an empty source.
enum class SourceKind { query, pushes, hosts, none };

// The tests exclude one another, so their order does not matter. Of the eight combinations of
// connection, object and hosts, three have a kind; an object alone, or hosts together with a
// connection, ends up as none.
SourceKind source_kind(const TargetSource& source) {
  if (source.connection && source.object && !source.hosts) return SourceKind::query;
  if (source.connection && !source.object && !source.hosts) return SourceKind::pushes;
  if (source.hosts && !source.connection && !source.object) return SourceKind::hosts;
  return SourceKind::none;
}

bool query_fields_set(const TargetSource& source) {
  return source.network_view || !source.networks.empty() || !source.network_attrs.empty() ||
         source.name || source.dns_view;
}

std::optional<std::uint8_t> read_octet(std::string_view text) {
  // A leading zero is refused because some parsers read such an octet as octal: "0" passes and
  // "010" does not. Three digits at most also keeps the value at 999 or less, so the sum below
  // cannot overflow.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text.front() == '0'))
    return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// A column of pushed records: [a-z][a-z0-9_]*, at most 63 bytes.
bool is_column_name(std::string_view text) {
  // The emptiness test comes first because front() on an empty view is undefined. The first byte
  // is tested on its own since digits and underscores are allowed only after it.
  if (text.empty() || text.size() > 63 || !(text.front() >= 'a' && text.front() <= 'z'))
    return false;
  return rules_detail::all_bytes(text, rules_detail::is_word_char);
}

bool is_view_text(std::string_view text) {
  return !text.empty() && text.size() <= 256 && !rules_detail::has_control_char(text);
}

}  // namespace

std::optional<Ipv4Cidr> parse_ipv4_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Ipv4Cidr cidr;
  // Splits at the first slash. A second slash ends up in the prefix text, where the digit test
  // refuses it.
  const auto parts = split_dotted(text.substr(0, slash));
  if (parts.size() != 4) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) {
    auto octet = read_octet(parts[i]);
    if (!octet) return std::nullopt;
    cidr.address[i] = *octet;
  }
  std::string_view prefix = text.substr(slash + 1);
  // A single plus sign is accepted, so "/+24" reads as 24; with "++24" the second sign fails the
  // digit test.
  if (prefix.starts_with('+')) prefix.remove_prefix(1);
  if (prefix.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    // Leaving as soon as the value passes 255 keeps a long run of digits from overflowing. Without
    // it "4294967320" would wrap to 24 in a 32-bit unsigned and look valid.
    if (value > 255) return std::nullopt;
  }
  if (value > 32) return std::nullopt;
  cidr.prefix = static_cast<std::uint8_t>(value);
  return cidr;
}

bool is_valid_extattr_name(std::string_view text) {
  if (text.empty() || text.size() > 128 || rules_detail::has_control_char(text)) return false;
  // One of these four characters disqualifies the name wherever it stands. Spaces and upper-case
  // letters are not refused by this test.
  return text.find_first_of("=~,&") == std::string_view::npos;
}

void check_targets_object(std::string_view file, const Targets& targets, Diagnostics& out) {
  const auto& source = targets.source;
  const SourceKind kind = source_kind(source);

  // 1.
  if (kind == SourceKind::none) {
    push_syntax_error(
        out, file, "targets.source",
        "source names a connection (with an Infoblox query or for pushes) or hosts, not both",
        "spec.source");
  } else if (kind != SourceKind::query && query_fields_set(source)) {
    // Reported only when the source has a usable kind, so a source that is already malformed gets
    // a single error for step 1.
    push_syntax_error(
        out, file, "targets.source",
        "query fields (networkView, networks, networkAttrs, name, dnsView) need an object",
        "spec.source");
  }

  // 2.
  if (source.connection && !core::is_valid_dns_label(*source.connection)) {
    push_syntax_error(
        out, file, "spec.invalid_name",
        fmt::format("invalid connection name {}", core::debug_quote(*source.connection)),
        "spec.source.connection");
  }

  // 3.
  if (kind == SourceKind::query) {
    // Kind query implies that the object is set, so it can be dereferenced here and again in step
    // 6.
    if (*source.object == WapiObject::record_host) {
      if (source.network_view || !source.networks.empty() || !source.network_attrs.empty()) {
        push_syntax_error(out, file, "targets.query",
                          "networkView, networks and networkAttrs are for ipv4address",
                          "spec.source");
      }
      if (!source.name) {
        push_syntax_error(out, file, "targets.query", "record:host takes a name pattern",
                          "spec.source");
      } else if (auto glob = core::compile_glob_pattern(*source.name); !glob) {
        push_syntax_error(
            out, file, "targets.query",
            fmt::format("name {}: {}", core::debug_quote(*source.name), glob.error().message),
            "spec.source.name");
      }
    } else {
      if (source.name || source.dns_view) {
        push_syntax_error(out, file, "targets.query", "name and dnsView are for record:host",
                          "spec.source");
      }
      // Equality of the two tests means both lists are empty or both are filled. Either case is an
      // error, so exactly one of them has to be given.
      if (source.networks.empty() == source.network_attrs.empty()) {
        push_syntax_error(out, file, "targets.query", "ipv4address takes networks or networkAttrs",
                          "spec.source");
      }
      for (const auto& network : source.networks) {
        // The parsed network is discarded; this asks only whether the text has the right form.
        if (!parse_ipv4_cidr(network)) {
          push_syntax_error(
              out, file, "targets.query",
              fmt::format("{} is not an IPv4 network in CIDR notation", core::debug_quote(network)),
              "spec.source.networks");
        }
      }
      for (const auto& [key, value] : source.network_attrs) {
        if (!is_valid_extattr_name(key) || value.size() > 256 ||
            rules_detail::has_control_char(value)) {
          push_syntax_error(out, file, "targets.query",
                            fmt::format("invalid extensible attribute {}", core::debug_quote(key)),
                            "spec.source.networkAttrs");
        }
      }
    }
    // Both views are checked whatever the object is, so a malformed view on the wrong object is
    // reported here in addition to the mismatch above.
    for (const auto* view : {&source.network_view, &source.dns_view}) {
      if (*view && !is_view_text(**view)) {
        push_syntax_error(out, file, "targets.query",
                          fmt::format("invalid view {}", core::debug_quote(**view)), "spec.source");
      }
    }
  }

  // 4.
  if (targets.max < 1 || targets.max > 20000)
    push_syntax_error(out, file, "targets.max", "max is 1 to 20000", "spec.max");

  // 5.
  if (targets.limits.removed_percent && *targets.limits.removed_percent > 100) {
    push_syntax_error(out, file, "targets.limits", "removedPercent is at most 100", "spec.limits");
  }

  // 6.
  for (const auto& [name, from] : targets.attrs) {
    const std::string path = "spec.attrs." + name;
    // Attribute names follow the column-name rule, and "key", "address" and "name" are reserved on
    // top of it.
    const bool name_ok = name.size() <= 63 && is_column_name(name) && name != "key" &&
                         name != "address" && name != "name";
    if (!name_ok) {
      push_syntax_error(
          out, file, "targets.attr",
          fmt::format("attribute {} must match [a-z][a-z0-9_]* and not be key, address or name",
                      core::debug_quote(name)),
          path);
    }
    // Each case stores just the tail of the message, and one push after the switch completes it.
    // The view points at string literals, so it remains valid there.
    std::optional<std::string_view> reason;
    const std::string_view text = from;
    switch (kind) {
      case SourceKind::query: {
        const bool ipv4 = *source.object == WapiObject::ipv4address;
        // 9 and 17 are the lengths of "extattrs." and "network.extattrs.", so
        // "network.extattrs.Site" leaves "Site" for the name test. The longer form is accepted for
        // ipv4address only.
        const bool ok = (text.starts_with("extattrs.") && is_valid_extattr_name(text.substr(9))) ||
                        (ipv4 && text.starts_with("network.extattrs.") &&
                         is_valid_extattr_name(text.substr(17)));
        if (!ok) {
          reason = ipv4 ? "is not extattrs.<attribute> or network.extattrs.<attribute>"
                        : "is not extattrs.<attribute>";
        }
        break;
      }
      case SourceKind::pushes:
        if (!is_column_name(text)) reason = "is not a column name ([a-z][a-z0-9_]*)";
        break;
      case SourceKind::hosts:
        // 7 is the length of "labels.". The prefix test must stay on the left: for shorter text,
        // substr(7) would throw std::out_of_range.
        if (!text.starts_with("labels.") || !core::validate_label_key(text.substr(7))) {
          reason = "is not labels.<label key>";
        }
        break;
      // Step 1 has already reported the source, and without a kind there is no form to hold the
      // text to. The name check above still applies.
      case SourceKind::none: break;
    }
    if (reason) {
      push_syntax_error(out, file, "targets.attr",
                        fmt::format("attribute {}: {} {}", name, core::debug_quote(from), *reason),
                        path);
    }
  }
}

}  // namespace td::spec
