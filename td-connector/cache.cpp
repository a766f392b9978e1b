/*
 * Turns the connector's record into compressed bytes and back, and keeps an in-memory copy in step
 * with a Kubernetes Secret. On the way out, a State passes through `state_json`, zstd and base64
 * into `data.state`; on the way in, `parse_cache_secret` undoes these steps and `read_state_json`
 * checks the type of each field it knows. StateCache holds the last record read or written behind
 * a shared mutex and hands it out as an immutable snapshot. Changes go through `update`, which
 * holds no lock while it talks to the cluster and starts over from a fresh read when the write
 * meets a conflict.
 */
#include "td-connector/cache.hpp"

#include <mutex>

#include <fmt/format.h>
#include <zstd.h>
#include <boost/json/object.hpp>

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"

namespace td::connector {

namespace {

constexpr int kCompressionLevel = 9;

ConnectorError failure(std::string message) { return ConnectorError{std::move(message), {}}; }

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text)
    core::append_json_string(out, *text);
  else
    out += "null";
}

// `key_text` turns a key into text, so one template serves both UUID keys and plain string keys.
// An empty map gives `{}`.
template <class Map, class KeyText>
void append_string_map(std::string& out, const Map& map, KeyText key_text) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out.push_back(',');
    first = false;
    core::append_json_string(out, key_text(key));
    out.push_back(':');
    core::append_json_string(out, value);
  }
  out.push_back('}');
}

using Object = boost::json::object;

ConnectorResult<std::string> text_member(const Object& object, std::string_view key,
                                         std::string_view where) {
  const auto* v = object.if_contains(key);
  if (v == nullptr) return std::unexpected(failure(fmt::format("{} lacks `{}`", where, key)));
  if (!v->is_string())
    return std::unexpected(failure(fmt::format("{}.{} is not a string", where, key)));
  return std::string(v->get_string());
}

ConnectorResult<core::Uuid> uuid_text(const boost::json::value& v, std::string_view where) {
  if (!v.is_string()) return std::unexpected(failure(fmt::format("{} is not a string", where)));
  auto id = core::Uuid::parse(v.get_string());
  if (!id) return std::unexpected(failure(fmt::format("{} is not a UUID", where)));
  return *id;
}

// One non-string value fails the whole map; nothing is skipped. The strings are copied out, so the
// result does not depend on the parsed document's lifetime.
ConnectorResult<std::map<std::string, std::string>> string_map(const boost::json::value& v,
                                                               std::string_view where) {
  if (!v.is_object()) return std::unexpected(failure(fmt::format("{} is not an object", where)));
  std::map<std::string, std::string> map;
  for (const auto& member : v.get_object()) {
    if (!member.value().is_string())
      return std::unexpected(
          failure(fmt::format("{}.{} is not a string", where, std::string_view(member.key()))));
    map.emplace(std::string(member.key()), std::string(member.value().get_string()));
  }
  return map;
}

}  // namespace

// The braces and commas between fields sit inside the literals: `],"pods":{` closes the workloads
// array and opens the next object in one piece. A field added or moved must keep the literals on
// both sides matched. The containers are ordered, so equal States give identical text.
std::string state_json(const State& s) {
  std::string out;
  out += R"({"credential":)";
  append_optional_text(out, s.credential);
  out += R"(,"connector_id":)";
  append_optional_text(out,
                       s.connector_id ? std::optional(s.connector_id->to_string()) : std::nullopt);
  out += R"(,"poll_interval":)";
  out += s.poll_interval ? std::to_string(*s.poll_interval) : std::string("null");
  out += R"(,"workloads":[)";
  bool first = true;
  for (const auto& name : s.workloads) {
    if (!first) out.push_back(',');
    first = false;
    core::append_json_string(out, name);
  }
  out += R"(],"pods":{)";
  // The flag still holds the workloads loop's result; without this reset a non-empty pods object
  // would begin `{,`.
  first = true;
  for (const auto& [name, pod] : s.pods) {
    if (!first) out.push_back(',');
    first = false;
    core::append_json_string(out, name);
    out += R"(:{"instance":)";
    core::append_json_string(out, pod.instance.to_string());
    out += R"(,"token":)";
    core::append_json_string(out, pod.token);
    out += R"(,"uid":)";
    core::append_json_string(out, pod.uid);
    out += R"(,"workload":)";
    core::append_json_string(out, pod.workload);
    out.push_back('}');
  }
  out += R"(},"served":)";
  append_string_map(out, s.served, [](const core::Uuid& id) { return id.to_string(); });
  out += R"(,"configs":)";
  // The explicit reference return type keeps the lambda from copying each key, which a plain
  // `auto` return would do.
  append_string_map(out, s.configs,
                    [](const std::string& key) -> const std::string& { return key; });
  out.push_back('}');
  return out;
}

