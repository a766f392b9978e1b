#include "td-core/below.hpp"
