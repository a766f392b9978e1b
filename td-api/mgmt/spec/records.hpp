/*
 * Defines the value types that carry spec answers from the code that builds them to the JSON
 * writer. Each record lists its members in describe(), pairing a key with a member pointer, so a
 * new member stays out of that description until it is added there as well. Optional members are
 * marked always() or omit_absent() there, which separates values that may be none from extras that
 * depend on the query. RevisionFiles holds SpecFile entries, and SpecDiff holds DiffFile and
 * RenderedDiff entries.
 */
#pragma once
// Answer records of the spec read routes: the files of a revision and the
// file-level diff between two revisions (which the change-set diff answers
// too, with its rendered artifact diffs).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/spec_kind.hpp"

namespace td::api::mgmt::spec {

using core::field;
using core::record;

// One reference between two objects of a tree; `path` is none when the
// tree holds no such object.
struct SpecReference {
  std::string relation;
  core::SpecKind kind = core::SpecKind::Layer;
  std::string name;
  std::optional<std::string> path;
  friend bool operator==(const SpecReference&, const SpecReference&) = default;
  static constexpr auto describe() {
    return record<SpecReference>("SpecReference", {}, field("relation", &SpecReference::relation),
                                 field("kind", &SpecReference::kind),
                                 field("name", &SpecReference::name),
                                 field("path", &SpecReference::path).always());
  }
};

// Both lists may be empty: a file with no references in either direction still gets this record
// when references were requested.
struct SpecReferences {
  std::vector<SpecReference> uses;
  std::vector<SpecReference> used_by;
  friend bool operator==(const SpecReferences&, const SpecReferences&) = default;
  static constexpr auto describe() {
    return record<SpecReferences>("SpecReferences", {}, field("uses", &SpecReferences::uses),
                                  field("used_by", &SpecReferences::used_by));
  }
};

// build_spec_file_entry fills everything but `references`, which list_revision_files adds
// afterwards when the query asks for it.
struct SpecFile {
  std::string path;
  std::string hash;  // SHA-256 of the content, lower-case hex
  // Length of the content in bytes, given even when `content` itself is left out.
  std::uint64_t size = 0;
  core::SpecKind kind = core::SpecKind::Layer;
  std::string name;
  std::string owner;
  // Can be fixed by the object's kind: a Pipeline gets vector whatever its stored record says.
  std::optional<core::AgentKind> agent_kind;
  // Set for Layer objects only, as is `precedence`.
  std::optional<std::string> agent_versions;
  std::optional<std::int64_t> precedence;
  std::optional<boost::json::value> selector;  // long JSON form
  // None means not counted, because counts were not requested or the object has no selector; 0
  // means counted with no match.
  std::optional<std::int64_t> matching_hosts;
  std::optional<std::string> content;
  std::optional<SpecReferences> references;
  friend bool operator==(const SpecFile&, const SpecFile&) = default;
  static constexpr auto describe() {
    return record<SpecFile>("SpecFile", {}, field("path", &SpecFile::path),
                            field("hash", &SpecFile::hash), field("size", &SpecFile::size),
                            field("kind", &SpecFile::kind), field("name", &SpecFile::name),
                            field("owner", &SpecFile::owner),
                            field("agent_kind", &SpecFile::agent_kind).always(),
                            field("agent_versions", &SpecFile::agent_versions).always(),
                            field("precedence", &SpecFile::precedence).always(),
                            field("selector", &SpecFile::selector).always(),
                            field("matching_hosts", &SpecFile::matching_hosts).omit_absent(),
                            field("content", &SpecFile::content).omit_absent(),
                            field("references", &SpecFile::references).omit_absent());
  }
};

struct RevisionFiles {
  // The number that the reference in the request resolved to.
  std::int64_t revision = 0;
  std::vector<SpecFile> items;
  friend bool operator==(const RevisionFiles&, const RevisionFiles&) = default;
  static constexpr auto describe() {
    return record<RevisionFiles>("RevisionFiles", {}, field("revision", &RevisionFiles::revision),
                                 field("items", &RevisionFiles::items));
  }
};

// Keep the order in step with `texts` in the EnumText specialization below, which has added at 0,
// modified at 1 and deleted at 2.
enum class FileChangeKind { added, modified, deleted };

}  // namespace td::api::mgmt::spec

// The namespace is closed and reopened around this because a td::core template cannot be
// specialized from inside td::api::mgmt::spec. It stands before DiffFile, whose description refers
// to a member of the enum type.
template <>
struct td::core::EnumText<td::api::mgmt::spec::FileChangeKind> {
  static constexpr std::string_view name = "FileChangeKind";
  static constexpr std::string_view schema = "FileChangeKind";
  static constexpr std::array<std::string_view, 3> texts = {"added", "modified", "deleted"};
};

namespace td::api::mgmt::spec {

struct DiffFile {
  std::string path;
  FileChangeKind change = FileChangeKind::modified;
  // An added file has no old_hash and a deleted one no new_hash; a modified file has both.
  std::optional<std::string> old_hash;
  std::optional<std::string> new_hash;
  // The diff of this file alone; build_spec_diff joins these texts in entry order for the combined
  // answer.
  std::string unified;
  friend bool operator==(const DiffFile&, const DiffFile&) = default;
  static constexpr auto describe() {
    return record<DiffFile>(
        "DiffFile", {}, field("path", &DiffFile::path), field("change", &DiffFile::change),
        field("old_hash", &DiffFile::old_hash).always(),
        field("new_hash", &DiffFile::new_hash).always(), field("unified", &DiffFile::unified));
  }
};

// One rendered artifact diff, for every agent with the same diff (change
// sets only).
struct RenderedDiff {
  std::string host;
  // The `AgentKind` text; empty when the group's agent is gone.
  std::string agent_kind;
  std::int64_t agents_with_same_diff = 0;
  std::string unified;
  friend bool operator==(const RenderedDiff&, const RenderedDiff&) = default;
  static constexpr auto describe() {
    return record<RenderedDiff>(
        "RenderedDiff", {}, field("host", &RenderedDiff::host),
        field("agent_kind", &RenderedDiff::agent_kind),
        field("agents_with_same_diff", &RenderedDiff::agents_with_same_diff),
        field("unified", &RenderedDiff::unified));
  }
};

struct SpecDiff {
  std::int64_t from = 0;
  // build_spec_diff sets this to the second snapshot's revision, so a diff between two revisions
  // has both ends.
  std::optional<std::int64_t> to;
  std::vector<DiffFile> files;
  std::vector<RenderedDiff> rendered;
  friend bool operator==(const SpecDiff&, const SpecDiff&) = default;
  static constexpr auto describe() {
    return record<SpecDiff>("SpecDiff", {}, field("from", &SpecDiff::from),
                            field("to", &SpecDiff::to).always(), field("files", &SpecDiff::files),
                            field("rendered", &SpecDiff::rendered));
  }
};

}  // namespace td::api::mgmt::spec
