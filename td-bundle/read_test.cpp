/*
 * Exercises the bundle reader from outside: bundles are built in memory, signed with a key made
 * for the test and read into a directory below the temporary one. The ReadBundle tests cover what
 * is accepted, how files are read back and what happens to the destination. ReadBundleRefusal runs
 * a table of broken bundles, each with a builder and the exact message expected, and checks that
 * no directory is left. The table also pins the order of the reader's checks, since a builder may
 * break more than one thing.
 */
#include "td-bundle/read.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "td-core/encoding.hpp"
#include "testing/bundle_builder.hpp"

namespace td::bundle {
namespace {

namespace fs = std::filesystem;
using td::testing::build_bundle;
using td::testing::manifest_files_json;
using td::testing::TarItem;
using td::testing::TestSigningKey;
using td::testing::zstd_compress;

using Files = std::vector<std::pair<std::string, std::string>>;

// The extra text goes in right behind the files array, so it has to start with a comma. One case
// below counts the bytes of this manifest, so a change to the fixed fields changes its expected
// message too.
std::string manifest_for(const Files& files, std::string extra = "") {
  return R"({"format":1,"kind":"vector","version":"0.40","builder":"test","files":)" +
         manifest_files_json(files) + extra + "}";
}

std::vector<TarItem> items_of(const Files& files) {
  std::vector<TarItem> items;
  for (const auto& [path, content] : files) items.push_back({path, content});
  return items;
}

// Gives each test a key, a config that trusts only that key and a parent directory of its own. The
// parent exists but dest() does not, which is what read_bundle asks for.
class ReadBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // Key id and process id in the name keep test processes running side by side out of each
    // other's directories.
    parent_ = fs::temp_directory_path() /
              ("td-read-test-" + key_.key_id() + "-" + std::to_string(::getpid()));
    fs::create_directories(parent_);
    auto trusted = parse_public_key_pem(key_.public_pem());
    ASSERT_TRUE(trusted);
    config_.trusted_keys = {*trusted};
  }
  void TearDown() override { fs::remove_all(parent_); }

  // Signs the text exactly as given, so the same string must go into the bundle.
  std::string sign(const std::string& manifest) { return key_.signature_file(manifest); }
  std::string bundle(const Files& files, std::string extra = "") {
    std::string m = manifest_for(files, extra);
    return build_bundle(m, sign(m), items_of(files));
  }
  // Only names the path; tests that need the directory to exist beforehand create it themselves.
  fs::path dest() const { return parent_ / "out"; }

  TestSigningKey key_;
  fs::path parent_;
  ReaderConfig config_;
};

// In path order, as the reader demands of the manifest. The last content is built with its length
// of 8 because it starts with a NUL, where a plain C string would end.
const Files kFiles = {{"schemas/file.json", R"({"type":"object"})"},
                      {"validators/linux-amd64", "#!/bin/sh\nexit 0\n"},
                      {"vrl.wasm", std::string("\0asm\1\0\0\0", 8)}};
// Every path here is also in kFiles. The validators entry is what makes the reader set the
// executable mode on that file.
const std::string kEntries =
    R"(,"plugins":[{"section":"sources","plugin":"file","schema":"schemas/file.json"}],)"
    R"("wasm_modules":[{"name":"vrl","path":"vrl.wasm","abi":1,"parsers":[]}],)"
    R"("validators":[{"os":"linux","arch":"amd64","path":"validators/linux-amd64"}])";

TEST_F(ReadBundle, UnpacksAGoodBundle) {
  std::string bytes = bundle(kFiles, kEntries);
  auto b = read_bundle(config_, bytes, dest());
  ASSERT_TRUE(b) << b.error().debug();
  EXPECT_EQ(b->dir, dest());
  EXPECT_EQ(b->key_id, key_.key_id());
  // The digest is that of the compressed bundle as handed in, not of the archive inside it.
  EXPECT_EQ(core::hex_encode(std::span<const std::uint8_t>(b->sha256)),
            td::testing::bundle_sha256_hex(bytes));
  EXPECT_EQ(b->manifest_json, manifest_for(kFiles, kEntries));
  EXPECT_EQ(b->manifest.plugins.size(), 1u);
  for (const auto& [path, content] : kFiles) {
    auto read = read_bundle_file(*b, path);
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(*read, content);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dest() / "validators/linux-amd64").c_str(), &st), 0);
  // Compared in full, so it holds under any umask: the reader sets the mode explicitly for a
  // validator.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dest() / "vrl.wasm").c_str(), &st), 0);
  // Not listed as a validator, so it keeps the mode it was created with, which has no executable
  // bit.
  EXPECT_EQ(st.st_mode & 0111, 0u);

  EXPECT_EQ(read_bundle_file(*b, "other").error(), BundleError::content("other", "not in the bundle"));
  // Reads as text although it is binary, because NUL and the byte 1 are valid UTF-8.
  EXPECT_EQ(read_bundle_text(*b, "vrl.wasm").value_or("?"), std::string("\0asm\1\0\0\0", 8));
}

