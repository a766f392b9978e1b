// The agent frame reaches up into one kind.
#include "td-api/agent/vector/config.hpp"
