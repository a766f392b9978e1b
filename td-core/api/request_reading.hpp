#pragma once
// How the management API reads its request records (bodies of every
// area): like any record, except that an array form ending too early names
// the position of the first missing field without a default rather than
// the count of elements given, and that an enumeration is its text alone.

#include <cstddef>

#include "td-core/record/describe.hpp"

namespace td::api {

// The largest request body that an Idempotency-Key may come with: the
// server refuses a keyed body above it with 413, and the client keys no
// body above it.
inline constexpr std::size_t IDEMPOTENT_REQUEST_BODY_LIMIT = std::size_t{8} << 20;

inline constexpr core::ReadOptions REQUEST_READING{
    .short_array = core::ShortArrayCount::first_missing, .enum_text_only = true};

}  // namespace td::api
