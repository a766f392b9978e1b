/*
 * Turns file sets and commit descriptions into Git objects held in memory, then serialises such
 * objects as a pack. Control runs through plan_commits: build_tree_objects hashes the blobs and
 * trees of a commit, the id of its last object becomes the commit's tree, and commit_object yields
 * the id that the next commit names as parent. Ids are embedded in their containers, so contents
 * are hashed before trees and trees before commits. A set of known ids, seeded from the base files
 * and the parent, filters the blobs and trees that enter the plan. Failures travel up as strings
 * in the result type.
 */
#include "td-git/objects.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

namespace td::git {

namespace {

// Folds the leading bytes of the id into the hash, as many as std::size_t holds. SHA-1 output is
// already evenly spread, so no further mixing is needed; set equality still compares all 20 bytes.
struct IdHash {
  std::size_t operator()(const ObjectId& id) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | id.bytes[i];
    return h;
  }
};

// Hashes a and b as one continuous stream, which gives the digest of their concatenation without
// copying a large b behind a short header.
ObjectId sha1(std::string_view a, std::string_view b) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  ObjectId id;
  unsigned int length = 0;
  EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx.get(), a.data(), a.size());
  EVP_DigestUpdate(ctx.get(), b.data(), b.size());
  EVP_DigestFinal_ex(ctx.get(), id.bytes.data(), &length);
  return id;
}

// One directory level while paths are being split. It holds ids only, since the file contents have
// already gone into the object list.
struct DirNode {
  std::map<std::string, DirNode> dirs;
  std::map<std::string, ObjectId> files;
};

// Works depth first: each subdirectory's tree is appended to out before its parent's, because the
// parent embeds the child's id. On failure out keeps what was already appended; the caller
// discards it.
td::Result<ObjectId, std::string> write_tree_object(const DirNode& node,
                                                    std::vector<GitObject>& out) {
  struct Entry {
    std::string sort_key;
    // Views a key of the node's maps, which stay unchanged while the entries are in use.
    std::string_view name;
    ObjectId id;
    bool dir;
  };
  std::vector<Entry> entries;
  for (const auto& [name, child] : node.dirs) {
    auto id = write_tree_object(child, out);
    if (!id) return id;
    // Git orders a directory as if its name ended in "/", so the slash goes into the sort key but
    // not into the written name. With "a-b", "a.txt", directory "a" and "a0", the deciding bytes
    // are 2D, 2E, 2F and 30, which puts the directory third. Plain name order would put it first
    // and change the tree's id.
    entries.push_back({name + "/", name, *id, true});
  }
  for (const auto& [name, id] : node.files) entries.push_back({name, name, id, false});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.sort_key < b.sort_key; });
  std::string data;
  for (const auto& e : entries) {
    // The name ends at the first NUL inside an entry, so a NUL within it would make the following
    // bytes read as part of the id.
    if (e.name.find('\0') != std::string_view::npos)
      return std::unexpected(std::string("Nullbytes are invalid in file paths as they are separators"));
    // The mode text is part of the hashed data: a directory's has five digits with no leading
    // zero, and every file is recorded as 100644.
    data += e.dir ? "40000 " : "100644 ";
    data += e.name;
    data.push_back('\0');
    data.append(reinterpret_cast<const char*>(e.id.bytes.data()), e.id.bytes.size());
  }
  auto id = object_id(ObjectKind::tree, data);
  if (!id) return id;
  out.push_back(GitObject{std::move(data), *id, ObjectKind::tree});
  return *id;
}

// These characters delimit the fields of a signature line, so inside a name or email they would
// shift where the address or the line ends.
bool bad_signature_text(std::string_view text) {
  return text.find_first_of("<>\n") != std::string_view::npos;
}

void append_signature(std::string& out, const Signature& s) {
  out += fmt::format("{} <{}> {} +0000\n", s.name, s.email, s.time);
}

// Most significant byte first, as pack headers require: 2 becomes 00 00 00 02.
void append_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Appends one complete zlib stream to out. On a compression failure out may already hold part of
// the stream, so the caller must drop it.
td::Result<void, std::string> deflate_into(std::string& out, std::string_view data) {
  z_stream zs{};
  if (deflateInit(&zs, 6) != Z_OK) return std::unexpected(std::string("zlib: cannot start"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  int rc = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // The whole input is supplied at the start, hence Z_FINISH from the first call. A result of
    // Z_OK means the 16384-byte buffer filled up and another round is needed.
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      return std::unexpected(std::string("zlib: compression failed"));
    }
    // Only the used part of the buffer is kept; avail_out tells how much was left over.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&zs);
  return {};
}

}  // namespace

std::string ObjectId::hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

td::Result<ObjectId, std::string> ObjectId::from_hex(std::string_view text) {
  if (text.size() != 40)
    return std::unexpected(fmt::format("object id must be 40 hexadecimal digits, not {}", text.size()));
  ObjectId id;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 20; ++i) {
    // Two digits make one byte, high half first: "ce" gives 12 * 16 + 14 = 206. If both are bad,
    // the offset of the first is reported.
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return std::unexpected(fmt::format("invalid hexadecimal digit at offset {}", hi < 0 ? 2 * i : 2 * i + 1));
    id.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

std::string_view object_kind_name(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::tree: return "tree";
    case ObjectKind::blob: return "blob";
    case ObjectKind::commit: return "commit";
    case ObjectKind::tag: return "tag";
  }
  return "blob";
}

int pack_type_code(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::commit: return 1;
    case ObjectKind::tree: return 2;
    case ObjectKind::blob: return 3;
    case ObjectKind::tag: return 4;
  }
  return 3;
}

