#pragma once
// WebAssembly modules for tests, written in WAT and assembled with
// `wat2wasm` (Debian's wabt, installed by scripts/setup): the files of
// td-wasm/testdata/ and modules that answer with given texts. A missing
// tool fails the test. Targets that include this define TD_WASM_TESTDATA.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace td::testing {

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// The binary of a module given as WAT text.
inline std::string assemble_wat(std::string_view wat) {
  static std::atomic<int> counter{0};
  auto base = std::filesystem::temp_directory_path() /
              ("td-wat-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  auto source = base;
  source += ".wat";
  auto binary = base;
  binary += ".wasm";
  auto log = base;
  log += ".log";
  {
    std::ofstream out(source, std::ios::binary);
    out << wat;
  }
  std::string command = "wat2wasm '" + source.string() + "' -o '" + binary.string() + "' >'" +
                        log.string() + "' 2>&1";
  int status = std::system(command.c_str());
  std::string messages = read_whole_file(log);
  std::string bytes = read_whole_file(binary);
  std::filesystem::remove(source);
  std::filesystem::remove(binary);
  std::filesystem::remove(log);
  if (status != 0) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
      throw std::runtime_error("wat2wasm is missing: scripts/setup installs it (package wabt)");
    throw std::runtime_error("wat2wasm refused the module: " + messages);
  }
  return bytes;
}

// td-wasm/testdata/<name>.wat, assembled.
inline std::string wat_module(std::string_view name) {
  auto path = std::filesystem::path(TD_WASM_TESTDATA) / (std::string(name) + ".wat");
  std::string text = read_whole_file(path);
  if (text.empty()) throw std::runtime_error("no test module " + path.string());
  return assemble_wat(text);
}

// A module that writes `prefix`, then (when `copy_stdin`) its whole
// standard input, then `suffix` to standard output, and ends.
inline std::string wrapping_module(std::string_view prefix, std::string_view suffix,
                                   bool copy_stdin = true) {
  auto data = [](std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += '\\';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  };
  // Memory: 0..63 I/O vectors, the prefix from 65536, the suffix after it,
  // standard input read through 4096..65535.
  std::size_t suffix_at = 65536 + prefix.size();
  std::size_t pages = (suffix_at + suffix.size()) / 65536 + 2;
  std::ostringstream wat;
  wat << "(module\n"
      << "  (import \"wasi_snapshot_preview1\" \"fd_read\" (func $fd_read (param i32 i32 i32 i32) "
         "(result i32)))\n"
      << "  (import \"wasi_snapshot_preview1\" \"fd_write\" (func $fd_write (param i32 i32 i32 "
         "i32) (result i32)))\n"
      << "  (memory (export \"memory\") " << pages << ")\n"
      << "  (data (i32.const 65536) \"" << data(prefix) << "\")\n"
      << "  (data (i32.const " << suffix_at << ") \"" << data(suffix) << "\")\n"
      << "  (func $write (param $at i32) (param $len i32)\n"
      << "    (local $n i32)\n"
      << "    (block $done (loop $more\n"
      << "      (br_if $done (i32.eqz (local.get $len)))\n"
      << "      (i32.store (i32.const 16) (local.get $at))\n"
      << "      (i32.store (i32.const 20) (local.get $len))\n"
      << "      (br_if $done (call $fd_write (i32.const 1) (i32.const 16) (i32.const 1) "
         "(i32.const 24)))\n"
      << "      (local.set $n (i32.load (i32.const 24)))\n"
      << "      (local.set $at (i32.add (local.get $at) (local.get $n)))\n"
      << "      (local.set $len (i32.sub (local.get $len) (local.get $n)))\n"
      << "      (br $more))))\n"
      << "  (func (export \"_start\")\n"
      << "    (local $n i32)\n"
      << "    (call $write (i32.const 65536) (i32.const " << prefix.size() << "))\n";
  if (copy_stdin)
    wat << "    (block $done (loop $next\n"
        << "      (i32.store (i32.const 0) (i32.const 4096))\n"
        << "      (i32.store (i32.const 4) (i32.const 61440))\n"
        << "      (br_if $done (call $fd_read (i32.const 0) (i32.const 0) (i32.const 1) "
           "(i32.const 8)))\n"
        << "      (local.set $n (i32.load (i32.const 8)))\n"
        << "      (br_if $done (i32.eqz (local.get $n)))\n"
        << "      (call $write (i32.const 4096) (local.get $n))\n"
        << "      (br $next)))\n";
  wat << "    (call $write (i32.const " << suffix_at << ") (i32.const " << suffix.size()
      << "))))\n";
  return assemble_wat(wat.str());
}

// A module that answers exactly `answer`.
inline std::string canned_module(std::string_view answer) {
  return wrapping_module(answer, "", false);
}

}  // namespace td::testing
