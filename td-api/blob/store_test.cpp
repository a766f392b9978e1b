/*
 * Exercises the blob store in three ways: against a real directory, over an in-memory backend that
 * fails on request, and through its path, prefix and error-counting helpers. The directory tests
 * share a fixture that builds the store one level inside a temporary directory, so a test can also
 * place files beside the root and see whether a key reaches them. The error counters carry on from
 * test to test, so a test takes a snapshot just before the calls it measures and compares the
 * increase, not the total.
 */
#include "td-api/blob/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "td-api/blob/fs_storage.hpp"
#include "td-api/metrics.hpp"
#include "testing/memory_blobs.hpp"
#include "testing/result_matchers.hpp"

namespace td::api::blob {
namespace {

namespace fs = std::filesystem;
using ::td::testing::IsErr;
using ::td::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The counter of failed operations under `op`, as the metrics endpoint
// shows it (0 before the first failure).
std::uint64_t errors_counted(std::string_view op) {
  // Searches the rendered metrics text for the full sample name with its label. For "put" the text
  // sought is taldrin_object_store_errors_total{op="put"} and one space, so the number starts
  // right behind the match and stoull stops at the first character that is not a digit.
  const std::string text = metrics_handle().render();
  const std::string line = fmt::format("taldrin_object_store_errors_total{{op=\"{}\"}} ", op);
  auto at = text.find(line);
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + line.size()));
}

// Snapshot of the four failure counters at construction. Where it is declared matters: failures
// before that line are left out of `added`. An operation outside the four makes `before.at` throw,
// which fails the test instead of reading as zero.
struct Counts {
  std::map<std::string, std::uint64_t> before;
  Counts() {
    for (auto op : {"put", "get", "delete", "list"}) before[op] = errors_counted(op);
  }
  std::uint64_t added(const std::string& op) const { return errors_counted(op) - before.at(op); }
};

// Owns a fresh directory for one test and removes it with its contents at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable string. It returns a pointer
    // into that string, which `path_` copies before the string goes away.
    std::string tmpl = (fs::temp_directory_path() / "td-blobs-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the file directly, past the store, so a test can check what really lies on disk. A file
// that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Keeps the order of the listing, so comparisons against a vector check the sorting as well.
std::vector<std::string> keys_of(const std::vector<BlobEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.key);
  return out;
}

// `dir` must stay declared before `store`: members are initialised in that order, and the store's
// initialiser already uses the directory's path. The root is "blobs" below it, which leaves room
// for files outside the root that are still cleaned up.
class FsBlobs : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<ObjectBlobStore> store = [this] {
    Blobs blobs;
    blobs.dir = dir.path() / "blobs";
    return *build_blob_store(blobs, [](std::string_view) { return std::nullopt; });
  }();
  fs::path root() const { return dir.path() / "blobs"; }
};

