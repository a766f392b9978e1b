#pragma once
// Table helpers for tests of API records: what a body or query string
// reads as, told as the written form of the record or as the refusal.
// Bodies are read as the management API reads its requests unless the
// test names other options (agent requests, stored records).

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "td-core/api/request_reading.hpp"
#include "td-core/json_read.hpp"
#include "td-core/query.hpp"
#include "td-core/record/core.hpp"

namespace td::testing {

inline boost::json::value json_value(std::string_view text) {
  auto v = core::read_json(text);
  EXPECT_TRUE(v.has_value()) << "not JSON: " << text;
  return v ? *v : boost::json::value();
}

// The compact JSON of the record read from `body`, or "refused: " and the
// body refusal detail ("{path}: {message}").
template <class T>
std::string read_body(std::string_view body, core::ReadOptions options = api::REQUEST_READING) {
  auto r = core::from_json<T>(json_value(body), options);
  if (!r) return "refused: " + r.error().detail();
  return core::to_json(*r);
}

// The same for a query string (without "?"); the refusal is the path text
// and the message, as for a body.
template <class T>
std::string read_query(std::string_view query) {
  auto r = core::from_query<T>(query);
  if (!r) return "refused: " + r.error().detail();
  return core::to_json(*r);
}

// The body refusal detail ("{path}: {message}") of reading T from `body`,
// or "" when it reads.
template <class T>
std::string refusal(std::string_view body, core::ReadOptions options = api::REQUEST_READING) {
  auto r = core::from_json<T>(json_value(body), options);
  return r ? std::string() : r.error().detail();
}

// The same for a query string (without "?").
template <class T>
std::string query_refusal(std::string_view query) {
  auto r = core::from_query<T>(query);
  return r ? std::string() : r.error().detail();
}

}  // namespace td::testing
