/*
 * Emits the record code for the five request and answer types declared extern.
 */
#include "td-core/api/assistant.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::ProvidersIn)
TD_RECORD_INSTANTIATE(td::api::CommitIn)
TD_RECORD_INSTANTIATE(td::api::ChatSummary)
TD_RECORD_INSTANTIATE(td::api::OpenedChat)
TD_RECORD_INSTANTIATE(td::api::Committed)
