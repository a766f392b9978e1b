#include "td-core/fine.hpp"
#include "td-spec/above.hpp"
#include "testing/support.hpp"
