/*
 * Runs an in-process gRPC server whose answers are scripted as JSON text. Setters and RPC handlers
 * meet in one shared State behind a mutex: a setter serializes its JSON into it, and a handler
 * turns that text into a protobuf message at the time of the call. JSON that does not fit its
 * message therefore shows up in the call, not in the setter. Stream calls also leave their request
 * and a count behind for the test to read.
 */
#include "testing/fake_vector_api.hpp"

#include <thread>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "vector_observability.grpc.pb.h"

namespace td::testing {

namespace obs = vector::observability::v1;

struct FakeVectorApi::State {
  mutable std::mutex mutex;
  std::string meta = "{}";
  bool meta_without_message = false;
  std::string components = "{}";
  std::vector<std::string> stream;
  bool hold_open = false;
  std::optional<std::string> fail_with;
  // JSON null, so that last_stream_request() can parse it before the first stream call.
  std::string last_request = "null";
  std::size_t stream_calls = 0;
};

namespace {

// Unknown field names fail too, as the options keep their default, so a misspelt field throws
// instead of being dropped.
template <class M>
M from_json(const std::string& text) {
  M message;
  google::protobuf::util::JsonParseOptions options;
  if (!google::protobuf::util::JsonStringToMessage(text, &message, options).ok())
    throw std::runtime_error("the stand-in's answer does not fit its message: " + text);
  return message;
}

class Service final : public obs::ObservabilityService::Service {
 public:
  explicit Service(std::shared_ptr<FakeVectorApi::State> state) : state_(std::move(state)) {}

  grpc::Status GetMeta(grpc::ServerContext*, const obs::GetMetaRequest*,
                       grpc::ServerWriter<obs::GetMetaResponse>* writer) override {
    std::lock_guard lock(state_->mutex);
    if (!state_->meta_without_message) writer->Write(from_json<obs::GetMetaResponse>(state_->meta));
    return grpc::Status::OK;
  }

  grpc::Status GetComponents(grpc::ServerContext*, const obs::GetComponentsRequest*,
                             obs::GetComponentsResponse* answer) override {
    std::lock_guard lock(state_->mutex);
    *answer = from_json<obs::GetComponentsResponse>(state_->components);
    return grpc::Status::OK;
  }

  grpc::Status StreamOutputEvents(grpc::ServerContext* context,
                                  const obs::StreamOutputEventsRequest* request,
                                  grpc::ServerWriter<obs::StreamOutputEventsResponse>* writer) override {
    std::vector<std::string> messages;
    bool hold_open = false;
    std::optional<std::string> fail_with;
    {
      // The script is copied and the lock dropped before anything is written; a held stream would
      // otherwise block the setters and the other calls while it is open. A later set_stream()
      // changes only later calls.
      std::lock_guard lock(state_->mutex);
      google::protobuf::util::JsonPrintOptions options;
      options.preserve_proto_field_names = true;
      options.always_print_primitive_fields = true;
      state_->last_request.clear();
      (void)google::protobuf::util::MessageToJsonString(*request, &state_->last_request, options);
      ++state_->stream_calls;
      messages = state_->stream;
      hold_open = state_->hold_open;
      fail_with = state_->fail_with;
    }
    for (const auto& text : messages)
      if (!writer->Write(from_json<obs::StreamOutputEventsResponse>(text))) return grpc::Status::OK;
    // Comes before the hold, so a set failure wins over hold_open.
    if (fail_with) return grpc::Status(grpc::StatusCode::INTERNAL, *fail_with);
    // Held until the client goes away: its cancellation is the event.
    while (hold_open && !context->IsCancelled())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<FakeVectorApi::State> state_;
};

}  // namespace

struct FakeVectorApi::Server {
  // Declared before the server so that it is destroyed after it: gRPC keeps only a pointer to a
  // registered service.
  std::unique_ptr<Service> service;
  std::unique_ptr<grpc::Server> server;
  std::string address;
};

FakeVectorApi::FakeVectorApi(const std::string& address)
    : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
  // Has to run before the ServerBuilder is made, whose constructor picks up the registered
  // plugins.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  server_->service = std::make_unique<Service>(state_);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(server_->service.get());
  server_->server = builder.BuildAndStart();
  if (!server_->server || port == 0) throw std::runtime_error("the stand-in cannot listen on " + address);
  server_->address = address.substr(0, address.rfind(':') + 1) + std::to_string(port);
}

FakeVectorApi::~FakeVectorApi() {
  // Calls still running after two seconds are cancelled, which also ends a held stream; without a
  // deadline Shutdown() would wait for its client to leave.
  server_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

std::string FakeVectorApi::address() const { return server_->address; }

void FakeVectorApi::set_meta(boost::json::value meta) {
  std::lock_guard lock(state_->mutex);
  state_->meta = boost::json::serialize(meta);
}

void FakeVectorApi::answer_meta_without_message() {
  std::lock_guard lock(state_->mutex);
  state_->meta_without_message = true;
}

void FakeVectorApi::set_components(boost::json::value components) {
  std::lock_guard lock(state_->mutex);
  state_->components = boost::json::serialize(components);
}

void FakeVectorApi::set_stream(std::vector<boost::json::value> messages, bool hold_open,
                               std::optional<std::string> fail_with) {
  std::lock_guard lock(state_->mutex);
  state_->stream.clear();
  for (const auto& m : messages) state_->stream.push_back(boost::json::serialize(m));
  // Both are overwritten on each call, so the defaults clear an earlier hold or failure.
  state_->hold_open = hold_open;
  state_->fail_with = std::move(fail_with);
}

boost::json::value FakeVectorApi::last_stream_request() const {
  std::lock_guard lock(state_->mutex);
  return boost::json::parse(state_->last_request);
}

std::size_t FakeVectorApi::stream_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->stream_calls;
}

}  // namespace td::testing
