// The frame reaches up into an area.
#include "td-api/http/router.hpp"
#include "td-api/mgmt/things/routes.hpp"
