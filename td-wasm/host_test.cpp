/*
 * Drives the module host from outside: small purpose-made WebAssembly modules run under tight
 * limits, and their answers or errors are compared with expected values. A host test starts from
 * small_config, changes the limit it is about, and builds its own host, so no test depends on what
 * another one loaded. Module bytes or digests then go through load and run, while the typed tests
 * wrap the request in an answer or return a fixed one to see how JSON is written and read. The
 * threaded tests collect outcomes per thread and compare them after joining, and the error tests
 * need no host at all.
 */
#include "td-wasm/host.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "td-core/json_read.hpp"
#include "td-core/time.hpp"
#include "td-core/record/core.hpp"
#include "testing/files.hpp"
#include "testing/wasm_modules.hpp"

namespace td::wasm {
namespace {

using namespace std::chrono_literals;
using testing::canned_module;
using testing::wat_module;
using testing::wrapping_module;

// Limits small enough to reach cheaply in a test, yet wide enough that a test only has to change
// the one it is about. The timeout of 2 s also bounds a run that hangs by mistake.
WasmHostConfig small_config() {
  WasmHostConfig config;
  config.timeout = 2s;
  config.max_memory = 16u * 1024 * 1024;
  config.max_output = 1024 * 1024;
  config.max_request = 4u * 1024 * 1024;
  config.module_cache_size = 8;
  return config;
}

// Throws on a refused configuration, which ends the calling test with the error's text instead of
// dereferencing a failed result. Tests that expect the refusal call WasmHost::create themselves.
std::shared_ptr<WasmHost> make_host(WasmHostConfig config = small_config()) {
  auto host = WasmHost::create(std::move(config));
  if (!host) throw std::runtime_error(host.error().text());
  return *host;
}

// The nine different digits of the nanoseconds make a dropped or misplaced fraction visible in the
// clock test.
const WallTime kSomeTime{1'767'225'600, 123'456'789};  // 2026-01-01T00:00:00.123456789Z

TEST(WasmHost, RunsAModuleOverItsRequestAndKeepsItLoaded) {
  auto host = make_host();
  std::string echo = wat_module("echo");
  // 200,000 bytes span more than three 65,536-byte pages. The letters repeat every 26 bytes, and
  // 65,536 leaves 16 when divided by 26, so a lost or doubled block of that size would shift the
  // pattern and fail the comparison.
  std::string request(200'000, 'x');
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>('a' + i % 26);

  auto out = host->run(std::string_view(echo), request, kSomeTime);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, request);

  auto digest = ModuleDigest::of(echo);
  EXPECT_TRUE(host->is_loaded(digest));
  EXPECT_EQ(digest.hex().size(), 64u);
  // Naming the module by digest works only because the run above, given the bytes, has put it in
  // the table.
  auto again = host->run(digest, "by digest", kSomeTime);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, "by digest");
  EXPECT_EQ(*host->load(echo), digest);
}

TEST(WasmHost, RequestSizeIsCheckedBeforeTheModuleIsResolved) {
  auto config = small_config();
  config.max_request = 1000;
  auto host = make_host(config);
  std::string echo = wat_module("echo");
  // The limit is inclusive: 1000 bytes pass here, and 1001 are refused below.
  auto exact = host->run(std::string_view(echo), std::string(1000, 'r'), kSomeTime);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->size(), 1000u);

  // A digest nobody loaded: the size refusal comes first.
  ModuleDigest unknown = ModuleDigest::of("never loaded");
  auto over = host->run(unknown, std::string(1001, 'r'), kSomeTime);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, WasmErrorKind::InvalidRequest);
  EXPECT_EQ(over.error().text(), "invalid request: request larger than 1000 bytes");
  // The same unknown digest with a request that fits now gets as far as the table, which shows
  // that only the order of the checks hid NotLoaded above.
  auto missing = host->run(unknown, "small", kSomeTime);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, WasmErrorKind::NotLoaded);
  EXPECT_EQ(missing.error().text(), "module " + unknown.hex() + " is not loaded");
}

