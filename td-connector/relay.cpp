/*
 * Turns a pod's service-account token into a relay token, then uses that relay token to let the
 * pod fetch its configuration and post to the server. Enrollment has to come first: it stores the
 * token's hash and the pod's instance in the cache, and authenticate_pod finds the pod again by
 * that hash. Each endpoint then calls the server for that instance with the connector's own
 * client. Functions read the cache through snapshots and change it through update, which also
 * writes to the cluster. Failures become a RelayAnswer; a failing random generator throws instead.
 */
#include "td-connector/relay.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "td-connector/identity.hpp"
#include "td-core/api/agent_wire.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/log.hpp"
#include "td-core/record/core.hpp"
#include "td-core/record/object_paths.hpp"
#include "td-core/record/path.hpp"
#include "td-core/unicode.hpp"
#include "td-vector/serve.hpp"

namespace td::connector {

namespace {

namespace json = boost::json;

const log::Logger& runtime_log() {
  static const log::Logger logger("td_connector::runtime");
  return logger;
}

// The cast to unsigned char matters where char is signed: bytes from 0x80 up would otherwise
// compare as negative. An empty value passes.
bool visible_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// Compares names exactly, so both sides must be lower case. Of repeated headers the first wins,
// and the pointer is valid only as long as `headers` is.
const std::string* first_header(const RelayHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  return nullptr;
}

// A status that is not three digits, such as 0 or 1000, is sent on as 502.
int relayed_status(std::uint16_t status) { return status >= 100 && status <= 999 ? status : 502; }

RelayAnswer config_answer(std::string_view cache, std::string text) {
  return RelayAnswer{200, "application/toml", {{"x-taldrin-cache", std::string(cache)}},
                     std::move(text)};
}

// Takes five bits at a time from the top of the buffer. Fewer than 5 bits remain between bytes, so
// at most 12 are pending, and older bits shifted out of the 32 are already written. 32 bytes are
// 256 bits: 51 full characters and one bit left over.
std::string base32_lower(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The leftover bits are filled with zeros on the right to make a last character, so 32 bytes
  // give 52 characters.
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// Gives an empty string when the answer is no object or has no text under "detail", so a refusal
// can be worded from whatever came back.
std::string detail_of(const json::value& answer) {
  const auto* object = answer.if_object();
  const auto* detail = object != nullptr ? object->if_contains("detail") : nullptr;
  return detail != nullptr && detail->is_string() ? std::string(detail->get_string()) : "";
}

// Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both kinds
// are checked. Negative numbers and doubles, 30.0 included, give nullopt.
std::optional<std::uint64_t> non_negative_integer(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0)
    return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

// Whether a Content-Type names a JSON media type: application/json or an
// application type with the suffix +json, parameters and case aside.
bool json_media_type(const std::string* content_type) {
  if (content_type == nullptr) return false;
  // Without a ';' find returns npos and substr keeps the whole value.
  std::string media(core::trim_white_space(
      std::string_view(*content_type).substr(0, content_type->find(';'))));
  std::ranges::transform(media, media.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  constexpr std::string_view application = "application/";
  if (!media.starts_with(application)) return false;
  const std::string_view subtype = std::string_view(media).substr(application.size());
  // The length check asks for something before the suffix, so "application/+json" is refused.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

RelayAnswer text_answer(int status, std::string text) {
  return RelayAnswer{status, "text/plain; charset=utf-8", {}, std::move(text)};
}

// A refusal of the enroll record as a text reader words it: null named
// "null", then where reading stopped; a fault inside a member's value has
// the member's path in front.
std::string enroll_refusal(std::string_view text, const core::ReadError& error) {
  // The reader calls a null "unit value"; only that leading phrase is exchanged, and the rest of
  // the message stays.
  std::string message = error.message;
  constexpr std::string_view unit = "invalid type: unit value,";
  if (message.starts_with(unit)) message.replace(0, unit.size(), "invalid type: null,");
  // After the value, or before a list or map that is not entered.
  std::size_t consumed = text.size();
  // For {"token":null} the value ends after 13 characters, so the message says column 13. A list
  // or map is reported at its start instead. When the path cannot be located, the position is the
  // end of the text.
  if (auto span = core::locate_json_value(text, error.path.segments))
    consumed = message.starts_with("invalid type: sequence") ||
                       message.starts_with("invalid type: map")
                   ? span->begin
                   : span->end;
  std::string out = core::json_error_at(text, consumed, std::move(message)).message();
  if (!error.path.segments.empty()) out = error.path.api_text() + ": " + out;
  return out;
}


}  // namespace

RelayAnswer error_answer(int status, std::string_view message) {
  return RelayAnswer{status, "application/json", {},
                     core::to_json_text(json::object{{"error", message}})};
}

std::optional<std::string> bearer_token(const RelayHeaders& headers) {
  const std::string* value = first_header(headers, "authorization");
  if (value == nullptr || !visible_header_value(*value)) return std::nullopt;
  constexpr std::string_view scheme = "Bearer ";
  if (!std::string_view(*value).starts_with(scheme)) return std::nullopt;
  // "Bearer " with nothing behind it gives an empty token, not nullopt.
  return std::string(core::trim_white_space(std::string_view(*value).substr(scheme.size())));
}

std::optional<AuthenticatedPod> authenticate_pod(ConnectorContext& context,
                                                 const RelayHeaders& headers) {
  auto token = bearer_token(headers);
  if (!token) return std::nullopt;
  // The cache holds only hashes of relay tokens, so the lookup goes by hash.
  const std::string hash = pod_token_hash(*token);
  auto found = find_pod_by_token(*context.cache.snapshot(), hash);
  if (!found) {
    // A reload that fails gives the same result as an unknown token, and both callers answer 403.
    // After a successful one the snapshot has to be taken again, since the first lookup used the
    // earlier state.
    if (!context.cache.reload(*context.kube)) return std::nullopt;
    found = find_pod_by_token(*context.cache.snapshot(), hash);
    if (!found) return std::nullopt;
  }
  return AuthenticatedPod{std::move(found->first), std::move(found->second), std::move(*token)};
}

namespace {

// One pass from left to right that goes on behind each placeholder of the input. Inserted text is
// not searched, so a placeholder formed across a seam is still in the result; render_pod_config
// checks for that.
std::string replace_placeholders(std::string_view text, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (auto found = text.find(kTokenPlaceholder); found != std::string_view::npos;
       found = text.find(kTokenPlaceholder, at)) {
    out.append(text, at, found - at);
    out += with;
    at = found + kTokenPlaceholder.size();
  }
  out.append(text, at);
  return out;
}

// The token in a TOML basic string with no character of the placeholder:
// each of those, and each character the string must escape, written as
// \uXXXX with upper-case digits, which the placeholder has none of.
std::string token_apart_from_placeholder(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const auto c = static_cast<unsigned char>(token[i]);
    const bool c1_control = c == 0xC2 && i + 1 < token.size() &&
                            static_cast<unsigned char>(token[i + 1]) <= 0x9F &&
                            static_cast<unsigned char>(token[i + 1]) >= 0x80;
    if (c1_control) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned char>(token[++i]));
    } else if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' ||
               (c < 0x80 && kTokenPlaceholder.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      // Other bytes from 0x80 up are copied as they are, which keeps multi-byte characters whole.
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string render_pod_config(std::string_view bytes, std::string_view token) {
  // Repaired before the search, so that the placeholders are sought in the same text that is sent.
  const std::string text = core::to_valid_utf8(bytes);
  std::string out = replace_placeholders(text, vector::toml_escape_inner(token));
  // For example, "@{taldrin/" before a placeholder and the token "token}" join into a new
  // placeholder. The retry starts again from `text`, not from `out`, so that the whole token is
  // written in its escaped form. With an empty token every round removes at least one placeholder,
  // so the text shrinks and the loop ends.
  if (out.find(kTokenPlaceholder) == std::string::npos) return out;
  // The token and the text beside it spell a placeholder (or the token
  // holds one): the token goes in without a character of one, so that
  // none is left. An empty token joins the texts beside it, which may
  // spell one once more: it is replaced in turn.
  if (!token.empty()) return replace_placeholders(text, token_apart_from_placeholder(token));
  while (out.find(kTokenPlaceholder) != std::string::npos) out = replace_placeholders(out, "");
  return out;
}

// A 2xx reply is stored and served as "fresh". Another status that is_answer accepts is the
// server's own word and is passed on. No reply, or a status from something in between, falls
// through to the cached copy.
RelayAnswer serve_pod_config(ConnectorContext& context, const RelayHeaders& headers) {
  auto pod = authenticate_pod(context, headers);
  if (!pod) return error_answer(403, "unknown pod token");
  const core::Uuid& instance = pod->entry.instance;
  auto reply = context.upstream->fetch_vector_config(instance);
  std::string reason;
  if (!reply) {
    reason = error_text(reply.error());
  } else if (reply->status >= 200 && reply->status <= 299) {
    set_condition(context, "upstream_unreachable", std::nullopt);
    const std::string_view bytes = reply->body.view();
    // The key is the hash of the raw bytes, while the stored text is the repaired UTF-8. Instances
    // with the same configuration share one entry in `configs`.
    const std::string key = core::sha256_hex(bytes);
    const auto state = context.cache.snapshot();
    const auto served = state->served.find(instance);
    // An unchanged hash skips the update, so a pod that polls does not cause a write to the Secret
    // each time.
    if (served == state->served.end() || served->second != key) {
      std::string text = core::to_valid_utf8(bytes);
      // Both maps change in one update, so that `served` does not name a key whose text was not
      // stored with it.
      auto stored = context.cache.update(*context.kube, [&](State& s) {
        s.served[instance] = key;
        s.configs[key] = text;
      });
      // A failed store only sets a condition. The pod still gets the fresh configuration, but the
      // cached copy stays the older one or none.
      if (!stored)
        set_condition(context, "cache_full", error_text(stored.error()));
      else
        set_condition(context, "cache_full", std::nullopt);
    }
    // The token is filled in for this answer only; the cache keeps the placeholder, which lets a
    // stale copy be rendered with the token of whoever asks.
    return config_answer("fresh", render_pod_config(bytes, pod->token));
  } else if (is_answer(*reply)) {
    // Conditions are left as they are here: "upstream_unreachable" is cleared only by a 2xx.
    return RelayAnswer{relayed_status(reply->status), "application/problem+json", {},
                       std::string(reply->body.view())};
  } else {
    reason = "status " + core::http_status_text(reply->status);
  }

  set_condition(context, "upstream_unreachable", reason);
  const auto state = context.cache.snapshot();
  // Two lookups, from instance to hash and from hash to text. If either misses there is nothing to
  // serve and the answer is 503.
  if (const auto served = state->served.find(instance); served != state->served.end())
    if (const auto config = state->configs.find(served->second); config != state->configs.end()) {
      runtime_log().info("serving the cached config", {{"pod", pod->name}, {"reason", reason}});
      return config_answer("stale", render_pod_config(config->second, pod->token));
    }
  return error_answer(503, "Taldrin is unreachable and no config is cached: " + reason);
}

// Nothing is cached for posts. Whatever comes back is passed on with its status and content type,
// a gateway's page included; only a missing reply becomes a 503.
RelayAnswer relay_vector_post(ConnectorContext& context, std::string_view kind,
                              const RelayHeaders& headers, std::string_view body) {
  auto pod = authenticate_pod(context, headers);
  if (!pod) return error_answer(403, "unknown pod token");
  auto reply = context.upstream->forward_vector_post(kind, pod->entry.instance, headers, body);
  if (!reply) return error_answer(503, error_text(reply.error()));
  return RelayAnswer{relayed_status(reply->status), reply->content_type, {},
                     std::string(reply->body.view())};
}

// The checks run in a fixed order: media type (415), JSON syntax (400), then the shape of the
// record (422). A body with several faults is refused for the first one found.
td::Result<std::string, RelayAnswer> read_enroll_body(const RelayHeaders& headers,
                                                      std::string_view body) {
  if (!json_media_type(first_header(headers, "content-type")))
    return std::unexpected(
        text_answer(415, "Expected request with `Content-Type: application/json`"));
  const auto unparsable = [](std::string message) {
    return std::unexpected(
        text_answer(400, "Failed to parse the request body as JSON: " + std::move(message)));
  };
  const auto unfit = [](std::string message) {
    return std::unexpected(text_answer(
        422, "Failed to deserialize the JSON body into the target type: " + std::move(message)));
  };
  // The body is the record: a member given twice fails its reading, while
  // a key it skips may repeat and inside the value of such a key the last
  // one counts.
  core::JsonReadOptions options;
  options.refuse_duplicate_keys = true;
  options.repeatable_at = [](std::span<const core::PathSegment> path, std::string_view key) {
    return !core::names_record_member<api::PodEnrollBody>(path, key);
  };
  auto value = core::read_json(body, options);
  if (!value) {
    // A repeated member is valid JSON but no valid record, so it is 422 and not 400. The case is
    // recognised by the start of the reader's message, so the two wordings must stay in step.
    if (value.error().reason.starts_with("duplicate field")) return unfit(value.error().message());
    return unparsable(value.error().message());
  }
  // The positional form has one element; a second is read as trailing
  // characters once the first has read.
  const json::value* record = &*value;
  // Declared outside the branch because `record` may point to it until the end of the function.
  json::value first;
  if (const auto* array = value->if_array(); array != nullptr && array->size() > 1) {
    // Reading the first element alone puts its faults ahead of the surplus one: [5,"u"] is a 422
    // about the 5, while ["t","u"] is a 400.
    first = json::array{(*array)[0]};
    record = &first;
  }
  auto read = core::from_json<api::PodEnrollBody>(*record);
  if (!read) return unfit(enroll_refusal(body, read.error()));
  if (record == &first) {
    const core::PathSegment second{.kind = core::PathSegment::Kind::index, .index = 1};
    const auto span = core::locate_json_value(body, std::span(&second, 1));
    // Spans count from 0 and columns from 1. In ["t","u"] the second element begins at offset 5,
    // reported as column 6.
    return unparsable(
        core::json_error_at(body, span ? span->begin + 1 : body.size(), "trailing characters")
            .message());
  }
  return std::move(read->token);
}

std::string new_pod_token() {
  std::array<std::uint8_t, 32> bytes{};
  // RAND_bytes returns 1 on success only. Throwing keeps a token from being built out of the
  // zero-filled array.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("the random generator failed");
  return "tdp_" + base32_lower(bytes);
}

std::uint64_t bootstrap_poll_interval(std::optional<std::uint64_t> known) {
  if (!known) return kDefaultPollInterval;
  return std::clamp<std::uint64_t>(*known, 5, 300);
}

std::string vector_bootstrap(std::string_view connector_url, std::uint64_t poll_interval,
                             std::string_view pod_token) {
  // The escape function leaves out the surrounding quotes, so they are added here.
  const auto quoted = [](std::string_view text) {
    return "\"" + vector::toml_escape_inner(text) + "\"";
  };
  return fmt::format(
      "# Written by taldrin connector enroll (docs/connector.md §3).\n"
      "[provider]\n"
      "type = \"http\"\n"
      "url = {}\n"
      "poll_interval_secs = {}\n"
      "\n"
      "[provider.request.headers]\n"
      "Authorization = {}\n",
      quoted(std::string(connector_url) + "/config"), poll_interval,
      quoted("Bearer " + std::string(pod_token)));
}

// Works on a copy of the configured set, so the settings stay unchanged. Names in both sources
// appear once.
std::set<std::string> approved_workload_names(const ConnectorContext& context) {
  std::set<std::string> names = context.settings.approved_workloads;
  if (!context.settings.workload_images.empty()) {
    const auto state = context.cache.snapshot();
    names.insert(state->workloads.begin(), state->workloads.end());
  }
  return names;
}

// The steps build on each other: prove the token, read the pod, check it against the claims,
// register it with the server, store it, and only then answer. The server hears of a pod only
// after the local checks have passed.
RelayAnswer enroll_pod_token(ConnectorContext& context, std::string_view token) {
  auto verified = context.signing_keys->verify(token, std::chrono::system_clock::now());
  if (!verified) {
    // When the issuer cannot be asked, nothing is known about the token, so the pod gets a 503 and
    // not a 403.
    if (verified.error().issuer_unavailable)
      return error_answer(503, error_text(verified.error().error));
    return error_answer(403, "token: " + verified.error().error.message);
  }
  const K8sClaims& claims = verified->kubernetes;
  if (!claims.pod) return error_answer(403, "the token is not bound to a pod");
  // A name no pod can have is not put into a path: no such pod.
  ConnectorResult<std::optional<json::value>> pod_object = std::optional<json::value>();
  if (is_object_name(claims.pod->name)) pod_object = context.kube->get_pod(claims.pod->name);
  if (!pod_object) return error_answer(503, "reading the pod: " + pod_object.error().message);
  // Reloading picks up pods and workloads stored by other replicas before both are looked up. A
  // failure is only logged, and enrollment goes on with the state in memory.
  if (auto reloaded = context.cache.reload(*context.kube); !reloaded)
    runtime_log().warn("reloading the cache", {{"error", error_text(reloaded.error())}});
  auto identity =
      check_pod(claims, context.kube->ns(), *pod_object, approved_workload_names(context));
  if (!identity) return error_answer(403, identity.error().message);

  const auto snapshot = context.cache.snapshot();
  // The stored instance counts only if the pod still belongs to the same workload. Otherwise the
  // pod is treated as new and cannot enroll offline.
  std::optional<core::Uuid> known;
  if (const auto entry = snapshot->pods.find(identity->pod);
      entry != snapshot->pods.end() && entry->second.workload == identity->workload)
    known = entry->second.instance;

  const json::object body{{"pod", identity->pod},
                          {"pod_uid", identity->pod_uid},
                          {"workload", "StatefulSet/" + identity->workload},
                          {"service_account", identity->service_account}};
  auto reply = context.upstream->post_json("/agent/v1/connector/instances", body);
  core::Uuid instance;
  std::optional<std::uint64_t> poll;
  bool offline = false;
  // Offline enrollment is for a server that did not speak: no reply at all, or a non-2xx that
  // is_answer rejects, such as a gateway's 502 page. The server's own refusal must not be bypassed
  // this way.
  if (!reply || (!(reply->status >= 200 && reply->status <= 299) && !is_answer(*reply))) {
    if (!known)
      return error_answer(503, "Taldrin is unreachable and the pod is new: " +
                                   (reply ? std::string("no answer") : reply.error().message));
    runtime_log().info("enrolled offline", {{"pod", identity->pod}});
    instance = *known;
    poll = snapshot->poll_interval;
    offline = true;
  } else if (reply->status < 200 || reply->status > 299) {
    // The server's 5xx becomes 503, every other refusal 403: a 409 is answered as 403.
    const int status = reply->status >= 500 && reply->status <= 599 ? 503 : 403;
    return error_answer(status, "Taldrin refused the pod: " + detail_of(reply_json(*reply)));
  } else {
    const json::value answer = reply_json(*reply);
    const auto* object = answer.if_object();
    const auto* id = object != nullptr ? object->if_contains("instance_id") : nullptr;
    const auto parsed =
        id != nullptr && id->is_string() ? core::Uuid::parse(id->get_string()) : std::nullopt;
    if (!parsed) return error_answer(502, "Taldrin answered without an instance");
    instance = *parsed;
    // `object` is not null here, because `parsed` could only come from one of its members. A
    // missing or unusable interval leaves `poll` empty, and the bootstrap then uses the default.
    poll = non_negative_integer(object->if_contains("poll_interval_secs"));
  }

  // Every enrollment makes a new token and replaces the pod's entry, so the token issued before
  // stops working.
  const std::string pod_token = new_pod_token();
  const PodEntry entry{instance, pod_token_hash(pod_token), identity->pod_uid,
                       identity->workload};
  // Stored before the answer is sent, since a token whose hash was not kept would be refused on
  // first use. An interval is written only when the server just gave one; offline it came from
  // this state anyway.
  auto stored = context.cache.update(*context.kube, [&](State& state) {
    state.pods[identity->pod] = entry;
    if (poll && !offline) state.poll_interval = poll;
  });
  if (!stored) return error_answer(503, "storing the pod: " + stored.error().message);
  runtime_log().info("pod enrolled", {{"pod", identity->pod}, {"instance", instance.to_string()}});
  const json::object answer{
      {"instance_id", instance.to_string()},
      {"bootstrap", vector_bootstrap(context.settings.connector_url,
                                     bootstrap_poll_interval(poll), pod_token)}};
  return RelayAnswer{200, "application/json", {}, core::to_json_text(answer)};
}

}  // namespace td::connector
