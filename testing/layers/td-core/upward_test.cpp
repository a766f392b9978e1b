#include "testing/support.hpp"
