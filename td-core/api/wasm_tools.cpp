#include "td-core/api/wasm_tools.hpp"

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::VrlModuleRequest)
TD_RECORD_INSTANTIATE(td::api::VrlResponse)
TD_RECORD_INSTANTIATE(td::api::ParseModuleRequest)
TD_RECORD_INSTANTIATE(td::api::ParseRawResponse)
TD_RECORD_INSTANTIATE(td::api::SampleResult)
TD_RECORD_INSTANTIATE(td::api::VectorVrlRequest)
TD_RECORD_INSTANTIATE(td::api::TelegrafParseRequest)
TD_RECORD_INSTANTIATE(td::api::TelegrafParseResult)

namespace td::api {

namespace {

// The first reading of an answer: only `error` matters.
struct ErrorEnvelope {
  std::optional<std::string> error;
  static constexpr auto describe() {
    return record<ErrorEnvelope>("ErrorEnvelope", {}, field("error", &ErrorEnvelope::error));
  }
};

}  // namespace

td::Result<std::variant<VrlResponse, VrlRejection>, VrlInvalidAnswer> read_vrl_answer(
    std::string_view bytes) {
  auto value = core::read_json(bytes);
  if (!value) return std::unexpected(VrlInvalidAnswer{value.error().message()});
  auto envelope = core::from_json<ErrorEnvelope>(*value);
  if (!envelope) return std::unexpected(VrlInvalidAnswer{envelope.error().detail()});
  if (envelope->error) return VrlRejection{std::move(*envelope->error)};
  auto response = core::from_json<VrlResponse>(*value);
  if (!response) return std::unexpected(VrlInvalidAnswer{response.error().detail()});
  return std::move(*response);
}

}  // namespace td::api
