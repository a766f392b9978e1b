// What the relay reads from pods and from the Kubernetes API: the first
// byte chooses the reader.
//   0: a pod's projected token, verified against a fixed key set
//   1: a token payload's claims, then checked against the same text read
//      as the Pod object
//   2: a pod's enroll body
//   3: an authorization header value, and a relayed configuration
//      rendered with the token it bears
//   4: a JWK set
//   5: a Pod or StatefulSet object as the report reads it, and a report
//      answer
//   6: a gRPC reflection answer of a Vector pod
//   7: descriptor files as a pod's reflection hands them over (pieces
//      split at "\n--\n"), then a stream message of the pool decoded and
//      written as JSON, and a tap record made of it
// Properties: a rendered configuration never holds the placeholder when the
// token does not; a pod check never passes a pod of another uid.

#include <cstddef>
#include <cstdint>

#include <google/protobuf/message.h>
#include <boost/json/value.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-connector/identity.hpp"
#include "td-connector/kube.hpp"
#include "td-connector/relay.hpp"
#include "td-connector/report.hpp"
#include "td-connector/vector_api.hpp"

namespace {

namespace json = boost::json;
using namespace td::connector;

const char* const kJwks =
    R"({"keys":[{"kty":"EC","kid":"ec-1","crv":"P-256","x":"q5Y1CToPre_rLpfCMAupEzZR6CZXlIdWq55cpGgjlzI","y":"WdMDCvee3iqnKedo0fynMz8wYEhMBVzzRj21FGu8cfk"},)"
    R"({"kty":"RSA","kid":"rsa-1","n":"AQAB","e":"AQAB"}]})";

SigningKeySet fixed_keys() {
  auto set = read_signing_key_set("https://kubernetes.default.svc", read_json_or_null(kJwks));
  return set ? *set : SigningKeySet{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  switch (choice % 8) {
    case 0: {
      static const SigningKeySet keys = fixed_keys();
      SigningKeyCache cache([] { return ConnectorResult<SigningKeySet>(keys); });
      (void)cache.verify(text, std::chrono::system_clock::now());
      break;
    }
    case 1: {
      const json::value value = read_json_or_null(text);
      if (auto claims = read_pod_claims(value)) {
        auto identity = check_pod(claims->kubernetes, "obs", value, {"vec"});
        if (identity && claims->kubernetes.pod && identity->pod_uid != claims->kubernetes.pod->uid)
          td::fuzz::property_failed("a pod of another uid passed");
      }
      break;
    }
    case 2: {
      (void)read_enroll_body({{"content-type", "application/json"}}, text);
      break;
    }
    case 3: {
      const auto cut = text.find('\n');
      const std::string header(text.substr(0, cut));
      const std::string_view config = cut == std::string_view::npos ? "" : text.substr(cut + 1);
      if (auto token = bearer_token({{"authorization", header}})) {
        const std::string rendered = render_pod_config(config, *token);
        if (token->find(kTokenPlaceholder) == std::string::npos &&
            rendered.find(kTokenPlaceholder) != std::string::npos)
          td::fuzz::property_failed("a placeholder survived rendering");
      }
      break;
    }
    case 4: {
      (void)read_signing_key_set("iss", read_json_or_null(text));
      break;
    }
    case 6: {
      (void)read_reflection_answer(text);
      break;
    }
    case 7: {
      auto pieces = td::fuzz::split_pieces(text, "\n--\n", 16);
      if (pieces.empty()) break;
      const std::string_view message = pieces.back();
      pieces.pop_back();
      std::vector<std::string> files(pieces.begin(), pieces.end());
      auto loaded = load_vector_descriptors_with([&](const ReflectionRequest&) {
        return ConnectorResult<std::vector<std::string>>(files);
      });
      if (!loaded) break;
      auto type = resolve_vector_message(**loaded, "StreamOutputEventsResponse");
      if (!type) break;
      auto decoded = decode_vector_message(**loaded, *type, message);
      if (!decoded) break;
      if (auto rendered = vector_message_to_json(**decoded)) {
        TapTally tally;
        (void)tap_record(*rendered, "vec-0", {"password"}, tally);
      }
      break;
    }
    default: {
      const json::value value = read_json_or_null(text);
      (void)statefulset_label_selector(value);
      (void)pod_controller_owner(value);
      (void)pod_is_ready(value);
      (void)pod_restart_count(value);
      (void)next_report_interval(value);
      break;
    }
  }
  return 0;
}
