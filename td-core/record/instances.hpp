#pragma once
// Compile a record's readers and writers once.
//
// In the record's header, after the record:
//   TD_RECORD_EXTERN(td::api::ImportBody)
// and in its source file (which includes td-core/record/core.hpp):
//   TD_RECORD_INSTANTIATE(td::api::ImportBody)
// Code that reads or writes the record includes core.hpp as usual and links
// the one compiled copy instead of instantiating its own.

#include <string>

#include <boost/json/fwd.hpp>

#include "td-core/record/describe.hpp"

#define TD_RECORD_INSTANCES_(prefix, T)                                      \
  prefix template td::Result<T, td::core::ReadError> td::core::from_json<T>( \
      const boost::json::value&, td::core::ReadOptions);                     \
  prefix template td::Result<T, td::core::ReadError> td::core::from_json<T>( \
      const boost::json::value&);                                            \
  prefix template void td::core::write_json<T>(std::string&, const T&);      \
  prefix template std::string td::core::to_json<T>(const T&);                \
  prefix template boost::json::value td::core::to_json_value<T>(const T&);

#define TD_RECORD_EXTERN(T) TD_RECORD_INSTANCES_(extern, T)
#define TD_RECORD_INSTANTIATE(T) TD_RECORD_INSTANCES_(, T)