// Empty segments are dropped on writing and on reading, so three spellings of the key reach one
// file. The second half pins down which calls count as "not there" and not as failures.
TEST_F(FsBlobs, PutGetDeleteAndTidyKeys) {
  ASSERT_THAT(store->put("tenants//t1/evidence/r1/out.txt/", "first"), IsOk());
  EXPECT_EQ(read_file(root() / "tenants/t1/evidence/r1/out.txt"), "first");
  EXPECT_EQ(*store->get("tenants/t1/evidence/r1/out.txt"), std::optional<std::string>("first"));
  EXPECT_EQ(*store->get("/tenants/t1//evidence/r1/out.txt"), std::optional<std::string>("first"));

  // Replaced whole; no temporary file stays behind.
  ASSERT_THAT(store->put("tenants/t1/evidence/r1/out.txt", std::string(100'000, 'x')), IsOk());
  EXPECT_EQ(*store->get("tenants/t1/evidence/r1/out.txt"),
            std::optional<std::string>(std::string(100'000, 'x')));
  // The distance from a directory iterator to the end iterator is the number of entries, so 1
  // means the object alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "tenants/t1/evidence/r1"),
                          fs::directory_iterator()),
            1);

  // Taken after the successful writes, to show that absent objects and prefixes leave the four
  // counters alone.
  Counts counts;
  EXPECT_EQ(*store->get("tenants/t1/never"), std::nullopt);
  // Here a parent segment is itself a file. That reads as a missing object, not as an error.
  EXPECT_EQ(*store->get("tenants/t1/evidence/r1/out.txt/deeper"), std::nullopt);
  EXPECT_EQ(*store->get("tenants/t1"), std::nullopt);  // a directory, not an object
  EXPECT_THAT(store->delete_object("tenants/t1/never"), IsOk());
  EXPECT_THAT(store->delete_object("nowhere/at/all"), IsOk());
  EXPECT_THAT(store->delete_prefix("nowhere"), IsOk());
  for (auto op : {"put", "get", "delete", "list"}) EXPECT_EQ(counts.added(op), 0u) << op;

  ASSERT_THAT(store->delete_object("tenants/t1/evidence/r1/out.txt"), IsOk());
  EXPECT_EQ(*store->get("tenants/t1/evidence/r1/out.txt"), std::nullopt);
}

TEST_F(FsBlobs, FilesAreCopiedInWhole) {
  // Larger than the copy's buffer, with every byte value.
  std::string content;
  // Since 7 is odd, i * 7 modulo 256 runs through all 256 byte values in each 256 steps; i = 37
  // gives 259, which is stored as 3. Zero bytes and line ends are therefore part of the copy.
  for (int i = 0; i < 200'000; ++i) content.push_back(static_cast<char>(i * 7));
  const fs::path source = dir.path() / "upload";
  {
    // The inner scope closes the stream, so the content is flushed to disk before `put_file` reads
    // it.
    std::ofstream out(source, std::ios::binary);
    out << content;
  }
  Counts counts;
  ASSERT_THAT(store->put_file("catalog/abc/bundle", source), IsOk());
  EXPECT_EQ(*store->get("catalog/abc/bundle"), std::optional<std::string>(content));
  EXPECT_TRUE(fs::exists(source));  // the caller's file stays
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "catalog/abc"), fs::directory_iterator()),
            1);
  // A source that is not there fails, named, and leaves nothing.
  auto missing = store->put_file("catalog/def/bundle", dir.path() / "gone");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr((dir.path() / "gone").string()));
  EXPECT_EQ(*store->get("catalog/def/bundle"), std::nullopt);
  // The successful copy adds nothing and the missing source adds one, counted under "put" as for a
  // plain put.
  EXPECT_EQ(counts.added("put"), 1u);
}

// The shared read is what `get` reads, a missing object is null, a refused
// key fails; a handle keeps the bytes it was given when the
// object is replaced after it.
TEST_F(FsBlobs, SharedReadsAreWhatGetReads) {
  ASSERT_THAT(store->put("tenants/t1/evidence/r1/0", std::string(70'000, 'e')), IsOk());
  auto shared = store->get_shared("tenants/t1/evidence/r1/0");
  ASSERT_TRUE(shared.has_value());
  ASSERT_NE(*shared, nullptr);
  EXPECT_EQ(**shared, std::string(70'000, 'e'));
  // Replacing the object must not change the buffer behind `shared`; the next line still expects
  // the old 70,000 bytes, and a new read gets "new".
  ASSERT_THAT(store->put("tenants/t1/evidence/r1/0", "new"), IsOk());
  EXPECT_EQ(**shared, std::string(70'000, 'e'));
  EXPECT_EQ(**store->get_shared("tenants/t1/evidence/r1/0"), "new");
  EXPECT_EQ(*store->get_shared("tenants/t1/never"), nullptr);

  // The in-memory store used by other tests has to keep the same promises as the real one, so the
  // same steps run against it.
  td::testing::MemoryBlobStore memory;
  ASSERT_THAT(memory.put("k", "held"), IsOk());
  auto held = memory.get_shared("k");
  ASSERT_TRUE(held.has_value() && *held);
  ASSERT_THAT(memory.put("k", "replaced"), IsOk());
  EXPECT_EQ(**held, "held");
  EXPECT_EQ(**memory.get_shared("k"), "replaced");
  EXPECT_EQ(*memory.get_shared("gone"), nullptr);
  memory.refuse("k");
  EXPECT_FALSE(memory.get_shared("k").has_value());
  // A shared read is logged as "get", and a refused read is logged too, which is why the list ends
  // with a second "get k" after "get gone".
  EXPECT_THAT(memory.calls(), ElementsAre("put k", "get k", "put k", "get k", "get gone", "get k"));
}

// The value stored under a key contains the key itself, so two keys that landed on one file would
// show up as a wrong value.
TEST_F(FsBlobs, KeysNeverLeaveTheRoot) {
  // Segments that would name the current or parent directory are names
  // like any other, inside the root.
  const std::vector<std::string> keys = {"../outside", "a/../../outside", "./here",        "b/..",
                                         "c/.",        "a/%2E%2E/b",      "with\nnewline", "100%"};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    ASSERT_THAT(store->put(key, "v:" + key), IsOk());
    EXPECT_EQ(*store->get(key), std::optional<std::string>("v:" + key));
  }
  // This is where "../outside" would land if the dots were taken as the parent directory of the
  // root.
  EXPECT_FALSE(fs::exists(dir.path() / "outside"));
  // The walk starts one level above the root, so a stray file beside the root would be visited;
  // its path relative to the root would begin with "..".
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    auto rel = fs::relative(entry.path(), root());
    EXPECT_FALSE(rel.string().starts_with("..")) << entry.path();
  }
  // Listing gives the keys back as written (tidied of empty segments).
  auto listed = store->list("");
  ASSERT_THAT(listed, IsOk());
  const auto listed_keys = keys_of(*listed);
  // Compared as sets, because the keys were not written down in listing order.
  EXPECT_EQ(std::set<std::string>(listed_keys.begin(), listed_keys.end()),
            std::set<std::string>(keys.begin(), keys.end()));
  // "a/%2E%2E/b" and "a/../b" are two keys, not one.
  EXPECT_EQ(*store->get("a/../b"), std::nullopt);
}

// Sets up two links that lead out of the root, one to a directory and one to a file. Reads, writes
// and listings through them must fail, while deletion works on the link itself.
TEST_F(FsBlobs, SymbolicLinksInsideTheRootAreNeverFollowed) {
  fs::create_directories(dir.path() / "outside");
  { std::ofstream(dir.path() / "outside" / "secret") << "secret"; }
  fs::create_directories(root() / "tenants");
  fs::create_directory_symlink(dir.path() / "outside", root() / "tenants" / "linked");
  fs::create_symlink(dir.path() / "outside" / "secret", root() / "file-link");

  Counts counts;
  EXPECT_THAT(store->get("tenants/linked/secret"), IsErr());
  EXPECT_THAT(store->get("file-link"), IsErr());
  EXPECT_THAT(store->put("tenants/linked/new", "x"), IsErr());
  EXPECT_THAT(store->put("file-link", "overwritten"), IsErr());
  // An error result alone would not prove that nothing was written, so the target directory and
  // the target file are checked as well.
  EXPECT_FALSE(fs::exists(dir.path() / "outside" / "new"));
  EXPECT_EQ(read_file(dir.path() / "outside" / "secret"), "secret");
  // A refused link is a counted failure, unlike a missing object: two reads and two writes were
  // refused above.
  EXPECT_EQ(counts.added("get"), 2u);
  EXPECT_EQ(counts.added("put"), 2u);

  // Listings pass links over; a listing through one fails.
  ASSERT_THAT(store->put("tenants/real", "r"), IsOk());
  EXPECT_THAT(keys_of(*store->list("")), ElementsAre("tenants/real"));
  EXPECT_THAT(store->list("tenants/linked"), IsErr());
  // Deleting the link's name removes the link, never its target.
  EXPECT_THAT(store->delete_object("file-link"), IsOk());
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "secret"));
  EXPECT_THAT(store->delete_prefix("tenants"), IsOk());
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "secret"));
}

// A prefix matches whole segments: "tenants/a" covers "tenants/a/x" but not "tenants/ab/z", and
// "tenant" covers nothing. An object's own key used as a prefix gives an empty list, since nothing
// lies below it. The expected lists are ordered, so they also fix the sorting by key.
TEST_F(FsBlobs, ListAndDeleteByWholeSegmentPrefixes) {
  for (auto key : {"tenants/a/x", "tenants/a/deep/y", "tenants/ab/z", "tenants/b", "catalog/c"})
    ASSERT_THAT(store->put(key, key), IsOk()) << key;

  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"tenants/a", {"tenants/a/deep/y", "tenants/a/x"}},
      {"tenants/a/", {"tenants/a/deep/y", "tenants/a/x"}},
      {"tenants/a//", {"tenants/a/deep/y", "tenants/a/x"}},
      {"tenants", {"tenants/a/deep/y", "tenants/a/x", "tenants/ab/z", "tenants/b"}},
      {"tenants/ab", {"tenants/ab/z"}},
      {"tenant", {}},
      {"tenants/a/x", {}},
      {"", {"catalog/c", "tenants/a/deep/y", "tenants/a/x", "tenants/ab/z", "tenants/b"}},
  };
  for (const auto& c : cases) {
    auto listed = store->list(c.prefix);
    ASSERT_THAT(listed, IsOk()) << c.prefix;
    EXPECT_EQ(keys_of(*listed), c.keys) << c.prefix;
  }
  auto listed = *store->list("tenants/ab");
  ASSERT_EQ(listed.size(), 1u);
  // The hour on either side catches a wrong clock epoch or unit while allowing small differences
  // between file time and system time.
  const auto age = std::chrono::system_clock::now() - listed[0].modified;
  EXPECT_LT(age, std::chrono::hours(1));
  EXPECT_GT(age, -std::chrono::hours(1));

  // The trailing slash changes nothing, and the neighbours "tenants/ab/z" and "tenants/b" must
  // survive.
  ASSERT_THAT(store->delete_prefix("tenants/a/"), IsOk());
  EXPECT_EQ(keys_of(*store->list("")),
            (std::vector<std::string>{"catalog/c", "tenants/ab/z", "tenants/b"}));
  EXPECT_EQ(*store->get("tenants/a/x"), std::nullopt);
}

