// Reading a catalog bundle of 200 MiB (checking its signature, unpacking
// and hashing every file), against a bare zstd stream decompression plus
// SHA-256 of the same bytes; and normalising a large Vector schema against
// a deep copy of it.
//
// Goals: the read at most 1.3 times the bare decompression and hash; the
// normalisation at most 5 times the copy.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "td-bundle/keys.hpp"
#include "td-bundle/normalize.hpp"
#include "td-bundle/read.hpp"
#include "td-core/hash.hpp"
#include "testing/bundle_builder.hpp"

namespace {

namespace fs = std::filesystem;

// Sets the bundle reader and the schema normaliser against simpler work on the same input. A
// fixture, built once, packs and signs a bundle in memory. Its compressed bytes go through
// read_bundle, through bare decompression with hashing, and through the latter with writing to a
// file added, which shows where the reader's time goes. All three report speed over the same
// nominal file content, so their figures compare directly. The schema pair does likewise with one
// generated schema, normalised in one benchmark and deep-copied in the other.
constexpr std::size_t kBundleBytes = std::size_t{200} << 20;
// Each file gets 200 MiB / 50, exactly 4 MiB. The count should divide the total evenly, or the
// files would add up to less than the bytes the benchmarks report.
constexpr std::size_t kFiles = 50;

// Files that compress about as plugin binaries and schemas do: runs of
// words with random bytes between them.
std::string file_content(std::size_t n, std::size_t size) {
  // Seeding with the file's number makes the files differ from each other, yet come out the same
  // on every run.
  std::mt19937_64 rng(n);
  static const char* words[] = {"source",   "transform", "sink",     "buffer",      "batch",
                                "encoding", "timeout",   "endpoint", "compression", "request"};
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    const auto r = rng();
    // One draw decides both the kind of piece and the word. About a third of the pieces are eight
    // random bytes, which hardly compress; the others are words, which compress well.
    if (r % 3 == 0) {
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(rng() & 0xff));
    } else {
      out += words[r % 10];
      out.push_back(' ');
    }
  }
  // The last piece can run past the end, so the text is cut to the exact size.
  out.resize(size);
  return out;
}

struct Fixture {
  td::testing::TestSigningKey key;
  std::string bundle;
  td::bundle::ReaderConfig config;

