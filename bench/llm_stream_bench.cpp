// A provider's streamed answer of about 10 MB in each protocol, read in
// 16 KiB chunks into provider-neutral events and their frames, beside a
// plain split of the same bytes into lines (the decoder's least work).
// Counters: the ratio of the two in the same run, the time of each per
// pass, the frames made and the batches they reach the sink in (each
// frame is written once into its chunk's batch, one buffer moved to the
// sink), and the heap allocations of a parse per frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "td-llm/provider_call.hpp"

namespace {

// Counted while a parse runs.
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

}  // namespace

// The replaced allocation functions pair malloc with free; the compiler's
// check of matching new and delete cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using td::llm::ProviderProtocol;

constexpr std::size_t TARGET_BYTES = 10 * 1000 * 1000;
constexpr std::size_t CHUNK = 16 * 1024;

std::string recorded_stream(ProviderProtocol protocol) {
  std::string out;
  const std::string word = "Streaming text from the model, a few words at a time \\u00e9. ";
  switch (protocol) {
    case ProviderProtocol::chat_completions:
      while (out.size() < TARGET_BYTES)
        out += "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
               "\"delta\":{\"content\":\"" + word + "\"}}]}\n\n";
      out += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
      break;
    case ProviderProtocol::responses:
      out += "data: {\"type\":\"response.output_item.added\",\"output_index\":0,\"item\":"
             "{\"type\":\"message\",\"id\":\"msg_1\"}}\n\n";
      while (out.size() < TARGET_BYTES)
        out += "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
               "\"output_index\":0,\"content_index\":0,\"delta\":\"" + word + "\"}\n\n";
      out += "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\"}}\n\n";
      break;
    case ProviderProtocol::messages:
      out += "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
             "{\"type\":\"text\",\"text\":\"\"}}\n\n";
      while (out.size() < TARGET_BYTES)
        out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
               "\"delta\":{\"type\":\"text_delta\",\"text\":\"" + word + "\"}}\n\n";
      out += "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
             "data: {\"type\":\"message_stop\"}\n\n";
      break;
  }
  return out;
}

std::size_t split_lines(const std::string& bytes) {
  std::size_t lines = 0;
  std::string pending;
  for (std::size_t at = 0; at < bytes.size(); at += CHUNK) {
    std::string_view chunk = std::string_view(bytes).substr(at, CHUNK);
    std::size_t from = 0;
    while (true) {
      const auto feed = chunk.find('\n', from);
      if (feed == std::string_view::npos) {
        pending.append(chunk.substr(from));
        break;
      }
      pending.append(chunk.substr(from, feed - from));
      benchmark::DoNotOptimize(pending.data());
      pending.clear();
      ++lines;
      from = feed + 1;
    }
  }
  return lines;
}

struct Parsed {
  std::size_t frames = 0;
  std::size_t batches = 0;
};

Parsed parse_events(const std::string& bytes, ProviderProtocol protocol) {
  td::llm::ProviderStreamDriver driver(protocol);
  Parsed parsed;
  const td::llm::FrameBatchSink sink = [&](std::string batch) {
    benchmark::DoNotOptimize(batch.data());
    ++parsed.batches;
    return true;
  };
  bool reading = true;
  for (std::size_t at = 0; reading && at < bytes.size(); at += CHUNK)
    reading = driver.feed(std::string_view(bytes).substr(at, CHUNK), sink);
  if (reading) driver.end(sink);
  // The frames within the batches, as the driver counted them.
  parsed.frames = driver.frames();
  return parsed;
}

void run(benchmark::State& state, ProviderProtocol protocol) {
  const std::string bytes = recorded_stream(protocol);
  using clock = std::chrono::steady_clock;
  clock::duration parse{}, split{};
  Parsed parsed;
  std::size_t parse_allocations = 0;
  for (auto _ : state) {
    allocations = 0;
    counting = true;
    auto t0 = clock::now();
    parsed = parse_events(bytes, protocol);
    auto t1 = clock::now();
    counting = false;
    parse_allocations = allocations;
    benchmark::DoNotOptimize(split_lines(bytes));
    auto t2 = clock::now();
    parse += t1 - t0;
    split += t2 - t1;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["ratio_to_line_split"] =
      static_cast<double>(parse.count()) / static_cast<double>(split.count());
  const auto frames = static_cast<double>(parsed.frames);
  state.counters["frames"] = frames;
  state.counters["batches"] = static_cast<double>(parsed.batches);
  state.counters["allocations_per_frame"] = static_cast<double>(parse_allocations) / frames;
  // The two sides of the ratio, per pass.
  const double passes = static_cast<double>(state.iterations());
  state.counters["parse_ms"] =
      std::chrono::duration<double, std::milli>(parse).count() / passes;
  state.counters["split_ms"] =
      std::chrono::duration<double, std::milli>(split).count() / passes;
}

void BM_ChatCompletions(benchmark::State& state) { run(state, ProviderProtocol::chat_completions); }
void BM_Responses(benchmark::State& state) { run(state, ProviderProtocol::responses); }
void BM_Messages(benchmark::State& state) { run(state, ProviderProtocol::messages); }

}  // namespace

BENCHMARK(BM_ChatCompletions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Responses)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Messages)->Unit(benchmark::kMillisecond);
