/*
 * Instantiates the live view records that the header declares extern.
 */
#include "td-core/api/runner_live.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::LivePost)
TD_RECORD_INSTANTIATE(td::api::LiveState)
TD_RECORD_INSTANTIATE(td::api::LiveAck)
