#pragma once
// A stand-in of a Vector pod's observability API for the connector's tests:
// a gRPC server of the service with server reflection, on an address of
// the test's choosing, answering what the test set.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace td::testing {

class FakeVectorApi {
 public:
  // Listens on `address` ("127.0.0.7:8686"; port 0 picks one).
  explicit FakeVectorApi(const std::string& address);
  ~FakeVectorApi();
  FakeVectorApi(const FakeVectorApi&) = delete;
  FakeVectorApi& operator=(const FakeVectorApi&) = delete;

  // "host:port" as bound.
  std::string address() const;

  // The answers, in the JSON form of their messages (field names as
  // declared).
  void set_meta(boost::json::value meta);
  void set_components(boost::json::value components);
  // GetMeta then ends well without an answer message.
  void answer_meta_without_message();
  // Streamed in order; then the stream ends, fails with `fail_with` when
  // set, or stays open until the caller ends it when `hold_open`.
  void set_stream(std::vector<boost::json::value> messages, bool hold_open = false,
                  std::optional<std::string> fail_with = std::nullopt);

  // The last StreamOutputEvents request, as JSON.
  boost::json::value last_stream_request() const;
  std::size_t stream_calls() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace td::testing
