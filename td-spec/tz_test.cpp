#include <date/tz.h>

#include <gtest/gtest.h>

// The time-zone database comes from the operating system's tzdata.
TEST(TimeZoneDatabase, ResolvesIanaNames) {
  auto* berlin = date::locate_zone("Europe/Berlin");
  ASSERT_NE(berlin, nullptr);
  auto info = berlin->get_info(date::sys_days{date::year{2026} / 7 / 1});
  EXPECT_EQ(info.offset, std::chrono::hours(2));
  EXPECT_THROW(date::locate_zone("Mars/Olympus"), std::runtime_error);
}
