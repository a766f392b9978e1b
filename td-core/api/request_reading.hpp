#pragma once
// How the management API reads its request records (bodies of every
// area): like any record, except that an array form ending too early names
// the position of the first missing field without a default rather than
// the count of elements given, and that an enumeration is its text alone.

#include "td-core/record/describe.hpp"

namespace td::api {

inline constexpr core::ReadOptions REQUEST_READING{
    .short_array = core::ShortArrayCount::first_missing, .enum_text_only = true};

}  // namespace td::api
