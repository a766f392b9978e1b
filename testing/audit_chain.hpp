#pragma once
// Verifies an audit chain from listed events alone: each event's hash is
// the SHA-256 over the hash before it and the exact bytes it carries in
// `hashed_form`, each preceded by its length as 64-bit big-endian, and the
// hashed bytes are the listed event.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_write.hpp"

namespace td::testing {

// How the listed `details` compare with the hashed ones: as text (member
// order too) where the listing keeps the stored text, as values where it
// is read back from a column that keeps no member order.
enum class DetailsCompare { as_text, as_values };

// `events` newest first, as the listing pages them.
inline void expect_audit_chain_verifies(const std::vector<boost::json::object>& events,
                                        DetailsCompare details) {
  const auto put_length = [](core::Bytes& out, std::size_t n) {
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(n >> shift));
  };
  std::optional<std::string> prev;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const auto& e = *it;
    SCOPED_TRACE(e.at("seq").as_int64());
    ASSERT_TRUE(e.at("hashed_form").is_string());
    const auto form = core::base64_decode(std::string(e.at("hashed_form").as_string()));
    ASSERT_TRUE(form.has_value());
    if (prev) {
      ASSERT_TRUE(e.at("prev_hash").is_string());
      EXPECT_EQ(e.at("prev_hash").as_string(), *prev);
    } else {
      EXPECT_TRUE(e.at("prev_hash").is_null());
    }
    core::Bytes input;
    const auto prev_bytes = prev ? *core::hex_decode(*prev) : core::Bytes{};
    put_length(input, prev_bytes.size());
    input.insert(input.end(), prev_bytes.begin(), prev_bytes.end());
    put_length(input, form->size());
    input.insert(input.end(), form->begin(), form->end());
    EXPECT_EQ(core::sha256_hex(input), e.at("hash").as_string());

    auto hashed = boost::json::parse(std::string(form->begin(), form->end())).as_object();
    for (const char* key : {"seq", "action", "object_kind", "object_id", "actor_id", "details"}) {
      if (details == DetailsCompare::as_text)
        EXPECT_EQ(core::to_json_text(hashed.at(key)), core::to_json_text(e.at(key))) << key;
      else
        EXPECT_EQ(hashed.at(key), e.at(key)) << key;
    }
    prev = std::string(e.at("hash").as_string());
  }
}

}  // namespace td::testing
