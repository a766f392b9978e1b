#pragma once
// The error of the catalog bundle library: one of seven kinds, each with
// its fixed display prefix.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "td-core/result.hpp"

namespace td::bundle {

struct BundleError {
  enum class Kind { Io, Archive, Manifest, Signature, Content, Limit, Key };
  Kind kind = Kind::Archive;
  // Io: the file-system path; Content: the bundle path.
  std::string path;
  // Io: the operating system's error; Content: the reason; otherwise the text.
  std::string text;

  static BundleError io(const std::filesystem::path& path, const std::error_code& error);
  static BundleError io(const std::filesystem::path& path, std::string error);
  static BundleError archive(std::string text) { return {Kind::Archive, {}, std::move(text)}; }
  static BundleError manifest(std::string text) { return {Kind::Manifest, {}, std::move(text)}; }
  static BundleError signature(std::string text) { return {Kind::Signature, {}, std::move(text)}; }
  static BundleError content(std::string path, std::string reason) {
    return {Kind::Content, std::move(path), std::move(reason)};
  }
  static BundleError limit(std::string text) { return {Kind::Limit, {}, std::move(text)}; }
  static BundleError key(std::string text) { return {Kind::Key, {}, std::move(text)}; }

  // "bundle archive: …", "manifest: …", "signature: …", "bundle exceeds
  // limit: …", "key: …"; Io and Content as "{path}: {text}".
  std::string message() const;
  // The kind and fields by name, for logs and wrapped error chains:
  // `Io { path: "…", source: "…" }`, `Manifest("…")`.
  std::string debug() const;
  // The operating system's error of Io; no other kind has a cause.
  const std::string* cause() const;

  friend bool operator==(const BundleError&, const BundleError&) = default;
};

template <class T>
using BundleResult = td::Result<T, BundleError>;

// The operating system's text for an error number, without the number.
std::string os_error_text(int error_number);

}  // namespace td::bundle
