#pragma once
// Git objects built in memory: blobs and trees of a file set, commits, the
// plan of which objects a repository still lacks, and the pack file that
// carries them. Everything is Git's own encoding with SHA-1 object ids;
// nothing touches a disk or the network.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"

namespace td::git {

struct ObjectId {
  std::array<std::uint8_t, 20> bytes{};

  // 40 lowercase hexadecimal digits.
  std::string hex() const;
  // Exactly 40 hexadecimal digits (either case); else the reader's message.
  static td::Result<ObjectId, std::string> from_hex(std::string_view text);

  friend bool operator==(const ObjectId&, const ObjectId&) = default;
  friend auto operator<=>(const ObjectId&, const ObjectId&) = default;
};

enum class ObjectKind { tree, blob, commit, tag };

std::string_view object_kind_name(ObjectKind kind);
// commit 1, tree 2, blob 3, tag 4.
int pack_type_code(ObjectKind kind);

struct GitObject {
  std::string data;  // the content, without the loose-object header
  ObjectId id;
  ObjectKind kind = ObjectKind::blob;
};

// Always written with the offset +0000.
struct Signature {
  std::string name;
  std::string email;
  std::int64_t time = 0;  // seconds since the Unix epoch
};

// Path -> content, in byte order of the paths.
using FileSet = std::map<std::string, std::string>;

struct NewCommit {
  Signature author;
  Signature committer;
  std::string message;  // written as it is
  FileSet files;
};

struct CommitPlan {
  std::vector<ObjectId> commits;  // oldest first
  std::optional<ObjectId> head;
  std::vector<GitObject> objects;  // in the order they were made
};

// SHA-1 over "{kind} {size}\0" and the data. The hash comes from OpenSSL,
// which has no collision detection, so the failure "Detected SHA-1
// collision attack with digest {}" that a hardened hash would report is
// never produced; the result type keeps the place for it.
td::Result<ObjectId, std::string> object_id(ObjectKind kind, std::string_view data);

// The blobs in path order, then the trees, each directory's after those of
// its subdirectories, the root last. Paths are split at "/" with empty
// pieces dropped. Fails with "empty path" or "Nullbytes are invalid in
// file paths as they are separators".
td::Result<std::vector<GitObject>, std::string> build_tree_objects(const FileSet& files);

// Fails with "Signature name or email must not contain '<', '>' or \n".
td::Result<GitObject, std::string> commit_object(const ObjectId& tree,
                                                 const std::optional<ObjectId>& parent,
                                                 const Signature& author,
                                                 const Signature& committer,
                                                 std::string_view message);

// The commits chained on `parent`, with only the objects that neither the
// base file set (what the repository holds from the last export), the
// parent nor an earlier commit of the plan carries. No commits: the plan
// of the parent alone, or "nothing to commit" without one.
td::Result<CommitPlan, std::string> plan_commits(const std::optional<ObjectId>& parent,
                                                 const std::optional<FileSet>& base,
                                                 const std::vector<NewCommit>& commits);

// A version 2 pack of the objects in order, each stored whole as its own
// zlib stream at level 6, with the SHA-1 trailer.
td::Result<std::string, std::string> write_pack(const std::vector<GitObject>& objects);

}  // namespace td::git
