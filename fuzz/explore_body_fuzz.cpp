// The bodies of the exploration routes: one JSON value within the body
// limits, read as the opening, the action and the trial records, then held
// to the opening's checks (the start page as a URL, hosts, viewport,
// browser settings, secret aliases) and the first part of a trial's
// preparation (the Test file, its script check, its timeout, its params).
//
// Property: a refusal of the opening quotes no HTTP authentication
// password it was given (one that stands nowhere else in the body).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/mgmt/explore/open_body.hpp"
#include "td-api/mgmt/explore/trial.hpp"
#include "td-core/api/explore.hpp"
#include "td-core/record/core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::api;
  const std::string_view text = td::fuzz::as_text(data, size);
  auto value = common::read_json_body_value(text, common::BODY_KEY_LIMIT);
  if (!value) return 0;
  // A password whose text also stands elsewhere in the body (in the start
  // page, say) may be quoted as part of that.
  auto only_in_its_field = [&](const std::string& password) {
    const auto first = text.find(password);
    return first == std::string_view::npos || text.find(password, first + 1) == std::string_view::npos;
  };
  if (auto open = td::core::from_json<OpenBody>(*value, common::REQUEST_READING); open) {
    auto checked = mgmt::explore::check_open_body(*open);
    const auto& auth = open->browser ? open->browser->httpAuth : std::nullopt;
    if (!checked && auth && auth->password.size() >= 8 && only_in_its_field(auth->password) &&
        checked.error().detail &&
        checked.error().detail->find(auth->password) != std::string::npos) {
      // The password's text may also come out of other texts put together
      // (a cookie's name, then ": path must …"): it is quoted only when the
      // refusal of the same body with another password lacks it.
      auto other = *open;
      other.browser->httpAuth->password = std::string(auth->password.size(), 'x');
      auto again = mgmt::explore::check_open_body(other);
      if (again || !again.error().detail ||
          again.error().detail->find(auth->password) == std::string::npos)
        td::fuzz::property_failed("a refusal of the opening quotes its password");
    }
  } else {
    (void)common::invalid_body_error_for<OpenBody>(open.error());
  }
  (void)td::core::from_json<DoBody>(*value, common::REQUEST_READING);
  if (auto trial = td::core::from_json<TryBody>(*value, common::REQUEST_READING); trial)
    (void)mgmt::explore::prepare_try_first(*trial);
  return 0;
}
