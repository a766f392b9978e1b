// The user's guide walked as a user follows it: getting-started.md, the
// Vector and Alloy pages, the operations page and the tests page, block by
// block, in one shell, against the server `scripts/run` serves from a fresh
// ./var/ of a checkout made of the built programs, the real scripts/run and
// a scripts/build with nothing left to build. The test fails when a command
// fails or its output no longer shows what the guide shows after it.
//
// What a fenced block is for, an HTML comment on the line before it says
// (rendered pages show nothing of it):
//
//   <!-- guide: run -->              run its `$ ` commands in order and
//                                    compare what each prints (standard
//                                    output and error, as a terminal shows
//                                    them) with the lines after it
//   <!-- guide: run; exit 3 -->      its last command ends with status 3
//                                    (the others always with 0)
//   <!-- guide: run; server stopped -->
//                                    stop scripts/run first, as Ctrl-C does
//   <!-- guide: run; typed: the API token of alice -->
//                                    its commands run at a terminal, where
//                                    the person pastes that token at the
//                                    prompt; the test makes it through the
//                                    route the signed-in page calls
//   <!-- guide: run; at a terminal -->
//                                    its commands run at a terminal (a
//                                    program that writes JSON lines
//                                    elsewhere)
//   <!-- guide: serve -->            `$ scripts/run`, started in a
//                                    terminal of its own; its output until
//                                    it serves is compared
//   <!-- guide: file PATH -->        the block is the file PATH, written in
//                                    the shell's directory
//   <!-- guide: skip; REASON -->     not run here; the test says so
//
// A command line ending in `\` goes on on the next. In an output, `…`
// alone on a line stands for any number of lines and within a line for
// any text; trailing blanks do not count. The guide's ports 8443 and 8444
// become the two the test serves on. Every `console` block of these pages
// carries such a comment.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/api_app.hpp"
#include "testing/exec_args.hpp"
#include "testing/files.hpp"
#include "testing/markdown.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"

namespace td::taldctl {
namespace {

namespace fs = std::filesystem;
using namespace td::testing;

// The pages, in the order a user reads them; each after the first starts in
// the checkout's directory.
const std::vector<std::string> kPages = {"docs/getting-started.md", "docs/agents/vector.md",
                                         "docs/agents/alloy.md", "docs/operations.md",
                                         "docs/tests.md"};

constexpr std::chrono::seconds kCommandLimit{180};

// ---- what the pages say --------------------------------------------------------------

struct GuideCommand {
  std::size_t line = 0;
  std::string text;                   // continuation lines joined by line ends
  std::vector<std::string> expected;  // the lines the guide shows after it
};

enum class BlockKind { run, serve, file, skip };

struct GuideBlock {
  std::string where;  // "docs/getting-started.md:123"
  BlockKind kind = BlockKind::run;
  std::string argument;  // file: its path; skip: why
  int exit_status = 0;
  bool server_stopped = false;
  std::optional<std::string> typed_token_of;
  bool at_terminal = false;
  std::string text;
  std::vector<GuideCommand> commands;
};

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::vector<GuideCommand> console_commands(const std::string& text, std::size_t first_line) {
  std::vector<GuideCommand> commands;
  const auto lines = markdown_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("$ ")) {
      GuideCommand command{first_line + i, line.substr(2), {}};
      while (command.text.ends_with("\\") && i + 1 < lines.size())
        command.text += "\n" + lines[++i];
      commands.push_back(std::move(command));
    } else if (!commands.empty()) {
      commands.back().expected.push_back(line);
    }
  }
  return commands;
}

