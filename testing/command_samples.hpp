#pragma once
// For tests that run every command of the client: each command path of
// the registry with the fewest arguments its grammar accepts, so that the
// command's body runs. Values are placeholders: a text "x", the first of
// a fixed set, the smallest integer allowed, and for a path the file the
// caller names (a JSON object, so that commands reading one get past it).

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "td-commands/cli.hpp"
#include "td-commands/grammar.hpp"
#include "td-commands/registry.hpp"

namespace td::testing {

struct CommandSample {
  std::string path;               // "team member add"
  std::vector<std::string> args;  // the words after the program name
  const td::commands::CommandDecl* decl = nullptr;
};

inline std::vector<std::string> path_words(const std::string& path) {
  std::vector<std::string> words;
  std::istringstream in(path);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

inline std::string sample_value(const td::commands::ArgDecl& arg,
                                const std::filesystem::path& file) {
  using td::commands::ValueKind;
  if (!arg.possible_values.empty()) return arg.possible_values.front();
  switch (arg.kind) {
    case ValueKind::path: return file.string();
    case ValueKind::integer: return std::to_string(std::max<std::int64_t>(arg.min, 1));
    case ValueKind::natural: return "1";
    case ValueKind::text: break;
  }
  return "x";
}

// The required arguments of `command`, one member of each group, and
// what those need in turn.
inline std::vector<std::string> sample_arguments(const td::commands::CommandDecl& command,
                                                 const std::filesystem::path& file) {
  using td::commands::ArgAction;
  using td::commands::ArgDecl;
  std::set<std::string> given, groups;
  std::vector<const ArgDecl*> chosen;
  const auto find = [&](const std::string& id) -> const ArgDecl* {
    for (const auto& a : command.args)
      if (a.id == id) return &a;
    return nullptr;
  };
  std::vector<const ArgDecl*> wanted;
  for (const auto& a : command.args)
    if (a.required && !a.global && a.action != ArgAction::help && a.action != ArgAction::version)
      wanted.push_back(&a);
  while (!wanted.empty()) {
    const ArgDecl* a = wanted.front();
    wanted.erase(wanted.begin());
    if (given.contains(a->id)) continue;
    if (!a->group.empty() && groups.contains(a->group)) continue;
    if (std::any_of(a->conflicts_with.begin(), a->conflicts_with.end(),
                    [&](const std::string& id) { return given.contains(id); }))
      continue;
    given.insert(a->id);
    if (!a->group.empty()) groups.insert(a->group);
    chosen.push_back(a);
    for (const auto& id : a->requires_ids)
      if (const ArgDecl* needed = find(id)) wanted.push_back(needed);
  }
  std::vector<std::string> options, positionals;
  for (const ArgDecl* a : chosen) {
    if (a->positional()) continue;
    options.push_back(a->long_name ? "--" + *a->long_name : std::string("-") + *a->short_name);
    if (a->takes_value()) options.push_back(sample_value(*a, file));
  }
  // Positionals in their declared order.
  for (const auto& a : command.args)
    if (a.positional() && given.contains(a.id)) positionals.push_back(sample_value(a, file));
  options.insert(options.end(), positionals.begin(), positionals.end());
  return options;
}

// Every command path of the registry, in its order, with a sample line.
inline std::vector<CommandSample> every_command_sample(const std::filesystem::path& file) {
  static const td::commands::CommandDecl root =
      td::commands::finish_command(td::commands::define_cli_command());
  static const auto entries = td::commands::collect_command_entries(root);
  std::vector<CommandSample> out;
  for (const auto& [path, command] : entries) {
    CommandSample sample{path, path_words(path), &command};
    for (auto& word : sample_arguments(command, file)) sample.args.push_back(std::move(word));
    out.push_back(std::move(sample));
  }
  return out;
}

// Parses a sample line against the whole grammar, as the client would.
inline td::commands::ParseOutcome parse_sample(const CommandSample& sample) {
  static const td::commands::CommandDecl root =
      td::commands::finish_command(td::commands::define_cli_command());
  std::vector<std::string> words = {"taldctl"};
  words.insert(words.end(), sample.args.begin(), sample.args.end());
  return td::commands::parse_command_line(root, words,
                                          [](const std::string&) { return std::nullopt; });
}

}  // namespace td::testing