// Fills a default State member by member, so a key that is absent leaves its field empty. For the
// three optional fields null means the same as absent; for the containers null is an error. The
// first bad value ends the read, and no partly filled State is returned.
ConnectorResult<State> read_state_json(std::string_view json) {
  auto doc = core::read_json(json, {.max_depth = 16, .refuse_duplicate_keys = true});
  if (!doc) return std::unexpected(failure(doc.error().message()));
  if (!doc->is_object()) return std::unexpected(failure("the state is not a JSON object"));
  State s;
  for (const auto& member : doc->get_object()) {
    const std::string_view key = member.key();
    const boost::json::value& v = member.value();
    if (key == "credential") {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::unexpected(failure("credential is not a string"));
      s.credential = std::string(v.get_string());
    } else if (key == "connector_id") {
      if (v.is_null()) continue;
      auto id = uuid_text(v, "connector_id");
      if (!id) return std::unexpected(std::move(id.error()));
      s.connector_id = *id;
    } else if (key == "poll_interval") {
      if (v.is_null()) continue;
      // Boost.JSON keeps signed and unsigned integers as separate kinds, and its parser picks
      // int64 whenever the number fits. So 30 arrives through the second branch and 2^63 through
      // the first; -1 and 1.5 match neither and are refused.
      if (v.is_uint64())
        s.poll_interval = v.get_uint64();
      else if (v.is_int64() && v.get_int64() >= 0)
        s.poll_interval = static_cast<std::uint64_t>(v.get_int64());
      else
        return std::unexpected(failure("poll_interval is not an unsigned integer"));
    } else if (key == "workloads") {
      if (!v.is_array()) return std::unexpected(failure("workloads is not an array"));
      for (const auto& name : v.get_array()) {
        if (!name.is_string()) return std::unexpected(failure("workloads holds a non-string"));
        s.workloads.emplace(name.get_string());
      }
    } else if (key == "pods") {
      if (!v.is_object()) return std::unexpected(failure("pods is not an object"));
      for (const auto& pod : v.get_object()) {
        // Carries the pod name into each message below, as in `pods.web-0 lacks `instance``. All
        // four members are required; a pod entry has no defaults.
        const std::string where = fmt::format("pods.{}", std::string_view(pod.key()));
        if (!pod.value().is_object())
          return std::unexpected(failure(fmt::format("{} is not an object", where)));
        const auto& o = pod.value().get_object();
        const auto* instance_value = o.if_contains("instance");
        if (instance_value == nullptr)
          return std::unexpected(failure(fmt::format("{} lacks `instance`", where)));
        auto instance = uuid_text(*instance_value, where + ".instance");
        if (!instance) return std::unexpected(std::move(instance.error()));
        auto token = text_member(o, "token", where);
        if (!token) return std::unexpected(std::move(token.error()));
        auto uid = text_member(o, "uid", where);
        if (!uid) return std::unexpected(std::move(uid.error()));
        auto workload = text_member(o, "workload", where);
        if (!workload) return std::unexpected(std::move(workload.error()));
        s.pods.emplace(std::string(pod.key()), PodEntry{*instance, std::move(*token),
                                                        std::move(*uid), std::move(*workload)});
      }
    } else if (key == "served") {
      auto map = string_map(v, "served");
      if (!map) return std::unexpected(std::move(map.error()));
      // The map is local to this branch, so its hashes can be moved out while its text keys are
      // parsed into UUIDs.
      for (auto& [id_text, hash] : *map) {
        auto id = core::Uuid::parse(id_text);
        if (!id) return std::unexpected(failure(fmt::format("served.{} is not a UUID", id_text)));
        s.served[*id] = std::move(hash);
      }
    } else if (key == "configs") {
      auto map = string_map(v, "configs");
      if (!map) return std::unexpected(std::move(map.error()));
      s.configs = std::move(*map);
    }
  }
  return s;
}

