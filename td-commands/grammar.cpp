/*
 * Builds command declarations, renders usage and help from them, and parses command lines against
 * them. The builders make plain declarations; finish_command then adds help, version and the
 * root's global arguments across the tree, and has to run before parsing for these to be
 * recognised. The parser goes down one level per subcommand and stores values by argument id; once
 * the words are used up it checks conflicts and requirements and fills in environment values and
 * defaults. Arguments are told apart by address, so the tree must not move or change during a
 * parse.
 */
#include "td-commands/grammar.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "td-core/unicode.hpp"

namespace td::commands {

// The id also gives the long name, with dashes for underscores: no_wait becomes --no-wait, while
// its value is still looked up as no_wait. It is copied into long_name before the move below
// empties it.
ArgDecl option(std::string id, std::string value_name, std::string help) {
  ArgDecl a;
  a.long_name = id;
  std::replace(a.long_name->begin(), a.long_name->end(), '_', '-');
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

ArgDecl flag(std::string id, std::string help) {
  ArgDecl a = option(std::move(id), "", std::move(help));
  a.action = ArgAction::set_true;
  return a;
}

ArgDecl positional(std::string id, std::string value_name, std::string help, bool required) {
  ArgDecl a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.required = required;
  return a;
}

ArgDecl integer_option(std::string id, std::string value_name, std::string help) {
  ArgDecl a = option(std::move(id), std::move(value_name), std::move(help));
  a.kind = ValueKind::integer;
  return a;
}

ArgDecl path_option(std::string id, std::string value_name, std::string help) {
  ArgDecl a = option(std::move(id), std::move(value_name), std::move(help));
  a.kind = ValueKind::path;
  return a;
}

// option() derives a long name from the id, which the given one then replaces, so an id such as
// files can belong to an option --file.
ArgDecl list_option(std::string id, std::string long_name, std::string value_name,
                    std::string help) {
  ArgDecl a = option(std::move(id), std::move(value_name), std::move(help));
  a.long_name = std::move(long_name);
  a.action = ArgAction::append;
  return a;
}

ArgDecl positional_list(std::string id, std::string value_name, std::string help, bool required) {
  ArgDecl a = positional(std::move(id), std::move(value_name), std::move(help), required);
  a.action = ArgAction::append;
  return a;
}

CommandDecl command(std::string name, std::string about) {
  CommandDecl c;
  c.name = std::move(name);
  c.about = std::move(about);
  return c;
}

// With both flags set, a line that ends at the group is refused: with the group's help when no
// word follows its name, otherwise with an error listing the subcommands.
CommandDecl group(std::string name, std::string about, std::vector<CommandDecl> subcommands) {
  CommandDecl c = command(std::move(name), std::move(about));
  c.subcommands = std::move(subcommands);
  c.subcommand_required = true;
  c.help_when_empty = true;
  return c;
}

// Gives the first value only; a list needs all(). An id with an empty list counts as absent, like
// an unknown one.
std::optional<std::string> Matches::value(const std::string& id) const {
  auto it = values.find(id);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::vector<std::string> Matches::all(const std::string& id) const {
  auto it = values.find(id);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

// A flag that was not given holds "false" after a parse, and an id without a value compares
// unequal to "true", so both give false.
bool Matches::flag(const std::string& id) const { return value(id) == "true"; }

// Joins the subcommand names from here down, without the program's own name: after "prog a b" the
// root gives "a b" and the leaf gives an empty string.
std::string Matches::path() const {
  if (!sub) return "";
  std::string below = sub->path();
  return below.empty() ? sub_name : sub_name + " " + below;
}

// The reference points at this object or at one kept alive through its sub chain, so it must not
// outlive the root.
const Matches& Matches::leaf() const { return sub ? sub->leaf() : *this; }

namespace {

const ArgDecl kHelpFlag = [] {
  ArgDecl a;
  a.id = "help";
  a.long_name = "help";
  a.short_name = 'h';
  a.help = "Print help";
  a.action = ArgAction::help;
  return a;
}();

void finish_into(CommandDecl& cmd) {
  cmd.args.push_back(kHelpFlag);
  for (auto& sub : cmd.subcommands) finish_into(sub);
  // The help command is appended after the recursion, with its own --help added by hand; going
  // through finish_into as well would give it that flag twice. A command without subcommands gets
  // only the flag.
  if (!cmd.subcommands.empty()) {
    CommandDecl help = command("help", "Print this message or the help of the given subcommand(s)");
    help.args.push_back(kHelpFlag);
    cmd.subcommands.push_back(std::move(help));
  }
}

std::string option_display(const ArgDecl& a) {
  if (a.positional()) return "<" + a.value_name + ">";
  // An argument that is not positional must have a long or a short name, since the short one is
  // read here without a check.
  std::string text = a.long_name ? "--" + *a.long_name : std::string("-") + *a.short_name;
  if (a.takes_value()) text += " <" + a.value_name + ">";
  return text;
}

const CommandDecl* find_sub(const CommandDecl& command, std::string_view name) {
  for (const auto& s : command.subcommands)
    if (s.name == name) return &s;
  return nullptr;
}

// Jaro similarity of two texts (byte-wise), 0 to 1.
double jaro_similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Equal bytes count as a match only when their positions differ by at most `reach`. For lengths
  // 4 and 3 the window is 2 and the reach 1.
  const std::size_t window = std::max(a.size(), b.size()) / 2;
  const std::size_t reach = window > 0 ? window - 1 : 0;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t from = i > reach ? i - reach : 0;
    const std::size_t to = std::min(b.size(), i + reach + 1);
    for (std::size_t j = from; j < to; ++j) {
      // A byte of b is used up by its first match, so a repeated letter in a cannot match it
      // twice.
      if (b_hit[j] || a[i] != b[j]) continue;
      a_hit[i] = b_hit[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  std::size_t half_transpositions = 0;
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    // Walks the matched bytes of both texts in parallel; each pair that differs is half of a
    // transposition.
    if (a[i] != b[j]) ++half_transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  // For "json" against "jsn" three bytes match in order, which gives (3/4 + 3/3 + 3/3) / 3, about
  // 0.92.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(half_transpositions) / 2.0) / m) /
         3.0;
}

// The possible value most like the refused one, when one is alike enough;
// the later one wins a tie.
std::optional<std::string> similar_value(const std::vector<std::string>& values,
                                         std::string_view refused) {
  std::optional<std::string> best;
  double best_score = 0.7;
  for (const auto& v : values) {
    const double score = jaro_similarity(v, refused);
    // Equality counts only once there is a best value, so a score of exactly 0.7 suggests nothing.
    if (score > best_score || (best && score == best_score)) {
      best = v;
      best_score = score;
    }
  }
  return best;
}

// Why `text` is no integer of the argument's range, if it is not one.
std::optional<std::string> integer_refusal(const ArgDecl& a, std::string_view text) {
  if (text.empty()) return "cannot parse integer from empty string";
  const bool negative = text.front() == '-';
  std::string_view digits = text.front() == '-' || text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return "invalid digit found in string";
  // Accumulate towards the sign so that the most negative value fits.
  std::int64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const int d = c - '0';
    // The scan goes on after an overflow, so that a later character that is no digit is still
    // reported as an invalid digit rather than as a size problem.
    if (overflow) continue;
    // Tests before multiplying, since signed overflow is undefined. The division truncates towards
    // zero: at -922337203685477580 the digit 8 passes and gives exactly the minimum, while 9 moves
    // the limit to -922337203685477579 and is refused.
    if (negative ? value < (std::numeric_limits<std::int64_t>::min() + d) / 10
                 : value > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 + (negative ? -d : d);
  }
  if (overflow)
    return negative ? "number too small to fit in target type"
                    : "number too large to fit in target type";
  if (value < a.min || value > a.max)
    return fmt::format("{} is not in {}..={}", text, a.min, a.max);
  return std::nullopt;
}

// Takes the whole unsigned 64-bit range and has no bounds of its own. A leading "+" is skipped,
// but "-" is left in the digits, so "-1" is refused for an invalid digit.
std::optional<std::string> natural_refusal(std::string_view text) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return "invalid digit found in string";
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return "number too large to fit in target type";
  return std::nullopt;
}

ParseStop usage_stop(std::string_view message, const CommandDecl& command,
                     const std::string& full_name) {
  return ParseStop{ParseStop::Kind::usage,
                   fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n",
                               message, render_usage(command, full_name))};
}

}  // namespace

CommandDecl finish_command(CommandDecl root) {
  // The copies keep their global mark, by which the parser stores their values at the root and
  // leaves their defaults to the root level.
  std::vector<ArgDecl> globals;
  for (const auto& a : root.args)
    if (a.global) globals.push_back(a);
  finish_into(root);
  // Added after finish_into, so only the root gets --version and it is listed after --help.
  if (root.version) {
    ArgDecl v;
    v.id = "version";
    v.long_name = "version";
    v.short_name = 'V';
    v.help = "Print version";
    v.action = ArgAction::version;
    root.args.push_back(v);
  }
  // Globals are the root's own; copy them below it.
  for (auto& sub : root.subcommands) {
    // A std::function because the lambda calls itself. Globals go in front of a command's own
    // arguments, so lookup by name meets them first and help lists them first. The generated help
    // commands are covered too, since they exist by now.
    std::function<void(CommandDecl&)> add = [&](CommandDecl& c) {
      std::vector<ArgDecl> args = globals;
      for (auto& a : c.args) args.push_back(std::move(a));
      c.args = std::move(args);
      for (auto& s : c.subcommands) add(s);
    };
    add(sub);
  }
  return root;
}

std::string render_usage(const CommandDecl& command, const std::string& full_name) {
  std::string usage = full_name;
  bool has_optional = false;
  std::vector<std::string> required;
  std::vector<std::string> positionals;
  // A group that the command needs one member of shows as one required
  // choice, at the place of its first member: its members are all declared
  // required, each excused by the others.
  const auto shown_as_choice = [&](const std::string& group) {
    if (group.empty()) return false;
    bool all_required = true;
    // One visible option of the group that is not required is enough to show all of them as
    // ordinary options.
    for (const auto& a : command.args)
      if (a.group == group && !a.hidden && !a.positional()) all_required = all_required && a.required;
    return all_required;
  };
  std::vector<std::string> choices_shown;
  for (const auto& a : command.args) {
    if (a.hidden) continue;
    if (a.positional()) {
      const std::string repeat = a.action == ArgAction::append ? "..." : "";
      positionals.push_back(a.required ? "<" + a.value_name + ">" + repeat
                                       : "[" + a.value_name + "]" + repeat);
    } else if (shown_as_choice(a.group)) {
      // The first member prints the whole choice, such as <--file <PATH>|--stdin>, and the later
      // ones are skipped.
      if (std::find(choices_shown.begin(), choices_shown.end(), a.group) != choices_shown.end())
        continue;
      choices_shown.push_back(a.group);
      std::vector<std::string> members;
      for (const auto& m : command.args)
        if (m.group == a.group && !m.hidden && !m.positional()) members.push_back(option_display(m));
      required.push_back("<" + fmt::format("{}", fmt::join(members, "|")) + ">");
    } else if (a.required) {
      required.push_back(option_display(a));
    } else {
      has_optional = true;
    }
  }
  // The parts are collected first because their order is fixed: options, required options,
  // positionals, subcommand, wherever the arguments were declared.
  if (has_optional) usage += " [OPTIONS]";
  for (const auto& r : required) usage += " " + r;
  for (const auto& p : positionals) usage += " " + p;
  if (!command.subcommands.empty())
    usage += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return usage;
}

std::string render_help(const CommandDecl& command, const std::string& full_name,
                        const EnvGetter& env) {
  std::string out;
  if (!command.about.empty()) out += command.about + "\n\n";
  out += "Usage: " + render_usage(command, full_name) + "\n";
  const auto section = [&](std::string_view title,
                           const std::vector<std::pair<std::string, std::string>>& rows) {
    if (rows.empty()) return;
    // Widths are counted in code points, so a name with multi-byte characters still lines up. With
    // a widest entry of 10, one of 6 gets 10 - 6 + 2 = 6 spaces before its help.
    std::size_t width = 0;
    for (const auto& [left, _] : rows) width = std::max(width, core::count_code_points(left));
    out += fmt::format("\n{}:\n", title);
    for (const auto& [left, right] : rows) {
      std::string line = "  " + left;
      if (!right.empty())
        line += std::string(width - core::count_code_points(left) + 2, ' ') + right;
      out += line + "\n";
    }
  };
  std::vector<std::pair<std::string, std::string>> commands;
  for (const auto& s : command.subcommands) commands.emplace_back(s.name, s.about);
  section("Commands", commands);
  std::vector<std::pair<std::string, std::string>> positionals;
  std::vector<std::pair<std::string, std::string>> options;
  for (const auto& a : command.args) {
    if (a.hidden) continue;
    std::string help = a.help;
    const auto add_note = [&](const std::string& note) {
      help += help.empty() ? note : " " + note;
    };
    if (a.env) {
      // A hidden value, an unset variable and a missing getter all print as "[env: NAME=]", so
      // help does not reveal a value marked hide_env_value.
      std::optional<std::string> current;
      if (env && !a.hide_env_value) current = env(*a.env);
      add_note(fmt::format("[env: {}={}]", *a.env, current.value_or("")));
    }
    if (!a.defaults.empty()) add_note(fmt::format("[default: {}]", a.defaults.front()));
    if (!a.possible_values.empty())
      add_note(fmt::format("[possible values: {}]", fmt::join(a.possible_values, ", ")));
    if (a.positional()) {
      positionals.emplace_back(option_display(a), help);
    } else {
      // The four spaces take the place of "-x, ", which keeps long names in one column. An option
      // with only a short name has the comma and space cut off again by the resize.
      std::string left = a.short_name ? fmt::format("-{}, ", *a.short_name) : "    ";
      if (a.long_name) {
        left += "--" + *a.long_name;
      } else {
        left.resize(2);
      }
      if (a.takes_value()) left += " <" + a.value_name + ">";
      options.emplace_back(left, help);
    }
  }
  section("Arguments", positionals);
  section("Options", options);
  return out;
}

namespace {

// One command entered on the line. `matches` points at the parser's root matches or at a sub owned
// by its parent, and next_positional is the index of the positional that the next plain word
// fills.
struct Level {
  const CommandDecl* decl;
  std::string full_name;
  Matches* matches;
  std::size_t next_positional = 0;
  bool any_words = false;
  bool options_seen = false;
};

// Good for one run: the first level points at root_matches_, which run() moves out at the end, so
// a Parser must not be copied, moved or run again. Its methods return a stop to end the parse and
// nullopt to go on.
class Parser {
 public:
  Parser(const CommandDecl& root, const EnvGetter& env) : env_(env) {
    levels_.push_back(Level{&root, root.name, &root_matches_});
  }

  ParseOutcome run(const std::vector<std::string>& words) {
    // The first word is the program's own name. The option methods advance i past the values they
    // consume.
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string& word = words[i];
      // Set before the word is handled, so a subcommand's name marks its parent and the new level
      // starts without words.
      levels_.back().any_words = true;
      // Only the first "--" is dropped; after it each word is a positional value, a second "--"
      // included.
      if (!rest_positional_ && word == "--") {
        rest_positional_ = true;
        continue;
      }
      std::optional<ParseStop> stop;
      // A lone "-" is a plain word. So is "-5" when the next positional takes signed numbers or
      // hyphen values; otherwise it is read as short options.
      const bool option_word = !rest_positional_ && word.size() > 1 && word[0] == '-' &&
                               !(negative_number(word) && takes_negative(next_positional()));
      if (option_word) levels_.back().options_seen = true;
      if (!option_word)
        stop = word_argument(words, i);
      else if (word.starts_with("--"))
        stop = long_option(words, i);
      else
        stop = short_options(words, i);
      if (stop) return {std::nullopt, std::move(stop)};
      if (help_from_) return help_command(words, *help_from_);
    }
    if (auto stop = finish()) return {std::nullopt, std::move(stop)};
    return {std::move(root_matches_), std::nullopt};
  }

 private:
  Level& top() { return levels_.back(); }

  const ArgDecl* find_long(std::string_view name) {
    for (const auto& a : top().decl->args)
      if (a.long_name && *a.long_name == name) return &a;
    return nullptr;
  }
  const ArgDecl* find_short(char c) {
    for (const auto& a : top().decl->args)
      if (a.short_name && *a.short_name == c) return &a;
    return nullptr;
  }

  Matches& store_of(const ArgDecl& a) { return a.global ? root_matches_ : *top().matches; }

  std::optional<ParseStop> error(std::string_view message) {
    return usage_stop(message, *top().decl, top().full_name);
  }

  // Records one occurrence of `a` with `value` (for value-taking actions).
  std::optional<ParseStop> occur(const ArgDecl& a, std::optional<std::string> value) {
    // Kept in order of first use, so that conflict() can tell the later argument from the earlier
    // one.
    if (std::find(given_.begin(), given_.end(), &a) == given_.end()) given_.push_back(&a);
    switch (a.action) {
      case ArgAction::help:
        return ParseStop{ParseStop::Kind::help, render_help(*top().decl, top().full_name, env_)};
      case ArgAction::version:
        return ParseStop{ParseStop::Kind::version,
                         fmt::format("{} {}\n", levels_.front().decl->name,
                                     levels_.front().decl->version.value_or(""))};
      case ArgAction::set_true: store_of(a).values[a.id] = {"true"}; return std::nullopt;
      case ArgAction::count: {
        auto& v = store_of(a).values[a.id];
        const int n = v.empty() ? 0 : std::stoi(v.front());
        v = {std::to_string(n + 1)};
        return std::nullopt;
      }
      case ArgAction::set:
      case ArgAction::append: break;
    }
    // Only actions that take a value get this far, and their callers pass one, so *value is
    // present. Paths may hold any bytes; other kinds must be valid UTF-8.
    if (a.kind != ValueKind::path && !core::is_valid_utf8(*value)) {
      // A value of a fixed set is refused like any other that is none of
      // its names, shown with its invalid sequences replaced.
      if (!a.possible_values.empty())
        if (auto stop = check_possible(a, core::to_valid_utf8(*value))) return stop;
      return error(fmt::format("invalid UTF-8 was detected in one or more arguments"));
    }
    std::vector<std::string> parts;
    // Empty parts are kept: with a comma as delimiter, "a,,b" gives "a", "" and "b".
    if (a.delimiter) {
      std::string_view rest = *value;
      for (auto cut = rest.find(*a.delimiter); cut != std::string_view::npos;
           cut = rest.find(*a.delimiter)) {
        parts.emplace_back(rest.substr(0, cut));
        rest.remove_prefix(cut + 1);
      }
      parts.emplace_back(rest);
    } else {
      parts.push_back(*value);
    }
    // All parts are checked before the first is stored, and the number format comes before the set
    // of possible values.
    for (const auto& part : parts) {
      std::optional<std::string> why;
      if (a.kind == ValueKind::integer) why = integer_refusal(a, part);
      if (a.kind == ValueKind::natural) why = natural_refusal(part);
      if (why)
        return error(fmt::format("invalid value '{}' for '{}': {}", part, option_display(a), *why));
    }
    for (auto& part : parts) {
      if (auto stop = check_possible(a, part)) return stop;
    }
    auto& values = store_of(a).values[a.id];
    // Tested by occurrence, not by stored values, so one occurrence of a delimited option may
    // store several. Since the value was checked first, a bad second value is reported as invalid
    // rather than as repeated.
    if (a.action == ArgAction::set && seen_.contains(&a))
      return error(
          fmt::format("the argument '{}' cannot be used multiple times", option_display(a)));
    seen_.insert(&a);
    for (auto& part : parts) values.push_back(std::move(part));
    return std::nullopt;
  }

  std::optional<ParseStop> check_possible(const ArgDecl& a, const std::string& v) {
    const std::optional<std::string> value = v;
    if (!a.possible_values.empty() && std::find(a.possible_values.begin(), a.possible_values.end(),
                                                *value) == a.possible_values.end()) {
      std::string message =
          fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", *value,
                      option_display(a), fmt::join(a.possible_values, ", "));
      if (auto tip = similar_value(a.possible_values, *value))
        message += fmt::format("\n\n  tip: a similar value exists: '{}'", *tip);
      return error(message);
    }
    return std::nullopt;
  }

  // A minus sign and digits: a value where a signed number is taken.
  static bool negative_number(std::string_view word) {
    return word.size() > 1 && word[0] == '-' &&
           std::all_of(word.begin() + 1, word.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  // The arguments a word of a minus sign and digits is a value of: signed
  // numbers, and those that take any word after them.
  static bool takes_negative(const ArgDecl* a) {
    return a != nullptr && (a->kind == ValueKind::integer || a->allow_hyphen_values);
  }

  // Decides whether the word after an option can be its value: "-" alone can, "-5" only for
  // integers or with allow_hyphen_values, and "-x" or "--" only with the latter.
  static bool value_word(const ArgDecl& a, const std::string& word) {
    return a.allow_hyphen_values || (negative_number(word) && takes_negative(&a)) ||
           !(word.size() > 1 && word[0] == '-');
  }

  // The positional argument the next plain word would fill, if any.
  const ArgDecl* next_positional() {
    const CommandDecl& decl = *top().decl;
    std::size_t seen = 0;
    const ArgDecl* last = nullptr;
    for (const auto& a : decl.args) {
      if (!a.positional()) continue;
      if (seen++ == top().next_positional) return &a;
      last = &a;
    }
    return last != nullptr && last->action == ArgAction::append ? last : nullptr;
  }

  // Further values of a list option that takes several per occurrence.
  std::optional<ParseStop> more_values(const ArgDecl& a, const std::vector<std::string>& words,
                                       std::size_t& i) {
    // Counts from 1 because the caller has recorded the first value. With max_values 3, "a b c d"
    // gives a, b and c to the option and leaves d as a plain word. Any word that starts with "-"
    // ends the list, "-5" included.
    for (std::size_t taken = 1; taken < a.max_values && a.action == ArgAction::append &&
                                i + 1 < words.size() && !words[i + 1].starts_with("-");
         ++taken)
      if (auto stop = occur(a, words[++i])) return stop;
    return std::nullopt;
  }

  std::optional<ParseStop> long_option(const std::vector<std::string>& words, std::size_t& i) {
    std::string_view body = std::string_view(words[i]).substr(2);
    std::optional<std::string> inline_value;
    // Cuts at the first "=", so "--set=a=b" gives the value "a=b". "--set=" gives an empty value,
    // which counts as supplied.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    const ArgDecl* a = find_long(body);
    // A hidden option gets the same answer as an unknown one, so its value can come only from the
    // environment or a default.
    if (!a || a->hidden) return error(fmt::format("unexpected argument '--{}' found", body));
    if (!a->takes_value()) {
      if (inline_value)
        return error(fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                 *inline_value, body));
      return occur(*a, std::nullopt);
    }
    if (!inline_value) {
      if (i + 1 >= words.size() || !value_word(*a, words[i + 1]))
        return error(
            fmt::format("a value is required for '{}' but none was supplied", option_display(*a)));
      inline_value = words[++i];
    }
    if (auto stop = occur(*a, std::move(inline_value))) return stop;
    return more_values(*a, words, i);
  }

  std::optional<ParseStop> short_options(const std::vector<std::string>& words, std::size_t& i) {
    const std::string& word = words[i];
    // Flags can be bundled, but the first option that takes a value uses up the rest of the word:
    // "-ofile", "-o=file" and "-o file" all give "file".
    for (std::size_t k = 1; k < word.size(); ++k) {
      const ArgDecl* a = find_short(word[k]);
      if (!a || a->hidden) return error(fmt::format("unexpected argument '-{}' found", word[k]));
      if (!a->takes_value()) {
        if (auto stop = occur(*a, std::nullopt)) return stop;
        continue;
      }
      std::string value = word.substr(k + 1);
      if (!value.empty() && value.front() == '=') value.erase(0, 1);
      if (value.empty()) {
        if (i + 1 >= words.size() || !value_word(*a, words[i + 1]))
          return error(fmt::format("a value is required for '{}' but none was supplied",
                                   option_display(*a)));
        value = words[++i];
      }
      return occur(*a, std::move(value));
    }
    return std::nullopt;
  }

  std::optional<ParseStop> word_argument(const std::vector<std::string>& words, std::size_t i) {
    const CommandDecl& decl = *top().decl;
    std::vector<const ArgDecl*> positionals;
    for (const auto& a : decl.args)
      if (a.positional()) positionals.push_back(&a);
    const std::string& word = words[i];
    // A word can name a subcommand only before "--" and while next_positional is 0, and with
    // args_conflict_with_subcommands only before any option of this level. Otherwise it is a
    // positional value, even if it equals a subcommand's name.
    if (!rest_positional_ && top().next_positional == 0 && !decl.subcommands.empty() &&
        !(decl.args_conflict_with_subcommands && top().options_seen)) {
      if (const CommandDecl* sub = find_sub(decl, word)) {
        if (sub->name == "help") {
          // Records where the names after "help" start; run() sees it and hands the rest of the
          // line to help_command.
          help_from_ = i + 1;
          return std::nullopt;
        }
        top().matches->sub_name = sub->name;
        top().matches->sub = std::make_shared<Matches>();
        // The parent's Matches owns this object on the heap, so the pointer stays valid when
        // levels_ grows and when root_matches_ is moved out.
        Matches* next = top().matches->sub.get();
        levels_.push_back(Level{sub, top().full_name + " " + sub->name, next});
        return std::nullopt;
      }
      // Without positionals the word could only have been a subcommand, which decides the wording
      // of the error.
      if (positionals.empty()) return error(fmt::format("unrecognized subcommand '{}'", word));
    }
    auto& slot = top().next_positional;
    if (slot >= positionals.size())
      return error(fmt::format("unexpected argument '{}' found", word));
    const ArgDecl& a = *positionals[slot];
    // A list keeps its slot and so takes all further positional words; a positional declared after
    // it is not reached.
    if (a.action != ArgAction::append) ++slot;
    return occur(a, word);
  }

  // Follows the words as subcommand names and shows the help of the last one. Options are not
  // recognised here, so "help --x" is refused as an unknown subcommand, with the usage of the
  // deepest command found.
  ParseOutcome help_command(const std::vector<std::string>& words, std::size_t from) {
    const CommandDecl* decl = top().decl;
    std::string name = top().full_name;
    for (std::size_t k = from; k < words.size(); ++k) {
      const CommandDecl* sub = find_sub(*decl, words[k]);
      if (!sub) {
        return {std::nullopt,
                usage_stop(fmt::format("unrecognized subcommand '{}'", words[k]), *decl, name)};
      }
      decl = sub;
      name += " " + sub->name;
    }
    return {std::nullopt, ParseStop{ParseStop::Kind::help, render_help(*decl, name, env_)}};
  }

  // Goes from the root to the last command, so a problem of an outer command is reported first.
  // Conflicts and requirements look only at arguments given on the line, so a value from the
  // environment or a default cannot cause a conflict.
  std::optional<ParseStop> finish() {
    for (std::size_t depth = 0; depth < levels_.size(); ++depth) {
      Level& level = levels_[depth];
      const CommandDecl& decl = *level.decl;
      if (auto stop = conflict(decl)) return stop;
      if (auto stop = unmet_requirement(decl)) return stop;
      std::vector<std::string> missing;
      for (const auto& a : decl.args) {
        if (a.global && depth > 0) continue;  // the root's, handled there
        Matches& store = a.global ? root_matches_ : *level.matches;
        // The indexing creates the entry, which is then filled from the first source that has
        // something: the command line, a non-empty environment value, the defaults, then "false"
        // for a flag or "0" for a counter.
        auto& values = store.values[a.id];
        if (values.empty() && a.env)
          if (auto v = env_(*a.env); v && !v->empty()) values.push_back(*v);
        if (values.empty() && !a.defaults.empty()) values = a.defaults;
        if (values.empty() && a.action == ArgAction::set_true) values.push_back("false");
        if (values.empty() && a.action == ArgAction::count) values.push_back("0");
        if (!values.empty()) continue;
        // `values` lives in the map node the erase frees.
        store.values.erase(a.id);
        // The entry is gone by now, so value() gives none for an optional argument that was left
        // out.
        if (a.required && !excused(decl, a)) missing.push_back(option_display(a));
      }
      if (!missing.empty()) {
        // error() prints the usage of the last level, so the deeper ones are dropped to show the
        // command that lacks the arguments.
        levels_.resize(depth + 1);
        std::string list;
        for (const auto& m : missing) list += "\n  " + m;
        return error("the following required arguments were not provided:" + list);
      }
      // Only the last command entered can lack a subcommand; those above it have one by being
      // followed by another level.
      if (depth + 1 == levels_.size() && decl.subcommand_required) {
        if (!level.any_words && decl.help_when_empty)
          return ParseStop{ParseStop::Kind::usage, render_help(decl, level.full_name, env_)};
        std::vector<std::string> names;
        for (const auto& s : decl.subcommands) names.push_back(s.name);
        return error(
            fmt::format("'{}' requires a subcommand but one was not provided\n  "
                        "[subcommands: {}]",
                        level.full_name, fmt::join(names, ", ")));
      }
    }
    return std::nullopt;
  }

  // Symmetric: a shared non-empty group excludes, and so does a conflicts_with entry on either
  // side, so it is enough to declare a conflict once.
  static bool exclude(const ArgDecl& a, const ArgDecl& b) {
    if (&a == &b) return false;
    if (!a.group.empty() && a.group == b.group) return true;
    const auto names = [](const ArgDecl& x, const ArgDecl& y) {
      return std::find(x.conflicts_with.begin(), x.conflicts_with.end(), y.id) !=
             x.conflicts_with.end();
    };
    return names(a, b) || names(b, a);
  }

  bool is_given(const ArgDecl& a) const {
    return std::find(given_.begin(), given_.end(), &a) != given_.end();
  }

  // The first argument given that excludes one given earlier on `decl`.
  std::optional<ParseStop> conflict(const CommandDecl& decl) {
    // The outer loop runs over the later argument, so the report names the first one on the line
    // that clashed. If both --b and --c exclude --a, then "--a --b --c" reports --b with --a.
    for (std::size_t j = 0; j < given_.size(); ++j) {
      for (std::size_t i = 0; i < j; ++i) {
        const ArgDecl& later = *given_[j];
        const ArgDecl& earlier = *given_[i];
        if (!owns(decl, later) || !owns(decl, earlier) || !exclude(later, earlier)) continue;
        levels_.resize(std::min(levels_.size(), level_of(decl) + 1));
        return error(fmt::format("the argument '{}' cannot be used with '{}'",
                                 option_display(later), option_display(earlier)));
      }
    }
    return std::nullopt;
  }

  // Compares addresses, because each command has its own copy of a global argument and only the
  // copy that was matched counts as given.
  static bool owns(const CommandDecl& decl, const ArgDecl& a) {
    return std::any_of(decl.args.begin(), decl.args.end(),
                       [&a](const ArgDecl& x) { return &x == &a; });
  }

  std::optional<ParseStop> unmet_requirement(const CommandDecl& decl) {
    for (const ArgDecl* a : given_) {
      if (!owns(decl, *a)) continue;
      for (const auto& id : a->requires_ids) {
        // The required ids are looked up among this command's own arguments; an id that none of
        // them has is passed over.
        for (const auto& b : decl.args) {
          if (b.id != id || is_given(b)) continue;
          levels_.resize(std::min(levels_.size(), level_of(decl) + 1));
          return error("the following required arguments were not provided:\n  " +
                       option_display(b));
        }
      }
    }
    return std::nullopt;
  }

  std::size_t level_of(const CommandDecl& decl) const {
    for (std::size_t d = 0; d < levels_.size(); ++d)
      if (levels_[d].decl == &decl) return d;
    return levels_.size() - 1;
  }

  // This is what makes a group of required options a choice: giving one excuses the others, and
  // giving none reports them all as missing.
  bool excused(const CommandDecl& decl, const ArgDecl& a) const {
    for (const auto& other : decl.args)
      if (exclude(a, other) && is_given(other)) return true;
    return false;
  }

  // Held by reference, so the getter must outlive the parser; in parse_command_line it does, as
  // the parser is a temporary there.
  const EnvGetter& env_;
  Matches root_matches_;
  std::vector<Level> levels_;
  // The arguments whose values passed all checks and were stored; a set argument found here again
  // is refused as repeated.
  std::set<const ArgDecl*> seen_;
  std::vector<const ArgDecl*> given_;  // on the command line, in order of first use
  bool rest_positional_ = false;
  std::optional<std::size_t> help_from_;
};

}  // namespace

ParseOutcome parse_command_line(const CommandDecl& root, const std::vector<std::string>& words,
                                const EnvGetter& env) {
  return Parser(root, env).run(words);
}

}  // namespace td::commands
