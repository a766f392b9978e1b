/*
 * Holds the single compiled copy of Workload's JSON reader and writers, which the header's extern
 * template declarations refer to.
 */
#include "td-spec/objects/workload.hpp"

#include "td-core/record/core.hpp"
#include "td-core/result.hpp"

template td::Result<td::spec::Workload, td::core::ReadError>
td::core::from_json<td::spec::Workload>(const boost::json::value&);
template boost::json::value td::core::to_json_value<td::spec::Workload>(const td::spec::Workload&);
template std::string td::core::to_json<td::spec::Workload>(const td::spec::Workload&);
