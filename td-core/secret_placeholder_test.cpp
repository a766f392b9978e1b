/*
 * Checks that expansion replaces placeholders in text order, leaves other text alone, does not
 * rescan replacements and gives an error without text on failure, and that the writer's output is
 * what expansion recognises. The resolvers are lambdas that note or count their calls, so the
 * tests compare the calls as well as the resulting text.
 */
#include "td-core/secret_placeholder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "testing/result_matchers.hpp"

namespace td::core {
namespace {

using td::testing::IsErrWith;
using td::testing::IsOkAnd;

// Answers "<ref>" for every reference and records the calls.
struct Recorder {
  std::vector<std::string> calls;
  // The returned lambda holds a pointer to this Recorder, so the Recorder has to outlive it and
  // stay in place while it is in use.
  SecretPlaceholderResolver resolver() {
    return [this](std::string_view ref) -> td::Result<std::string, std::string> {
      calls.emplace_back(ref);
      return "<" + std::string(ref) + ">";
    };
  }
};

TEST(ExpandSecretPlaceholders, ReplacesEachPlaceholderInOrder) {
  struct Case {
    std::string_view text;
    std::string_view expanded;
    std::vector<std::string> calls;
  } cases[] = {
      {"", "", {}},
      {"no placeholder } @{ here", "no placeholder } @{ here", {}},
      {"a=@{taldrin:db}", "a=<db>", {"db"}},
      {"@{taldrin:}", "<>", {""}},
      {"x @{taldrin:k} y @{taldrin:k}", "x <k> y <k>", {"k", "k"}},
      {"@{taldrin:a}@{taldrin:b}", "<a><b>", {"a", "b"}},
      // The serving markers are not placeholders.
      {"@{taldrin/token} @{taldrin/artifact}", "@{taldrin/token} @{taldrin/artifact}", {}},
      // No nesting: the first "}" closes, later ones are text.
      {"@{taldrin:a@{taldrin:b}c}", "<a@{taldrin:b>c}", {"a@{taldrin:b"}},
      {"@{taldrin:multi\nline}", "<multi\nline>", {"multi\nline"}},
  };
  for (const auto& c : cases) {
    // A fresh Recorder per case keeps one case's references out of the next case's expected list.
    Recorder r;
    EXPECT_THAT(expand_secret_placeholders(c.text, r.resolver()), IsOkAnd(std::string(c.expanded)))
        << c.text;
    EXPECT_EQ(r.calls, c.calls) << c.text;
  }
}

TEST(ExpandSecretPlaceholders, ReplacementsAreNotScannedAgain) {
  int calls = 0;
  auto resolver = [&](std::string_view) -> td::Result<std::string, std::string> {
    ++calls;
    // The answer is itself a complete placeholder; a second scan would call the resolver again and
    // raise the count above one.
    return std::string("@{taldrin:inner}");
  };
  EXPECT_THAT(expand_secret_placeholders("v=@{taldrin:outer};", resolver),
              IsOkAnd(std::string("v=@{taldrin:inner};")));
  EXPECT_EQ(calls, 1);
}

TEST(ExpandSecretPlaceholders, FailsWithoutPartialOutput) {
  Recorder r;
  EXPECT_THAT(expand_secret_placeholders("@{taldrin:a} then @{taldrin:b", r.resolver()),
              IsErrWith(std::string("unterminated placeholder")));
  // The first placeholder is resolved before the open one is reached, so the resolver has run once
  // although the call fails.
  EXPECT_EQ(r.calls, std::vector<std::string>{"a"});

  std::vector<std::string> seen;
  auto refusing = [&](std::string_view ref) -> td::Result<std::string, std::string> {
    seen.emplace_back(ref);
    if (ref == "no") return std::unexpected(std::string("secret no is not granted"));
    return std::string("ok");
  };
  EXPECT_THAT(expand_secret_placeholders("@{taldrin:yes}@{taldrin:no}@{taldrin:later}", refusing),
              IsErrWith(std::string("secret no is not granted")));
  // The refusal stops the scan, so "later" does not reach the resolver.
  EXPECT_EQ(seen, (std::vector<std::string>{"yes", "no"}));
}

TEST(SecretPlaceholder, WritesTheFormExpansionReads) {
  EXPECT_EQ(secret_placeholder("db-pass"), "@{taldrin:db-pass}");
  std::vector<std::string> seen;
  auto filled =
      expand_secret_placeholders("a=" + secret_placeholder("x"),
                                 [&](std::string_view ref) -> td::Result<std::string, std::string> {
                                   seen.emplace_back(ref);
                                   return std::string("1");
                                 });
  // A failure has to end the test here, since the dereference below needs a value.
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(*filled, "a=1");
  EXPECT_EQ(seen, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace td::core
