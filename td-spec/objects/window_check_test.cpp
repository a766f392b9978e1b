/*
 * Pins which time texts are read, the exact refusal messages, and which problem of a window is
 * reported when it has several.
 */
#include "td-spec/objects/window_check.hpp"

#include <gtest/gtest.h>

namespace td::spec {
namespace {

TEST(HhMm, ReadsFiveByteTimes) {
  // The odd rows follow from the five-byte rule: "+1:30" is 1 * 60 + 30 = 90, and "0:005" is hour
  // 0 with minutes 005.
  const std::pair<std::string_view, int> good[] = {{"09:05", 545}, {"23:59", 1439}, {"00:00", 0},
                                                   {"+9:05", 545}, {"0:005", 5},    {"+1:30", 90},
                                                   {"-0:01", 1}};
  for (const auto& [text, minutes] : good) {
    auto r = parse_hh_mm(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, minutes) << text;
  }
  for (std::string_view bad :
       {"9:05", "24:00", "09:60", "0905", "09:5", "1:30", "ab:cd", "+:123", "", "09:0x", "12:-1"}) {
    auto r = parse_hh_mm(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // Plain quotes are enough here because none of these texts needs escaping.
    EXPECT_EQ(r.error().message, "\"" + std::string(bad) + "\" is not HH:MM");
  }
  // Five bytes with a colon, refused for the newline in the hours; the message must show it
  // escaped.
  EXPECT_EQ(parse_hh_mm("1\n:00").error().message, R"("1\n:00" is not HH:MM)");
}

TEST(WindowCheck, FirstProblemInOrder) {
  auto window = [](std::vector<std::string> days, std::string from, std::string to,
                   std::string zone) {
    return Window{std::move(days), std::move(from), std::move(to), std::move(zone)};
  };
  EXPECT_EQ(check_window(window({"mon", "tue"}, "09:00", "17:00", "Europe/Berlin")), std::nullopt);
  EXPECT_EQ(check_window(window({"sat"}, "23:00", "00:00", "UTC")), std::nullopt);
  // The day, the first time and the zone are all wrong; only the day may be reported.
  EXPECT_EQ(check_window(window({"mon", "Tue"}, "bad", "17:00", "Mars/Olympus")),
            "day \"Tue\" is not one of mon \u2026 sun");
  EXPECT_EQ(check_window(window({}, "bad", "17:00", "UTC")), "days is empty");
  // Both times are bad, and the message must name the first.
  EXPECT_EQ(check_window(window({"fri"}, "24:00", "bad", "UTC")), "\"24:00\" is not HH:MM");
  EXPECT_EQ(check_window(window({"fri"}, "08:00", "8:00", "UTC")), "\"8:00\" is not HH:MM");
  EXPECT_EQ(check_window(window({"sun"}, "08:00", "09:00", "Mars/Olympus")),
            "unknown time zone \"Mars/Olympus\"");
  EXPECT_EQ(check_window(window({"sun"}, "08:00", "09:00", "")), "unknown time zone \"\"");
}

}  // namespace
}  // namespace td::spec
