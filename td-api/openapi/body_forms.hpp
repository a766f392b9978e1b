#pragma once
// The description of what a route reads its body as (http::BodyReading),
// built from the record and the rules of its family: the reader itself,
// the comparison of the document's schema with it (td-api/openapi/
// reader_check.hpp), the declaration of the forms it takes
// (td-api/openapi/record_forms.hpp) and a body it takes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-api/http/body_reading.hpp"
#include "td-api/http/router.hpp"
#include "td-api/openapi/number_check.hpp"
#include "td-api/openapi/reader_check.hpp"
#include "td-api/openapi/record_forms.hpp"
#include "td-core/record/core.hpp"

namespace td::api::openapi {

namespace body_forms_detail {

template <core::Record T, core::ReadOptions O>
std::optional<std::string> read(const boost::json::value& body) {
  auto record = core::from_json<T>(body, O);
  if (record) return std::nullopt;
  return record.error().message;
}

template <core::Record T, core::ReadOptions O>
std::vector<std::string> departures(const boost::json::object& schemas, std::string_view name) {
  return reader_departures<T>(schemas, name, O);
}

template <core::Record T, core::ReadOptions O>
void declare(AddedOrder<Schema>& schemas, std::string_view name) {
  declare_record_forms<T>(schemas, name, O);
}

// Replaces, in `value` written from a T, the first enumeration with its
// one-key object; false when it holds none.
template <class M>
bool key_first_enum(boost::json::value& value) {
  using Inner = typename record_forms_detail::plain<M>::type;
  if constexpr (core::TextEnum<Inner>) {
    if (!value.is_string()) return false;
    boost::json::object keyed;
    keyed[value.as_string()] = nullptr;
    value = std::move(keyed);
    return true;
  } else if constexpr (core::Record<Inner>) {
    boost::json::object* object = value.if_object();
    if (object == nullptr) return false;
    bool done = false;
    std::apply(
        [&](const auto&... field) {
          (([&] {
             using Member = typename std::remove_cvref_t<decltype(field)>::Member;
             if (done || field.text_only) return;
             if (auto* member = object->if_contains(field.name))
               done = key_first_enum<Member>(*member);
           }()),
           ...);
        },
        Inner::describe().fields);
    return done;
  } else {
    return false;
  }
}

template <core::Record T>
std::vector<boost::json::value> samples() {
  std::vector<boost::json::value> out;
  boost::json::value object = core::to_json_value(T{});
  boost::json::array array;
  std::apply(
      [&](const auto&... field) {
        ((array.push_back(object.as_object().contains(field.name)
                              ? object.as_object().at(field.name)
                              : boost::json::value(nullptr))),
         ...);
      },
      T::describe().fields);
  out.push_back(object);
  out.emplace_back(std::move(array));
  if (key_first_enum<T>(object)) out.push_back(std::move(object));
  return out;
}

template <core::Record T, core::ReadOptions O>
inline constexpr http::BodyReading reading{
    .record = T::describe().name,
    .options = O,
    .read = &read<T, O>,
    .departures = &departures<T, O>,
    .numbers = &number_departures<T>,
    .declare = &declare<T, O>,
    .samples = &samples<T>,
};

}  // namespace body_forms_detail

// What a route that reads its body as T with `O` reads.
template <core::Record T, core::ReadOptions O>
const http::BodyReading* body_reading() {
  return &body_forms_detail::reading<T, O>;
}

// What a route reads one part of its body as: T with `O`, described by the
// component schema `schema` rather than by the body's own.
template <core::Record T, core::ReadOptions O>
constexpr http::BodyReading part_reading(std::string_view schema) {
  http::BodyReading out = body_forms_detail::reading<T, O>;
  out.schema = schema;
  return out;
}

// `handler`, which reads its body itself, with what it reads it as.
inline http::Handler with_body_reading(http::Handler handler, const http::BodyReading* reads) {
  handler.body = reads;
  return handler;
}

}  // namespace td::api::openapi
