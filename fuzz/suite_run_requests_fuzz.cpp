// What a client or a runner hands the suite-runs API: the first byte picks
// the reader ('s' a start request body, 'd' a runner's facts with its
// desktop, 'f' a state and result list filter); the rest is the input.
// A start body that reads gets its field checks and its request text,
// which must be compact JSON that reads back to the same request text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "td-api/mgmt/suite_runs/eligibility.hpp"
#include "td-api/mgmt/suite_runs/start.hpp"
#include "td-core/api/request_reading.hpp"
#include "td-core/api/suite_runs.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td;
  const auto [choice, text] = fuzz::split_variant(fuzz::as_text(data, size));
  if (choice == 'f') {
    (void)api::parse_suite_run_states(text);
    (void)api::parse_suite_results(text);
    return 0;
  }
  auto value = core::read_json(text);
  if (!value) return 0;
  if (choice == 's') {
    auto body = core::from_json<api::StartBody>(*value, api::REQUEST_READING);
    if (!body) return 0;
    (void)api::mgmt::suite_runs::check_start_fields(*body);
    const std::string request = api::mgmt::suite_runs::start_request_text(*body);
    auto again = core::read_json(request);
    if (!again) fuzz::property_failed("a request text that is not JSON");
    auto reread = core::from_json<api::StartBody>(*again, api::REQUEST_READING);
    if (!reread) fuzz::property_failed("a request text that does not read");
    if (api::mgmt::suite_runs::start_request_text(*reread) != request)
      fuzz::property_failed("a request text that changes when read again");
  } else if (choice == 'd') {
    (void)api::mgmt::suite_runs::runner_runs_desktop_app(*value, "Notepad.exe");
  }
  return 0;
}
