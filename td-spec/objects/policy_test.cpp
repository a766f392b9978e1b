#include "td-spec/objects/policy.hpp"

#include <date/date.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "td-core/record/toml.hpp"

namespace td::spec {
namespace {

using namespace std::chrono_literals;

template <class T>
std::expected<T, core::ReadError> read_toml(std::string_view text) {
  return core::from_json<T>(core::toml_to_json(toml::parse(text)));
}

template <class T>
std::string refusal(std::string_view text) {
  auto r = read_toml<T>(text);
  return r ? std::string() : r.error().spec_detail();
}

Window window(std::vector<std::string> days, std::string from, std::string to, std::string zone = "UTC") {
  return Window{std::move(days), std::move(from), std::move(to), std::move(zone)};
}

// 2026-03-02 is a Monday.
std::chrono::sys_time<std::chrono::nanoseconds> at(date::year_month_day day, std::chrono::minutes time) {
  return date::sys_days{day} + time;
}
constexpr auto kMonday = date::year{2026} / 3 / 2;
constexpr auto kTuesday = date::year{2026} / 3 / 3;
constexpr auto kSunday = date::year{2026} / 3 / 1;

TEST(TimeOfDay, ParsesFiveByteHoursAndMinutes) {
  const std::pair<std::string_view, int> good[] = {{"09:30", 570}, {"00:00", 0}, {"23:59", 1439}, {"+9:30", 570},
                                                   {"-0:00", 0}};
  for (const auto& [text, minutes] : good) {
    auto r = parse_time_of_day(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, minutes) << text;
  }
  for (std::string_view text : {"9:30", "24:00", "12:60", "09:30:00", "0930", "", ":", "+:30", "09:-5", "0x:10",
                                "09: 5", "-1:00"}) {
    auto r = parse_time_of_day(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, std::string(text) + " is not HH:MM");
  }
}

TEST(WindowCheck, ReportsTheFirstProblem) {
  const std::pair<Window, std::string> cases[] = {
      {window({}, "9:00", "x", "Mars/Olympus"), "days is empty"},
      {window({"mon", "Mon"}, "09:00", "10:00"), "day Mon is not one of mon \u2026 sun"},
      {window({"monday"}, "09:00", "10:00"), "day monday is not one of mon \u2026 sun"},
      {window({"sat"}, "9:00", "10:00", "Mars/Olympus"), "9:00 is not HH:MM"},
      {window({"sat"}, "09:00", "24:00", "Mars/Olympus"), "24:00 is not HH:MM"},
      {window({"sat"}, "09:00", "10:00", "Mars/Olympus"), "unknown time zone Mars/Olympus"},
  };
  for (const auto& [w, message] : cases) {
    auto r = validate_window(w);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().message, message);
  }
  EXPECT_TRUE(validate_window(window({"mon", "sun"}, "23:00", "00:00", "Europe/Berlin")).has_value());
}

TEST(WindowContains, WindowInsideOneDay) {
  auto w = window({"mon"}, "09:00", "17:00");
  EXPECT_FALSE(window_contains(w, at(kMonday, 8h + 59min)));
  EXPECT_TRUE(window_contains(w, at(kMonday, 9h)));
  EXPECT_TRUE(window_contains(w, at(kMonday, 16h + 59min) + 59s + 999ms));
  EXPECT_FALSE(window_contains(w, at(kMonday, 17h)));
  EXPECT_FALSE(window_contains(w, at(kTuesday, 10h)));
}

TEST(WindowContains, WindowPastMidnight) {
  auto w = window({"mon"}, "22:00", "06:00");
  EXPECT_TRUE(window_contains(w, at(kMonday, 23h)));
  EXPECT_TRUE(window_contains(w, at(kTuesday, 5h + 59min)));
  EXPECT_FALSE(window_contains(w, at(kTuesday, 6h)));
  EXPECT_FALSE(window_contains(w, at(kMonday, 21h + 59min)));
  EXPECT_FALSE(window_contains(w, at(kSunday, 23h)));
  // Monday's early hours belong to a Sunday window, which is not listed.
  EXPECT_FALSE(window_contains(w, at(kMonday, 1h)));
}

TEST(WindowContains, EqualTimesMakeAWholeDay) {
  auto w = window({"sat"}, "08:00", "08:00");
  auto saturday = date::year{2026} / 3 / 7;
  auto sunday = date::year{2026} / 3 / 8;
  EXPECT_FALSE(window_contains(w, at(saturday, 7h + 59min)));
  EXPECT_TRUE(window_contains(w, at(saturday, 8h)));
  EXPECT_TRUE(window_contains(w, at(sunday, 7h + 59min)));
  EXPECT_FALSE(window_contains(w, at(sunday, 8h)));
}

TEST(WindowContains, JudgedOnLocalWallClockTime) {
  // Berlin is UTC+1 in winter: 09:00 local is 08:00 UTC.
  auto w = window({"mon"}, "09:00", "10:00", "Europe/Berlin");
  EXPECT_TRUE(window_contains(w, at(kMonday, 8h)));
  EXPECT_FALSE(window_contains(w, at(kMonday, 9h)));
  // A UTC Sunday evening is already Monday in Tokyo.
  auto tokyo = window({"mon"}, "00:00", "01:00", "Asia/Tokyo");
  EXPECT_TRUE(window_contains(tokyo, at(kSunday, 15h + 30min)));
  // Clocks go forward at 02:00 on 2026-03-29: no instant of that day is
  // 02:xx local time.
  auto gap = window({"sun"}, "02:00", "03:00", "Europe/Berlin");
  auto change = date::sys_days{date::year{2026} / 3 / 29};
  for (std::chrono::sys_time<std::chrono::minutes> t = change - 2h; t < change + 4h; t += 1min) EXPECT_FALSE(window_contains(gap, t));
  // A week later 02:30 local is 00:30 UTC.
  EXPECT_TRUE(window_contains(gap, at(date::year{2026} / 4 / 5, 30min)));
}

TEST(WindowContains, BrokenWindowsAreNeverOpen) {
  const Window broken[] = {window({}, "00:00", "00:00"), window({"Mon"}, "00:00", "00:00"),
                           window({"mon"}, "0:00", "12:00"), window({"mon"}, "00:00", "12:00", "Mars/Olympus")};
  for (const auto& w : broken) {
    for (auto t = at(kMonday, 0min); t < at(kTuesday, 0min); t += 1h) EXPECT_FALSE(window_contains(w, t));
  }
}

TEST(WindowRecord, ReadsAndWritesItsFourKeys) {
  auto w = read_toml<Window>("days = ['mon', 'Tue']\nfrom = '9'\nto = '22:00'\ntimeZone = 'UTC'\n");
  ASSERT_TRUE(w.has_value()) << w.error().spec_detail();
  EXPECT_EQ(*w, window({"mon", "Tue"}, "9", "22:00"));
  EXPECT_EQ(core::to_json(*w), R"({"days":["mon","Tue"],"from":"9","to":"22:00","timeZone":"UTC"})");
  EXPECT_EQ(core::from_json<Window>(core::to_json_value(*w)), *w);
  EXPECT_EQ(refusal<Window>("days = []\nfrom = 'a'\nto = 'b'\ntimezone = 'UTC'\n"),
            "unknown field `timezone`, expected one of `days`, `from`, `to`, `timeZone`");
  EXPECT_EQ(refusal<Window>("days = []\nfrom = 'a'\nto = 'b'\n"), "missing field `timeZone`");
  EXPECT_EQ(refusal<Window>("days = 'mon'\nfrom = 'a'\nto = 'b'\ntimeZone = 'UTC'\n"),
            "days: invalid type: string \"mon\", expected a sequence");
  auto from_array = core::from_json<Window>(boost::json::value{boost::json::array{"sun"}, "01:00", "02:00", "UTC"});
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(from_array->time_zone, "UTC");
  auto short_array = core::from_json<Window>(boost::json::value{boost::json::array{"sun"}, "01:00", "02:00"});
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().message, "invalid length 3, expected struct Window with 4 elements");
}

}  // namespace
}  // namespace td::spec
