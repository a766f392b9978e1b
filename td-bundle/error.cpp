/*
 * Turns bundle errors into a readable message and a debug form, both chosen by kind. Io and
 * Content errors show a path with their text, the other kinds a fixed prefix or the kind name. The
 * io factories settle path and system error text at creation, so later calls only format stored
 * strings.
 */
#include "td-bundle/error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "td-core/api/error_kinds.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"

namespace td::bundle {

namespace {

std::string_view kind_name(BundleError::Kind kind) {
  switch (kind) {
    case BundleError::Kind::Io: return "Io";
    case BundleError::Kind::Archive: return "Archive";
    case BundleError::Kind::Manifest: return "Manifest";
    case BundleError::Kind::Signature: return "Signature";
    case BundleError::Kind::Content: return "Content";
    case BundleError::Kind::Limit: return "Limit";
    case BundleError::Kind::Key: return "Key";
  }
  // Reached only for a value outside the enumerators.
  return "Archive";
}

}  // namespace

std::string os_error_text(int error_number) {
  char buf[256];
  // The GNU strerror_r returns the text, which may not be in buf.
  const char* text = ::strerror_r(error_number, buf, sizeof buf);
  // The text is copied into the returned string while buf still exists.
  return text;
}

BundleError BundleError::io(const std::filesystem::path& path, const std::error_code& error) {
  // Both standard categories carry errno values here; other categories number their errors
  // differently and must supply their own message.
  return io(path, error.category() == std::system_category() ||
                          error.category() == std::generic_category()
                      ? os_error_text(error.value())
                      : error.message());
}

BundleError BundleError::io(const std::filesystem::path& path, std::string error) {
  // A native path may hold arbitrary bytes, so the stored one is for display and may differ from
  // the real name.
  return {Kind::Io, core::to_valid_utf8(path.native()), std::move(error)};
}

std::string BundleError::message() const {
  switch (kind) {
    case Kind::Io:
    case Kind::Content: return fmt::format("{}: {}", path, text);
    case Kind::Archive: return "bundle archive: " + text;
    case Kind::Manifest: return "manifest: " + text;
    case Kind::Signature: return "signature: " + text;
    case Kind::Limit: return "bundle exceeds limit: " + text;
    case Kind::Key: return "key: " + text;
  }
  return text;
}

std::string BundleError::debug() const {
  switch (kind) {
    case Kind::Io:
      return api::debug_fields(
          "Io", {{"path", core::debug_quote(path)}, {"source", core::debug_quote(text)}});
    case Kind::Content:
      return api::debug_fields(
          "Content", {{"path", core::debug_quote(path)}, {"reason", core::debug_quote(text)}});
    default: return api::debug_wrapped_text(kind_name(kind), text);
  }
}

// The pointer refers into this object and must not outlive it.
const std::string* BundleError::cause() const { return kind == Kind::Io ? &text : nullptr; }

}  // namespace td::bundle
