#pragma once
// The connector's client of a Vector pod's gRPC observability API. It holds
// no compiled-in definition of Vector's messages: each connect fetches the
// service's descriptors from the pod by server reflection into a pool of
// its own (no built-in files), and requests and answers cross as JSON
// through dynamic messages of that pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-connector/runtime.hpp"

namespace grpc {
class Channel;
}
namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace td::connector {

inline constexpr std::string_view kVectorService = "vector.observability.v1.ObservabilityService";
inline constexpr std::string_view kVectorPackage = "vector.observability.v1.";
inline constexpr std::uint16_t kVectorApiPort = 8686;
inline constexpr std::chrono::seconds kVectorConnectTimeout{5};
inline constexpr std::chrono::seconds kVectorCallTimeout{600};

// The descriptor pool one connect built, with what makes its messages.
struct VectorDescriptors;

// One reflection request still to send: the file defining a symbol, or a
// file by name.
struct ReflectionRequest {
  bool symbol = false;
  std::string name;

  friend bool operator==(const ReflectionRequest&, const ReflectionRequest&) = default;
};

// The reflection answer's descriptor files (each a FileDescriptorProto in
// wire form): "reflection did not answer with descriptors" for any other
// answer, the protocol's error answer included.
ConnectorResult<std::vector<std::string>> read_reflection_answer(std::string_view bytes);
// The wire form of a request with an empty host.
std::string reflection_request_bytes(const ReflectionRequest& request);

// Removes the file requests whose names are loaded; symbol requests stay.
void prune_fetched_requests(std::vector<ReflectionRequest>& pending,
                            const std::set<std::string>& loaded);

// Fetches the service's files and every file they import, asking `call`
// once per pending request (last pushed first), and builds the pool:
// "decoding a descriptor", the pool's error, or "the pod serves no {}".
using ReflectionCall =
    std::function<ConnectorResult<std::vector<std::string>>(const ReflectionRequest&)>;
ConnectorResult<std::shared_ptr<const VectorDescriptors>> load_vector_descriptors_with(
    const ReflectionCall& call);

// One reflection exchange over the channel: one request, the first answer.
// A channel that cannot take the call (its connection failed, or none came
// up within the connect time-out) fails with status Unknown, "Service was
// not ready: {why}".
ConnectorResult<std::vector<std::string>> reflect_once(grpc::Channel& channel,
                                                       const ReflectionRequest& request);

// "vector.observability.v1." + name, or "no message {name} in this Vector
// version".
ConnectorResult<const google::protobuf::Descriptor*> resolve_vector_message(
    const VectorDescriptors& descriptors, std::string_view short_name);
// A message of that type from JSON by the protobuf JSON mapping, members
// the type lacks refused.
ConnectorResult<std::unique_ptr<google::protobuf::Message>> json_to_vector_message(
    const VectorDescriptors& descriptors, std::string_view short_name,
    const boost::json::value& json);
// Field names as declared, 64-bit integers as strings, enumerations by
// name, default values left out.
ConnectorResult<boost::json::value> vector_message_to_json(const google::protobuf::Message& message);
// Decodes wire bytes as the message type.
ConnectorResult<std::unique_ptr<google::protobuf::Message>> decode_vector_message(
    const VectorDescriptors& descriptors, const google::protobuf::Descriptor* type,
    std::string_view bytes);

struct VectorApiClient {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<const VectorDescriptors> descriptors;
};

// Plain HTTP/2 to "host:port", connected within five seconds, the
// descriptors loaded over the same channel.
ConnectorResult<VectorApiClient> connect_vector_api(const std::string& address);

// One unary method of the service; the answer as JSON.
ConnectorResult<boost::json::value> query_vector_components(const VectorApiClient& client,
                                                            std::string_view method,
                                                            std::string_view request_type,
                                                            std::string_view response_type,
                                                            const boost::json::value& request);

// {"version", "hostname", "components"}, absent members null.
ConnectorResult<boost::json::value> describe_vector_pod(const VectorApiClient& client);

// What a tap adds to: notifications in arrival order, members redacted,
// records sent.
struct TapTally {
  std::vector<std::string> notifications;
  std::uint64_t redacted = 0;
  std::uint64_t records = 0;
};

// The tap record of one rendered stream message: {component_id,
// component_kind, component_type, pod, event}, redacted; none for a
// notification (appended to the tally), another message or an unreadable
// event.
std::optional<boost::json::object> tap_record(const boost::json::value& message,
                                              const std::string& pod,
                                              const std::vector<std::string>& redact,
                                              TapTally& tally);

// StreamOutputEvents until the deadline, the stream's end or `max_records`
// records (at least one); each record goes to `sink`.
ConnectorResult<void> stream_vector_output_events(
    const VectorApiClient& client, const boost::json::value& request,
    std::chrono::steady_clock::time_point deadline, const std::string& pod,
    const std::vector<std::string>& redact, std::uint64_t max_records,
    const std::function<void(boost::json::object)>& sink, TapTally& tally);

}  // namespace td::connector
