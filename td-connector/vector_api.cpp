/*
 * Calls a pod's observability service with message types learnt from the pod itself at run time.
 * Connecting checks the address, waits for the channel, walks the reflection answers file by file
 * and builds a descriptor pool; the client it returns carries channel and pool together. Each
 * later call then takes the same path: JSON to a dynamic message, to bytes, over the channel, and
 * back from bytes to JSON through that same pool. Errors are returned as ConnectorError values
 * along the whole path, and a call that has begun is read out and finished before its result is
 * returned.
 */
#include "td-connector/vector_api.hpp"

#include <optional>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-core/json_write.hpp"
#include "td-vector/tap.hpp"

namespace td::connector {

namespace pb = google::protobuf;
namespace json = boost::json;

// Member order matters: the pool holds a pointer to the database and the factory one to the pool,
// so they are built top down and destroyed bottom up. Messages made by the factory must be
// destroyed before it, so whoever holds one has to keep these descriptors alive.
struct VectorDescriptors {
  pb::SimpleDescriptorDatabase database;
  pb::DescriptorPool pool{&database};
  // Mutable because GetPrototype is not const, though the descriptors are handed out as const once
  // loaded.
  mutable pb::DynamicMessageFactory factory{&pool};
};

namespace {

// RpcMethod keeps this pointer and does not copy the text, so the path has to outlive the call; a
// literal does.
constexpr const char* kReflectionMethod =
    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

// The returned std::unexpected converts to a ConnectorResult of whatever value type, so one helper
// serves functions with different results.
std::unexpected<ConnectorError> fail(std::string message, std::vector<std::string> causes = {}) {
  return std::unexpected(ConnectorError{std::move(message), std::move(causes)});
}

// Puts the numeric code after the text: INTERNAL with "Missing response message." reads "Missing
// response message. (gRPC status 13)".
std::unexpected<ConnectorError> status_error(const grpc::Status& status) {
  return fail(fmt::format("{} (gRPC status {})", status.error_message(),
                          static_cast<int>(status.error_code())));
}

// A received message may be spread over several slices, so they are joined in order. A buffer that
// cannot be dumped gives an empty string.
std::string buffer_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& slice : slices)
    out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

// The slice copies the bytes and the buffer holds its own reference to the slice, so callers may
// pass a temporary string.
grpc::ByteBuffer bytes_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

struct CollectErrors : pb::DescriptorPool::ErrorCollector {
  void AddError(const std::string& filename, const std::string& element, const pb::Message*,
                ErrorLocation, const std::string& message) override {
    // Only the first error is kept, since later ones can be mere consequences of it, such as a
    // file failing because its import did.
    if (first.empty()) first = fmt::format("{}: {}: {}", filename, element, message);
  }
  std::string first;
};

// Carries the time left on the steady clock over to the system clock, which the gRPC deadline is
// given in. With 300 ms left the result is now plus 300 ms; a moment already past gives a past
// deadline, so the call expires at once.
std::chrono::system_clock::time_point wall_deadline(std::chrono::steady_clock::time_point at) {
  const auto left = at - std::chrono::steady_clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

// A value that is no object and an object without the member both give null, so callers need not
// check the shape first. The result is a copy.
json::value member_or_null(const json::value& value, std::string_view name) {
  const auto* object = value.if_object();
  const auto* found = object != nullptr ? object->if_contains(name) : nullptr;
  return found != nullptr ? *found : json::value();
}

// Waits, up to the connect time-out, until the channel can take a call;
// otherwise why it cannot.
std::optional<std::string> not_ready_reason(grpc::Channel& channel) {
  // Fixed once before the loop, so passing through several states does not extend the wait.
  const auto until = std::chrono::system_clock::now() + kVectorConnectTimeout;
  // Passing true asks an idle channel to start connecting; without it the channel could stay idle
  // until the time ran out.
  for (auto state = channel.GetState(true); state != GRPC_CHANNEL_READY;
       state = channel.GetState(true)) {
    // A refusal shows at once as a failed attempt; silence runs out the time.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
      return "the connection was refused";
    // False means the deadline passed without a change of state. The text spells out the value of
    // kVectorConnectTimeout, so the two have to change together.
    if (!channel.WaitForStateChange(state, until)) return "no connection within 5 seconds";
  }
  return std::nullopt;
}

}  // namespace

ConnectorResult<std::vector<std::string>> reflect_once(grpc::Channel& channel,
                                                       const ReflectionRequest& request) {
  // Checked before the call starts, so a dead connection is told apart from a server that took the
  // call and failed it.
  if (auto why = not_ready_reason(channel))
    return status_error(grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: " + *why));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kVectorCallTimeout);
  const grpc::internal::RpcMethod method(kReflectionMethod,
                                         grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          &channel, method, &context));
  stream->Write(bytes_buffer(reflection_request_bytes(request)));
  // Tells the server that no second request follows, so it can end its side of the stream.
  stream->WritesDone();
  grpc::ByteBuffer answer;
  const bool got = stream->Read(&answer);
  // One answer is enough, so the call is cancelled rather than left to the server to end.
  if (got) context.TryCancel();
  grpc::ByteBuffer rest;
  // What is still under way is read and dropped, because Finish expects the incoming messages to
  // have been read to their end.
  while (stream->Read(&rest)) {
  }
  const grpc::Status status = stream->Finish();
  // The status counts only when no answer came: after the cancel above it may well be an error
  // although the exchange succeeded.
  if (!got) {
    if (!status.ok()) return status_error(status);
    return fail("no reflection answer");
  }
  return read_reflection_answer(buffer_bytes(answer));
}

// Writes the single field by hand as tag, length and name. The symbol "S" gives 0x22 0x01 'S', as
// (4 << 3) | 2 is 34 or 0x22; a file request starts with (3 << 3) | 2, which is 26 or 0x1a.
std::string reflection_request_bytes(const ReflectionRequest& request) {
  std::string out;
  {
    // The inner scope destroys both streams before the string is returned. The coded stream hands
    // back its unused buffer space only then, and without that the string could end in surplus
    // bytes.
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    // host = 1 (empty, left out); file_by_filename = 3; file_containing_symbol = 4
    coded.WriteTag(((request.symbol ? 4u : 3u) << 3) | 2u);
    coded.WriteVarint32(static_cast<std::uint32_t>(request.name.size()));
    coded.WriteString(request.name);
  }
  return out;
}

ConnectorResult<std::vector<std::string>> read_reflection_answer(std::string_view bytes) {
  // Parsed without a schema: each field is kept by number and wire type, which is enough to find
  // the nested files.
  pb::UnknownFieldSet answer;
  if (!answer.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return fail("reflection did not answer with descriptors");
  // file_descriptor_response = 4 is the one answer taken; a later
  // occurrence of the oneof replaces an earlier one.
  const pb::UnknownField* chosen = nullptr;
  // Numbers 4 to 7 are the alternatives of the answer, so the last of them seen is kept, whichever
  // it is; other fields are passed over.
  for (int i = 0; i < answer.field_count(); ++i) {
    const auto& field = answer.field(i);
    if (field.number() >= 4 && field.number() <= 7) chosen = &field;
  }
  if (chosen == nullptr || chosen->number() != 4 ||
      chosen->type() != pb::UnknownField::TYPE_LENGTH_DELIMITED)
    return fail("reflection did not answer with descriptors");
  pb::UnknownFieldSet files;
  if (!files.ParseFromString(chosen->length_delimited()))
    return fail("reflection did not answer with descriptors");
  std::vector<std::string> out;
  // A response without files gives an empty list and no error; the loader then reports the missing
  // service.
  for (int i = 0; i < files.field_count(); ++i) {
    const auto& field = files.field(i);
    if (field.number() != 1) continue;
    // One file entry of the wrong wire type refuses the whole answer, not just that entry.
    if (field.type() != pb::UnknownField::TYPE_LENGTH_DELIMITED)
      return fail("reflection did not answer with descriptors");
    out.push_back(field.length_delimited());
  }
  return out;
}

// A symbol is not a file name, so a symbol request stays even when a loaded file has the same
// text. Duplicate requests for one file all go at once.
void prune_fetched_requests(std::vector<ReflectionRequest>& pending,
                            const std::set<std::string>& loaded) {
  std::erase_if(pending, [&](const ReflectionRequest& r) {
    return !r.symbol && loaded.contains(r.name);
  });
}

// Walks the imports depth first with a stack, then builds everything in one go. Imports are pushed
// only when a file is recorded for the first time, so files that import each other do not keep the
// loop going.
ConnectorResult<std::shared_ptr<const VectorDescriptors>> load_vector_descriptors_with(
    const ReflectionCall& call) {
  std::vector<ReflectionRequest> pending{{true, std::string(kVectorService)}};
  std::set<std::string> loaded;
  std::vector<pb::FileDescriptorProto> files;
  while (!pending.empty()) {
    // Copied before the pop, which would leave a reference to the last element dangling.
    const ReflectionRequest next = pending.back();
    pending.pop_back();
    auto answer = call(next);
    if (!answer) return std::unexpected(std::move(answer.error()));
    for (const auto& bytes : *answer) {
      pb::FileDescriptorProto file;
      if (!file.ParseFromString(bytes))
        return fail("decoding a descriptor", {"not a FileDescriptorProto"});
      const std::string name = file.name();
      // One answer may bring several files, among them some already held. The first copy wins, and
      // a repeated copy's imports are not followed.
      if (loaded.contains(name)) continue;
      loaded.insert(name);
      // The same import may be pushed twice before it is fetched; the pruning below removes the
      // leftovers once it is loaded.
      for (const auto& dependency : file.dependency())
        if (!loaded.contains(dependency)) pending.push_back({false, dependency});
      files.push_back(std::move(file));
    }
    prune_fetched_requests(pending, loaded);
  }
  // Allocated in its final place first, since the pool points at the database beside it and
  // neither could be moved afterwards.
  auto descriptors = std::make_shared<VectorDescriptors>();
  // Every file goes in before the first lookup, because the pool draws on the database on demand.
  for (const auto& file : files)
    if (!descriptors->database.Add(file))
      return fail("building the descriptor pool", {"the file " + file.name() + " clashes"});
  // Built together, so that files may name each other in any order.
  CollectErrors errors;
  // A throwaway second pool over the same database, there to collect error texts, which the
  // lasting pool was built without. Looking up each file forces it to be built along with its
  // imports.
  pb::DescriptorPool checked(&descriptors->database, &errors);
  for (const auto& file : files)
    if (checked.FindFileByName(file.name()) == nullptr)
      return fail("building the descriptor pool",
                  {errors.first.empty() ? "the file " + file.name() + " does not build"
                                        : errors.first});
  // Asked of the lasting pool, so this also confirms that the service can be found where later
  // calls look types up.
  if (descriptors->pool.FindServiceByName(std::string(kVectorService)) == nullptr)
    return fail(fmt::format("the pod serves no {}", kVectorService));
  return std::shared_ptr<const VectorDescriptors>(std::move(descriptors));
}

// The pointer belongs to the pool and stays valid only as long as the descriptors do.
ConnectorResult<const pb::Descriptor*> resolve_vector_message(const VectorDescriptors& descriptors,
                                                              std::string_view short_name) {
  const auto* type =
      descriptors.pool.FindMessageTypeByName(std::string(kVectorPackage) + std::string(short_name));
  if (type == nullptr)
    return fail(fmt::format("no message {} in this Vector version", short_name));
  return type;
}

ConnectorResult<std::unique_ptr<pb::Message>> json_to_vector_message(
    const VectorDescriptors& descriptors, std::string_view short_name, const json::value& value) {
  auto type = resolve_vector_message(descriptors, short_name);
  if (!type) return std::unexpected(std::move(type.error()));
  // The prototype belongs to the factory; New makes a separate instance that the caller owns.
  std::unique_ptr<pb::Message> message(descriptors.factory.GetPrototype(*type)->New());
  pb::util::JsonParseOptions options;
  // A misspelt request member becomes an error instead of silently leaving its field at the
  // default.
  options.ignore_unknown_fields = false;
  const auto status = pb::util::JsonStringToMessage(core::to_json_text(value), message.get(), options);
  if (!status.ok())
    return fail(fmt::format("reading {} from JSON", short_name), {std::string(status.message())});
  return message;
}

ConnectorResult<json::value> vector_message_to_json(const pb::Message& message) {
  pb::util::JsonPrintOptions options;
  options.add_whitespace = false;
  // A field at its default is missing from the JSON, so readers of the result have to treat absent
  // as default, as member_or_null does by giving null.
  options.always_print_primitive_fields = false;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = true;
  std::string text;
  const auto status = pb::util::MessageToJsonString(message, &text, options);
  if (!status.ok())
    return fail("writing a Vector answer as JSON", {std::string(status.message())});
  // The writer's text nests as deep as the message does (an event's map is
  // three levels a level), deeper than a reader of outside input allows.
  boost::system::error_code ec;
  // Boost.JSON stops at 32 levels by default, which an event of twenty nested maps, at three
  // levels each, already exceeds.
  json::parse_options deep;
  deep.max_depth = 4096;
  json::value value = json::parse(text, ec, {}, deep);
  if (ec) return fail("writing a Vector answer as JSON", {ec.message()});
  return value;
}

// The type has to come from the pool of these same descriptors, as both callers ensure by
// resolving it there first.
ConnectorResult<std::unique_ptr<pb::Message>> decode_vector_message(
    const VectorDescriptors& descriptors, const pb::Descriptor* type, std::string_view bytes) {
  std::unique_ptr<pb::Message> message(descriptors.factory.GetPrototype(type)->New());
  if (!message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return fail(fmt::format("decoding a {}", type->name()));
  return message;
}

ConnectorResult<VectorApiClient> connect_vector_api(const std::string& address) {
  if (address.empty() || address.find_first_of(" /?#") != std::string::npos)
    return fail(fmt::format("http://{} is not a URL", address));
  grpc::ChannelArguments arguments;
  // A fresh connection of its own, not one shared with other clients.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel =
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments);
  // Reported here with the address; reflect_once repeats the wait before each exchange, which
  // returns at once while the channel stays ready.
  if (auto why = not_ready_reason(*channel))
    return fail(fmt::format("connecting to {}", address), {std::move(*why)});
  // The lambda borrows the channel, which works because the loader has finished calling it before
  // the channel is moved into the client.
  auto descriptors = load_vector_descriptors_with(
      [&](const ReflectionRequest& request) { return reflect_once(*channel, request); });
  if (!descriptors) return std::unexpected(std::move(descriptors.error()));
  return VectorApiClient{std::move(channel), std::move(*descriptors)};
}

ConnectorResult<json::value> query_vector_components(const VectorApiClient& client,
                                                     std::string_view method,
                                                     std::string_view request_type,
                                                     std::string_view response_type,
                                                     const json::value& request) {
  // Held in a local for the whole call, as RpcMethod keeps only the pointer. For GetMeta it is
  // "/vector.observability.v1.ObservabilityService/GetMeta".
  const std::string path = fmt::format("/{}/{}", kVectorService, method);
  // Both types are settled before anything is sent, so an unknown type or a bad request costs the
  // pod no call.
  auto response = resolve_vector_message(*client.descriptors, response_type);
  if (!response) return std::unexpected(std::move(response.error()));
  auto message = json_to_vector_message(*client.descriptors, request_type, request);
  if (!message) return std::unexpected(std::move(message.error()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kVectorCallTimeout);
  // Read as a stream of at most one message, which the wire cannot tell
  // from a unary call: an answer that ends well without its message is
  // then ours to report.
  const grpc::internal::RpcMethod rpc(path.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING);
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
          client.channel.get(), rpc, &context, bytes_buffer((*message)->SerializeAsString())));
  std::optional<grpc::ByteBuffer> answer;
  // Keeps the first message and drops further ones, reading on until the stream ends so that
  // Finish can give the final status.
  for (grpc::ByteBuffer buffer; reader->Read(&buffer);)
    if (!answer) answer = std::move(buffer);
  const grpc::Status status = reader->Finish();
  // Comes before the check for a missing answer, so that a call the server failed is reported with
  // the server's own text.
  if (!status.ok()) return status_error(status);
  if (!answer)
    return status_error(grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message."));
  auto decoded = decode_vector_message(*client.descriptors, *response, buffer_bytes(*answer));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return vector_message_to_json(**decoded);
}

// Two calls, one after the other; if either fails, no partial description is returned.
ConnectorResult<json::value> describe_vector_pod(const VectorApiClient& client) {
  auto meta = query_vector_components(client, "GetMeta", "GetMetaRequest", "GetMetaResponse",
                                      json::object());
  if (!meta) return std::unexpected(std::move(meta.error()));
  auto components =
      query_vector_components(client, "GetComponents", "GetComponentsRequest",
                              "GetComponentsResponse", json::object{{"limit", 0}});
  if (!components) return std::unexpected(std::move(components.error()));
  json::object out;
  // An empty version or host name also comes out as null, because defaults are left out of the
  // JSON.
  out["version"] = member_or_null(*meta, "version");
  out["hostname"] = member_or_null(*meta, "hostname");
  out["components"] = member_or_null(*components, "components");
  return out;
}

std::optional<json::object> tap_record(const json::value& message, const std::string& pod,
                                       const std::vector<std::string>& redact, TapTally& tally) {
  const auto* object = message.if_object();
  if (object == nullptr) return std::nullopt;
  if (const auto* notification = object->if_contains("notification")) {
    const json::value text = member_or_null(*notification, "message");
    // A notification with an empty text arrives without its message member; it is recorded as ""
    // so that it still counts.
    tally.notifications.push_back(text.is_string() ? std::string(text.get_string()) : "");
    return std::nullopt;
  }
  const auto* tapped = object->if_contains("tapped_event");
  if (tapped == nullptr) return std::nullopt;
  const json::value event = member_or_null(*tapped, "event");
  auto parsed = vector::parse_vector_tap_events(event);
  // An event that cannot be read is skipped without an error, so one odd event does not end the
  // tap.
  if (!parsed) return std::nullopt;
  // The members keep this order in the record and hence in its serialized form.
  json::value record = json::object{{"component_id", member_or_null(*tapped, "component_id")},
                                    {"component_kind", member_or_null(*tapped, "component_kind")},
                                    {"component_type", member_or_null(*tapped, "component_type")},
                                    {"pod", pod},
                                    {"event", std::move(*parsed)}};
  // Runs over the finished record before it is returned, so what the sink later gets is already
  // redacted, and the number of values replaced is added to the tally.
  tally.redacted += vector::redact_json_fields_by_name(record, redact);
  return std::move(record.as_object());
}

ConnectorResult<void> stream_vector_output_events(
    const VectorApiClient& client, const json::value& request,
    std::chrono::steady_clock::time_point deadline, const std::string& pod,
    const std::vector<std::string>& redact, std::uint64_t max_records,
    const std::function<void(json::object)>& sink, TapTally& tally) {
  const std::string path = fmt::format("/{}/StreamOutputEvents", kVectorService);
  auto response = resolve_vector_message(*client.descriptors, "StreamOutputEventsResponse");
  if (!response) return std::unexpected(std::move(response.error()));
  auto message =
      json_to_vector_message(*client.descriptors, "StreamOutputEventsRequest", request);
  if (!message) return std::unexpected(std::move(message.error()));
  grpc::ClientContext context;
  // The tap's deadline ends the stream; passing it is a normal end.
  context.set_deadline(wall_deadline(deadline));
  const grpc::internal::RpcMethod rpc(path.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING);
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
          client.channel.get(), rpc, &context, bytes_buffer((*message)->SerializeAsString())));
  // A failure is held here instead of returned at once, because the call has still to be
  // cancelled, drained and finished.
  std::optional<ConnectorError> failed;
  bool done = false;
  grpc::ByteBuffer buffer;
  // The flag is tested first, so no further message is awaited once the maximum is reached.
  while (!done && reader->Read(&buffer)) {
    auto decoded = decode_vector_message(*client.descriptors, *response, buffer_bytes(buffer));
    if (!decoded) {
      failed = std::move(decoded.error());
      break;
    }
    auto rendered = vector_message_to_json(**decoded);
    if (!rendered) {
      failed = std::move(rendered.error());
      break;
    }
    auto record = tap_record(*rendered, pod, redact, tally);
    // Notifications and skipped messages do not count towards the maximum.
    if (!record) continue;
    // Counted before the sink runs. The count is not reset here, so a tally that already holds
    // records uses up part of the maximum.
    ++tally.records;
    sink(std::move(*record));
    // Tested after delivery, which is why a maximum of 0 still lets one record through, just as 1
    // does.
    if (tally.records >= max_records) done = true;
  }
  const bool stopped_early = done || failed.has_value();
  if (stopped_early) {
    context.TryCancel();
    // Messages that arrived before the cancel took hold are dropped, neither counted nor
    // delivered.
    while (reader->Read(&buffer)) {
    }
  }
  const grpc::Status status = reader->Finish();
  if (failed) return std::unexpected(std::move(*failed));
  // After our own cancel the status says nothing about the tap, so it is looked at only when the
  // stream ended by itself.
  if (stopped_early || status.ok()) return {};
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return {};
  return status_error(status);
}

}  // namespace td::connector
