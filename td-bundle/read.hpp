#pragma once
// The bundle reader: checks a catalog bundle (a zstd-compressed tar
// archive holding `manifest.json`, `signature` and the files the manifest
// lists) and unpacks it into a new directory, in one pass over its bytes.
//
// Blocking file-system and processor work: callers run it where blocking
// is allowed. It keeps no state; calls for different directories may run
// at once.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "td-bundle/error.hpp"
#include "td-bundle/keys.hpp"
#include "td-bundle/manifest.hpp"
#include "td-core/hash.hpp"

namespace td::bundle {

struct ReaderConfig {
  std::vector<TrustedKey> trusted_keys;  // in the order of trial; not empty
  // The largest `manifest.json` and, separately, `signature` entry.
  std::uint64_t max_metadata_bytes = 16777216;
  std::uint64_t max_files = 100000;               // entries of `files`
  std::uint64_t max_total_bytes = 4294967296ULL;  // sum of their sizes
};

struct Bundle {
  std::filesystem::path dir;  // holds every listed file at its bundle path
  Manifest manifest;
  std::string manifest_json;  // the entry's exact bytes
  std::string key_id;         // of the trusted key that verified
  core::Sha256Digest sha256;  // of the whole bundle file
};

// `dir` must not exist; its parent must. On success the directory belongs
// to the caller; any failure after it was created removes it again.
BundleResult<Bundle> read_bundle(const ReaderConfig& config, std::string_view bytes,
                                 const std::filesystem::path& dir);

// A listed file of an unpacked bundle, whole: `Content`(path, "not in the
// bundle") for a path the manifest does not list, `Io` for a failed read.
BundleResult<std::string> read_bundle_file(const Bundle& bundle, std::string_view path);
// The same, as UTF-8 text (`Content`(path, "not UTF-8") otherwise).
BundleResult<std::string> read_bundle_text(const Bundle& bundle, std::string_view path);

}  // namespace td::bundle
