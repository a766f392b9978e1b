// An agent kind uses the agent frame.
#include "td-api/agent/auth.hpp"
