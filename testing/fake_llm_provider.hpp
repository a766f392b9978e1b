#pragma once
// A stand-in language-model provider for tests, on the test server: plain
// HTTP/1.1 on 127.0.0.1, each request recorded and answered with a status
// and a body written in the given chunks, each chunk sent
// and flushed on its own (chunked transfer coding), so that a stream can
// be cut at any byte. A cut-off answer closes the connection without the
// final chunk.
//
// The canned streams speak the three provider protocols (OpenAI chat
// completions and Responses, Anthropic Messages) with the same answer: a
// thought "Let me think", the text "Hello, wörld" (a two-byte sequence to cut inside) and a call of the tool
// "lookup" with {"q":"x"}, cut inside "data:", inside a UTF-8 sequence and
// between events.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/fake_http.hpp"

namespace td::testing {

struct StreamAnswer {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::string> chunks;
  bool cut_off = false;
  // After the chunks the provider goes silent, keeping the connection
  // until its client closes it (Answer::held_open).
  bool held_open = false;
};

class FakeLlmProvider {
 public:
  using Handler = std::function<StreamAnswer(const SeenRequest&)>;

  FakeLlmProvider();
  ~FakeLlmProvider();
  FakeLlmProvider(const FakeLlmProvider&) = delete;
  FakeLlmProvider& operator=(const FakeLlmProvider&) = delete;

  std::string url(std::string_view path = "") const;
  void set_handler(Handler handler);
  // Answers these in turn, then repeats the last one.
  void set_answers(std::vector<StreamAnswer> answers);
  std::vector<SeenRequest> requests() const;
  // Connections of held-open answers that their client closed, and a wait
  // for them.
  std::size_t closed_by_clients() const { return server_.closed_by_clients(); }
  void wait_for_closed_by_clients(std::size_t count) const {
    server_.wait_for_closed_by_clients(count);
  }

 private:
  FakeHttpServer server_;
};

// The bytes of a stream cut into pieces at the given offsets.
std::vector<std::string> cut_at(std::string_view bytes, std::vector<std::size_t> offsets);

// The canned answers, whole and cut (see above).
std::string chat_completions_stream_text();
std::string responses_stream_text();
std::string messages_stream_text();
std::vector<std::string> awkward_chunks(std::string_view stream);

}  // namespace td::testing
