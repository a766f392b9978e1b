#pragma once
// The operation worker of one replica: claims due operations under a
// lease (one platform transaction per claim, FOR UPDATE SKIP LOCKED),
// within a per-tenant limit of live running operations, and runs the
// handler registered for each operation's kind while extending the lease.
// An operation claimed more than four times is failed as abandoned. A run
// whose lease extension finds that another replica took the operation over
// stops without writing an outcome: the new holder owns it.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "td-controllers/context.hpp"
#include "td-store/operations.hpp"

namespace td::controllers {

using OperationHandler = std::function<boost::asio::awaitable<store::OperationOutcome>(
    ControllerContext&, const store::ClaimedOperation&)>;
// Kind text to handler.
using OperationRegistry = std::map<std::string, OperationHandler, std::less<>>;

inline constexpr std::string_view CLAIM_FAILED_MESSAGE = "claiming operations failed";
inline constexpr std::string_view LEASE_EXTENSION_FAILED_MESSAGE =
    "extending the operation lease failed";
inline constexpr std::string_view WORKER_FAILED_MESSAGE = "operation worker failed";
inline constexpr std::string_view LEASE_TAKEN_OVER_MESSAGE =
    "operation lease taken over by another worker; run stopped";
inline constexpr std::string_view OPERATIONS_GIVEN_BACK_MESSAGE =
    "stopping: operations given back to the queue";
inline constexpr std::string_view GIVE_BACK_FAILED_MESSAGE =
    "giving back the stopped operations failed; they wait for their lease";

// Problem objects the worker writes as an operation's error.
// An operation's error: a problem object of type "about:blank" with the
// title, status and code, and the detail when there is one.
boost::json::value operation_problem(std::string_view title, int status, std::string_view code,
                                     std::optional<std::string_view> detail = std::nullopt);
boost::json::value unknown_operation_error();
boost::json::value creator_forbidden_error();

enum class ClaimStatus {
  claimed,  // `operation` is running under this replica's lease
  handled,  // an operation was abandoned or deferred
  idle,     // nothing claimable
  failed,   // `error` says why
};

struct ClaimAttempt {
  ClaimStatus status = ClaimStatus::idle;
  std::optional<store::ClaimedOperation> operation;
  std::string error;
};

// One claim, blocking: the next operation in turn (store::
// claim_next_operation: tenants, then callers, in turn, tenants at their
// limit left out), then abandonment, then the tenant's limit (under the
// tenant's admission lock), then the claim itself.
ClaimAttempt claim_operation(ControllerContext& context);

// The handler's outcome; "Unknown operation" when the kind has no handler,
// "Forbidden" (without calling it) when the creator is not allowed.
boost::asio::awaitable<store::OperationOutcome> dispatch_operation(
    const OperationRegistry& registry, bool creator_allowed, ControllerContext& context,
    const store::ClaimedOperation& operation);

// Checks the creator, runs the dispatch while extending the lease, records
// the duration and finishes the operation. Fails on database errors around
// the handler; the operation then keeps its lease and is claimed again
// once it lapses.
boost::asio::awaitable<Result<void>> run_claimed_operation(ControllerContext& context,
                                                           const OperationRegistry& registry,
                                                           store::ClaimedOperation operation);

// The claim loop with `concurrency` runs at once; ends only when
// cancelled, and then cancels its runs.
boost::asio::awaitable<void> run_operation_claim_loop(
    std::shared_ptr<ControllerContext> context, std::shared_ptr<const OperationRegistry> registry,
    std::size_t concurrency);

}  // namespace td::controllers
