#include "td-store/pg/rows.hpp"
#include "td-store/agents.hpp"