TEST_F(ReadBundle, ReadsLongNamesPaxPathsDotSegmentsAndSeveralFrames) {
  // 132 characters, more than the 100 that the name field of a tar header holds, so the name needs
  // the GNU extension.
  const std::string long_path = std::string(120, 'l') + "/schema.json";
  const Files files = {{"a/b", "ab"}, {long_path, "{}"}, {"p/pax.json", "[]"}};
  std::string m = manifest_for(files);
  // The archive spells the first name "a/./b" while the manifest lists "a/b"; the two meet only
  // after the entry's path is normalized. The third entry has the old NUL type for a regular file.
  std::vector<TarItem> payload = {{"a/./b", "ab"},
                                  {long_path, "{}", '0', TarItem::Name::gnu_long},
                                  {"p/pax.json", "[]", '\0', TarItem::Name::pax}};
  std::string tar = td::testing::tar_archive(
      [&] {
        std::vector<TarItem> all = {{"manifest.json", m}, {"signature", sign(m)}};
        all.insert(all.end(), payload.begin(), payload.end());
        return all;
      }());
  // Two frames, and zero padding after the end marker.
  std::string bytes = zstd_compress(tar.substr(0, 1536)) + zstd_compress(tar.substr(1536) + std::string(5000, '\0'));
  auto b = read_bundle(config_, bytes, dest());
  ASSERT_TRUE(b) << b.error().debug();
  EXPECT_EQ(read_bundle_file(*b, long_path).value_or("?"), "{}");
  EXPECT_EQ(read_bundle_file(*b, "p/pax.json").value_or("?"), "[]");
  EXPECT_EQ(read_bundle_file(*b, "a/b").value_or("?"), "ab");
}

TEST_F(ReadBundle, AListedPathThatWouldLeaveTheDirectoryIsNotInTheBundle) {
  // A hand-made bundle whose list names paths outside its directory: one
  // climbing, one absolute, one through a link that points out of it.
  fs::create_directories(dest() / "in");
  std::ofstream(parent_ / "outside.json") << "secret";
  std::ofstream(dest() / "in" / "ok.json") << "{}";
  // The link's target is an absolute path. The text "out-link/outside.json" looks harmless, so
  // this case is caught when the file is opened, the other two already by their text.
  fs::create_symlink(parent_, dest() / "out-link");
  Bundle b;
  b.dir = dest();
  // Size 0 and an empty digest will do, as read_bundle_file compares neither: in/ok.json is still
  // read as "{}".
  for (const char* path : {"../outside.json", "/etc/hostname", "in/ok.json", "out-link/outside.json"})
    b.manifest.files.push_back({path, 0, ""});
  // Puts the list in path order, the order the reader requires of a manifest it unpacks.
  std::sort(b.manifest.files.begin(), b.manifest.files.end(),
            [](const FileEntry& x, const FileEntry& y) { return x.path < y.path; });
  for (const char* path : {"../outside.json", "/etc/hostname", "out-link/outside.json"}) {
    SCOPED_TRACE(path);
    auto read = read_bundle_file(b, path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), BundleError::content(path, "not in the bundle"));
  }
  EXPECT_EQ(read_bundle_file(b, "in/ok.json").value_or("?"), "{}");
  // Listed, but gone from the directory: the file's whole path is named.
  fs::remove(dest() / "in" / "ok.json");
  auto gone = read_bundle_file(b, "in/ok.json");
  ASSERT_FALSE(gone);
  // Looks for the path with the directory in front, since the bundle path alone would not tell
  // which unpacked bundle lost the file.
  EXPECT_NE(gone.error().message().find((dest() / "in" / "ok.json").string()), std::string::npos)
      << gone.error().message();
}