  Fixture() {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<td::testing::TarItem> items;
    for (std::size_t i = 0; i < kFiles; ++i) {
      std::string path = "plugins/p" + std::to_string(i) + ".wasm";
      std::string content = file_content(i, kBundleBytes / kFiles);
      // The manifest needs the content as well as the archive, so this line copies what the next
      // one moves away. The other way round, the manifest would be made from moved-from strings.
      files.emplace_back(path, content);
      items.push_back({std::move(path), std::move(content)});
    }
    const std::string manifest =
        R"({"format":1,"kind":"vector","version":"0.40","builder":"bench","files":)" +
        td::testing::manifest_files_json(files) + "}";
    // The signature is made over the manifest's exact text, so the same string has to be both
    // signed and packed.
    bundle = td::testing::build_bundle(manifest, key.signature_file(manifest), items);
    // The reader's configuration gets the public half of the key that signed the bundle, so that
    // the signature can be checked against it.
    auto trusted = td::bundle::parse_public_key_pem(key.public_pem());
    if (trusted) config.trusted_keys.push_back(*trusted);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_ReadBundle(benchmark::State& state) {
  const auto& f = fixture();
  // The process id keeps two runs at the same time from unpacking into each other's folder.
  const fs::path parent =
      fs::temp_directory_path() / ("td-bench-bundle-" + std::to_string(::getpid()));
  fs::create_directories(parent);
  std::size_t n = 0;
  for (auto _ : state) {
    const fs::path dir = parent / std::to_string(n++);
    auto read = td::bundle::read_bundle(f.config, f.bundle, dir);
    if (!read) {
      state.SkipWithError("the bundle was refused");
      // Leaves the loop rather than the function, so that the parent folder is still removed
      // below.
      break;
    }
    benchmark::DoNotOptimize(read->sha256);
    // Deleting 200 MiB of unpacked files is kept out of the figure. It is done after every pass so
    // that they don't pile up on the disk.
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  fs::remove_all(parent);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
}
BENCHMARK(BM_ReadBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same compressed bytes through one zstd stream, each
// piece of output hashed.
void BM_DecompressAndHash(benchmark::State& state) {
  const auto& f = fixture();
  // The output size zstd recommends, large enough to flush a whole block at once.
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  for (auto _ : state) {
    ZSTD_DStream* stream = ZSTD_createDStream();
    td::core::Sha256 hash;
    ZSTD_inBuffer in{f.bundle.data(), f.bundle.size(), 0};
    while (in.pos < in.size) {
      // The output position starts at 0 for each call, so out.pos is the number of bytes this call
      // produced, and only those are hashed.
      ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
      if (ZSTD_isError(ZSTD_decompressStream(stream, &out, &in))) {
        state.SkipWithError("zstd refused the bundle");
        break;
      }
      hash.update(std::string_view(buffer.data(), out.pos));
    }
    benchmark::DoNotOptimize(hash.finish());
    ZSTD_freeDStream(stream);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
}
BENCHMARK(BM_DecompressAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();

// What writing the unpacked bytes adds: the reference above, each piece of
// output also written to one file of a fresh directory.
void BM_DecompressHashAndWrite(benchmark::State& state) {
  const auto& f = fixture();
  const fs::path parent =
      fs::temp_directory_path() / ("td-bench-bundle-write-" + std::to_string(::getpid()));
  fs::create_directories(parent);
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  std::size_t n = 0;
  for (auto _ : state) {
    const fs::path file = parent / std::to_string(n++);
    // O_EXCL makes the open fail on a file that already exists. The counter gives each pass a new
    // name, so the cost of creating the file is part of every pass.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ZSTD_DStream* stream = ZSTD_createDStream();
    td::core::Sha256 hash;
    ZSTD_inBuffer in{f.bundle.data(), f.bundle.size(), 0};
    while (fd >= 0 && in.pos < in.size) {
      ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
      if (ZSTD_isError(ZSTD_decompressStream(stream, &out, &in))) break;
      hash.update(std::string_view(buffer.data(), out.pos));
      // write may take fewer bytes than it is given, so the rest is offered again: if 100,000 of
      // 131,072 bytes are taken, the next turn starts at 100,000 with 31,072 to go.
      for (std::size_t done = 0; done < out.pos;) {
        const ssize_t w = ::write(fd, buffer.data() + done, out.pos - done);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
      }
    }
    benchmark::DoNotOptimize(hash.finish());
    ZSTD_freeDStream(stream);
    // Closed before the timer pauses, so closing counts. There is no fsync: the figure covers
    // handing the bytes to the kernel, not their arrival on the disk.
    if (fd >= 0) ::close(fd);
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
  }
  fs::remove_all(parent);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
}
BENCHMARK(BM_DecompressHashAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// A sink with 400 options: nested objects, references into definitions,
// allOf merges and oneOf constants, as large component schemas have.
boost::json::value large_vector_schema() {
  boost::json::object properties;
  boost::json::object definitions;
  for (int i = 0; i < 400; ++i) {
    const std::string name = "option_" + std::to_string(i);
    // Four shapes take turns, 100 options each: a plain string, a reference, an allOf and an
    // array. Boost.JSON makes a braced list an object when each element is a pair starting with a
    // string, and an array otherwise, so the depth of the braces below matters.
    switch (i % 4) {
      case 0:
        properties[name] = {{"type", "string"}, {"description", "Option " + std::to_string(i)}};
        break;
      case 1: {
        const std::string def = "def_" + std::to_string(i);
        definitions[def] = {
            {"type", "object"},
            {"properties",
             {{"enabled", {{"type", "boolean"}}},
              {"mode", {{"oneOf", {{{"const", "a"}, {"title", "A"}}, {{"const", "b"}}}}}}}}};
        // Each of these options has a definition of its own, so option_5 points at def_5 and no
        // resolved definition is shared between options.
        properties[name] = {{"$ref", "#/definitions/" + def}};
        break;
      }
      case 2:
        // Neither branch is complete: the first has property x and the required list, the second
        // property y and the title, so the whole option appears only once both are merged.
        properties[name] = {{"allOf",
                             {{{"properties", {{"x", boost::json::object()}}}, {"required", {"x"}}},
                              {{"properties", {{"y", {{"type", "integer"}}}}},
                               {"title", "T" + std::to_string(i)}}}}};
        break;
      default: properties[name] = {{"type", "array"}, {"items", {{"type", "string"}}}};
    }
  }
  // Comes on top of the 400 options and refers to an array, while the numbered references lead to
  // objects.
  properties["inputs"] = {{"$ref", "#/definitions/inputs"}};
  definitions["inputs"] = {{"type", "array"}, {"items", {{"type", "string"}}}};
  return {{"title", "Large sink"},
          {"type", "object"},
          {"properties", std::move(properties)},
          {"definitions", std::move(definitions)}};
}

void BM_NormalizeVectorSchema(benchmark::State& state) {
  const boost::json::value schema = large_vector_schema();
  for (auto _ : state) {
    benchmark::DoNotOptimize(td::bundle::normalize_plugin_schema(
        td::core::AgentKind::vector, "sinks", "large", schema, nullptr));
  }
}
BENCHMARK(BM_NormalizeVectorSchema)->Unit(benchmark::kMicrosecond);

void BM_CopyVectorSchema(benchmark::State& state) {
  const boost::json::value schema = large_vector_schema();
  for (auto _ : state) {
    // Declared inside the loop, so each pass pays for allocating the whole tree and for freeing
    // it, as the normalising benchmark does with its result.
    boost::json::value copy = schema;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyVectorSchema)->Unit(benchmark::kMicrosecond);

}  // namespace
