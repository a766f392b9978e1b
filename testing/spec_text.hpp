#pragma once
// Reading JSON and TOML texts in the spec-object tests.

#include <expected>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "td-core/json.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "td-core/record/toml.hpp"
#include "td-core/toml_library.hpp"
#include "td-spec/parse.hpp"

namespace td::testing {

// The value of a JSON text; fails the test (and gives null) when it does
// not read.
inline boost::json::value json(std::string_view text) {
  auto v = core::read_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

// The same with object keys in byte order, as a spec file is read.
inline boost::json::value spec_value(std::string_view text) {
  auto v = core::read_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? core::sort_json_object_keys(*v) : boost::json::value();
}

// A T read from a JSON text; fails the test (and gives T{}) when it is
// refused.
template <class T>
T read(std::string_view text) {
  auto r = core::from_json<T>(json(text));
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().spec_detail());
  return r ? *r : T{};
}

// Why a T is refused, or "(read)" when it is not.
template <class T>
std::string refusal(std::string_view text) {
  auto r = core::from_json<T>(json(text));
  return r ? std::string("(read)") : r.error().spec_detail();
}

// The value of a spec TOML text; fails the test (and gives null) when it
// does not parse.
inline boost::json::value toml(std::string_view text) {
  auto value = spec::parse_spec_toml(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : boost::json::value();
}

// A T read from a TOML text.
template <class T>
std::expected<T, core::ReadError> read_toml(std::string_view text) {
  return core::from_json<T>(core::toml_to_json(::toml::parse(text)));
}

// A T read from a JSON text; fails the test when the text does not read.
template <class T>
std::expected<T, core::ReadError> read_json_text(std::string_view text) {
  auto value = core::read_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return core::from_json<T>(value ? *value : boost::json::value());
}

}  // namespace td::testing