TEST(WasmHost, StandardOutputStopsAtItsCapacity) {
  auto config = small_config();
  config.max_output = 10;
  auto host = make_host(config);
  // Output beyond the capacity is cut off and the run still succeeds: of 100 echoed bytes the
  // first 10 come back, with no error to tell the caller.
  auto out = host->run(std::string_view(wat_module("echo")), std::string(100, 'o'), kSomeTime);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, std::string(10, 'o'));
}

TEST(WasmHost, EndlessModuleEndsWithTimeout) {
  // One timeout is shorter than the ticker's 10 ms period and one spans several ticks. The message
  // must give the configured timeout in both cases, not the time that really passed.
  for (auto timeout : {std::chrono::nanoseconds(3ms), std::chrono::nanoseconds(60ms)}) {
    auto config = small_config();
    config.timeout = timeout;
    auto host = make_host(config);
    auto out = host->run(std::string_view(wat_module("loop")), "", kSomeTime);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, WasmErrorKind::Timeout);
    EXPECT_EQ(out.error().text(), "the module ran longer than " + duration_text(timeout));
    // The host stays usable after a stopped run.
    auto echo = host->run(std::string_view(wat_module("echo")), "still here", kSomeTime);
    ASSERT_TRUE(echo) << echo.error().text();
    EXPECT_EQ(*echo, "still here");
  }
}

TEST(WasmHost, MemoryGrowthPastTheLimitFailsInsideTheModule) {
  struct Case {
    std::uint64_t max_memory;
    std::string marks;
  };
  // The marks report two growth attempts in order, '+' for granted and '-' for refused. With 4
  // pages of 65,536 bytes the first asks too much and the second fits; with one page neither fits;
  // with 512 MiB both do. A refused growth does not end the run, so the module can still write its
  // marks.
  for (const auto& c : {Case{4 * 65536, "-+"}, Case{65536, "--"}, Case{512ull << 20, "++"}}) {
    auto config = small_config();
    config.max_memory = c.max_memory;
    auto host = make_host(config);
    auto out = host->run(std::string_view(wat_module("grow")), "", kSomeTime);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, c.marks) << c.max_memory;
  }
  // A memory that starts above the limit cannot be made at all.
  auto config = small_config();
  config.max_memory = 4 * 65536;
  auto host = make_host(config);
  auto big = host->run(std::string_view(wat_module("big_memory")), "", kSomeTime);
  ASSERT_FALSE(big);
  // The failure appears when the instance is made for the run, and is reported as Trap, not as the
  // Instantiate that load gives for bad imports.
  EXPECT_EQ(big.error().kind, WasmErrorKind::Trap);
}

TEST(WasmHost, ExitCodesAndTraps) {
  auto host = make_host();
  std::string exit = wat_module("exit");
  // The request text selects the exit code. Code 0 counts as success and the output written before
  // the exit is kept.
  auto clean = host->run(std::string_view(exit), "0", kSomeTime);
  ASSERT_TRUE(clean) << clean.error().text();
  EXPECT_EQ(*clean, "bye");

  // With any other code the answer is an error that carries the code and what the module wrote to
  // standard error.
  auto three = host->run(std::string_view(exit), "3", kSomeTime);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().kind, WasmErrorKind::Exit);
  EXPECT_EQ(three.error().code, 3);
  EXPECT_EQ(three.error().text(), "the module exited with code 3: bad thing");
  EXPECT_EQ(three.error().debug(), R"(Exit { code: 3, stderr: "bad thing" })");

  auto trap = host->run(std::string_view(wat_module("trap")), "", kSomeTime);
  ASSERT_FALSE(trap);
  EXPECT_EQ(trap.error().kind, WasmErrorKind::Trap);
  EXPECT_NE(trap.error().message.find("unreachable"), std::string::npos) << trap.error().message;
  // The last three bytes are the UTF-8 form of U+FFFD, the replacement character for bytes that
  // cannot be decoded. What was written before the trap is kept in the error.
  EXPECT_EQ(trap.error().stderr_text, "about to fail \xEF\xBF\xBD");

  // A module without the `_start` entry point is refused with kind Trap, and the message names the
  // missing export.
  auto no_start = host->run(std::string_view(wat_module("no_start")), "", kSomeTime);
  ASSERT_FALSE(no_start);
  EXPECT_EQ(no_start.error().kind, WasmErrorKind::Trap);
  EXPECT_NE(no_start.error().message.find("_start"), std::string::npos);
}

