// The one compiled copy of the TOML library's implementation.
#define TOML_IMPLEMENTATION
#include "td-core/toml_library.hpp"
