// The catalog bundle reader. The first byte picks what the rest is:
//   0  a manifest.json, then a signature file after a line "%%"
//   1  a whole bundle file (zstd), checked with a key that signed nothing
//   2  a manifest.json, a line "%%", then raw tar bytes: the target signs
//      the manifest, puts manifest.json and signature in front of the tar
//      bytes and compresses the whole, so the file checks and the
//      extraction run on what the input lists and holds
//   3  a plugin schema, normalised for every agent kind (with itself as
//      the shared definitions)
// Every unpacked file must stay inside the destination directory.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "td-bundle/normalize.hpp"
#include "td-bundle/read.hpp"
#include "td-core/json_read.hpp"
#include "testing/bundle_builder.hpp"

namespace {

namespace fs = std::filesystem;

const td::testing::TestSigningKey& signing_key() {
  static const td::testing::TestSigningKey key;
  return key;
}

const td::bundle::ReaderConfig& reader_config() {
  static const td::bundle::ReaderConfig config = [] {
    td::bundle::ReaderConfig c;
    c.trusted_keys = {*td::bundle::parse_public_key_pem(signing_key().public_pem())};
    c.max_metadata_bytes = 1 << 20;
    c.max_files = 64;
    c.max_total_bytes = 1 << 20;
    return c;
  }();
  return config;
}

// The destination itself sits in the temporary directory, so nothing is
// left behind between inputs.
const fs::path& destination() {
  static const fs::path dir =
      fs::temp_directory_path() / ("td-bundle-fuzz-" + std::to_string(::getpid()));
  return dir;
}

void read_and_check(std::string_view bytes) {
  const fs::path& out = destination();
  auto bundle = td::bundle::read_bundle(reader_config(), bytes, out);
  if (bundle) {
    const fs::path root = fs::canonical(out);
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      if (entry.is_symlink()) std::abort();
      auto rel = fs::relative(fs::canonical(entry.path()), root);
      if (rel.empty() || *rel.begin() == "..") std::abort();
    }
    for (const auto& file : bundle->manifest.files)
      if (!td::bundle::read_bundle_file(*bundle, file.path)) std::abort();
    fs::remove_all(out);
  } else if (fs::exists(out)) {
    std::abort();  // a failed read leaves no directory behind
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  switch (choice % 4) {
    case 0: {
      auto pieces = td::fuzz::split_pieces(text, "\n%%\n", 2);
      if (auto m = td::bundle::parse_manifest(pieces[0])) (void)td::bundle::validate_manifest(*m);
      if (pieces.size() > 1) (void)td::bundle::parse_signature_file(pieces[1]);
      break;
    }
    case 1: read_and_check(text); break;
    case 2: {
      auto pieces = td::fuzz::split_pieces(text, "\n%%\n", 2);
      std::string manifest(pieces[0]);
      std::string tar = td::testing::tar_archive(
          {{"manifest.json", manifest}, {"signature", signing_key().signature_file(manifest)}});
      tar.resize(tar.size() - 1024);  // the input's bytes follow, end marker and all
      if (pieces.size() > 1) tar.append(pieces[1]);
      read_and_check(td::testing::zstd_compress(tar, 1));
      break;
    }
    case 3: {
      td::core::JsonReadOptions options;
      options.max_depth = 64;
      auto schema = td::core::read_json(text, options);
      if (!schema) break;
      for (auto kind : {td::core::AgentKind::telegraf, td::core::AgentKind::elastic_agent,
                        td::core::AgentKind::taldrin_agent, td::core::AgentKind::vector,
                        td::core::AgentKind::logstash, td::core::AgentKind::alloy})
        (void)td::bundle::normalize_plugin_schema(kind, "transforms", "route", *schema, &*schema);
      break;
    }
  }
  return 0;
}