// The blocks of a page that a comment marks; a fault for every console
// block without one and every mark that does not read.
std::vector<GuideBlock> read_guide_page(const fs::path& root, const std::string& page,
                                        std::vector<std::string>& faults) {
  std::vector<GuideBlock> blocks;
  for (const auto& fenced : fenced_blocks(slurp(root / page))) {
    const std::string where = fmt::format("{}:{}", page, fenced.line);
    if (!fenced.comment || !fenced.comment->starts_with("guide:")) {
      if (fenced.info == "console") faults.push_back(where + ": a console block without a mark");
      continue;
    }
    GuideBlock block;
    block.where = where;
    block.text = fenced.text;
    std::vector<std::string> parts;
    std::string rest = fenced.comment->substr(6);
    for (std::size_t at; (at = rest.find(';')) != std::string::npos; rest.erase(0, at + 1))
      parts.push_back(trimmed(rest.substr(0, at)));
    parts.push_back(trimmed(rest));
    const std::string& verb = parts.front();
    if (verb == "run") {
      block.kind = BlockKind::run;
    } else if (verb == "serve") {
      block.kind = BlockKind::serve;
    } else if (verb.starts_with("file ")) {
      block.kind = BlockKind::file;
      block.argument = trimmed(verb.substr(5));
    } else if (verb == "skip" && parts.size() == 2) {
      block.kind = BlockKind::skip;
      block.argument = parts[1];
      parts.pop_back();
    } else {
      faults.push_back(where + ": unknown mark '" + *fenced.comment + "'");
      continue;
    }
    static const std::regex exit_status(R"(exit (\d+))");
    static const std::regex typed(R"(typed: the API token of (\S+))");
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::smatch m;
      if (std::regex_match(parts[i], m, exit_status))
        block.exit_status = std::stoi(m[1].str());
      else if (parts[i] == "server stopped")
        block.server_stopped = true;
      else if (std::regex_match(parts[i], m, typed))
        block.typed_token_of = m[1].str();
      else if (parts[i] == "at a terminal")
        block.at_terminal = true;
      else
        faults.push_back(where + ": unknown option '" + parts[i] + "'");
    }
    if (block.kind == BlockKind::run || block.kind == BlockKind::serve) {
      block.commands = console_commands(fenced.text, fenced.line + 1);
      if (block.commands.empty()) faults.push_back(where + ": no `$ ` command in the block");
      if (block.kind == BlockKind::serve &&
          (block.commands.size() != 1 || block.commands[0].text != "scripts/run"))
        faults.push_back(where + ": a serve block holds `$ scripts/run` alone");
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// ---- comparing what a command printed ------------------------------------------------

const std::string kAnything = "\u2026";

std::string without_terminal_codes(std::string text) {
  static const std::regex codes("\x1b\\[[0-9;?]*[A-Za-z]");
  text = std::regex_replace(text, codes, "");
  std::erase(text, '\r');
  return text;
}

std::vector<std::string> comparable_lines(std::vector<std::string> lines) {
  for (auto& line : lines)
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A line of the guide against a printed one: `…` stands for any text.
bool line_matches(std::string_view pattern, std::string_view line) {
  const auto first = pattern.find(kAnything);
  if (first == std::string_view::npos) return pattern == line;
  const std::string_view head = pattern.substr(0, first);
  if (!line.starts_with(head)) return false;
  std::string_view rest = pattern.substr(first + kAnything.size());
  std::string_view text = line.substr(head.size());
  // Every later literal piece as early as it fits; the last one at the end.
  for (;;) {
    const auto next = rest.find(kAnything);
    if (next == std::string_view::npos) return text.ends_with(rest);
    const std::string_view piece = rest.substr(0, next);
    const auto found = text.find(piece);
    if (found == std::string_view::npos) return false;
    text.remove_prefix(found + piece.size());
    rest.remove_prefix(next + kAnything.size());
  }
}

// The guide's lines against the printed ones: a line of `…` alone stands
// for any number of lines.
bool lines_match(const std::vector<std::string>& pattern, const std::vector<std::string>& lines,
                 std::size_t p = 0, std::size_t l = 0) {
  if (p == pattern.size()) return l == lines.size();
  if (pattern[p] == kAnything) {
    for (std::size_t skip = l; skip <= lines.size(); ++skip)
      if (lines_match(pattern, lines, p + 1, skip)) return true;
    return false;
  }
  return l < lines.size() && line_matches(pattern[p], lines[l]) &&
         lines_match(pattern, lines, p + 1, l + 1);
}

std::string numbered(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "    | " + line + "\n";
  return text;
}

// ---- the shell the commands are typed into --------------------------------------------

// One bash for the whole walk, so that `cd`, `export` and variables carry
// from one command to the next as in a person's terminal. Each command's
// output goes to a file, or to a pseudo-terminal for a command that asks
// for something at a prompt; its status comes back on the shell's own
// output.
class GuideShell {
 public:
  GuideShell(const fs::path& cwd, const fs::path& scratch, std::vector<std::string> env)
      : scratch_(scratch) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (scratch_ / "shell.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> args = {"bash", "--noprofile", "--norc"};
    std::vector<char*> argv = td::testing::exec_args(args);
    std::vector<char*> envp = td::testing::exec_args(env);
    EXPECT_EQ(::posix_spawn(&pid_, "/bin/bash", &actions, &attributes, argv.data(), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    to_shell_ = in[1];
    from_shell_ = out[0];
  }
  GuideShell(const GuideShell&) = delete;
  GuideShell& operator=(const GuideShell&) = delete;
  ~GuideShell() {
    ::close(to_shell_);
    ::close(from_shell_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  struct Ran {
    int status = -1;
    std::string output;
  };

  // Runs `command`; with `typed`, at a terminal whose input gets that line
  // once the command has turned the echo off to read it, and with
  // `at_terminal` at one where nothing is typed. Nothing when the command
  // did not end within the limit (the shell is then stopped).
  std::optional<Ran> run(const std::string& command,
                         const std::optional<std::string>& typed = std::nullopt,
                         bool at_terminal = false) {
    if (typed || at_terminal) return run_at_terminal(command, typed);
    const fs::path out = scratch_ / "command.out";
    if (!send("{\n" + command + "\n} </dev/null >" + quoted(out) + " 2>&1\n")) return std::nullopt;
    auto status = wait_for_status({});
    if (!status) return std::nullopt;
    return Ran{*status, slurp(out)};
  }

  std::string errors() const { return slurp(scratch_ / "shell.err"); }

 private:
  static std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

  bool send(const std::string& text) {
    const std::string whole = text + "printf '%d\\n' \"$?\"\n";
    return ::write(to_shell_, whole.data(), whole.size()) == static_cast<ssize_t>(whole.size());
  }

  // The status line the shell prints after the command; `terminal` is read
  // meanwhile (its data to `output`, its first input flush answered with
  // `typed`).
  struct Terminal {
    int master = -1;
    std::optional<std::string> typed;
    std::string* output = nullptr;
    bool answered = false;
  };

  std::optional<int> wait_for_status(std::optional<Terminal*> terminal) {
    const auto deadline = std::chrono::steady_clock::now() + kCommandLimit;
    std::string line;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{from_shell_, POLLIN, 0}, {terminal ? (*terminal)->master : -1, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (terminal && (fds[1].revents & POLLIN)) read_terminal(**terminal);
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        char c;
        const ssize_t n = ::read(from_shell_, &c, 1);
        if (n <= 0) return std::nullopt;
        if (c == '\n') return std::stoi(line);
        line += c;
      }
    }
    ::kill(-pid_, SIGKILL);
    return std::nullopt;
  }

  static void read_terminal(Terminal& terminal) {
    char buf[4096];
    const ssize_t n = ::read(terminal.master, buf, sizeof buf);
    if (n <= 0) return;
    if (buf[0] == TIOCPKT_DATA) {
      terminal.output->append(buf + 1, static_cast<std::size_t>(n - 1));
    } else if ((buf[0] & TIOCPKT_FLUSHREAD) && terminal.typed && !terminal.answered) {
      // The command flushed its input as it turned the echo off: what is
      // typed now is read, and not echoed.
      const std::string line = *terminal.typed + "\n";
      EXPECT_EQ(::write(terminal.master, line.data(), line.size()),
                static_cast<ssize_t>(line.size()));
      terminal.answered = true;
    }
  }

  std::optional<Ran> run_at_terminal(const std::string& command,
                                     const std::optional<std::string>& typed) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    const std::string slave_path = ::ptsname(master);
    // Held open by the test, so the terminal outlives the command's own
    // descriptors; its echo is off from the start, so nothing typed shows.
    const int slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0);
    termios modes{};
    ::tcgetattr(slave, &modes);
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(slave, TCSANOW, &modes);
    int packet = 1;
    ::ioctl(master, TIOCPKT, &packet);

    Ran ran;
    Terminal terminal{master, typed, &ran.output};
    std::optional<int> status;
    if (send("{\n" + command + "\n} <" + slave_path + " >" + slave_path + " 2>&1\n"))
      status = wait_for_status(&terminal);
    if (status) {
      // Whatever the command wrote is on its way to the master before a
      // mark written after it.
      const std::string mark = "\x01guide-end\n";
      EXPECT_EQ(::write(slave, mark.data(), mark.size()), static_cast<ssize_t>(mark.size()));
      while (ran.output.find("\x01guide-end") == std::string::npos) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 10'000) <= 0) break;
        read_terminal(terminal);
      }
      ran.output = ran.output.substr(0, ran.output.find("\x01guide-end"));
      ran.status = *status;
    }
    ::close(slave);
    ::close(master);
    if (!status) return std::nullopt;
    if (typed && !terminal.answered)
      ADD_FAILURE() << "nothing asked for the " << typed->substr(0, 4) << "…";
    return ran;
  }

  fs::path scratch_;
  pid_t pid_ = -1;
  int to_shell_ = -1;
  int from_shell_ = -1;
};

// ---- the walk -------------------------------------------------------------------------

class Guide : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "checkout";
    const fs::path source = TD_SOURCE_DIR;
    fs::create_directories(root_ / "scripts");
    fs::copy_file(source / "scripts" / "run", root_ / "scripts" / "run");
    spit(root_ / "scripts" / "build", "#!/bin/sh\n# The test's build made the programs.\nexit 0\n");
    fs::permissions(root_ / "scripts" / "build",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::create_directories(root_ / "build" / "taldrin");
    fs::create_directories(root_ / "build" / "taldctl");
    fs::create_symlink(TALDRIN_BINARY, root_ / "build" / "taldrin" / "taldrin");
    fs::create_symlink(TALDCTL_BINARY, root_ / "build" / "taldctl" / "taldctl");
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "scratch");
    port_ = free_loopback_port(/*pair=*/true);
  }

  void TearDown() override {
    if (server_ && server_->started()) {
      server_->signal(SIGINT);
      server_->wait();
    }
  }

  std::vector<std::string> environment() const {
    return {"HOME=" + (dir_.path() / "home").string(), "LANG=C.UTF-8",
            "TALDRIN_RUN_PORT=" + std::to_string(port_)};
  }

  // The guide's text with the test's ports for the guide's.
  std::string with_ports(std::string text) const {
    for (const auto& [from, to] :
         {std::pair{std::string("127.0.0.1:8443"), fmt::format("127.0.0.1:{}", port_)},
          std::pair{std::string("127.0.0.1:8444"), fmt::format("127.0.0.1:{}", port_ + 1)}})
      for (std::size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    return text;
  }

  std::vector<std::string> with_ports(std::vector<std::string> lines) const {
    for (auto& line : lines) line = with_ports(line);
    return lines;
  }

  // What the person copies from the signed-in page after making a token
  // there: the page's own route, called with the account's session.
  std::string api_token_of(const std::string& user) {
    std::string password;
    if (user == "admin") {
      password = trimmed(slurp(root_ / "var" / "admin-password"));
    } else if (auto known = passwords_.find(user); known != passwords_.end()) {
      password = known->second;
    } else {
      ADD_FAILURE() << "no password of " << user << " was printed before";
      return "";
    }
    const std::string base = fmt::format("http://127.0.0.1:{}", port_);
    const SignedIn session = sign_in_local(base, user, password);
    if (!session.ok) return "";
    return issue_api_token(base, session, "laptop");
  }

  // Passwords that `init` printed, for the sign-ins that follow.
  void remember_passwords(const std::string& output) {
    static const std::regex printed(R"(break-glass admin: username (\S+), password (\S+))");
    for (std::sregex_iterator m(output.begin(), output.end(), printed), end; m != end; ++m)
      passwords_[(*m)[1].str()] = (*m)[2].str();
  }

  void stop_server(const std::string& where) {
    ASSERT_TRUE(server_) << where << ": scripts/run does not serve";
    server_->signal(SIGINT);
    EXPECT_EQ(server_->wait(), 0) << where << ": scripts/run after Ctrl-C\n" << server_->output();
    server_.reset();
  }

  void serve(const GuideBlock& block) {
    ASSERT_FALSE(server_) << block.where << ": scripts/run serves already";
    server_ = std::make_unique<ServerProcess>((root_ / "scripts" / "run").string(),
                                              std::vector<std::string>{}, environment(),
                                              /*terminal=*/true);
    // The last line of what scripts/run prints once the server answers.
    ASSERT_TRUE(server_->wait_for("remove var/ to start over.", kCommandLimit))
        << block.where << ": scripts/run did not serve\n"
        << server_->output();
    // What scripts/run printed until it served; its log goes on after.
    const auto printed =
        comparable_lines(markdown_lines(without_terminal_codes(server_->output())));
    const auto shown = comparable_lines(with_ports(block.commands[0].expected));
    ASSERT_TRUE(lines_match(shown, printed)) << block.where << ": `scripts/run` printed\n"
                                             << numbered(printed) << "where the guide shows\n"
                                             << numbered(shown);
  }

  void run_block(GuideShell& shell, const GuideBlock& block) {
    if (block.server_stopped) {
      ASSERT_NO_FATAL_FAILURE(stop_server(block.where));
    }
    std::optional<std::string> typed;
    if (block.typed_token_of) {
      typed = api_token_of(*block.typed_token_of);
      ASSERT_FALSE(typed->empty()) << block.where;
    }
    for (std::size_t i = 0; i < block.commands.size(); ++i) {
      const GuideCommand& command = block.commands[i];
      const std::string where = fmt::format("{} (line {})", block.where, command.line);
      const auto ran = shell.run(with_ports(command.text), typed, block.at_terminal);
      ASSERT_TRUE(ran) << where << ": `" << command.text << "` did not end within "
                       << kCommandLimit.count() << " s\n"
                       << shell.errors();
      remember_passwords(ran->output);
      const int wanted = i + 1 == block.commands.size() ? block.exit_status : 0;
      const auto printed = comparable_lines(markdown_lines(without_terminal_codes(ran->output)));
      const auto shown = comparable_lines(with_ports(command.expected));
      ASSERT_EQ(ran->status, wanted) << where << ": `" << command.text << "` printed\n"
                                     << numbered(printed) << shell.errors();
      ASSERT_TRUE(lines_match(shown, printed)) << where << ": `" << command.text << "` printed\n"
                                               << numbered(printed) << "where the guide shows\n"
                                               << numbered(shown);
    }
  }

  void write_file(GuideShell& shell, const GuideBlock& block) {
    const std::string path = block.argument;
    const std::string end = "GUIDE_FILE_ENDS_HERE";
    ASSERT_EQ(block.text.find(end), std::string::npos);
    auto written = shell.run("mkdir -p \"$(dirname '" + path + "')\" && cat > '" + path + "' <<'" +
                             end + "'\n" + with_ports(block.text) + end);
    ASSERT_TRUE(written && written->status == 0) << block.where << ": writing " << path << "\n"
                                                 << (written ? written->output : shell.errors());
  }

  TempDir dir_{"taldrin-guide-test-"};
  fs::path root_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::map<std::string, std::string> passwords_;
};

TEST_F(Guide, EveryMarkedCommandRunsAndShowsWhatThePageShows) {
  std::vector<std::string> faults;
  std::vector<std::vector<GuideBlock>> pages;
  for (const auto& page : kPages) pages.push_back(read_guide_page(TD_SOURCE_DIR, page, faults));
  for (const auto& fault : faults) ADD_FAILURE() << fault;
  ASSERT_TRUE(faults.empty());

  std::vector<std::string> env = environment();
  env.push_back("PATH=/usr/bin:/bin");
  GuideShell shell(root_, dir_.path() / "scratch", env);
  std::vector<std::string> skipped;
  std::size_t ran = 0;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    if (p > 0) {
      auto back = shell.run("cd '" + root_.string() + "'");
      ASSERT_TRUE(back && back->status == 0) << shell.errors();
    }
    for (const auto& block : pages[p]) {
      switch (block.kind) {
        case BlockKind::skip:
          skipped.push_back(block.where + ": " + block.argument);
          std::cout << "[ guide    ] skipped " << block.where << ": " << block.argument << "\n";
          break;
        case BlockKind::file: ASSERT_NO_FATAL_FAILURE(write_file(shell, block)); break;
        case BlockKind::serve:
          ASSERT_NO_FATAL_FAILURE(serve(block));
          ++ran;
          break;
        case BlockKind::run:
          ASSERT_NO_FATAL_FAILURE(run_block(shell, block));
          ran += block.commands.size();
          break;
      }
    }
  }
  std::cout << "[ guide    ] " << ran << " commands ran, " << skipped.size() << " blocks skipped\n";
  if (server_) {
    ASSERT_NO_FATAL_FAILURE(stop_server("the end of the walk"));
  }
}

// The comparison itself, on cases where a loose one would pass wrongly.
TEST(GuideOutput, EllipsisStandsForTextWithinALineAndForLinesAlone) {
  struct Case {
    std::vector<std::string> shown;
    std::vector<std::string> printed;
    bool match;
  };
  const std::vector<Case> cases = {
      {{"r1: 0 files in …/spec"}, {"r1: 0 files in /tmp/x/spec"}, true},
      {{"r1: 0 files in …/spec"}, {"r1: 0 files in /tmp/x/spec2"}, false},
      {{"…  edge  vector  …"}, {"01a2  edge  vector  enroll"}, true},
      {{"…  edge  vector  …"}, {"01a2  edge  alloy  enroll"}, false},
      {{"a", "…", "d"}, {"a", "b", "c", "d"}, true},
      {{"a", "…", "d"}, {"a", "d"}, true},
      {{"a", "…", "d"}, {"a", "b", "c"}, false},
      {{"a", "b"}, {"a", "b", "c"}, false},  // nothing printed beyond what is shown
      {{"a", "…"}, {"a", "b", "c"}, true},
      {{"…", "RO-2 completed", "…"}, {"RO-2 running", "RO-2 completed", "x"}, true},
      {{"x…y…z"}, {"xzy"}, false},
      {{"x…y…z"}, {"xayz"}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lines_match(c.shown, c.printed), c.match) << numbered(c.shown) << "against\n"
                                                        << numbered(c.printed);
}

}  // namespace
}  // namespace td::taldctl
