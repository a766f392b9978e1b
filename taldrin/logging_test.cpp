/*
 * Checks the logging set-up from its parts up to a whole process. A filter text is first parsed
 * into thresholds per source, then events with spans and fields are formatted as text or JSON, and
 * then both meet in a captured pipeline that several loggers and threads write to. The last group
 * calls init_logging itself, which a process may do once, so those tests run in a child process
 * whose standard output is a temporary file read back line by line. They also set the environment
 * variables there, which keeps them out of the other tests.
 */
#include "taldrin/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

#include "taldrin/cli.hpp"
#include "taldrin/run_main.hpp"
#include "td-core/log_current.hpp"

namespace td::taldrin {
namespace {

using log::Field;
using log::kDatabaseDriverSource;
using log::Level;
using log::Logger;
using log::Span;
using logging_detail::Capture;

// Level lookup goes by the longest directive that matches the source, and by the bare level when
// none does. With the default filter, td_store::pg::pool gets Warn from the shorter td_store::pg,
// while td_store::migrations falls through to the bare Info.
TEST(LogFilter, LongestMatchingSourceWinsThenTheBareLevel) {
  struct Case {
    std::string_view filter;
    std::string_view source;
    Level level;
  };
  // The spaced and mixed-case row shows that blanks around directives, names and levels are
  // dropped and that level names ignore case.
  const std::vector<Case> cases = {
      {kServerDefaultFilter, "taldrin::serve", Level::Info},
      {kServerDefaultFilter, "td_store::pg", Level::Warn},
      {kServerDefaultFilter, "td_store::pg::pool", Level::Warn},
      {kServerDefaultFilter, "td_store::migrations", Level::Info},
      {kServerDefaultFilter, "", Level::Info},
      {"debug", "td_store::pg", Level::Debug},
      {"td_store=debug,td_store::pg=error", "td_store::pg", Level::Error},
      {"td_store=debug,td_store::pg=error", "td_store::x", Level::Debug},
      // Nothing matches: nothing passes.
      {"td_store=debug", "taldrin::serve", Level::Off},
      // A later directive for the same source replaces the earlier one.
      {"info,warn", "x", Level::Warn},
      {" WARN , taldrin = Trace ", "taldrin::tls", Level::Trace},
      {"off", "x", Level::Off},
  };
  for (const auto& c : cases) {
    auto filter = LogFilter::parse(c.filter);
    // A fatal check, because the next line reads through the result and must not run when parsing
    // failed.
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(filter->level_for(c.source), c.level) << c.filter << " / " << c.source;
  }
}

TEST(LogFilter, EnabledComparesWithTheThreshold) {
  // Taken without a check, since the table test above already parses this same text.
  auto filter = *LogFilter::parse(kServerDefaultFilter);
  EXPECT_TRUE(filter.enabled("taldrin::serve", Level::Info));
  EXPECT_TRUE(filter.enabled("taldrin::serve", Level::Error));
  // The threshold lets its own level and graver ones through: with Info, both Info and Error pass
  // and Debug does not.
  EXPECT_FALSE(filter.enabled("taldrin::serve", Level::Debug));
  EXPECT_FALSE(filter.enabled("td_store::pg", Level::Info));
  EXPECT_TRUE(filter.enabled("td_store::pg", Level::Warn));
  EXPECT_FALSE(LogFilter::parse("off")->enabled("x", Level::Error));
  // The loosest threshold of the filter: Info from the bare level against Warn for the database
  // source.
  EXPECT_EQ(filter.most_verbose(), Level::Info);
}

TEST(LogFilter, StrictParseRefusesAnyBadDirective) {
  // One bad directive refuses the whole text, even beside a good one. The cases cover separators
  // alone, an unknown level, a missing source, a blank inside a source, two equals signs, and a
  // source without a level, which reads as an unknown bare level.
  for (std::string_view text :
       {"", " , ", "loud", "info,foo=loud", "=info", "a b=info", "a=b=info", "info,td_store"})
    EXPECT_FALSE(LogFilter::parse(text)) << text;
  // The lenient parse drops bad directives one by one, so foo=loud leaves foo at the bare Info
  // rather than at Off.
  auto lenient = LogFilter::parse_lenient("loud,info,foo=loud,td_store::pg=warn");
  // Only the two good directives are kept.
  EXPECT_EQ(lenient.level_for("foo"), Level::Info);
  EXPECT_EQ(lenient.level_for("td_store::pg"), Level::Warn);
  EXPECT_EQ(lenient.most_verbose(), Level::Info);
}

TEST(LogFilter, TaldrinLogReplacesTheDefaultOnlyWhenItParses) {
  EXPECT_EQ(choose_filter(std::nullopt, kServerDefaultFilter).level_for("td_store::pg"),
            Level::Warn);
  // The given text replaces the default entirely and is not merged with it: the default's Warn for
  // td_store::pg is gone and Debug applies.
  EXPECT_EQ(choose_filter("debug", kServerDefaultFilter).level_for("td_store::pg"), Level::Debug);
  // A malformed directive: the default applies.
  auto fallback = choose_filter("debug,td_store=noisy", kServerDefaultFilter);
  // Info here shows that the good half of the refused text, debug, was not kept either.
  EXPECT_EQ(fallback.level_for("taldrin::serve"), Level::Info);
  EXPECT_EQ(fallback.level_for("td_store::pg"), Level::Warn);
  EXPECT_EQ(choose_filter("", kConnectorDefaultFilter).level_for("x"), Level::Info);
}

TEST(LogColour, OnUnlessNoColorHasAValue) {
  EXPECT_TRUE(colour_wanted(std::nullopt));
  EXPECT_TRUE(colour_wanted(""));
  EXPECT_FALSE(colour_wanted("1"));
}

// JSON lines only where serve writes into a file, a pipe or a journal; the
// one-shot commands print their results among text lines everywhere.
TEST(LogForm, JsonOnlyForServeOffATerminal) {
  // The second argument tells whether the output is a terminal. Only the pair of Serve and false
  // gives JSON.
  EXPECT_EQ(log_form_for(Serve{}, false), LogForm::Json);
  EXPECT_EQ(log_form_for(Serve{}, true), LogForm::Text);
  for (const Command& command :
       std::vector<Command>{Init{}, Connector{ConnectorServe{}}, Connector{Enroll{}}, Db{Migrate{}}, Db{Backup{}}, Catalog{Import{}},
                            Secrets{ExportKey{}}}) {
    // The index names the outer command only, so the two Connector entries print the same number,
    // as do the two Db entries.
    EXPECT_EQ(log_form_for(command, false), LogForm::Text) << command.index();
    EXPECT_EQ(log_form_for(command, true), LogForm::Text) << command.index();
  }
}

// 2024-03-05T06:07:08.009010Z
const auto kTime = std::chrono::system_clock::time_point(std::chrono::seconds(1709618828) +
                                                         std::chrono::microseconds(9010));

// Microseconds are padded to six digits, so 9010 prints as .009010, and levels are right-aligned
// to five characters, which puts two blanks before WARN and one before ERROR.
TEST(LogFormat, TextLineWithSpansAndFields) {
  // The path holds a blank and is therefore quoted in the text line, while GET is printed bare.
  Span request("request", {{"method", "GET"}, {"path", "/api/v1/x y"}});
  Span step = request.child("step");
  // A whole floating value keeps its fraction, so 2.0 stays distinct from an integer such as 3.
  std::vector<Field> fields{
      {"count", 3}, {"ratio", 0.5}, {"whole", 2.0}, {"ok", true}, {"empty", ""}};
  // The event points at the innermost span only; the formatter finds request through step and
  // prints the outermost first.
  LogEvent event{kTime, Level::Warn, "slow answer", fields, &step};
  EXPECT_EQ(format_text_event(event, false),
            "2024-03-05T06:07:08.009010Z  WARN request{method=GET path=\"/api/v1/x y\"}:step: "
            "slow answer count=3 ratio=0.5 whole=2.0 ok=true empty=\"\"");
  // Without a span the whole span part goes, its closing colon included.
  LogEvent plain{kTime, Level::Error, "gone", {}, nullptr};
  EXPECT_EQ(format_text_event(plain, false), "2024-03-05T06:07:08.009010Z ERROR gone");
}

// Besides the level and the span name, the timestamp is dimmed. The padding blank of INFO lies
// inside the colour codes, and each coloured piece ends with its own reset, so the message stays
// plain.
TEST(LogFormat, ColourMarksLevelAndSpanNamesOnly) {
  Span span("listener");
  LogEvent event{kTime, Level::Info, "up", {}, &span};
  EXPECT_EQ(format_text_event(event, true),
            "\x1b[2m2024-03-05T06:07:08.009010Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[1mlistener\x1b[0m: up");
}

TEST(LogFormat, JsonLineCarriesOnlyTheAgreedKeys) {
  Span outer("serve", {{"replica", "r1"}});
  Span inner = outer.child("request", {{"id", std::uint64_t{7}}});
  std::vector<Field> fields{{"status", 200}, {"note", "a\"b\\c\n\x01\xff"}};
  LogEvent event{kTime, Level::Info, "done", fields, &inner};
  // The span member holds the innermost span, and spans lists the whole chain from the outermost,
  // with the innermost repeated at its end. The replacement bytes sit in an ordinary literal
  // because a raw string does not read escapes.
  EXPECT_EQ(format_json_event(event),
            R"({"timestamp":"2024-03-05T06:07:08.009010Z","level":"INFO",)"
            R"("fields":{"message":"done","status":200,"note":"a\"b\\c\n\u0001)"
            "\xEF\xBF\xBD"
            R"("},"span":{"name":"request","id":7},)"
            R"("spans":[{"name":"serve","replica":"r1"},{"name":"request","id":7}]})");
  // Without a span both span members are left out, not written as null.
  LogEvent bare{kTime, Level::Debug, "x", {}, nullptr};
  EXPECT_EQ(format_json_event(bare),
            R"({"timestamp":"2024-03-05T06:07:08.009010Z","level":"DEBUG",)"
            R"("fields":{"message":"x"}})");
}

