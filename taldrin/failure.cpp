/*
 * Builds and prints the error that a command ends with. context() moves the old message to the
 * front of the causes and puts the new one in its place, and error_report() lays out that chain as
 * the text process_entry writes. internal_error() bypasses both and ends the process itself.
 */
#include "taldrin/failure.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace td::taldrin {

Failure Failure::context(std::string outer) const& {
  Failure copy = *this;
  // The move selects the overload below; without it this function would call itself without end.
  return std::move(copy).context(std::move(outer));
}

Failure Failure::context(std::string outer) && {
  std::vector<std::string> chain;
  chain.reserve(causes.size() + 1);
  chain.push_back(std::move(message));
  for (auto& cause : causes) chain.push_back(std::move(cause));
  return Failure(std::move(outer), std::move(chain));
}

namespace {

// Lines after the first of a multi-line cause stay under its text.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!first) out += indent;
    out += line;
    out += '\n';
    first = false;
    // Tested after the append, so an empty text still gives one line.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace

std::string error_report(const Failure& failure) {
  std::string out = "Error: ";
  append_indented(out, failure.message, "       ");
  if (failure.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (failure.causes.size() == 1) {
    out += "    ";
    append_indented(out, failure.causes.front(), "    ");
    return out;
  }
  for (std::size_t i = 0; i < failure.causes.size(); ++i) {
    std::string head = fmt::format("    {}: ", i);
    out += head;
    // The indent follows the number's width: 7 columns for "    0: ", 8 for "    10: ".
    append_indented(out, failure.causes[i], std::string(head.size(), ' '));
  }
  return out;
}

void internal_error(std::string_view what) {
  std::string line = fmt::format("internal error: {}\n", what);
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // _Exit flushes no streams and runs no destructors or exit handlers, hence the explicit flushes
  // above.
  std::_Exit(101);
}

}  // namespace td::taldrin
