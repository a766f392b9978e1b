// What the connector reads from the Kubernetes API and from the server:
// the first byte chooses the reader.
//   0: a cache Secret object (JSON), the record in its `data.state`
//   1: the record's JSON form
//   2: the record's compressed form (zstd)
//   3: a Lease object (JSON)
//   4: the server's enrollment answer, and a Status body of the API
// Property: a record that reads writes back as JSON and as its stored
// form that both read again to the same record.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_input.hpp"
#include "td-connector/cache.hpp"
#include "td-connector/kube.hpp"
#include "td-connector/lease.hpp"
#include "td-connector/service.hpp"

namespace {

void round_trip(const td::connector::State& state) {
  auto again = td::connector::read_state_json(td::connector::state_json(state));
  if (!again || *again != state) td::fuzz::property_failed("the JSON form does not read back");
  auto bytes = td::connector::encode_state(state);
  if (!bytes) td::fuzz::property_failed("a record that read does not encode");
  auto decoded = td::connector::decode_state(*bytes);
  if (!decoded || *decoded != state) td::fuzz::property_failed("the stored form does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::connector;
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  switch (choice % 5) {
    case 0: {
      if (auto read = parse_cache_secret(read_json_or_null(text))) round_trip(read->state);
      break;
    }
    case 1: {
      if (auto state = read_state_json(text)) round_trip(*state);
      break;
    }
    case 2: {
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size());
      if (auto state = decode_state(bytes)) round_trip(*state);
      break;
    }
    case 3: {
      const LeaseRecord lease = read_lease(read_json_or_null(text));
      (void)lease_expired(lease.renewed, lease.duration_seconds, td::core::now());
      break;
    }
    default: {
      const auto body = read_json_or_null(text);
      (void)read_enroll_answer(body);
      (void)kube_status_error("/api/v1/namespaces/obs/secrets/cache", 409, body);
      break;
    }
  }
  return 0;
}