// Backend names are matched with their case, and a configuration that cannot work is refused when
// the store is built, not at its first use.
TEST(BuildBlobStore, RefusesWhatItCannotBuild) {
  TempDir dir;
  { std::ofstream(dir.path() / "file") << "x"; }
  const auto no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  struct Case {
    std::string name;
    Blobs blobs;
    std::string message;
    // Left empty, it means that the error must carry no cause at all.
    std::string cause = {};
  };
  Blobs upper_fs;
  upper_fs.backend = "FS";
  Blobs upper_s3;
  upper_s3.backend = "S3";
  Blobs s3_without_table;
  s3_without_table.backend = "s3";
  Blobs file_dir;
  file_dir.dir = dir.path() / "file";
  Blobs under_file;
  // Here the parent is the regular file, so creating the directory fails one level higher than in
  // the case before.
  under_file.dir = dir.path() / "file" / "below";
  const std::vector<Case> cases = {
      {"upper-case fs", upper_fs, "unknown blobs.backend FS"},
      {"upper-case s3", upper_s3, "unknown blobs.backend S3"},
      {"s3 without its table", s3_without_table, "blobs.backend = s3 needs [blobs.s3]"},
      // The path alone, with the operating system's error as the cause.
      {"dir is a file", file_dir, "blobs.dir " + (dir.path() / "file").string(), "Not a directory"},
      {"dir under a file", under_file, "blobs.dir " + (dir.path() / "file" / "below").string(),
       "Not a directory"},
  };
  for (const auto& c : cases) {
    auto built = build_blob_store(c.blobs, no_env);
    ASSERT_THAT(built, IsErr()) << c.name;
    EXPECT_EQ(built.error().message, c.message) << c.name;
    if (c.cause.empty()) {
      EXPECT_TRUE(built.error().causes.empty()) << c.name;
    } else {
      EXPECT_EQ(built.error().causes, std::vector<std::string>{c.cause}) << c.name;
    }
  }
}