TEST(LogPipeline, FiltersBySourceAndWritesOneLinePerEvent) {
  Capture capture(*LogFilter::parse(kServerDefaultFilter), LogForm::Json, true);
  auto serve = capture.logger("taldrin::serve");
  auto pg = capture.logger("td_store::pg");
  // Two of these four events pass: the Info event from serve and the Warn event from the database
  // source, whose own threshold stops its Info event.
  serve.info("listening", {{"addr", "0.0.0.0:8443"}});
  serve.debug("hidden");
  pg.info("statement");
  pg.warn("slow statement");
  std::string text = capture.text();
  EXPECT_NE(text.find(R"("fields":{"message":"listening","addr":"0.0.0.0:8443"})"),
            std::string::npos);
  EXPECT_NE(text.find("slow statement"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // Searched with its quotes, because the bare word also occurs in the message that did pass.
  EXPECT_EQ(text.find("\"statement\""), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // Neither source, file, line nor thread may appear under these names, and no escape byte may
  // reach a JSON line.
  for (const char* key : {"target", "filename", "line_number", "threadName", "threadId", "\x1b"})
    EXPECT_EQ(text.find(key), std::string::npos) << key;
}

TEST(LogPipeline, PlainSpdlogLoggersShareTheFilterAndFormatter) {
  // The directive for td_store also covers td_store::migrations, while td_core is left with the
  // bare Info.
  Capture capture(*LogFilter::parse("info,td_store=debug"), LogForm::Text, false);
  auto store = capture.spdlog_logger("td_store::migrations");
  auto other = capture.spdlog_logger("td_core");
  store->debug("applying {}", 3);
  other->debug("dropped");
  other->info("kept");
  std::string text = capture.text();
  // DEBUG fills the five-character level column and has one blank before it; INFO is padded and
  // has two.
  EXPECT_NE(text.find(" DEBUG applying 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  INFO kept\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST(LogPipeline, EventsWithoutASpanOfTheirOwnAreInTheCurrentSpan) {
  Capture capture(*LogFilter::parse("info"), LogForm::Json, false);
  auto logger = capture.logger("td_api");
  auto plain = capture.spdlog_logger("td_store::pg");
  // Declared outside the block below, so that the span outlives the guard that points to it.
  const Span request("request", {{"request_id", "r-1"}});
  const Span own("own");
  {
    // Makes request the current span until the closing brace. The guard needs a name: an unnamed
    // temporary would end on this very line.
    const log::CurrentSpan current(&request);
    logger.error("internal error", {{"error", "boom"}});
    // A plain spdlog call has no argument for a span, so the current one is its only way to get
    // one.
    plain->warn("slow statement");
    // A span passed with the event wins over the current one.
    logger.info("explicit", {}, &own);
  }
  logger.info("after");
  std::istringstream lines(capture.text());
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  // Fatal, because the checks below index the first four lines.
  ASSERT_EQ(seen.size(), 4u) << capture.text();
  const std::string in_request = R"("span":{"name":"request","request_id":"r-1"})";
  EXPECT_NE(seen[0].find(R"("message":"internal error","error":"boom")"), std::string::npos);
  EXPECT_NE(seen[0].find(in_request), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find(in_request), std::string::npos) << seen[1];
  EXPECT_NE(seen[2].find(R"("span":{"name":"own"})"), std::string::npos) << seen[2];
  // The search for the bare word rules out both span and spans.
  EXPECT_EQ(seen[3].find("span"), std::string::npos) << seen[3];
}

TEST(LogPipeline, ConcurrentEventsNeverShareALine) {
  Capture capture(*LogFilter::parse("info"), LogForm::Json, false);
  auto logger = capture.logger("taldrin::serve");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      Span span("worker", {{"n", t}});
      for (int i = 0; i < 200; ++i) logger.info("tick", {{"i", i}}, &span);
    });
  // Joined before the text is read, so that each of the 8 * 200 = 1600 events is in it.
  for (auto& thread : threads) thread.join();
  std::string text = capture.text();
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Must be fatal: with npos, end + 1 would wrap to 0 and the loop would scan the same text
    // forever.
    ASSERT_NE(end, std::string::npos);
    std::string_view line(text.data() + start, end - start);
    // The ending closes the last span, the spans array and the event, so a line cut or mixed by
    // another thread would fail at one end or the other.
    EXPECT_TRUE(line.starts_with("{\"timestamp\":") && line.ends_with("}]}")) << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 8u * 200u);
}

// Runs in a child process: the pipeline is installed once per process.
// Exits 0 when standard output holds exactly `expected` lines containing the
// given parts in order, else prints what it saw on standard error.
[[noreturn]] void check_stdout_of(const std::function<void()>& log,
                                  const std::vector<std::string>& expected) {
  // A writable array, because mkstemp puts the chosen name in place of the X characters.
  char path[] = "/tmp/taldrin-log-test-XXXXXX";
  int fd = ::mkstemp(path);
  ::dup2(fd, STDOUT_FILENO);
  log();
  // Output to a file is buffered in full, so unflushed text would be missed. The descriptor made
  // by dup2 shares its position with fd, which is why the file is rewound before it is read.
  std::fflush(stdout);
  std::string text;
  char buffer[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::unlink(path);
  std::vector<std::string> lines;
  // Only text ended by a newline counts as a line; an unfinished tail is left out.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(text.substr(start, end - start));
  // The count must match exactly, so an event that should have been filtered out fails the check
  // even when the expected ones are there.
  bool ok = lines.size() == expected.size();
  for (std::size_t i = 0; ok && i < lines.size(); ++i)
    ok = lines[i].find(expected[i]) != std::string::npos;
  if (!ok) std::fprintf(stderr, "stdout was:\n%s", text.c_str());
  // Leaves at once, without running exit handlers or static destructors in the child. Status 3
  // marks a mismatch.
  std::_Exit(ok ? 0 : 3);
}

TEST(LogInit, TaldrinLogAndNoColorReachEveryLogger) {
  // Five events are logged and three lines expected: the database source is off, and Trace is
  // below the Debug threshold.
  EXPECT_EXIT(check_stdout_of(
                  [] {
                    ::setenv("TALDRIN_LOG", "debug,td_store::pg=off", 1);
                    ::setenv("NO_COLOR", "1", 1);
                    // Made before the set-up: joins the pipeline all the same.
                    Logger early("taldrin::serve");
                    init_logging(kServerDefaultFilter, LogForm::Text);
                    early.debug("early logger", {{"n", 1}});
                    Logger("td_store::pg").error("not shown");
                    // The clone takes the default logger's set-up under a new name, and the filter
                    // judges it by that name.
                    spdlog::default_logger()->clone("td_store::migrations")->debug("from a clone");
                    spdlog::info("default logger");
                    Logger("taldrin::tls").trace("too verbose");
                  },
                  {"Z DEBUG early logger n=1", "Z DEBUG from a clone", "Z  INFO default logger"}),
              testing::ExitedWithCode(0), "");
}

// The first directive alone would be valid. If it were kept, the Debug event and the driver's Info
// event would add lines and break the exact count.
TEST(LogInit, MalformedTaldrinLogKeepsTheDatabaseDriverAtWarn) {
  EXPECT_EXIT(check_stdout_of(
                  [] {
                    ::setenv("TALDRIN_LOG", "debug,=", 1);
                    ::unsetenv("NO_COLOR");
                    init_logging(kServerDefaultFilter, LogForm::Json);
                    Logger("taldrin::serve").info("shown");
                    Logger("taldrin::serve").debug("not shown");
                    Logger(std::string(kDatabaseDriverSource)).info("per statement");
                    Logger(std::string(kDatabaseDriverSource)).warn("driver warning");
                  },
                  {R"("level":"INFO","fields":{"message":"shown"}})",
                   R"("level":"WARN","fields":{"message":"driver warning"}})"}),
              testing::ExitedWithCode(0), "");
}

TEST(LogInit, ColourStaysOnWithAnEmptyNoColor) {
  EXPECT_EXIT(check_stdout_of(
                  [] {
                    ::unsetenv("TALDRIN_LOG");
                    ::setenv("NO_COLOR", "", 1);
                    // Standard output is a temporary file here, so the colour codes expected below
                    // do not depend on a terminal.
                    init_logging(kConnectorDefaultFilter, LogForm::Text);
                    Logger("taldrin::connector").info("coloured");
                  },
                  {"\x1b[32m INFO\x1b[0m coloured"}),
              testing::ExitedWithCode(0), "");
}

TEST(LogInit, SecondSetUpIsAnInternalError) {
  // The first call must succeed and the second must end the process with status 101; the message
  // is matched against standard error.
  EXPECT_EXIT(
      {
        init_logging(kServerDefaultFilter, LogForm::Text);
        init_logging(kServerDefaultFilter, LogForm::Text);
      },
      testing::ExitedWithCode(101), "internal error: logging is set up twice");
}

}  // namespace
}  // namespace td::taldrin
