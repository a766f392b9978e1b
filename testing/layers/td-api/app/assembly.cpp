// The assembly knows every area.
#include "td-api/agent/vector/config.hpp"
#include "td-api/mgmt/things/routes.hpp"
