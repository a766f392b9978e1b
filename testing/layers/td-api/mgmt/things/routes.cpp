// An area reaches up into the assembly.
#include "td-api/app/assembly.hpp"
#include "td-api/common/page.hpp"
#include "td-api/state/app_state.hpp"
