/*
 * Instantiates the record code for Event, paired with the header's TD_RECORD_EXTERN.
 */
#include "td-core/api/events.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::Event)
