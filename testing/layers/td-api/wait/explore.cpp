// The rest of the folder sits above the state and may use it.
#include "td-api/state/app_state.hpp"
#include "td-api/wait/waiter.hpp"
