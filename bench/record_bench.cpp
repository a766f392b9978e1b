// Reading and writing a 1 MiB request body of realistic records: JSON text
// to value, value to records, records back to JSON text. The record layer
// should cost little next to the JSON parse.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "td-core/diagnostic.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record.hpp"

namespace {

using namespace td::core;

// One changed file in the body. describe() pairs each JSON name with a member, and a member added
// to the struct needs an entry there as well.
struct FileChange {
  std::string path;
  std::optional<std::string> content;
  bool deleted = false;
  static constexpr auto describe() {
    return record<FileChange>("FileChange", {.strict = true}, field("path", &FileChange::path),
                              field("content", &FileChange::content),
                              field("deleted", &FileChange::deleted).defaulted());
  }
};

// The request body. Its lists hold records of their own, so reading or writing it goes through
// FileChange and Diagnostic too, and its optional and defaulted fields cover the usual ways a
// field can be absent.
struct Body {
  std::string title;
  std::optional<std::string> description;
  std::map<std::string, std::string> labels;
  std::vector<FileChange> changes;
  std::vector<Diagnostic> diagnostics;
  std::optional<Uuid> base;
  static constexpr auto describe() {
    // The record's name is "CreateBody", which differs from the name of the C++ type.
    return record<Body>(
        "CreateBody", {.strict = true}, field("title", &Body::title),
        field("description", &Body::description), field("labels", &Body::labels).defaulted(),
        field("changes", &Body::changes).defaulted(),
        field("diagnostics", &Body::diagnostics).defaulted(), field("base", &Body::base));
  }
};

Body make_body(std::size_t target_bytes) {
  // The fixed seed makes each call with the same size return the same body. BM_WriteBody relies on
  // this: it builds its own body but counts bytes by the length of body_text().
  std::mt19937 rng(7);
  Body b;
  b.title = "Roll out the new syslog pipeline";
  b.description = "Moves every edge host to the new syslog layer.\nSee the runbook.";
  b.labels = {{"team", "platform"}, {"ticket", "OPS-1234"}, {"env", "prod"}};
  b.base = Uuid::parse("0190a5e0-1234-7abc-8def-0123456789ab");
  std::size_t bytes = 0;
  // Stops on an estimate of the JSON size and not on the written text, so the result is near the
  // target but not exactly that long.
  for (std::size_t i = 0; bytes < target_bytes; ++i) {
    // One record in four is a file change and the other three are diagnostics: i = 0 and 4 are
    // changes, 1, 2 and 3 diagnostics.
    if (i % 4 == 0) {
      FileChange c;
      c.path = "layers/edge/syslog-" + std::to_string(i) + ".toml";
      std::string content = "apiVersion = \"v1\"\nkind = \"Layer\"\n[metadata]\nname = \"syslog-" +
                            std::to_string(i) +
                            "\"\n[spec]\nselector = { matchLabels = { role = \"edge\" } }\n";
      // The quotes and newlines in this TOML have to be escaped in JSON, so the content exercises
      // more than copying of plain characters.
      for (int k = 0; k < 6; ++k)
        content += "[spec.instances.\"inputs.syslog" + std::to_string(k) + "\"]\nport = 514\n";
      c.content = content;
      c.deleted = rng() % 10 == 0;
      // A flat 40 bytes is added to the two string lengths; the escapes in the content are not
      // counted.
      bytes += c.path.size() + c.content->size() + 40;
      b.changes.push_back(std::move(c));
    } else {
      Diagnostic d{.level = Level::spec,
                   .severity = rng() % 3 == 0 ? Severity::warning : Severity::error,
                   .code = "spec.unknown_field",
                   .message = "unknown field `prot`, expected one of `port`, `protocol`, `tls`",
                   .file = "layers/edge/syslog-" + std::to_string(i) + ".toml",
                   .path = "spec.instances.\"inputs.syslog\".options.prot",
                   .line = static_cast<std::uint32_t>(rng() % 400)};
      // A third of the diagnostics also fill the optional fields: of i = 1 to 11 these are 3, 6
      // and 9, while 12 is a file change.
      if (i % 3 == 0) {
        d.host = "edge-" + std::to_string(rng() % 1000) + ".example.com";
        d.agent_kind = "alloy";
        d.agent_version = "1.4.2";
        d.artifact_hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
      }
      // The same flat estimate is used whether or not the optional fields above are filled.
      bytes += 260;
      b.diagnostics.push_back(std::move(d));
    }
  }
  return b;
}

// Written once, at a target of 1,048,576 bytes, and shared by the benchmarks below, which use its
// length for their byte rates.
const std::string& body_text() {
  static const std::string text = to_json(make_body(1 << 20));
  return text;
}

void BM_JsonTextToValue(benchmark::State& state) {
  const auto& text = body_text();
  for (auto _ : state) {
    auto v = read_json(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonTextToValue);

// The library's own parser, for comparison (no exact error texts).
void BM_BoostJsonParse(benchmark::State& state) {
  const auto& text = body_text();
  for (auto _ : state) {
    auto v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostJsonParse);

// The text is parsed before the loop, so this times the step from value to records alone; its time
// next to BM_JsonTextToValue shows what the record layer adds.
void BM_ValueToRecords(benchmark::State& state) {
  const auto& text = body_text();
  auto value = *read_json(text);
  for (auto _ : state) {
    auto body = from_json<Body>(value);
    if (!body) state.SkipWithError(body.error().detail().c_str());
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValueToRecords);

// Both reading steps in one iteration, including the making and freeing of the intermediate value.
void BM_ReadBody(benchmark::State& state) {
  const auto& text = body_text();
  for (auto _ : state) {
    auto value = read_json(text);
    auto body = from_json<Body>(*value);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadBody);

void BM_WriteBody(benchmark::State& state) {
  const auto& text = body_text();
  auto body = make_body(1 << 20);
  std::string out;
  for (auto _ : state) {
    // Clearing one string, instead of making a new one, lets later iterations reuse its storage,
    // so they time the writing and not the growth of the buffer.
    out.clear();
    write_json(out, body);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteBody);

// Writes the generic value where BM_WriteBody writes the records, over the same content, so the
// two can be set side by side.
void BM_WriteValue(benchmark::State& state) {
  const auto& text = body_text();
  auto value = *read_json(text);
  std::string out;
  for (auto _ : state) {
    out.clear();
    append_json(out, value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteValue);

}  // namespace
