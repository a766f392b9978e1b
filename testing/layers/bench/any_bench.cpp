#include "taldrin/top.hpp"
#include "td-nowhere/x.hpp"
