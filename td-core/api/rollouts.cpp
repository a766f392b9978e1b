/*
 * Instantiates the record code that the header declares extern for `PinCreate`.
 */
#include "td-core/api/rollouts.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::PinCreate)
