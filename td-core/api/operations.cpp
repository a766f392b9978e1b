/*
 * Holds the TD_RECORD_INSTANTIATE for Operation that pairs with the header's TD_RECORD_EXTERN.
 */
#include "td-core/api/operations.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::Operation)