TEST(WasmHost, LoadRefusesWhatIsNotAWasiModule) {
  auto host = make_host();
  struct Case {
    std::string name;
    std::string bytes;
    WasmErrorKind kind;
  };
  // Well-formed modules whose imports the host does not offer, by name or by type, give
  // Instantiate; bytes that do not decode give Compile. Keep the foreign import first, because the
  // check after the loop takes it by index.
  std::vector<Case> cases = {
      {"foreign import", wat_module("foreign_import"), WasmErrorKind::Instantiate},
      {"wrong import type", wat_module("wrong_type_import"), WasmErrorKind::Instantiate},
      {"not wasm", "hello, world", WasmErrorKind::Compile},
      {"cut short", wat_module("echo").substr(0, 40), WasmErrorKind::Compile},
  };
  for (const auto& c : cases) {
    auto loaded = host->load(c.bytes);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind, c.kind) << c.name << ": " << loaded.error().text();
    // A refused module must leave nothing in the table, or a later run by digest would find it.
    EXPECT_FALSE(host->is_loaded(ModuleDigest::of(c.bytes))) << c.name;
  }
  auto foreign = host->load(cases[0].bytes);
  // The message names the import as module::name, so a reader can tell which one the host lacks.
  EXPECT_NE(foreign.error().text().find("env::host_call"), std::string::npos)
      << foreign.error().text();
}

TEST(WasmHost, ModuleTableEvictsInInsertionOrder) {
  auto config = small_config();
  config.module_cache_size = 2;
  auto host = make_host(config);
  std::string a = canned_module("a"), b = canned_module("b"), c = canned_module("c");
  auto da = *host->load(a);
  auto db = *host->load(b);
  // Using A before C arrives does not save it.
  ASSERT_TRUE(host->run(da, "", kSomeTime));
  // The table holds A and B, its limit of two, so C pushes out A, the one inserted first. The run
  // of A just before does not count as a renewal.
  auto dc = *host->load(c);
  EXPECT_FALSE(host->is_loaded(da));
  EXPECT_TRUE(host->is_loaded(db));
  EXPECT_TRUE(host->is_loaded(dc));
  // This thread ran A a moment ago, so anything the thread remembers about A must give way once
  // the table has changed.
  auto gone = host->run(da, "", kSomeTime);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, WasmErrorKind::NotLoaded);

  // Size 0 keeps one.
  config.module_cache_size = 0;
  auto one = make_host(config);
  auto d1 = *one->load(a);
  auto d2 = *one->load(b);
  EXPECT_FALSE(one->is_loaded(d1));
  EXPECT_TRUE(one->is_loaded(d2));

  // What one host ran on this thread is nothing to another host.
  ASSERT_TRUE(host->run(db, "", kSomeTime));
  // This host holds only B, while the other one holds B and C.
  auto elsewhere = one->run(dc, "", kSomeTime);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, WasmErrorKind::NotLoaded);
  ASSERT_TRUE(host->run(dc, "", kSomeTime));
  // The sharpest case: the same digest on the same thread, run successfully just before, but on
  // the other host. A thread's memory of loaded modules has to be tied to the host as well as to
  // the digest.
  EXPECT_FALSE(one->run(dc, "", kSomeTime));
}