ConnectorResult<std::vector<std::uint8_t>> encode_state(const State& state) {
  const std::string json = state_json(state);
  // `ZSTD_compressBound` gives the worst-case size, so a one-shot compression cannot run out of
  // room even on text that does not shrink. The vector is cut to the real length afterwards.
  std::vector<std::uint8_t> out(ZSTD_compressBound(json.size()));
  const std::size_t n =
      ZSTD_compress(out.data(), out.size(), json.data(), json.size(), kCompressionLevel);
  if (ZSTD_isError(n) != 0) return std::unexpected(failure(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

ConnectorResult<State> decode_state(std::span<const std::uint8_t> bytes) {
  // The deleter frees the stream on every return below, including the error paths.
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(),
                                                                    &ZSTD_freeDStream);
  if (!stream) return std::unexpected(failure("out of memory"));
  std::string json;
  // The frame usually names its size: take the room once, within the bound.
  if (const auto size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
      size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR)
    json.reserve(
        static_cast<std::size_t>(std::min<unsigned long long>(size, kMaxDecompressedState)));
  // `in.pos` carries over from call to call and marks how much input is consumed, whereas the
  // output descriptor is made anew on each pass and refills the same buffer.
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  while (true) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    const std::size_t hint = ZSTD_decompressStream(stream.get(), &out, &in);
    if (ZSTD_isError(hint) != 0) return std::unexpected(failure(ZSTD_getErrorName(hint)));
    // Tested before the append, so `json` never grows past the bound whatever size the frame
    // header declares. The shift turns bytes into MiB for the message: 67,108,864 becomes 64.
    if (json.size() + out.pos > kMaxDecompressedState)
      return std::unexpected(failure(fmt::format("the stored state expands to more than {} MiB",
                                                 kMaxDecompressedState >> 20)));
    json.append(buffer.data(), out.pos);
    if (in.pos < in.size || out.pos == out.size) continue;
    // Every input byte is taken and nothing more is flushed.
    if (hint != 0) return std::unexpected(failure("the stored state ends inside a zstd frame"));
    break;
  }
  return read_state_json(json);
}

// A Secret that has no record yet is not an error: each early `return read` yields an empty State,
// which lets `update` fill a blank Secret. The version is read first so that those returns still
// carry it. Once `data.state` is a string, any failure to decode it is reported instead of being
// treated as empty.
ConnectorResult<CacheSecret> parse_cache_secret(const boost::json::value& secret) {
  CacheSecret read;
  const auto* object = secret.if_object();
  if (object == nullptr) return read;
  if (const auto* metadata = object->if_contains("metadata"); metadata && metadata->is_object())
    if (const auto* rv = metadata->get_object().if_contains("resourceVersion");
        rv && rv->is_string())
      read.resource_version = std::string(rv->get_string());
  const auto* data = object->if_contains("data");
  if (data == nullptr || !data->is_object()) return read;
  const auto* text = data->get_object().if_contains("state");
  if (text == nullptr || !text->is_string()) return read;
  auto bytes = core::base64_decode(text->get_string());
  if (!bytes) return std::unexpected(failure(bytes.error().message));
  auto state = decode_state(*bytes);
  if (!state) return std::unexpected(std::move(state.error()));
  read.state = std::move(*state);
  return read;
}

std::string cache_secret_path(const KubeClient& kube, std::string_view name) {
  return kube.path("v1", "secrets", name);
}

// Compares against the stored text as it stands, so a raw token must go through `pod_token_hash`
// first. The pair holds copies and stays valid after `state` is gone.
std::optional<std::pair<std::string, PodEntry>> find_pod_by_token(const State& state,
                                                                  std::string_view token) {
  for (const auto& [name, pod] : state.pods)
    if (pod.token == token) return std::pair{name, pod};
  return std::nullopt;
}

std::string pod_token_hash(std::string_view token) { return core::sha256_hex(token); }

// The views point into the strings of `state.served`, which must stay unchanged until the erase is
// done. With served values h1 and h1 and configs h1 and h2, only h2 is dropped; with nothing
// served, all configs go.
void prune_configs(State& state) {
  std::set<std::string_view> wanted;
  for (const auto& [id, hash] : state.served) wanted.insert(hash);
  std::erase_if(state.configs, [&](const auto& entry) { return !wanted.contains(entry.first); });
}

// Only the pointer is copied under the lock. The caller's share keeps that record alive after
// `store` has put another in its place.
std::shared_ptr<const State> StateCache::snapshot() const {
  std::shared_lock lock(mutex_);
  return state_;
}

// Locks separately from `snapshot`, so a `store` between the two calls can pair one record with
// another's version.
std::optional<std::string> StateCache::resource_version() const {
  std::shared_lock lock(mutex_);
  return resource_version_;
}

// The new record is built before the lock is taken, so readers wait only for the swap. Both fields
// change under one lock and must stay together.
void StateCache::store(State state, std::optional<std::string> resource_version) {
  auto fresh = std::make_shared<const State>(std::move(state));
  std::unique_lock lock(mutex_);
  state_ = std::move(fresh);
  resource_version_ = std::move(resource_version);
}

// The result has two layers: an outer error means the request failed, an empty inner value means
// there is no such Secret. Both become errors here, so `update` does not create a missing Secret.
ConnectorResult<boost::json::value> StateCache::read_secret(const KubeClient& kube) const {
  auto found = kube.get(cache_secret_path(kube, secret_name_));
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found)
    return std::unexpected(
        failure(fmt::format("the cache Secret {} does not exist", secret_name_)));
  return std::move(**found);
}

