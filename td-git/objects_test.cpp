/*
 * Checks the object, plan and pack functions against ids, orderings and byte layouts that Git
 * defines. The early tests compare results in memory with known values and exact error texts. The
 * last one goes through the whole path, from plan to pack to a bare repository on disk, and lets
 * the program at /usr/bin/git judge the outcome, so it needs Git installed there.
 */
#include "td-git/objects.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/run_program.hpp"

namespace td::git {
namespace {

// Drops the ids, so a test can compare the order and modes of a tree alone. Each step removes the
// text, its NUL and 20 id bytes, hence the 21: for "100644 x" the NUL is at 8 and 29 bytes go. The
// data must be well formed, as a missing NUL is not handled.
std::vector<std::string> tree_entries(std::string_view data) {
  // "mode name\0<20 bytes>" repeated: the mode and name of each entry.
  std::vector<std::string> out;
  while (!data.empty()) {
    const auto nul = data.find('\0');
    out.emplace_back(data.substr(0, nul));
    data.remove_prefix(nul + 21);
  }
  return out;
}

// The fixed default time keeps commit data, and with it the commit ids, the same on every run.
Signature someone(std::int64_t time = 1700000000) { return {"Ann Example", "ann@example.org", time}; }

TEST(GitObjects, IdsAreGitsOwn) {
  EXPECT_EQ(object_id(ObjectKind::blob, "hello\n")->hex(),
            "ce013625030ba8dba906f756967f9e9ca394464a");
  // No files still gives one object, the empty tree, whose id is a well-known constant in Git.
  auto empty = build_tree_objects({});
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ(empty->back().id.hex(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  EXPECT_EQ(ObjectId::from_hex("CE013625030BA8DBA906F756967F9E9CA394464A")->hex(),
            "ce013625030ba8dba906f756967f9e9ca394464a");
  EXPECT_FALSE(ObjectId::from_hex("ce01").has_value());
  // The length of 40 is right here, so it is the digit check that must reject the final "g".
  EXPECT_FALSE(ObjectId::from_hex(std::string(39, '0') + "g").has_value());
}

TEST(GitObjects, TreesComeInGitsOrderAfterTheirBlobs) {
  auto objects = build_tree_objects({{"b/x", "X"}, {"a", "A"}});
  ASSERT_TRUE(objects.has_value());
  ASSERT_EQ(objects->size(), 4u);
  EXPECT_EQ((*objects)[0].data, "A");
  EXPECT_EQ((*objects)[1].data, "X");
  // Index 2 is the tree of directory b. It precedes the root at index 3, which embeds its id.
  EXPECT_EQ(tree_entries((*objects)[2].data), std::vector<std::string>{"100644 x"});
  EXPECT_EQ(tree_entries((*objects)[3].data), (std::vector<std::string>{"100644 a", "40000 b"}));

  // The names differ first at the bytes "-", ".", "/" and "0", which are consecutive in ASCII. The
  // directory "a" must therefore land between "a.txt" and "a0", which holds only if it is sorted
  // as "a/".
  auto mixed = build_tree_objects({{"a/f", "1"}, {"a.txt", "2"}, {"a-b", "3"}, {"a0", "4"}});
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(tree_entries(mixed->back().data),
            (std::vector<std::string>{"100644 a-b", "100644 a.txt", "40000 a", "100644 a0"}));

  auto slashes = build_tree_objects({{"/x/", "1"}});
  ASSERT_TRUE(slashes.has_value());
  EXPECT_EQ(tree_entries(slashes->back().data), std::vector<std::string>{"100644 x"});
  EXPECT_EQ(build_tree_objects({{"/", "1"}}).error(), "empty path");
  // The explicit length keeps the NUL in the string; without it the path would end after "a".
  EXPECT_EQ(build_tree_objects({{std::string("a\0b", 3), "1"}}).error(),
            "Nullbytes are invalid in file paths as they are separators");
}

TEST(GitObjects, CommitsAndSignatures) {
  auto tree = build_tree_objects({});
  auto root = commit_object(tree->back().id, std::nullopt, someone(), someone(), "first\n");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->data,
            "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n"
            "author Ann Example <ann@example.org> 1700000000 +0000\n"
            "committer Ann Example <ann@example.org> 1700000000 +0000\n\nfirst\n");
  auto child = commit_object(tree->back().id, root->id, someone(), someone(), "m");
  ASSERT_TRUE(child.has_value());
  // The newline in front shows that the parent stands on a line of its own after the tree line.
  EXPECT_NE(child->data.find("\nparent " + root->id.hex() + "\n"), std::string::npos);
  for (const char* bad : {"a<b", "a>b", "a\nb"}) {
    Signature s = someone();
    s.email = bad;
    EXPECT_EQ(commit_object(tree->back().id, std::nullopt, s, someone(), "m").error(),
              "Signature name or email must not contain '<', '>' or \\n");
  }
}

TEST(GitObjects, PlansSendOnlyWhatTheRepositoryLacks) {
  // Equal contents under two names give one blob id, and both commits share the same root tree.
  const FileSet files{{"a", "same"}, {"b", "same"}};
  auto first = plan_commits(std::nullopt, std::nullopt,
                            {NewCommit{someone(), someone(), "1", files},
                             NewCommit{someone(), someone(), "2", files}});
  ASSERT_TRUE(first.has_value());
  // One blob for both files, one tree, two commits.
  ASSERT_EQ(first->objects.size(), 4u);
  EXPECT_EQ(first->objects[0].kind, ObjectKind::blob);
  EXPECT_EQ(first->objects[1].kind, ObjectKind::tree);
  EXPECT_EQ(first->objects[2].kind, ObjectKind::commit);
  EXPECT_EQ(first->objects[3].kind, ObjectKind::commit);
  EXPECT_EQ(first->head, first->commits.back());

  // With the same files as base, the blob and the tree are already known, so only the new commit
  // is left to send.
  auto on_base = plan_commits(first->head, files, {NewCommit{someone(), someone(), "3", files}});
  ASSERT_TRUE(on_base.has_value());
  ASSERT_EQ(on_base->objects.size(), 1u);
  EXPECT_NE(on_base->objects[0].data.find("parent " + first->head->hex()), std::string::npos);

  // Without new commits the plan carries no objects and its head stays at the parent.
  auto none = plan_commits(first->head, std::nullopt, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->objects.empty());
  EXPECT_EQ(none->head, first->head);
  EXPECT_EQ(plan_commits(std::nullopt, std::nullopt, {}).error(), "nothing to commit");
}

TEST(GitObjects, PackHeadersCarryTypeAndLength) {
  // The ids can stay empty because write_pack reads only the data and the kind. Sizes 15 and 16
  // lie on either side of the limit of the four size bits in the first header byte.
  auto pack = write_pack({GitObject{std::string(15, 'x'), {}, ObjectKind::blob},
                          GitObject{std::string(16, 'x'), {}, ObjectKind::blob}});
  ASSERT_TRUE(pack.has_value());
  // Signature, version 2 and a count of 2. The length is given because the text contains NULs.
  EXPECT_EQ(pack->substr(0, 12), std::string("PACK\0\0\0\2\0\0\0\2", 12));
  // Blob is type 3 and 15 fills the low four bits: 3 * 16 + 15 = 63, or 3F, with no continuation
  // bit.
  EXPECT_EQ(static_cast<unsigned char>((*pack)[12]), 0x3F);
  // The second entry's header follows the first's zlib stream.
  const auto second = pack->find(std::string("\xB0\x01", 2), 13);
  // For 16 bytes the low four bits are 0 and one remains, so the header is 30 with the
  // continuation bit, B0, then 01. The search starts at 13, past the pack header and the first
  // entry's single header byte.
  EXPECT_NE(second, std::string::npos);
}

// The pack as Git itself reads it: index-pack and fsck accept it, and the
// commit shows the files.
TEST(GitObjects, GitReadsThePack) {
  testing::TempDir dir("td-git-pack-");
  // The second commit changes one file and adds another. The 5000-byte file needs a three-byte
  // size header: 4 bits, then 7, then the remaining 2.
  auto plan = plan_commits(std::nullopt, std::nullopt,
                           {NewCommit{someone(), someone(), "one\n", {{"dir/f.toml", "x = 1\n"}}},
                            NewCommit{someone(), someone(), "two\n",
                                      {{"dir/f.toml", "x = 2\n"}, {"g", std::string(5000, 'g')}}}});
  ASSERT_TRUE(plan.has_value());
  auto pack = write_pack(plan->objects);
  ASSERT_TRUE(pack.has_value());
  const auto repo = dir.path() / "repo.git";
  ASSERT_EQ(testing::run_program(dir.path(), "/usr/bin/git", {"init", "-q", "--bare", repo.string()}, {}).status, 0);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Git opens it.
  std::ofstream(dir.path() / "in.pack", std::ios::binary) << *pack;
  auto indexed = testing::run_program(
      dir.path(), "/usr/bin/git",
      {"-C", repo.string(), "index-pack", "-o", (repo / "objects/pack/p.idx").string(),
       (dir.path() / "in.pack").string()},
      {});
  ASSERT_EQ(indexed.status, 0) << indexed.err;
  // index-pack wrote only the index into the repository. Git pairs an index with its pack by base
  // name, so the pack must be p.pack beside p.idx.
  std::filesystem::copy_file(dir.path() / "in.pack", repo / "objects/pack/p.pack");
  // No ref points at the new commits, so the head is named by its id.
  auto show = testing::run_program(
      dir.path(), "/usr/bin/git",
      {"-C", repo.string(), "show", "--format=%s|%an", "--name-only", plan->head->hex()}, {});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out, "two|Ann Example\n\ndir/f.toml\ng\n");
  // Starting at the head, the check also reaches the first commit through the parent link, along
  // with the trees and blobs of both.
  auto fsck = testing::run_program(dir.path(), "/usr/bin/git",
                                   {"-C", repo.string(), "fsck", "--strict", plan->head->hex()}, {});
  EXPECT_EQ(fsck.status, 0) << fsck.err;
}

}  // namespace
}  // namespace td::git
