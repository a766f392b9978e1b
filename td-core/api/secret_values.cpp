#include "td-core/api/secret_values.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::WriteValue)
