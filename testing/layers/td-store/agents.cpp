#include "td-store/pg/rows.hpp"
#include "td-authz/peer.hpp"
