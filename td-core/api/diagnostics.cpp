#include "td-core/api/diagnostics.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::DiagnosticsBundle)