TEST(BuildBlobStore, MakesTheDirectoryWithItsParents) {
  TempDir dir;
  Blobs blobs;
  blobs.dir = dir.path() / "a" / "b" / "blobs";
  auto built = build_blob_store(blobs, [](std::string_view) { return std::nullopt; });
  ASSERT_THAT(built, IsOk());
  EXPECT_TRUE(fs::is_directory(blobs.dir));
  EXPECT_EQ((*built)->prefix(), "");
  ASSERT_THAT((*built)->put("k", "v"), IsOk());
  EXPECT_EQ(read_file(blobs.dir / "k"), "v");
}

// A backend whose failures the test chooses, over an in-memory map.
class ScriptedStorage final : public ObjectStorage {
 public:
  // Keyed by the escaped path text, the form ObjectPath::to_string gives. Tests look into it
  // directly to see what the store really wrote or removed.
  std::map<std::string, std::string> objects;
  std::set<std::string> failing_removals;
  bool failing_list = false;

  ObjectResult<void> put(const ObjectPath& path, std::string bytes) override {
    objects[path.to_string()] = std::move(bytes);
    return {};
  }
  ObjectResult<std::string> get(const ObjectPath& path) override {
    auto it = objects.find(path.to_string());
    if (it == objects.end())
      return std::unexpected(ObjectError{ObjectError::Kind::not_found, "nf"});
    return it->second;
  }
  ObjectResult<void> remove(const ObjectPath& path) override {
    if (failing_removals.contains(path.to_string()))
      return std::unexpected(ObjectError{ObjectError::Kind::other, "refused"});
    // Erasing a key that is not in the map still reports success.
    objects.erase(path.to_string());
    return {};
  }
  ObjectResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix) override {
    if (failing_list)
      return std::unexpected(ObjectError{ObjectError::Kind::other, "listing broke"});
    std::vector<ObjectMeta> out;
    // The added slash makes the match end at a segment: prefix "p" becomes "p/", which takes "p/1"
    // and leaves "pq/1". The empty prefix stays empty and matches all keys.
    const std::string p = prefix.empty() ? "" : prefix.to_string() + "/";
    for (const auto& [key, bytes] : objects)
      if (key.starts_with(p)) out.push_back({key, {}});
    return out;
  }
};

