/*
 * Checks reported host names, finds a semantic version in free-form text, resolves a tenant quota
 * and fills in audit events about agents. The functions do not call each other and keep no state
 * between calls, so they need no order. Input that cannot be used comes back as false or as an
 * empty optional, and the caller decides what that means.
 */
#include "td-api/agent/enroll_checks.hpp"

#include "td-api/limits.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/semver.hpp"
#include "td-core/unicode.hpp"

namespace td::api::agent {

namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool version_edge_keeps(unsigned char c) { return c == '.' || is_ascii_alnum(c); }

std::optional<std::string> lenient(std::string_view text) {
  if (auto version = core::parse_lenient_version(text)) return version->to_string();
  return std::nullopt;
}

}  // namespace

bool is_valid_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // Works on bytes, so each byte of a multi-byte UTF-8 character fails here and the 253 limit
  // counts bytes.
  for (unsigned char c : name)
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

std::optional<std::string> parse_agent_version_text(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  if (auto whole = lenient(*raw)) return whole;
  std::string_view rest = *raw;
  std::size_t pos = 0;
  // Each round takes one word and the white space after it. Leading white space gives an empty
  // word first, which is skipped below.
  while (pos < rest.size()) {
    // The next word: up to the next white space character.
    std::size_t start = pos, end = pos;
    while (end < rest.size()) {
      std::size_t next = end;
      if (core::is_white_space(core::next_code_point(rest, next))) break;
      end = next;
    }
    pos = end;
    while (pos < rest.size()) {
      std::size_t next = pos;
      if (!core::is_white_space(core::next_code_point(rest, next))) break;
      pos = next;
    }
    std::string_view word = rest.substr(start, end - start);
    // Only the ends are trimmed: "(1.30.0-rc1)" becomes "1.30.0-rc1" with its inner hyphen kept.
    while (!word.empty() && !version_edge_keeps(static_cast<unsigned char>(word.front())))
      word.remove_prefix(1);
    while (!word.empty() && !version_edge_keeps(static_cast<unsigned char>(word.back())))
      word.remove_suffix(1);
    if (word.empty()) continue;
    if (auto version = lenient(word)) return version;
  }
  return std::nullopt;
}

std::optional<std::int64_t> tenant_limit(const state::AppState& state,
                                         const store::TenantRecord& tenant, std::string_view key) {
  auto entry = [&](const boost::json::value& limits) -> std::optional<std::int64_t> {
    const auto* object = limits.if_object();
    if (!object) return std::nullopt;
    const auto* value = object->if_contains(key);
    if (!value) return std::nullopt;
    return read_limit_value(*value);
  };
  // A tenant value that is missing or unreadable counts as not set, so the default applies.
  if (auto own = entry(tenant.limits)) return own;
  return entry(state.config.tenants.default_limits);
}

store::NewAuditEvent build_agent_audit_event(const core::Uuid& agent_id, std::string_view action,
                                             boost::json::value details) {
  store::NewAuditEvent event = store::default_audit_event();
  // The agent is both actor and object.
  event.actor_kind = "agent";
  event.actor_id = agent_id.to_string();
  event.action = std::string(action);
  event.object_kind = "agent";
  event.object_id = agent_id.to_string();
  event.details = std::move(details);
  return event;
}

}  // namespace td::api::agent
