// The requests and answers of the catalog's module kinds.

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <utility>

#include "td-core/record/core.hpp"
#include "td-core/text.hpp"
#include "td-core/time.hpp"
#include "td-wasm/host.hpp"

namespace td::wasm {
namespace {

// Steps shared by both kinds: the contract version, the run's instant
// (filled in when absent), and the request's JSON.
template <class Request>
td::Result<std::pair<std::string, WallTime>, WasmError> prepare(Request& request) {
  // Checked first, so a request for another contract version is refused before any module runs.
  if (request.abi != ABI_VERSION)
    return std::unexpected(WasmError::invalid_request(
        fmt::format("abi {} is not supported, this host speaks {}", request.abi, ABI_VERSION)));
  WallTime wall;
  if (!request.default_time) {
    auto now = std::chrono::system_clock::now();
    // The request's text and the WallTime come from the same reading of the clock, so the module
    // cannot be given two different instants.
    wall = WallTime::from(now);
    // The cast to nanoseconds makes the seconds print with nine decimals.
    request.default_time = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z",
                                       std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
  } else {
    auto at = core::read_rfc3339(*request.default_time);
    if (!at)
      return std::unexpected(WasmError::invalid_request(fmt::format(
          "default_time {}: {}", core::debug_quote(*request.default_time), at.error().message)));
    wall = WallTime::from(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*at));
  }
  // Serialized last, so that the JSON contains the default_time filled in above.
  return std::pair{core::to_json(request), wall};
}

}  // namespace

// Runs the module on the prepared JSON and sorts failures by origin: a bad request, a failed run,
// an unreadable answer, or a rejection by the module itself.
td::Result<api::ParseRawResponse, WasmError> WasmHost::parse_samples(
    std::string_view module_bytes, api::ParseModuleRequest request) {
  auto prepared = prepare(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto out = run(module_bytes, prepared->first, prepared->second);
  if (!out) return std::unexpected(std::move(out.error()));
  auto answer = api::read_parse_answer(*out);
  if (!answer) return std::unexpected(WasmError::response(std::move(answer.error())));
  // Looked at before the abi and the results, so a module that reports an error is a rejection
  // even if the rest of its answer is unusable.
  if (answer->error) return std::unexpected(WasmError::rejected(std::move(*answer->error)));
  if (answer->abi != ABI_VERSION)
    return std::unexpected(
        WasmError::response(fmt::format("module answered with abi {}", answer->abi)));
  // A returned response therefore has its results set.
  if (!answer->results) return std::unexpected(WasmError::response("no results"));
  return std::move(*answer);
}

td::Result<api::VrlResponse, WasmError> WasmHost::run_vrl(std::string_view module_bytes,
                                                          api::VrlModuleRequest request) {
  auto prepared = prepare(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto out = run(module_bytes, prepared->first, prepared->second);
  if (!out) return std::unexpected(std::move(out.error()));
  auto answer = api::read_vrl_answer(*out);
  if (!answer) return std::unexpected(WasmError::response(std::move(answer.error().message)));
  // The answer holds one of several alternatives. A rejection is taken out as an error first,
  // which leaves the response for the std::get below.
  if (auto* rejection = std::get_if<api::VrlRejection>(&*answer))
    return std::unexpected(WasmError::rejected(std::move(rejection->message)));
  return std::move(std::get<api::VrlResponse>(*answer));
}

}  // namespace td::wasm
