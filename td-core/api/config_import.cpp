#include "td-core/api/config_import.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::ConfigImportBody)
TD_RECORD_INSTANTIATE(td::api::ImportResult)