TEST(WasmHost, ClockArgumentsAndRandomBytesAreFixed) {
  auto host = make_host();
  std::string module = wat_module("clock_random");
  auto first = host->run(std::string_view(module), "", kSomeTime);
  ASSERT_TRUE(first) << first.error().text();
  // The answer is laid out as 8 bytes of clock, 40 random bytes, 8 more bytes of clock and 7 bytes
  // of argument text, 63 in all. The parts therefore start at 0, 8, 48 and 56.
  ASSERT_EQ(first->size(), 8u + 40u + 8u + 7u);
  // Reads a little-endian number by starting at the highest byte, index 7: the bytes 01 02
  // followed by six zeros give 0x0201, which is 513. The cast to unsigned char keeps bytes from
  // 0x80 up from being sign-extended.
  auto u64 = [](std::string_view s) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[i]);
    return v;
  };
  // The suffixes force 64-bit arithmetic; both factors fit in an int, but their product does not.
  std::uint64_t expected = 1'767'225'600ull * 1'000'000'000ull + 123'456'789ull;
  EXPECT_EQ(u64(first->substr(0, 8)), expected);
  EXPECT_EQ(u64(first->substr(48, 8)), expected);
  // The random bytes count from 0 to 31 and start over. Asking for 40 crosses that seam: byte 31
  // is 31, byte 32 is 0 again.
  for (std::size_t i = 0; i < 40; ++i)
    EXPECT_EQ(static_cast<unsigned char>((*first)[8 + i]), i % 32) << i;
  // The explicit length of 7 keeps the closing NUL, at which a string built from the literal alone
  // would stop.
  EXPECT_EQ(first->substr(56), std::string("module\0", 7));
  // Every run starts the sources afresh.
  auto second = host->run(std::string_view(module), "", kSomeTime);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);

  // Before 1970 the clock reads the epoch.
  auto early = host->run(std::string_view(module), "", WallTime{-86'400, 5});
  ASSERT_TRUE(early);
  // The result is exactly 0, not 5: the nanoseconds of an instant before 1970 are dropped along
  // with its seconds.
  EXPECT_EQ(u64(early->substr(0, 8)), 0u);
}

// The same code under another digest: a custom section naming `tag`.
std::string renamed(std::string module, std::string_view tag) {
  // The section is an id of 0, its size, the length of its name and the name. The size counts the
  // length byte too: the tag "other" gives 00 06 05 and the five letters. Both numbers are written
  // as one LEB128 byte, which holds at most 127, so a tag may have at most 126 bytes. Custom
  // sections do not change how a module executes.
  module.push_back('\0');
  module.push_back(static_cast<char>(1 + tag.size()));
  module.push_back(static_cast<char>(tag.size()));
  module += tag;
  return module;
}

// A normal answer begins with the byte 1 for the page count and 65,520 bytes of memory, which is
// 16 short of a full page. The requests differ in text, so whatever an earlier run left behind
// would show up as non-zero bytes.
TEST(WasmHost, NoRunSeesTheMemoryOfAnEarlierOne) {
  auto host = make_host();
  const std::string leftovers = wat_module("leftovers");
  const std::string other = renamed(leftovers, "other");
  // What every run must find: one page, all zeros.
  const std::string clean = std::string(1, '\x01') + std::string(65'520, '\0');
  struct Case {
    const char* name;
    // The cases point at the two strings above, which have to outlive the threads.
    const std::string* module;
    std::string request;
    bool traps;
    std::string_view after = "";  // what the run writes after the memory
  };
  // The order matters, since a case checks what the one before it left behind: the growing run
  // follows the trap, and the other module follows the growth. The trapping case yields no output,
  // so only its error kind can be checked.
  const std::vector<Case> cases = {
      {"a run that ends normally", &leftovers, "plain secret", false},
      {"the same again", &leftovers, "plain secret 2", false},
      {"a run that traps after writing", &leftovers, "trap secret", true},
      {"a run that grows its memory", &leftovers, "grow secret", false, "!!!!"},
      {"another module with the same limits", &other, "plain other secret", false},
      {"the first module after the other", &leftovers, "plain", false},
  };
  // Several threads at once, each running every case twice in a row, so
  // that each thread's runs follow one another's.
  std::vector<std::thread> threads;
  // One string per thread, made before any thread starts, so the threads can append without a
  // lock. The outcomes are compared after the join, on the test's own thread.
  std::vector<std::string> faults(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
          auto out = host->run(std::string_view(*c.module), c.request, kSomeTime);
          if (c.traps) {
            if (out || out.error().kind != WasmErrorKind::Trap)
              faults[t] += std::string(c.name) + ": no trap\n";
            continue;
          }
          if (!out) {
            faults[t] += std::string(c.name) + ": " + out.error().text() + "\n";
          } else if (*out != clean + std::string(c.after)) {
            const std::string want = clean + std::string(c.after);
            // The form with both ends copes with different lengths. If only the trailing "!!!!"
            // were missing, the position would be the output's end and the text would read "byte
            // 65521 of 65521 differs".
            auto at = std::mismatch(out->begin(), out->end(), want.begin(), want.end());
            faults[t] += fmt::format("{}: byte {} of {} differs\n", c.name,
                                     at.first - out->begin(), out->size());
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
}

TEST(WasmHost, ManyThreadsShareOneModule) {
  auto host = make_host();
  std::string echo = wat_module("echo");
  std::vector<std::thread> threads;
  std::vector<std::string> outs(8);
  std::vector<ModuleDigest> digests(8);
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it; everything else is captured
    // by reference and lives until the join.
    threads.emplace_back([&, t] {
      // The threads may all arrive before the module is in the table, and each must still get the
      // same digest.
      digests[t] = *host->load(echo);
      for (int i = 0; i < 5; ++i) {
        auto out = host->run(std::string_view(echo), "thread " + std::to_string(t), kSomeTime);
        outs[t] = out ? *out : out.error().text();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(outs[t], "thread " + std::to_string(t));
    EXPECT_EQ(digests[t], ModuleDigest::of(echo));
  }
}

TEST(WasmHost, DiskCacheKeepsCheckedModulesAndReplacesDamagedOnes) {
  testing::TempDir dir("td-wasm-cache-");
  auto config = small_config();
  // Neither directory exists yet, so creating the host has to make both levels.
  config.cache_dir = dir.path() / "a" / "b";
  std::string echo = wat_module("echo");
  auto digest = ModuleDigest::of(echo);
  std::filesystem::path file;
  {
    auto host = make_host(config);
    ASSERT_TRUE(host->load(echo));
    file = host->artifact_path(digest);
    // The name joins 64 hex digits of digest with the engine's fingerprint, padded to 16 digits,
    // so a file made for an incompatible engine has another name and is not picked up.
    EXPECT_EQ(file.filename().string(),
              fmt::format("{}-{:016x}.cwasm", digest.hex(), host->fingerprint()));
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
  }
  std::string stored = testing::read_whole_file(file);
  {
    std::ofstream damage(file, std::ios::binary | std::ios::trunc);
    damage << "damaged";
  }
  {
    // A new host starts with an empty table and so has to turn to the disk. The damaged file must
    // neither fail the run nor stay: it is replaced by the same bytes as before.
    auto host = make_host(config);
    auto out = host->run(std::string_view(echo), "after damage", kSomeTime);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "after damage");
    EXPECT_EQ(testing::read_whole_file(file), stored);
  }
  // A cache directory that can no longer be written fails every new load.
  {
    // The host is created while the directory is still usable. Only then does a plain file take
    // the directory's place, so the failure comes from load and not from create.
    auto host = make_host(config);
    std::filesystem::remove_all(*config.cache_dir);
    { std::ofstream blocker(*config.cache_dir); }
    auto loaded = host->load(canned_module("new"));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, WasmErrorKind::Cache);
    EXPECT_TRUE(loaded.error().text().starts_with("module cache ")) << loaded.error().text();
  }
  // One that cannot be made fails the host.
  auto blocked = config;
  // This relies on the block above, which left a plain file at the cache path; no directory can be
  // made beneath a file.
  blocked.cache_dir = *config.cache_dir / "below a file";
  auto host = WasmHost::create(blocked);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().kind, WasmErrorKind::Cache);
}

TEST(WasmHost, FuelIsRefused) {
  auto config = small_config();
  config.fuel = 1000;
  auto host = WasmHost::create(config);
  ASSERT_FALSE(host);
  // There is no kind of its own for this refusal: it shares Compile with undecodable module bytes.
  EXPECT_EQ(host.error().kind, WasmErrorKind::Compile);
}

TEST(WasmError, Texts) {
  EXPECT_EQ(WasmError::compile("bad").text(), "compiling the module: bad");
  EXPECT_EQ(WasmError::instantiate("bad").text(), "instantiating the module: bad");
  EXPECT_EQ(WasmError{.kind = WasmErrorKind::OutOfFuel}.text(), "the module ran out of fuel");
  EXPECT_EQ(WasmError::trap("m", "e").text(), "the module trapped: m; stderr: e");
  EXPECT_EQ(WasmError::invalid_request("x").text(), "invalid request: x");
  // A module's refusal gets no prefix, unlike the other texts here, so users read the module's own
  // words.
  EXPECT_EQ(WasmError::rejected("in my words").text(), "in my words");
  EXPECT_EQ(WasmError::response("x").text(), "invalid module response: x");
  EXPECT_EQ(WasmError::trap("m", "e").debug(), R"(Trap { message: "m", stderr: "e" })");
  EXPECT_EQ(WasmError::timed_out(5s).text(), "the module ran longer than 5s");

  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  // The unit is the largest one that gives at least 1, and trailing zeros are dropped: 1,250 µs
  // becomes 1.25ms, while one nanosecond over a second needs all nine decimals. Seconds are the
  // top unit, so 90s does not turn into minutes.
  for (const auto& c : {Case{5s, "5s"}, Case{1500ms, "1.5s"}, Case{250ms, "250ms"},
                        Case{std::chrono::microseconds(1250), "1.25ms"},
                        Case{std::chrono::microseconds(20), "20µs"},
                        Case{std::chrono::nanoseconds(7), "7ns"}, Case{90s, "90s"},
                        Case{std::chrono::nanoseconds(1'000'000'001), "1.000000001s"}})
    EXPECT_EQ(duration_text(c.d), c.text);
}

TEST(WasmError, DebugFormsNameTheVariantAndQuoteItsTexts) {
  // In the raw strings \t and \n are a backslash and a letter, while the arguments hold the real
  // control characters, so these rows check the escaping. The cache row also relies on the
  // platform's wording for the error code.
  const struct {
    WasmError error;
    std::string debug;
  } cases[] = {
      {WasmError{.kind = WasmErrorKind::OutOfFuel}, "OutOfFuel"},
      {WasmError::compile("bad\tmagic"), R"(Compile("bad\tmagic"))"},
      {WasmError::not_loaded(ModuleDigest::of("m")),
       "NotLoaded(\"" + ModuleDigest::of("m").hex() + "\")"},
      {WasmError::instantiate("no import"), R"(Instantiate("no import"))"},
      {WasmError::timed_out(5s), R"(Timeout("5s"))"},
      {WasmError::exit(-1, "panicked\n"), R"(Exit { code: -1, stderr: "panicked\n" })"},
      {WasmError::trap("unreachable", ""), R"(Trap { message: "unreachable", stderr: "" })"},
      {WasmError::invalid_request("x"), R"(InvalidRequest("x"))"},
      {WasmError::rejected("unknown time zone \"Mars\""),
       R"(Rejected("unknown time zone \"Mars\""))"},
      {WasmError::response("not JSON"), R"(Response("not JSON"))"},
      {WasmError::cache("/var/cache/m.bin", std::make_error_code(std::errc::permission_denied)),
       R"(Cache { path: "/var/cache/m.bin", source: "Permission denied" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    // Only the cache's I/O error is a cause.
    EXPECT_EQ(c.error.cause() != nullptr, c.error.kind == WasmErrorKind::Cache) << c.debug;
  }
  // Kept in a named variable because cause() answers a pointer, which must not be read after the
  // error it came from is gone.
  const auto cache = WasmError::cache("p", std::make_error_code(std::errc::io_error));
  EXPECT_EQ(*cache.cause(), std::make_error_code(std::errc::io_error));
}

// ---------------------------------------------------------------------------
// The typed calls.

constexpr std::string_view kVrlPrefix =
    R"({"abi":1,"vector_version":"0.40.0","vrl_version":"0.19.0","compiled":true,"results":[{"event":)";
// Placed around a request, prefix and suffix form a complete answer whose single result has the
// whole request as its event. That lets a test read back exactly what the host sent.
constexpr std::string_view kVrlSuffix = R"(,"dropped":false}]})";

TEST(WasmHostTyped, VrlRequestReachesTheModuleWithTheRunsInstant) {
  auto host = make_host();
  std::string module = wrapping_module(kVrlPrefix, kVrlSuffix);
  api::VrlModuleRequest request;
  request.abi = 1;
  request.program = ".a = 1";
  request.events = {boost::json::value(1)};
  auto answer = host->run_vrl(module, request);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->vector_version, "0.40.0");
  EXPECT_TRUE(answer->diagnostics.empty());
  ASSERT_EQ(answer->results.size(), 1u);
  const auto& sent = answer->results[0].event.as_object();
  EXPECT_EQ(sent.at("abi").as_int64(), 1);
  ASSERT_TRUE(sent.contains("default_time"));
  // The request left default_time empty, so this text comes from the host. It changes with every
  // call, hence the checks on form rather than value.
  std::string filled(sent.at("default_time").as_string());
  EXPECT_TRUE(filled.ends_with("Z")) << filled;
  EXPECT_TRUE(core::read_rfc3339(filled)) << filled;
  // Optional members that were not set are left out of the JSON altogether, not sent as null.
  EXPECT_FALSE(sent.contains("timezone"));
  EXPECT_FALSE(sent.contains("enrichment_tables"));

  // A given instant travels unchanged, and runs repeat exactly.
  request.default_time = "2026-01-01T00:00:00Z";
  auto one = host->run_vrl(module, request);
  auto two = host->run_vrl(module, request);
  ASSERT_TRUE(one && two);
  // With the instant given, nothing in the input differs between the two runs, so the answers must
  // match to the byte.
  EXPECT_EQ(core::to_json(*one), core::to_json(*two));
  EXPECT_EQ(one->results[0].event.as_object().at("default_time").as_string(),
            "2026-01-01T00:00:00Z");
  // Before 1970 the text still travels unchanged.
  request.default_time = "1960-05-01T00:00:00Z";
  auto early = host->run_vrl(module, request);
  ASSERT_TRUE(early) << early.error().text();
  EXPECT_EQ(early->results[0].event.as_object().at("default_time").as_string(),
            "1960-05-01T00:00:00Z");
}

TEST(WasmHostTyped, RequestRefusalsComeBeforeAnyModule) {
  auto host = make_host();
  api::VrlModuleRequest vrl;
  vrl.abi = 2;
  // These bytes could not be compiled. Getting InvalidRequest instead of Compile shows that the
  // contract version is checked before the module is touched.
  auto abi = host->run_vrl("not even a module", vrl);
  ASSERT_FALSE(abi);
  EXPECT_EQ(abi.error().kind, WasmErrorKind::InvalidRequest);
  EXPECT_EQ(abi.error().message, "abi 2 is not supported, this host speaks 1");

  api::ParseModuleRequest parse;
  parse.abi = 1;
  parse.default_time = "yesterday";
  auto when = host->parse_samples("not even a module", parse);
  ASSERT_FALSE(when);
  EXPECT_EQ(when.error().kind, WasmErrorKind::InvalidRequest);
  // The message quotes the rejected text and then gives the parser's reason, whose wording is left
  // open here.
  EXPECT_TRUE(when.error().message.starts_with("default_time \"yesterday\": "))
      << when.error().message;
  EXPECT_FALSE(host->is_loaded(ModuleDigest::of("not even a module")));
}

TEST(WasmHostTyped, ParseAnswersAreReadStrictly) {
  auto host = make_host();
  api::ParseModuleRequest request;
  request.abi = 1;
  request.parser = "json";
  request.default_time = "2026-01-01T00:00:00Z";
  struct Case {
    std::string answer;
    // No kind means that the answer must be accepted; an empty message below means that the
    // wording is not checked.
    std::optional<WasmErrorKind> kind;
    std::string message;
  };
  // An error in the answer wins over everything else, even over a wrong abi, so the module's own
  // words are not hidden by a complaint about its version. Space around the document is accepted,
  // but a second document after it is not, and an abi given as a string is not converted to a
  // number.
  std::vector<Case> cases = {
      {R"({"abi":1,"error":"parser nope is unknown","results":[]})", WasmErrorKind::Rejected,
       "parser nope is unknown"},
      {R"({"abi":2,"error":"refused anyway"})", WasmErrorKind::Rejected, "refused anyway"},
      {R"({"abi":1})", WasmErrorKind::Response, "no results"},
      {R"({"abi":2,"results":[]})", WasmErrorKind::Response, "module answered with abi 2"},
      {R"({"abi":1,"results":[]})", std::nullopt, ""},
      {R"(  {"abi":1,"results":[{"sample":"s"}]}  )", std::nullopt, ""},
      {R"({"abi":1,"results":[]}{"abi":1,"results":[]})", WasmErrorKind::Response, ""},
      {"", WasmErrorKind::Response, ""},
      {R"({"results":[]})", WasmErrorKind::Response, ""},
      {R"({"abi":"1","results":[]})", WasmErrorKind::Response, ""},
  };
  for (const auto& c : cases) {
    // Ten different modules pass through a table of eight. The evictions do no harm because the
    // bytes are handed over each time.
    auto answer = host->parse_samples(canned_module(c.answer), request);
    if (!c.kind) {
      EXPECT_TRUE(answer) << c.answer << ": " << answer.error().text();
      continue;
    }
    ASSERT_FALSE(answer) << c.answer;
    EXPECT_EQ(answer.error().kind, *c.kind) << c.answer << ": " << answer.error().text();
    if (!c.message.empty()) {
      EXPECT_EQ(answer.error().message, c.message) << c.answer;
    }
  }
  // A sample result's missing members take their defaults.
  auto read = host->parse_samples(
      canned_module(
          R"({"abi":1,"telegraf_version":"1.30.0","results":[{"sample":"s","metrics":[{"name":"m","time":"t","tags":{"b":"2","a":"1"}}]}]})"),
      request);
  ASSERT_TRUE(read) << read.error().text();
  // Tags come out sorted by key although the module sent b before a, and the absent members appear
  // as an empty object, text or list, or as null.
  EXPECT_EQ(core::to_json((*read->results)[0]),
            R"({"sample":"s","metrics":[{"name":"m","tags":{"a":"1","b":"2"},"fields":{},"time":"t"}],"line_protocol":"","warnings":[],"error":null})");
}

TEST(WasmHostTyped, VrlAnswersAreReadStrictly) {
  auto host = make_host();
  api::VrlModuleRequest request;
  request.abi = 1;
  request.default_time = "2026-01-01T00:00:00Z";
  // This answer has none of the required members, yet it is a refusal and not a malformed
  // response, because the error is looked at first.
  auto refused = host->run_vrl(canned_module(R"({"error":"unknown timezone Mars/Base"})"), request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WasmErrorKind::Rejected);
  EXPECT_EQ(refused.error().text(), "unknown timezone Mars/Base");
  auto missing =
      host->run_vrl(canned_module(R"({"abi":1,"vrl_version":"0.19.0","compiled":true})"), request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, WasmErrorKind::Response);
  // The message has to name the missing member, so that a broken module can be diagnosed from the
  // error alone.
  EXPECT_NE(missing.error().message.find("vector_version"), std::string::npos);
  // The host does not look at the VRL answer's abi.
  auto other_abi = host->run_vrl(
      canned_module(R"({"abi":7,"vector_version":"v","vrl_version":"r","compiled":false})"),
      request);
  ASSERT_TRUE(other_abi) << other_abi.error().text();
  // A program that did not compile is still a valid answer, reported through this flag and not as
  // a host error.
  EXPECT_FALSE(other_abi->compiled);
}

}  // namespace
}  // namespace td::wasm
