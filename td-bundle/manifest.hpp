#pragma once
// The two JSON documents of a catalog bundle: `manifest.json` (what the
// bundle catalogs and every payload file with its size and digest) and
// `signature` (an Ed25519 signature over the manifest's exact bytes), and
// the checks a parsed manifest must pass once its signature verified.
//
// The documents are only read, never written. Keys that name no field are
// skipped; a field key given twice, a missing required field or a value of
// the wrong type fails the read with a message that ends with
// " at line L column C". A record may also be written as an array of its
// field values in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-bundle/error.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/types/agent_kind.hpp"

namespace td::bundle {

struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits once checked

  static constexpr auto describe() {
    return core::record<FileEntry>("FileEntry", {}, core::field("path", &FileEntry::path),
                                   core::field("size", &FileEntry::size),
                                   core::field("sha256", &FileEntry::sha256));
  }
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct Plugin {
  std::string section;
  std::string plugin;
  std::optional<std::string> schema;     // bundle path of a JSON document
  std::optional<std::string> ui_schema;  // bundle path of a JSON document
  std::optional<std::string> category;
  bool popular = false;
  std::optional<std::string> sample;  // bundle path of a text file
  std::optional<std::string> docs;    // bundle path of a Markdown file
  std::optional<std::string> description;
  std::optional<std::string> since;
  bool deprecated = false;
  std::vector<std::string> os;
  bool parser_plugin = false;
  bool serializer_plugin = false;
  std::vector<std::string> secret_options;
  std::optional<std::string> component;
  std::vector<std::string> aliases;
  std::vector<std::string> platforms;
  std::vector<std::string> outputs;
  std::optional<std::string> stability;
  bool community = false;

  static constexpr auto describe() {
    using P = Plugin;
    return core::record<P>(
        "Plugin", {}, core::field("section", &P::section), core::field("plugin", &P::plugin),
        core::field("schema", &P::schema).defaulted(),
        core::field("ui_schema", &P::ui_schema).defaulted(),
        core::field("category", &P::category).defaulted(),
        core::field("popular", &P::popular).defaulted(),
        core::field("sample", &P::sample).defaulted(), core::field("docs", &P::docs).defaulted(),
        core::field("description", &P::description).defaulted(),
        core::field("since", &P::since).defaulted(),
        core::field("deprecated", &P::deprecated).defaulted(),
        core::field("os", &P::os).defaulted(),
        core::field("parser_plugin", &P::parser_plugin).defaulted(),
        core::field("serializer_plugin", &P::serializer_plugin).defaulted(),
        core::field("secret_options", &P::secret_options).defaulted(),
        core::field("component", &P::component).defaulted(),
        core::field("aliases", &P::aliases).defaulted(),
        core::field("platforms", &P::platforms).defaulted(),
        core::field("outputs", &P::outputs).defaulted(),
        core::field("stability", &P::stability).defaulted(),
        core::field("community", &P::community).defaulted());
  }
  friend bool operator==(const Plugin&, const Plugin&) = default;
};

struct WasmModule {
  std::string name;
  std::string path;
  std::uint32_t abi = 0;
  std::vector<std::string> parsers;

  static constexpr auto describe() {
    return core::record<WasmModule>(
        "WasmModule", {}, core::field("name", &WasmModule::name),
        core::field("path", &WasmModule::path), core::field("abi", &WasmModule::abi),
        core::field("parsers", &WasmModule::parsers));
  }
  friend bool operator==(const WasmModule&, const WasmModule&) = default;
};

struct Validator {
  std::string os;
  std::string arch;
  std::string path;  // extracted executable

  static constexpr auto describe() {
    return core::record<Validator>("Validator", {}, core::field("os", &Validator::os),
                                   core::field("arch", &Validator::arch),
                                   core::field("path", &Validator::path));
  }
  friend bool operator==(const Validator&, const Validator&) = default;
};

struct ElasticAgentInfo {
  std::string policy_schema;
  std::vector<std::string> component_specs;
  std::optional<std::string> supported_versions;

