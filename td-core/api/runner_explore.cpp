#include "td-core/api/runner_explore.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::ExplorePoll)
TD_RECORD_INSTANTIATE(td::api::ExploreAnswerBody)
TD_RECORD_INSTANTIATE(td::api::Observation)