// Ten objects are written and the removal of "p/4" is refused. The other nine must still go, the
// call reports success, and the refusal shows only as one more "delete" error.
TEST(ObjectBlobStore, DeletePrefixGoesOnPastOneFailureAndCountsIt) {
  auto backend = std::make_shared<ScriptedStorage>();
  ObjectBlobStore store("", backend);
  for (int i = 0; i < 10; ++i) ASSERT_THAT(store.put(fmt::format("p/{}", i), "x"), IsOk());
  backend->failing_removals = {"p/4"};
  Counts counts;
  EXPECT_THAT(store.delete_prefix("p"), IsOk());
  EXPECT_EQ(backend->objects.size(), 1u);
  EXPECT_TRUE(backend->objects.contains("p/4"));
  EXPECT_EQ(counts.added("delete"), 1u);
  EXPECT_EQ(counts.added("list"), 0u);
}

// Without a listing there is nothing to work from, so the error is passed on. It counts under
// "list" even though the caller asked for a deletion; the direct listing afterwards brings that
// count to 2.
TEST(ObjectBlobStore, AListingFailureDeletesNothing) {
  auto backend = std::make_shared<ScriptedStorage>();
  ObjectBlobStore store("", backend);
  ASSERT_THAT(store.put("p/1", "x"), IsOk());
  backend->failing_list = true;
  Counts counts;
  auto deleted = store.delete_prefix("p");
  ASSERT_THAT(deleted, IsErr());
  EXPECT_EQ(deleted.error().message, "listing broke");
  EXPECT_EQ(backend->objects.size(), 1u);
  EXPECT_EQ(counts.added("list"), 1u);
  EXPECT_EQ(counts.added("delete"), 0u);
  EXPECT_THAT(store.list("p"), IsErr());
  EXPECT_EQ(counts.added("list"), 2u);
}

