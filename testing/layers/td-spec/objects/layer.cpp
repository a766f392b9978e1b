#include "td-spec/parse.hpp"
#include "td-spec/file/read.hpp"
