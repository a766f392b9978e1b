#pragma once
// Test helpers: command lines of the client parsed against the whole
// grammar, and tables of accepted and refused lines.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "td-commands/cli.hpp"
#include "td-commands/grammar.hpp"

namespace td::commands::lines {

inline std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words = {"taldctl"};
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w == "''" ? "" : w);
  return words;
}

inline ParseOutcome parse_line(const std::string& line,
                               const std::map<std::string, std::string>& env = {}) {
  static const CommandDecl root = finish_command(define_cli_command());
  return parse_command_line(root, split_words(line),
                            [&env](const std::string& name) -> std::optional<std::string> {
                              auto it = env.find(name);
                              if (it == env.end()) return std::nullopt;
                              return it->second;
                            });
}

// The message of a usage error, without "error: " and the usage lines.
inline std::string usage_message(const ParseStop& stop) {
  std::string text = stop.text;
  if (text.starts_with("error: ")) text.erase(0, 7);
  if (auto cut = text.find("\n\nUsage: "); cut != std::string::npos) text.resize(cut);
  return text;
}

// A line that parses, with the values it must give (ids of the innermost
// command; several values joined by "|"; "-" for absent).
struct Accepted {
  std::string line;
  std::map<std::string, std::string> values;
};

inline void expect_accepted(const std::vector<Accepted>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto outcome = parse_line(c.line);
    ASSERT_TRUE(outcome.matches) << outcome.stop->text;
    const Matches& leaf = outcome.matches->leaf();
    for (const auto& [id, expected] : c.values) {
      std::string got;
      for (const auto& v : leaf.all(id)) got += (got.empty() ? "" : "|") + v;
      if (leaf.all(id).empty()) got = "-";
      EXPECT_EQ(got, expected) << id;
    }
  }
}

// A line the parser refuses, with its message as shown after "error: ".
struct Refused {
  std::string line;
  std::string message;
};

inline void expect_refused(const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto outcome = parse_line(c.line);
    ASSERT_TRUE(outcome.stop);
    EXPECT_EQ(outcome.stop->kind, ParseStop::Kind::usage);
    EXPECT_EQ(usage_message(*outcome.stop), c.message);
  }
}

}  // namespace td::commands::lines
