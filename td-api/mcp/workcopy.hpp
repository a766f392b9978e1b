#pragma once
// The command tools: one `taldctl` command line run inside the server for
// the MCP caller, in a fresh temporary directory that becomes a working
// copy of a change set when the call names one, with its output captured
// and its run limited in time. Everything here blocks: it runs on the
// tool call's own thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-api/mcp/inproc.hpp"
#include "td-commands/context.hpp"
#include "td-commands/grammar.hpp"

namespace td::api::mcp {

inline constexpr std::chrono::seconds COMMAND_TOOL_TIME_LIMIT{180};

// What a command writes to one stream. It keeps a little more than the
// tool result's limit, which is all the result can show; later bytes are
// counted out. After the run's deadline nothing more is taken.
class CaptureBuffer {
 public:
  explicit CaptureBuffer(std::size_t keep) : keep_(keep) {}
  void append(std::string_view bytes);
  void freeze();
  // The kept bytes as text, ill-formed UTF-8 replaced by U+FFFD.
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
  std::size_t keep_;
  bool frozen_ = false;
};

// The context of one in-process run: the transport, the two buffers, the
// working directory with its ".cache", polls every 500 ms (pausing no
// longer than the transport's deadline), no terminal, no input.
commands::CommandContext new_inproc_command_context(std::shared_ptr<McpInprocTransport> transport,
                                                    const std::filesystem::path& working_dir,
                                                    std::shared_ptr<CaptureBuffer> output,
                                                    std::shared_ptr<CaptureBuffer> error);

// A fresh, private directory below the system's temporary directory,
// removed with its contents when the value goes.
class TempDir {
 public:
  static commands::CommandResult<TempDir> create();
  TempDir(TempDir&&) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The text of a spec file at a revision ("" when the revision holds none).
commands::CommandResult<std::string> read_spec_file_at_revision(commands::ApiTransport& transport,
                                                                std::string_view path,
                                                                std::int64_t revision);

// The change set's files laid out in `dir` as a working copy.
commands::CommandResult<> write_change_set_working_copy(commands::ApiTransport& transport,
                                                        std::string_view reference,
                                                        const std::filesystem::path& dir);

// The tool result of a call of `taldrin_read`, `taldrin_stage` or
// `taldrin_run`, or the failure that the dispatch answers as an error.
commands::CommandResult<boost::json::value> run_cli_command_tool(
    const std::shared_ptr<McpInprocTransport>& transport, std::string_view tool,
    const boost::json::value& arguments,
    std::chrono::steady_clock::duration limit = COMMAND_TOOL_TIME_LIMIT);

// The first value of a path argument of the chosen commands (a short
// option's attached value and an "=" form included) that would leave the
// working directory.
std::optional<std::string> path_value_outside(const commands::Matches& matches);

// The exit note of codes 3 to 7 ("" for the others).
std::string_view exit_note(int code);

}  // namespace td::api::mcp
