/*
 * Pairs each `TD_RECORD_EXTERN` line of the header with its `TD_RECORD_INSTANTIATE`, so both lists
 * must name the same types.
 */
#include "td-core/api/live_views.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::LiveView)
TD_RECORD_INSTANTIATE(td::api::LiveFrameEvent)