TEST_F(ReadBundle, NoTrustedKeysCreatesNothing) {
  // The bundle itself is good, so the refusal comes from the config alone, before the directory is
  // made.
  config_.trusted_keys.clear();
  auto b = read_bundle(config_, bundle(kFiles), dest());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "signature: no trusted keys configured");
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(ReadBundle, AnExistingDestinationIsLeftAlone) {
  fs::create_directories(dest());
  // The kept file shows that the cleanup after a failure does not touch a directory the call did
  // not create.
  std::ofstream(dest() / "keep") << "x";
  auto b = read_bundle(config_, bundle(kFiles), dest());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), BundleError::io(dest(), "File exists"));
  EXPECT_TRUE(fs::exists(dest() / "keep"));
}

// Declared ahead because the two types need each other: Broken's builder takes the fixture, and
// the fixture is parameterized by Broken.
class ReadBundleRefusal;

// One refusal. The builder may also change the config, for instance to lower a limit, and the
// message has to match in full.
struct Broken {
  std::string name;
  std::function<std::string(ReadBundleRefusal&, ReaderConfig&)> make;
  std::string message;
};

class ReadBundleRefusal : public ReadBundle, public ::testing::WithParamInterface<Broken> {
 public:
  // The fixture's helpers, for the cases' builders.
  using ReadBundle::bundle;
  using ReadBundle::key_;
  using ReadBundle::sign;
};

TEST_P(ReadBundleRefusal, RefusesAndRemovesTheDirectory) {
  // Built first, so that the builder's changes to config_ are in place when the bundle is read.
  std::string bytes = GetParam().make(*this, config_);
  auto b = read_bundle(config_, bytes, dest());
  ASSERT_FALSE(b) << GetParam().name;
  EXPECT_EQ(b.error().message(), GetParam().message) << b.error().debug();
  EXPECT_FALSE(fs::exists(dest()));
}

// A bundle whose payload entries differ from what the manifest lists.
std::string with_payload(ReadBundleRefusal& t, const Files& listed, std::vector<TarItem> payload,
                         std::string after_tar = "") {
  // The manifest is signed properly, so the reader gets past the signature and fails on the
  // payload or on after_tar, which follows the archive inside the compressed stream.
  std::string m = manifest_for(listed);
  return build_bundle(m, t.sign(m), payload, after_tar);
}

// The content is 2 bytes long; the size cases below and the 175 bytes of the oversized manifest
// depend on it.
const Files kOne = {{"a.json", "{}"}};

