#pragma once
// The blocking pool as an Asio executor, for the few places (start-up,
// background loops) that hand work to it themselves.

#include <boost/asio/any_io_executor.hpp>

#include "td-api/state/app_state.hpp"

namespace td::api::state {

boost::asio::any_io_executor blocking_executor(const BlockingPool& pool);

}  // namespace td::api::state