td::Result<ObjectId, std::string> object_id(ObjectKind kind, std::string_view data) {
  const std::string header = fmt::format("{} {}", object_kind_name(kind), data.size());
  // The extra byte is the terminator that c_str() guarantees; it serves as the NUL between header
  // and content. For "hello\n" the hashed prefix is "blob 6" and that NUL.
  return sha1(std::string_view(header.c_str(), header.size() + 1), data);
}

td::Result<std::vector<GitObject>, std::string> build_tree_objects(const FileSet& files) {
  DirNode root;
  std::vector<GitObject> out;
  for (const auto& [path, content] : files) {
    auto id = object_id(ObjectKind::blob, content);
    if (!id) return std::unexpected(id.error());
    std::vector<std::string_view> segments;
    std::string_view rest = path;
    // For "/x/" the first piece is empty and dropped, the second is "x", and the remainder is then
    // empty, which ends the loop.
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      std::string_view piece = rest.substr(0, slash);
      if (!piece.empty()) segments.push_back(piece);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (segments.empty()) return std::unexpected(std::string("empty path"));
    DirNode* node = &root;
    // All segments but the last name directories, created on first use.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) node = &node->dirs[std::string(segments[i])];
    node->files[std::string(segments.back())] = *id;
    // Files with equal content each add a blob here; plan_commits removes such repeats.
    out.push_back(GitObject{content, *id, ObjectKind::blob});
  }
  // Appends the root tree last, which plan_commits relies on. An empty file set still yields one
  // object, the empty root tree.
  if (auto root_id = write_tree_object(root, out); !root_id) return std::unexpected(root_id.error());
  return out;
}

td::Result<GitObject, std::string> commit_object(const ObjectId& tree,
                                                 const std::optional<ObjectId>& parent,
                                                 const Signature& author,
                                                 const Signature& committer,
                                                 std::string_view message) {
  for (const Signature* s : {&author, &committer})
    if (bad_signature_text(s->name) || bad_signature_text(s->email))
      return std::unexpected(std::string("Signature name or email must not contain '<', '>' or \\n"));
  std::string data = "tree " + tree.hex() + "\n";
  if (parent) data += "parent " + parent->hex() + "\n";
  data += "author ";
  append_signature(data, author);
  data += "committer ";
  append_signature(data, committer);
  // An empty line ends the headers; whatever follows it is the message.
  data += "\n";
  data += message;
  auto id = object_id(ObjectKind::commit, data);
  if (!id) return std::unexpected(id.error());
  return GitObject{std::move(data), *id, ObjectKind::commit};
}

td::Result<CommitPlan, std::string> plan_commits(const std::optional<ObjectId>& parent,
                                                 const std::optional<FileSet>& base,
                                                 const std::vector<NewCommit>& commits) {
  std::unordered_set<ObjectId, IdHash> known;
  // The base is rebuilt only to learn its ids; its objects are not put in the plan.
  if (base) {
    auto objects = build_tree_objects(*base);
    if (!objects) return std::unexpected(objects.error());
    for (const auto& o : *objects) known.insert(o.id);
  }
  if (parent) known.insert(*parent);
  CommitPlan plan;
  if (commits.empty()) {
    if (!parent) return std::unexpected(std::string("nothing to commit"));
    plan.head = parent;
    return plan;
  }
  std::optional<ObjectId> current = parent;
  for (const auto& commit : commits) {
    auto objects = build_tree_objects(commit.files);
    if (!objects) return std::unexpected(objects.error());
    if (objects->empty()) return std::unexpected(std::string("no tree"));
    // The root tree is the last object. Its id is copied out before the loop below moves the
    // objects away.
    const ObjectId tree = objects->back().id;
    for (auto& o : *objects)
      if (known.insert(o.id).second) plan.objects.push_back(std::move(o));
    auto made = commit_object(tree, current, commit.author, commit.committer, commit.message);
    if (!made) return std::unexpected(made.error());
    known.insert(made->id);
    plan.commits.push_back(made->id);
    // Chains the commits: the next one names this id as its parent.
    current = made->id;
    plan.objects.push_back(std::move(*made));
  }
  plan.head = current;
  return plan;
}

td::Result<std::string, std::string> write_pack(const std::vector<GitObject>& objects) {
  std::string out = "PACK";
  append_u32(out, 2);
  append_u32(out, static_cast<std::uint32_t>(objects.size()));
  for (const auto& o : objects) {
    std::uint64_t size = o.data.size();
    // The first header byte holds the type in bits 4 to 6 and the low four bits of the
    // uncompressed size; bit 7 says that more size bytes follow, seven bits each, lowest first. A
    // blob of 15 bytes gives 3F. One of 16 bytes leaves 1 after the shift, so B0 is written, then
    // 01.
    std::uint8_t first = static_cast<std::uint8_t>((pack_type_code(o.kind) << 4) | (size & 0x0F));
    size >>= 4;
    while (size != 0) {
      out.push_back(static_cast<char>(first | 0x80));
      first = static_cast<std::uint8_t>(size & 0x7F);
      size >>= 7;
    }
    out.push_back(static_cast<char>(first));
    if (auto done = deflate_into(out, o.data); !done) return std::unexpected(done.error());
  }
  // The trailer covers every byte before it, so nothing may be added to the pack between this hash
  // and the append.
  const ObjectId trailer = sha1(out, {});
  out.append(reinterpret_cast<const char*>(trailer.bytes.data()), trailer.bytes.size());
  return out;
}

}  // namespace td::git