// `store` comes last, so a failed read or decode leaves the previous record in place.
ConnectorResult<void> StateCache::reload(const KubeClient& kube) {
  auto secret = read_secret(kube);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto parsed = parse_cache_secret(*secret);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  store(std::move(parsed->state), std::move(parsed->resource_version));
  return {};
}

// `mutate` can run up to `kUpdateAttempts` times, so it should work only from the State it is
// given and must not pile up effects elsewhere. Only a write conflict leads to another attempt;
// any other error returns at once and leaves the in-memory record as it was.
ConnectorResult<State> StateCache::update(const KubeClient& kube,
                                          const std::function<void(State&)>& mutate) {
  const std::string path = cache_secret_path(kube, secret_name_);
  for (int attempt = 0; attempt < kUpdateAttempts; ++attempt) {
    auto secret = read_secret(kube);
    if (!secret) return std::unexpected(std::move(secret.error()));
    auto parsed = parse_cache_secret(*secret);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // A copy, because the State as read is needed below to tell whether anything changed.
    State state = parsed->state;
    mutate(state);
    prune_configs(state);
    // The comparison comes after pruning, so a `mutate` that does nothing still causes a write if
    // the stored record held unused configs. With no change the record is stored in memory all the
    // same, since the Secret may be newer than the copy held here.
    if (state == parsed->state) {
      store(state, std::move(parsed->resource_version));
      return state;
    }
    auto bytes = encode_state(state);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The limit applies to the bytes before base64: 921,600 is 900 KiB, which becomes 1,228,800
    // characters of text.
    if (bytes->size() > kMaxCompressedState)
      return std::unexpected(
          failure(fmt::format("the cache would exceed {} KiB", kMaxCompressedState / 1024)));
    if (!secret->is_object()) secret->emplace_object();
    // Replaces the whole `data` object, so any other key in it is lost. The rest of the Secret
    // goes back as read, including the `metadata.resourceVersion` by which the API server detects
    // a conflicting write.
    secret->get_object()["data"] = boost::json::object{{"state", core::base64_encode(*bytes)}};
    auto written = kube.replace(path, *secret);
    if (!written) return std::unexpected(std::move(written.error()));
    if (!*written) continue;  // someone wrote in between: read again
    // Taken from the server's reply, because a successful write gives the Secret a new version and
    // the one read is out of date. It stays empty if the reply carries none.
    std::optional<std::string> version;
    if (const auto* o = (*written)->if_object())
      if (const auto* m = o->if_contains("metadata"); m && m->is_object())
        if (const auto* rv = m->get_object().if_contains("resourceVersion"); rv && rv->is_string())
          version = std::string(rv->get_string());
    store(state, std::move(version));
    return state;
  }
  return std::unexpected(failure("the cache Secret keeps changing"));
}

}  // namespace td::connector
