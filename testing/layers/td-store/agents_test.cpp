#include "td-authz/peer.hpp"
#include "td-secrets/above.hpp"
