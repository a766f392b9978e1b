#pragma once
// A Test file run once on an exploration runner: prepared (parsed,
// checked, linked with its test modules, given an environment, its values
// resolved), sent in a session of kind "try" that is closed when the run
// ends, and answered with the runner's result. Nothing of the Test is
// stored.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/tests.hpp"
#include "td-core/duration.hpp"
#include "td-spec/file/run_params.hpp"
#include "td-spec/objects/test.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::explore {

inline constexpr std::string_view DEFAULT_TRY_PATH = "tests/try.toml";

// What the first part of the preparation gives, before any database work.
struct TryFirstPart {
  std::string path;
  std::string name;  // the Test's metadata name
  spec::Test test;
  core::Duration timeout;
  boost::json::object params;  // the request's, in its order
};

// The runnable trial.
struct PreparedTry {
  TryFirstPart first;
  std::string script;
  std::optional<std::string> environment;
  spec::ResolvedTestRun resolved;
};

td::Result<TryFirstPart, ApiError> prepare_try_first(const api::TryBody& body);
td::Result<PreparedTry, ApiError> prepare_try_second(const auth::TenantAuth& auth, store::Tx& tx,
                                                     TryFirstPart first, const api::TryBody& body);

// The Test's timeout, capped at 600 s (whole seconds above), plus 90 s.
std::chrono::nanoseconds try_wait_bound(const core::Duration& timeout);

// The "test" object of the trial's request.
boost::json::object try_request_test(const PreparedTry& prepared);

boost::asio::awaitable<common::HandlerAnswer> try_test_handler(auth::TenantAuth auth,
                                                               api::TryBody body);

}  // namespace td::api::mgmt::explore
