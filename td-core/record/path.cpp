/*
 * Turns the place and reason of a failed read into the texts callers show. api_text and spec_text
 * walk the same segments and differ in how they write an index; the ReadError methods join one of
 * them to the message. An empty path is left out there, so its "." form does not reach those
 * texts.
 */
#include "td-core/record/path.hpp"

#include <fmt/format.h>

namespace td::core {

std::string Path::api_text() const {
  if (segments.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& s : segments) {
    switch (s.kind) {
      case PathSegment::Kind::index:
        fmt::format_to(std::back_inserter(out), "[{}]", s.index);
        break;
      case PathSegment::Kind::key:
        // The first segment gets no dot, and an index adds none either: key, index, key gives
        // files[2].path.
        if (!first) out += '.';
        out += s.key;
        break;
      case PathSegment::Kind::unknown:
        if (!first) out += '.';
        out += '?';
        break;
    }
    first = false;
  }
  return out;
}

std::string Path::spec_text() const {
  if (segments.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& s : segments) {
    if (!first) out += '.';
    first = false;
    switch (s.kind) {
      case PathSegment::Kind::index: fmt::format_to(std::back_inserter(out), "{}", s.index); break;
      case PathSegment::Kind::key: out += s.key; break;
      case PathSegment::Kind::unknown: out += '?'; break;
    }
  }
  return out;
}

std::string ReadError::detail() const {
  if (path.empty()) return message;
  return fmt::format("{}: {}", path.api_text(), message);
}

std::string ReadError::spec_detail() const {
  if (path.empty()) return message;
  return fmt::format("{}: {}", path.spec_text(), message);
}

std::string ReadError::query_detail() const {
  bool known = false;
  // One key or index anywhere is enough to show the path; an empty path leaves known false, as do
  // unknown segments alone.
  for (const auto& s : path.segments) known = known || s.kind != PathSegment::Kind::unknown;
  if (!known) return fmt::format("Failed to deserialize query string: {}", message);
  return fmt::format("Failed to deserialize query string: {}: {}", path.api_text(), message);
}

std::string ReadError::config_text() const {
  if (path.empty()) return message + "\n";
  return fmt::format("{}\nin `{}`\n", message, path.spec_text());
}

}  // namespace td::core
