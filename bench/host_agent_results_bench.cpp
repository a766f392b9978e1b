// What a runner's uploads cost the server before the database: reading a
// 16 MiB results post with 100 evidence parts (the form read part by part,
// the `results` part read as run records), against one SHA-256 pass over
// the same bytes; and a live-view post with a 512 KiB picture (read as a
// post, its picture checked and decoded), against strict base64 decoding of
// the picture alone; and sealing the post's evidence parts into their
// envelopes under the tenant's data key (once the key is in hand), against
// AES-256-GCM of the same bytes alone.
//
// Goals: the results post at most 2 times the SHA-256 pass; sealing at most
// 1.5 times AES-256-GCM; the live post at most 2 times the base64
// decoding. The pairs run in the same process.
//
//   build/bench/bench_host_agent_results

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "td-api/agent/taldrin_agent/live_post.hpp"
#include "td-api/agent/taldrin_agent/multipart.hpp"
#include "td-api/agent/taldrin_agent/results.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-secrets/aead.hpp"
#include "td-secrets/sealed.hpp"

namespace {

namespace ta = td::api::agent::taldrin_agent;

constexpr std::size_t kParts = 100;
constexpr std::size_t kPostBytes = std::size_t{16} << 20;

// One failed monitor run per evidence part, each naming its part.
std::string results_post() {
  std::string runs = "[";
  for (std::size_t i = 0; i < kParts; ++i) {
    if (i) runs += ",";
    runs += fmt::format(
        R"({{"run_id":"01920000-0000-7000-8000-{:012}","test":"checkout","monitor":"home",)"
        R"("revision":42,"script_hash":"9c1e44b0","started_at":"2025-01-02T03:04:05Z",)"
        R"("duration_ms":1200,"result":"failed","message":"title differs",)"
        R"("steps":[{{"name":"open","duration_ms":1200,"result":"failed","evidence":[0]}}],)"
        R"("output":"log","evidence":[{{"part":"e{}","step":0,"kind":"screenshot",)"
        R"("media_type":"image/jpeg"}}]}})",
        i, i);
  }
  runs += "]";
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"results\"\r\n"
                     "Content-Type: application/json\r\n\r\n" +
                     runs + "\r\n";
  const std::size_t each = (kPostBytes - body.size()) / kParts - 120;
  std::string picture(each, 'j');
  picture[0] = '\xff';
  picture[1] = '\xd8';
  for (std::size_t i = 0; i < kParts; ++i)
    body += fmt::format(
        "--b\r\nContent-Disposition: form-data; name=\"e{}\"; filename=\"e{}\"\r\n"
        "Content-Type: image/jpeg\r\n\r\n{}\r\n",
        i, i, picture);
  return body + "--b--\r\n";
}

const std::string& the_post() {
  static const std::string body = results_post();
  return body;
}

void BM_ReadResultsPost(benchmark::State& state) {
  const std::string& body = the_post();
  for (auto _ : state) {
    ta::FormDataReader reader(body, "b");
    std::size_t parts = 0;
    for (;;) {
      auto part = reader.next();
      if (!part) {
        state.SkipWithError(part.error().c_str());
        return;
      }
      if (!*part) break;
      ++parts;
      if ((*part)->name == "results") {
        auto runs = ta::read_posted_runs((*part)->bytes);
        if (!runs || runs->size() != kParts) {
          state.SkipWithError("the results part did not read");
          return;
        }
        benchmark::DoNotOptimize(runs);
      } else {
        benchmark::DoNotOptimize((*part)->bytes.data());
      }
    }
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadResultsPost)->Unit(benchmark::kMillisecond);

void BM_Sha256OfTheResultsPost(benchmark::State& state) {
  const std::string& body = the_post();
  for (auto _ : state) benchmark::DoNotOptimize(td::core::sha256(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Sha256OfTheResultsPost)->Unit(benchmark::kMillisecond);

// The evidence parts of the post, as the intake holds them before sealing.
const std::vector<std::string>& the_evidence() {
  static const std::vector<std::string> parts = [] {
    std::vector<std::string> out;
    const std::size_t each = kPostBytes / kParts;
    for (std::size_t i = 0; i < kParts; ++i) {
      std::string part(each, '\0');
      for (std::size_t j = 0; j < each; ++j) part[j] = static_cast<char>((i + j) * 131);
      out.push_back(std::move(part));
    }
    return out;
  }();
  return parts;
}

const td::core::Uuid kTenant = *td::core::Uuid::parse("0190c0de-0000-7000-8000-00000000000a");

void BM_SealEvidence(benchmark::State& state) {
  const auto& parts = the_evidence();
  const auto key = td::secrets::random_key();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string object_key = fmt::format("tenants/{}/evidence/{}/{}", kTenant.to_string(),
                                                 "01920000-0000-7000-8000-000000000001", i);
      auto envelope = td::secrets::seal_object_envelope(1, key, kTenant, object_key,
                                                        td::secrets::as_bytes(parts[i]));
      benchmark::DoNotOptimize(envelope.data());
      bytes += parts[i].size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SealEvidence)->Unit(benchmark::kMillisecond);

void BM_AesGcmOfTheEvidence(benchmark::State& state) {
  const auto& parts = the_evidence();
  const auto key = td::secrets::random_key();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& part : parts) {
      auto sealed = td::secrets::seal_aead(key, {}, td::secrets::as_bytes(part));
      benchmark::DoNotOptimize(sealed.ciphertext.data());
      bytes += part.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_AesGcmOfTheEvidence)->Unit(benchmark::kMillisecond);

std::string the_picture_text() {
  std::string picture(ta::LIVE_PICTURE_LIMIT, 'j');
  picture[0] = '\xff';
  picture[1] = '\xd8';
  for (std::size_t i = 2; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 131);
  return td::core::base64_encode(picture);
}

void BM_LivePost(benchmark::State& state) {
  static const std::string body =
      R"({"seq":7,"state":{"run_id":"01920000-0000-7000-8000-000000000001","test":"web",)"
      R"("kind":"monitor","engine":"browser","started_at":"2025-01-02T03:04:05Z",)"
      R"("steps":[{"name":"open","duration_ms":12}]},)"
      R"("frame":{"media_type":"image/jpeg","width":1280,"height":720,"data":")" +
      the_picture_text() + R"("}})";
  for (auto _ : state) {
    auto post = ta::parse_live_post_body({}, body);
    if (!post) {
      state.SkipWithError("the post did not read");
      return;
    }
    auto read = ta::read_live_post(*post);
    if (!read || !read->picture) {
      state.SkipWithError("the picture was refused");
      return;
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_LivePost)->Unit(benchmark::kMicrosecond);

void BM_Base64DecodeOfThePicture(benchmark::State& state) {
  static const std::string text = the_picture_text();
  for (auto _ : state) benchmark::DoNotOptimize(td::core::base64_decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64DecodeOfThePicture)->Unit(benchmark::kMicrosecond);

}  // namespace