  static constexpr auto describe() {
    using E = ElasticAgentInfo;
    return core::record<E>("ElasticAgentInfo", {},
                           core::field("policy_schema", &E::policy_schema),
                           core::field("component_specs", &E::component_specs).defaulted(),
                           core::field("supported_versions", &E::supported_versions).defaulted());
  }
  friend bool operator==(const ElasticAgentInfo&, const ElasticAgentInfo&) = default;
};

struct TaldrinAgentInfo {
  std::string test_api;
  std::vector<std::string> packages;
  std::optional<std::string> image;

  static constexpr auto describe() {
    using T = TaldrinAgentInfo;
    return core::record<T>("TaldrinAgentInfo", {}, core::field("test_api", &T::test_api),
                           core::field("packages", &T::packages).defaulted(),
                           core::field("image", &T::image).defaulted());
  }
  friend bool operator==(const TaldrinAgentInfo&, const TaldrinAgentInfo&) = default;
};

struct AlloyInfo {
  std::optional<std::string> beyla_version;

  static constexpr auto describe() {
    return core::record<AlloyInfo>(
        "AlloyInfo", {}, core::field("beyla_version", &AlloyInfo::beyla_version).defaulted());
  }
  friend bool operator==(const AlloyInfo&, const AlloyInfo&) = default;
};

struct Manifest {
  std::uint32_t format = 0;
  core::AgentKind kind = core::AgentKind::telegraf;
  std::string version;
  std::optional<std::string> source_version;
  std::uint32_t catalog_revision = 1;
  std::string builder;
  std::optional<std::string> source;
  std::vector<FileEntry> files;  // sorted by path
  std::vector<Plugin> plugins;
  std::vector<WasmModule> wasm_modules;
  std::vector<Validator> validators;
  std::optional<ElasticAgentInfo> elastic_agent;
  std::optional<TaldrinAgentInfo> taldrin_agent;
  std::optional<AlloyInfo> alloy;

  static constexpr auto describe() {
    using M = Manifest;
    return core::record<M>(
        "Manifest", {}, core::field("format", &M::format), core::field("kind", &M::kind),
        core::field("version", &M::version),
        core::field("source_version", &M::source_version).defaulted(),
        core::field("catalog_revision", &M::catalog_revision).defaulted(),
        core::field("builder", &M::builder), core::field("source", &M::source).defaulted(),
        core::field("files", &M::files), core::field("plugins", &M::plugins).defaulted(),
        core::field("wasm_modules", &M::wasm_modules).defaulted(),
        core::field("validators", &M::validators).defaulted(),
        core::field("elastic_agent", &M::elastic_agent).defaulted(),
        core::field("taldrin_agent", &M::taldrin_agent).defaulted(),
        core::field("alloy", &M::alloy).defaulted());
  }
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct SignatureFile {
  std::string algorithm;
  std::string key_id;
  std::string signature;  // standard base64 of the 64-byte signature

  static constexpr auto describe() {
    return core::record<SignatureFile>("SignatureFile", {},
                                       core::field("algorithm", &SignatureFile::algorithm),
                                       core::field("key_id", &SignatureFile::key_id),
                                       core::field("signature", &SignatureFile::signature));
  }
  friend bool operator==(const SignatureFile&, const SignatureFile&) = default;
};

// The whole entry's bytes; the error text is the reader's message with
// its line and column.
td::Result<Manifest, std::string> parse_manifest(std::string_view bytes);
td::Result<SignatureFile, std::string> parse_signature_file(std::string_view bytes);

// Format 1, a version, a catalog revision of at least 1, `files` sorted by
// bytes with valid paths and digests, every referenced path listed, and no
// plugin, module or validator twice. Failures are `Manifest`.
BundleResult<void> validate_manifest(const Manifest& manifest);

// 1 to 255 bytes, relative, no backslash or control character, and no
// empty, "." or ".." segment. Failure: `Manifest`("invalid bundle path {}").
BundleResult<void> validate_bundle_path(std::string_view path);

// By binary search of the sorted `files`.
const FileEntry* find_file_entry(const Manifest& manifest, std::string_view path);

// The bundle paths that the plugins, modules, validators and agent extras
// name, in the order validate_manifest checks them.
std::vector<std::string> referenced_paths(const Manifest& manifest);

}  // namespace td::bundle
