#include "td-spec/canonical.hpp"
