/*
 * Instantiates the record code for the two bodies that the header declares extern.
 */
#include "td-core/api/queries.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::BindingReview)
TD_RECORD_INSTANTIATE(td::api::ServiceTokenCreate)
