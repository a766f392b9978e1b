/*
 * Pins the exact text of error reports, from a lone message to a numbered chain, and the status of
 * internal_error. Whole strings are compared, so a changed space or blank line fails here.
 */
#include "taldrin/failure.hpp"

#include <gtest/gtest.h>

namespace td::taldrin {
namespace {

TEST(ErrorReport, MessageAloneIsOneLine) {
  EXPECT_EQ(error_report(Failure("database is locked")), "Error: database is locked\n");
}

TEST(ErrorReport, OneCauseIsIndentedWithoutNumber) {
  EXPECT_EQ(error_report(Failure("reading /etc/x.toml", {"No such file or directory"})),
            "Error: reading /etc/x.toml\n"
            "\n"
            "Caused by:\n"
            "    No such file or directory\n");
}

TEST(ErrorReport, SeveralCausesAreNumberedFromZero) {
  Failure inner("connection refused");
  // The first call copies, as inner is a named object; the second moves from the temporary. Both
  // must put the newest message in front.
  Failure outer = inner.context("connecting to Postgres").context("starting the server");
  EXPECT_EQ(outer,
            Failure("starting the server", {"connecting to Postgres", "connection refused"}));
  EXPECT_EQ(error_report(outer),
            "Error: starting the server\n"
            "\n"
            "Caused by:\n"
            "    0: connecting to Postgres\n"
            "    1: connection refused\n");
}

TEST(ErrorReport, LaterLinesOfAMultiLineCauseStayUnderItsText) {
  // The second line starts at column 7, the width of "    0: ".
  EXPECT_EQ(error_report(Failure("outer", {"first line\nsecond line", "last"})),
            "Error: outer\n"
            "\n"
            "Caused by:\n"
            "    0: first line\n"
            "       second line\n"
            "    1: last\n");
}

TEST(ErrorReport, LibraryErrorsBecomeFailures) {
  // Only the message is kept; the error's code is dropped.
  EXPECT_EQ(Failure::from(td::Error{"spec.schema", "bad"}), Failure("bad"));
}

TEST(InternalError, EndsTheProcessWithStatus101) {
  // The call runs in a child process, so its exit does not end the tests.
  EXPECT_EXIT(internal_error("broken invariant"), testing::ExitedWithCode(101),
              "internal error: broken invariant");
}

}  // namespace
}  // namespace td::taldrin