// Takes the key id as text so that the expected message can name a fixed one. The signature is a
// real one by the given key over m.
std::string signature_named(const std::string& id, const TestSigningKey& key, const std::string& m) {
  return R"({"algorithm":"ed25519","key_id":")" + id + R"(","signature":")" +
         td::testing::bundle_base64(key.sign(m)) + "\"}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBundleRefusal,
    ::testing::Values(
        Broken{"signed by an untrusted key",
               [](ReadBundleRefusal&, ReaderConfig&) {
                 // The signature is valid for this manifest, but its key is not among the config's
                 // trusted keys.
                 TestSigningKey stranger;
                 std::string m = manifest_for(kOne);
                 return build_bundle(m, signature_named("stranger", stranger, m), items_of(kOne));
               },
               "signature: no trusted key verifies the signature (signed by key stranger)"},
        Broken{"manifest changed after signing",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 std::string m = manifest_for(kOne);
                 std::string sig = signature_named("ours", t.key_, m);
                 // Puts a space before the closing brace. The JSON still parses to the same
                 // values, so only the comparison with the signed bytes can notice.
                 m.back() = ' ';
                 m += "}";
                 return build_bundle(m, sig, items_of(kOne));
               },
               "signature: no trusted key verifies the signature (signed by key ours)"},
        Broken{"tampered entry",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 // Has 2 bytes like the listed "{}", so the size check passes and the digest has
                 // to catch it.
                 return with_payload(t, kOne, {{"a.json", "[]"}});
               },
               "a.json: SHA-256 does not match the manifest"},
        Broken{"tampered entry before an unlisted one",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 // The unpacker may reach the unlisted "b" before the sink has hashed a.json. The
                 // earlier entry's failure must be reported whichever is found first.
                 return with_payload(t, kOne, {{"a.json", "[]"}, {"b", ""}});
               },
               "a.json: SHA-256 does not match the manifest"},
        Broken{"tampered entry of several megabytes before a missing one",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 // 3 MiB fill twelve of the sink's 256 KiB buffers, more than the eight it has, so
                 // buffers must come back while the file is being written. Only the last byte
                 // differs, so the digest has to cover all of them.
                 std::string big(3 << 20, 'x');
                 const Files listed = {{"big.bin", big}, {"c.json", "{}"}};
                 big[(3 << 20) - 1] = 'y';
                 return with_payload(t, listed, {{"big.bin", big}});
               },
               "big.bin: SHA-256 does not match the manifest"},
        Broken{"parent escape",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 return with_payload(t, kOne, {{"../a.json", "{}"}});
               },
               "bundle archive: unsafe path ../a.json"},
        Broken{"inner parent escape",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 // Refused at the first "..", without working out where the path would end up.
                 return with_payload(t, kOne, {{"x/../../a.json", "{}"}});
               },
               "bundle archive: unsafe path x/../../a.json"},
        Broken{"absolute path",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 return with_payload(t, kOne, {{"/tmp/a.json", "{}"}});
               },
               "bundle archive: unsafe path /tmp/a.json"},
        Broken{"backslash",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 // There is no "/" in this name, so it is one part and not "..". The bundle path
                 // rules refuse it.
                 return with_payload(t, kOne, {{"a\\..\\b", "{}"}});
               },
               "bundle archive: unsafe path a\\..\\b"},
        Broken{"non-UTF-8 path",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 // The byte 0xff cannot occur in UTF-8; the message shows the replacement
                 // character, ef bf bd, in its place.
                 return with_payload(t, kOne, {{"a\xff", "{}"}});
               },
               "bundle archive: non-UTF-8 path a\xef\xbf\xbd"},
        Broken{"symbolic link",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 // The name is listed, so the type alone leads to the refusal.
                 return with_payload(t, kOne, {{"a.json", "", '2'}});
               },
               "a.json: not a regular file"},
        Broken{"hard link",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 return with_payload(t, kOne, {{"a.json", "", '1'}});
               },
               "a.json: not a regular file"},
        Broken{"directory",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 // "dir" is not listed either; the message shows that the type is checked before
                 // the manifest is searched.
                 return with_payload(t, kOne, {{"dir", "", '5'}});
               },
               "dir: not a regular file"},
        Broken{"larger than listed",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 // 4 bytes against 2 listed. The reader asks for 3 at most and refuses as soon as
                 // the third arrives.
                 return with_payload(t, kOne, {{"a.json", "{}  "}});
               },
               "a.json: larger than the 2 bytes in the manifest"},
        Broken{"shorter than listed",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 // 1 byte against 2 listed: the size is reported, not the digest, which would not
                 // match either.
                 return with_payload(t, kOne, {{"a.json", "{"}});
               },
               "a.json: 1 bytes, the manifest says 2"},
        Broken{"not listed",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 return with_payload(t, kOne, {{"a.json", "{}"}, {"b", ""}});
               },
               "b: not listed in the manifest"},
        Broken{"twice",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 // Would be a duplicate once normalized, but a leading "." is refused while the
                 // path is read, before duplicates are looked for.
                 return with_payload(t, kOne, {{"a.json", "{}"}, {"./a.json", "{}"}});
               },
               "bundle archive: unsafe path ./a.json"},
        Broken{"twice under one name",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 // The content is right both times; the second entry finds its manifest index
                 // already marked as seen.
                 return with_payload(t, kOne, {{"a.json", "{}"}, {"a.json", "{}"}});
               },
               "a.json: appears twice"},
        Broken{"missing",
               [](ReadBundleRefusal& t, ReaderConfig&) { return with_payload(t, kOne, {}); },
               "a.json: listed in the manifest but missing"},
        Broken{"bad manifest",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 // The text is 28 characters long, so the error points at the closing brace, where
                 // the absent field is noticed.
                 std::string m = R"({"format":1,"kind":"vector"})";
                 return build_bundle(m, t.sign(m), {});
               },
               "manifest: invalid manifest.json: missing field `version` at line 1 column 28"},
        Broken{"unsorted files",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 // Well-formed and properly signed, so it gets as far as validate_manifest, which
                 // finds "a" after "b". The payload can stay empty because no file is reached.
                 std::string m =
                     R"({"format":1,"kind":"vector","version":"1","builder":"b","files":[)"
                     R"({"path":"b","size":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},)"
                     R"({"path":"a","size":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}]})";
                 return build_bundle(m, t.sign(m), {});
               },
               "manifest: files not sorted or duplicated at \"a\""},
        Broken{"bad signature file",
               [](ReadBundleRefusal&, ReaderConfig&) {
                 std::string m = manifest_for(kOne);
                 // The number is the 14th character, which is the column in the message. The file
                 // fails to parse, so no signature is verified.
                 return build_bundle(m, "{\"algorithm\":1}", items_of(kOne));
               },
               "signature: invalid signature file: invalid type: integer `1`, expected a string at "
               "line 1 column 14"},
        Broken{"signature first",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 std::string m = manifest_for(kOne);
                 // Both entries are good on their own; only their order is wrong.
                 return zstd_compress(td::testing::tar_archive(
                     {{"signature", t.sign(m)}, {"manifest.json", m}}));
               },
               "bundle archive: expected manifest.json as the next entry, found \"signature\""},
        Broken{"dot manifest",
               [](ReadBundleRefusal&, ReaderConfig&) {
                 std::string m = manifest_for(kOne);
                 // The rule on a leading "." holds for the metadata entries too. No signature is
                 // needed, as the first entry already fails.
                 return zstd_compress(td::testing::tar_archive({{"./manifest.json", m}}));
               },
               "bundle archive: unsafe path ./manifest.json"},
        Broken{"empty archive",
               [](ReadBundleRefusal&, ReaderConfig&) { return zstd_compress(std::string(1024, '\0')); },
               "bundle archive: empty archive, expected manifest.json"},
        Broken{"oversized manifest",
               [](ReadBundleRefusal& t, ReaderConfig& c) {
                 std::string m = manifest_for(kOne);
                 // One byte below the manifest's size: 175 bytes against a limit of 174, the
                 // closest case that must be refused.
                 c.max_metadata_bytes = m.size() - 1;
                 return build_bundle(m, t.sign(m), items_of(kOne));
               },
               "bundle exceeds limit: manifest.json has 175 bytes"},
        Broken{"too many files",
               [](ReadBundleRefusal& t, ReaderConfig& c) {
                 // Two files against a limit of one; the bundle is otherwise good.
                 c.max_files = 1;
                 return t.bundle({{"a", "1"}, {"b", "2"}});
               },
               "bundle exceeds limit: 2 files, at most 1"},
        Broken{"too many bytes",
               [](ReadBundleRefusal& t, ReaderConfig& c) {
                 // Each file fits the limit of 3 on its own, but 2 + 2 = 4 does not.
                 c.max_total_bytes = 3;
                 return t.bundle({{"a", "12"}, {"b", "34"}});
               },
               "bundle exceeds limit: 4 bytes, at most 3"},
        Broken{"sizes past 64 bits",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 // Need not match any content, since the limits are checked before a file is read.
                 // The sizes add up to one more than 64 bits can hold, and the message shows the
                 // largest 64-bit value instead of a wrapped sum of 0.
                 std::string digest(64, '0');
                 std::string m =
                     R"({"format":1,"kind":"vector","version":"1","builder":"b","files":[)"
                     R"({"path":"a","size":18446744073709551615,"sha256":")" + digest + R"("},)"
                     R"({"path":"b","size":1,"sha256":")" + digest + R"("}]})";
                 return build_bundle(m, t.sign(m), {});
               },
               "bundle exceeds limit: 18446744073709551615 bytes, at most 4294967296"},
        Broken{"data after the archive",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 // The zeros count as padding and would be accepted; the single "x" behind them is
                 // what is refused.
                 return with_payload(t, kOne, items_of(kOne), std::string(100, '\0') + "x");
               },
               "bundle archive: data after the end of the archive"},
        Broken{"data after the stream",
               [](ReadBundleRefusal& t, ReaderConfig&) { return t.bundle(kOne) + "junk"; },
               "bundle archive: data after the end of the zstd stream"},
        Broken{"cut stream",
               [](ReadBundleRefusal& t, ReaderConfig&) {
                 std::string b = t.bundle(kOne);
                 // Without its last 3 bytes the frame does not finish, so the input runs out while
                 // the decompressor still waits for more.
                 return b.substr(0, b.size() - 3);
               },
               "bundle archive: incomplete zstd frame"},
        Broken{"not zstd",
               [](ReadBundleRefusal&, ReaderConfig&) { return std::string("plain text"); },
               "bundle archive: Unknown frame descriptor"}));


}  // namespace
}  // namespace td::bundle