// Callers work with keys without the configured prefix. "tenants/x" is held as
// "tenants-data/tenants/x", and listings take the front part off again, so a listed key can be
// passed straight back to the store.
TEST(ObjectBlobStore, PrefixGoesInFrontOfKeysAndComesOffListings) {
  auto backend = std::make_shared<ScriptedStorage>();
  ObjectBlobStore store("tenants-data", backend);
  ASSERT_THAT(store.put("tenants/x", "v"), IsOk());
  EXPECT_TRUE(backend->objects.contains("tenants-data/tenants/x"));
  EXPECT_THAT(keys_of(*store.list("tenants")), ElementsAre("tenants/x"));
  EXPECT_THAT(keys_of(*store.list("")), ElementsAre("tenants/x"));
  EXPECT_THAT(keys_of(*store.list("other")), IsEmpty());
}

// Slashes that follow the removed prefix go with it, and a location that does not start with the
// prefix comes back unchanged.
TEST(BlobHelpers, StripPrefixAndCountErrors) {
  struct Case {
    std::string prefix, location, expected;
  };
  const std::vector<Case> cases = {
      {"", "a/b", "a/b"},
      {"data", "data/a/b", "a/b"},
      {"data", "data//a", "a"},
      {"data", "other/a", "other/a"},
      {"data", "database/a", "base/a"},  // a plain text comparison
  };
  for (const auto& c : cases) EXPECT_EQ(strip_blob_prefix(c.prefix, c.location), c.expected);

  Counts counts;
  // The helper hands its argument back, so it can wrap a result in passing; without an error it
  // counts nothing.
  EXPECT_EQ(count_blob_store_error("get", std::nullopt), std::nullopt);
  EXPECT_EQ(counts.added("get"), 0u);
  auto back = count_blob_store_error("get", Error{{}, "broken"});
  EXPECT_EQ(back->message, "broken");
  EXPECT_EQ(counts.added("get"), 1u);
}

// Segments that are exactly "." or ".." are escaped, while "..." stays as it is. A percent sign
// becomes %25, so a literal "%2E" turns into "%252E" and cannot collide with an escaped dot.
// Decoding refuses what escaping would not produce, such as lower-case "%2e", a dot escaped inside
// a longer name, or an empty segment.
TEST(ObjectPath, EscapesSegmentsOneToOne) {
  struct Case {
    std::string location;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"a//b/", "a/b"},
      {"/a/./b", "a/%2E/b"},
      {"../x", "%2E%2E/x"},
      {"a/.../b", "a/.../b"},
      {"50%", "50%25"},
      {"tab\there", "tab%09here"},
      {"", ""},
      {"a/%2E", "a/%252E"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto path = ObjectPath::parse(c.location);
    EXPECT_EQ(path.to_string(), c.path) << c.location;
    for (const auto& segment : path.segments()) {
      EXPECT_NE(segment, ".");
      EXPECT_NE(segment, "..");
      EXPECT_EQ(segment.find('/'), std::string::npos);
      EXPECT_EQ(unescape_path_segment(segment).has_value(), true) << segment;
    }
  }
  // Only what escaping writes decodes back.
  for (auto odd : {"%tmp.0011", "%2e", "a%2Eb", "%", "%4", ".", "..", ""})
    EXPECT_EQ(unescape_path_segment(odd), std::nullopt) << odd;
}

}  // namespace
}  // namespace td::api::blob
