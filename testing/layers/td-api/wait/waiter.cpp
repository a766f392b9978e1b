// A part the state holds reaches up into the state.
#include "td-api/state/app_state.hpp"
