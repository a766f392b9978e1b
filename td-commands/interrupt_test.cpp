#include "td-commands/interrupt.hpp"

#include <signal.h>

#include <gtest/gtest.h>

namespace td::commands {
namespace {

TEST(InterruptWait, EndsOnlyTheWaitsListeningWhenCtrlCComes) {
  const auto source = process_interrupts();
  auto before = source();
  EXPECT_FALSE(before->fired());
  ASSERT_EQ(::raise(SIGINT), 0);  // the listener is installed: the process goes on
  EXPECT_TRUE(before->fired());
  auto after = source();
  EXPECT_FALSE(after->fired());  // an earlier SIGINT is not remembered
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(after->fired());
}

TEST(InterruptWait, InProcessRunsAreNeverInterrupted) {
  auto wait = no_interrupts()();
  EXPECT_FALSE(wait->fired());
}

}  // namespace
}  // namespace td::commands
