/*
 * Implements the WASI preview 1 functions as SpiderMonkey natives, with standard input and output
 * held in memory. A static table joins each name to its signature and native; one lookup reads
 * signatures from it, and define_all_wasi_functions installs the natives on an object. Natives
 * that need the run's state get it through the thread-local current_run_io, so that pointer has to
 * be set on the calling thread before the module runs. Those that touch the module's memory fetch
 * it afresh in each call and check the module's addresses before use. lossy_utf8 stands apart and
 * turns arbitrary bytes into valid UTF-8.
 */
#include "td-wasm/wasi.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <js/ArrayBuffer.h>
#include <js/BigInt.h>
#include <jsapi.h>

namespace td::wasm {
namespace {

// WASI errno values.
constexpr std::int32_t ERRNO_SUCCESS = 0;
constexpr std::int32_t ERRNO_BADF = 8;
constexpr std::int32_t ERRNO_FAULT = 21;
constexpr std::int32_t ERRNO_INVAL = 28;
constexpr std::int32_t ERRNO_NOSPC = 51;
constexpr std::int32_t ERRNO_NOTSOCK = 57;
constexpr std::int32_t ERRNO_NOTSUP = 58;
constexpr std::int32_t ERRNO_SPIPE = 70;

// The module's only argument. A string_view size leaves out the NUL, hence the + 1 wherever room
// for it is counted.
constexpr std::string_view ARGV0 = "module";

// A JSNative is a plain function pointer and carries no state of its own, which is why the natives
// go through current_run_io.
struct WasiFunction {
  std::string_view name;
  WasiSignature signature;
  JSNative native;
};

// Reads a wasm i32 as unsigned. It arrives as a signed number, so address 0x80000000 comes in as
// -2147483648 and is cast back to 2147483648. Missing arguments and other types, such as the
// BigInt of an i64, read as 0.
std::uint32_t arg_u32(const JS::CallArgs& args, unsigned i) {
  if (i >= args.length()) return 0;
  const JS::Value& v = args[i];
  if (v.isInt32()) return static_cast<std::uint32_t>(v.toInt32());
  if (v.isDouble()) return static_cast<std::uint32_t>(static_cast<std::int64_t>(v.toDouble()));
  return 0;
}

// The errno is the module's return value; `true` tells the engine that the native itself completed
// without an exception.
bool answer(const JS::CallArgs& args, std::int32_t errno_value) {
  args.rval().setInt32(errno_value);
  return true;
}

// The instance's memory as bytes; empty when the module exports none.
std::span<std::uint8_t> memory_bytes(JSContext* cx) {
  RunIo* io = current_run_io();
  if (io == nullptr || io->memory == nullptr || !*io->memory) return {};
  std::size_t length = 0;
  bool shared = false;
  std::uint8_t* data = nullptr;
  // Growing a memory detaches its old ArrayBuffer, which then reports length 0. The cached buffer
  // is used only while it still has bytes; otherwise the property is read again and the cache
  // replaced.
  if (io->buffer != nullptr && *io->buffer) {
    JS::GetArrayBufferLengthAndData(*io->buffer, &length, &shared, &data);
    if (data != nullptr && length > 0) return {data, length};
  }
  JS::RootedValue buffer(cx);
  if (!JS_GetProperty(cx, *io->memory, "buffer", &buffer) || !buffer.isObject()) {
    // The callers answer with an errno, so no exception may stay pending behind a native that
    // returns true.
    JS_ClearPendingException(cx);
    return {};
  }
  if (io->buffer != nullptr) *io->buffer = &buffer.toObject();
  JS::GetArrayBufferLengthAndData(&buffer.toObject(), &length, &shared, &data);
  if (data == nullptr) return {};
  return {data, length};
}

// Subtracts instead of adding, so large values cannot wrap. In 65536 bytes, 4 bytes at 65532 fit,
// but at 65533 only 3 are left. An empty span accepts only size 0 at address 0.
bool in_bounds(std::span<std::uint8_t> mem, std::uint64_t at, std::uint64_t size) {
  return at <= mem.size() && size <= mem.size() - at;
}

// Writes byte by byte, lowest first, as wasm memory is little-endian. This works at any alignment
// and on any host byte order.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

bool wasi_args_sizes_get(JSContext* cx, unsigned argc, JS::Value* vp) {
  auto args = JS::CallArgsFromVp(argc, vp);
  auto mem = memory_bytes(cx);
  std::uint32_t count_at = arg_u32(args, 0), size_at = arg_u32(args, 1);
  // Both targets are checked before either is written, so a fault leaves the memory unchanged.
  if (!in_bounds(mem, count_at, 4) || !in_bounds(mem, size_at, 4)) return answer(args, ERRNO_FAULT);
  put_u32(mem.data() + count_at, 1);
  // "module" has 6 characters, so 7 bytes with the NUL. wasi_args_get writes exactly this many,
  // and the module sizes its buffer by it.
  put_u32(mem.data() + size_at, static_cast<std::uint32_t>(ARGV0.size() + 1));
  return answer(args, ERRNO_SUCCESS);
}

bool wasi_args_get(JSContext* cx, unsigned argc, JS::Value* vp) {
  auto args = JS::CallArgsFromVp(argc, vp);
  auto mem = memory_bytes(cx);
  std::uint32_t argv_at = arg_u32(args, 0), buf_at = arg_u32(args, 1);
  // One argument means one 4-byte pointer; no null pointer is written after it.
  if (!in_bounds(mem, argv_at, 4) || !in_bounds(mem, buf_at, ARGV0.size() + 1))
    return answer(args, ERRNO_FAULT);
  put_u32(mem.data() + argv_at, buf_at);
  std::memcpy(mem.data() + buf_at, ARGV0.data(), ARGV0.size());
  mem[buf_at + ARGV0.size()] = 0;
  return answer(args, ERRNO_SUCCESS);
}

bool wasi_environ_sizes_get(JSContext* cx, unsigned argc, JS::Value* vp) {
  auto args = JS::CallArgsFromVp(argc, vp);
  auto mem = memory_bytes(cx);
  std::uint32_t count_at = arg_u32(args, 0), size_at = arg_u32(args, 1);
  if (!in_bounds(mem, count_at, 4) || !in_bounds(mem, size_at, 4)) return answer(args, ERRNO_FAULT);
  put_u32(mem.data() + count_at, 0);
  put_u32(mem.data() + size_at, 0);
  return answer(args, ERRNO_SUCCESS);
}

// Nothing to write, since wasi_environ_sizes_get reports no variables and no bytes.
bool wasi_environ_get(JSContext*, unsigned argc, JS::Value* vp) {
  return answer(JS::CallArgsFromVp(argc, vp), ERRNO_SUCCESS);
}

bool wasi_clock_res_get(JSContext* cx, unsigned argc, JS::Value* vp) {
  auto args = JS::CallArgsFromVp(argc, vp);
  std::uint32_t id = arg_u32(args, 0), at = arg_u32(args, 1);
  // Only clock 0 (realtime) and clock 1 (monotonic) exist here, as in wasi_clock_time_get.
  if (id > 1) return answer(args, ERRNO_INVAL);
  auto mem = memory_bytes(cx);
  if (!in_bounds(mem, at, 8)) return answer(args, ERRNO_FAULT);
  put_u64(mem.data() + at, 1);
  return answer(args, ERRNO_SUCCESS);
}

bool wasi_clock_time_get(JSContext* cx, unsigned argc, JS::Value* vp) {
  auto args = JS::CallArgsFromVp(argc, vp);
  // Argument 1 is the requested precision, an i64, and is ignored; the result address is therefore
  // argument 2.
  std::uint32_t id = arg_u32(args, 0), at = arg_u32(args, 2);
  RunIo* io = current_run_io();
  // Stays 0 for clock 0 when there is no current run. Otherwise 2 seconds and 5 nanos, for
  // example, give 2000000005.
  std::uint64_t now = 0;
  if (id == 0) {
    // The fixed wall clock; before 1970 it reads 1970-01-01T00:00:00Z.
    if (io != nullptr && io->wall_time.seconds >= 0)
      now = static_cast<std::uint64_t>(io->wall_time.seconds) * 1'000'000'000u +
            io->wall_time.nanos;
  } else if (id == 1) {
    // Unlike the wall clock this one really advances, so a module can measure time, but its values
    // differ from run to run.
    now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
  } else {
    return answer(args, ERRNO_INVAL);
  }
  auto mem = memory_bytes(cx);
  if (!in_bounds(mem, at, 8)) return answer(args, ERRNO_FAULT);
  put_u64(mem.data() + at, now);
  return answer(args, ERRNO_SUCCESS);
}

// Walks the (pointer, length) pairs of an I/O vector list.
template <class F>
std::int32_t each_iovec(std::span<std::uint8_t> mem, std::uint32_t iovs, std::uint32_t count,
                        F&& f) {
  // The count is widened before the multiplication: 0x20000000 pairs of 8 bytes would wrap to 0 in
  // 32 bits and pass the check.
  if (!in_bounds(mem, iovs, static_cast<std::uint64_t>(count) * 8)) return ERRNO_FAULT;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t buf = get_u32(mem.data() + iovs + 8 * i);
    std::uint32_t len = get_u32(mem.data() + iovs + 8 * i + 4);
    if (!in_bounds(mem, buf, len)) return ERRNO_FAULT;
    // The callback returns false to stop early after a short transfer, which is still a success.
    if (!f(mem.data() + buf, len)) break;
  }
  return ERRNO_SUCCESS;
}

bool wasi_fd_read(JSContext* cx, unsigned argc, JS::Value* vp) {
  auto args = JS::CallArgsFromVp(argc, vp);
  std::uint32_t fd = arg_u32(args, 0), iovs = arg_u32(args, 1), count = arg_u32(args, 2),
                at = arg_u32(args, 3);
  RunIo* io = current_run_io();
  if (fd != 0 || io == nullptr) return answer(args, ERRNO_BADF);
  auto mem = memory_bytes(cx);
  if (!in_bounds(mem, at, 4)) return answer(args, ERRNO_FAULT);
  std::uint32_t total = 0;
  auto rc = each_iovec(mem, iovs, count, [&](std::uint8_t* buf, std::uint32_t len) {
    // n never exceeds what is left, so stdin_pos cannot pass the end. With 10 bytes, position 8
    // and a 4-byte buffer, 2 bytes are copied and the walk stops. At the end of the input the call
    // succeeds with a total of 0, which readers take as end of file.
    std::size_t left = io->stdin_bytes.size() - io->stdin_pos;
    std::size_t n = std::min<std::size_t>(left, len);
    std::memcpy(buf, io->stdin_bytes.data() + io->stdin_pos, n);
    io->stdin_pos += n;
    total += static_cast<std::uint32_t>(n);
    return n == len;
  });
  if (rc != ERRNO_SUCCESS) return answer(args, rc);
  put_u32(mem.data() + at, total);
  return answer(args, ERRNO_SUCCESS);
}

bool wasi_fd_write(JSContext* cx, unsigned argc, JS::Value* vp) {
  auto args = JS::CallArgsFromVp(argc, vp);
  std::uint32_t fd = arg_u32(args, 0), iovs = arg_u32(args, 1), count = arg_u32(args, 2),
                at = arg_u32(args, 3);
  RunIo* io = current_run_io();
  if ((fd != 1 && fd != 2) || io == nullptr) return answer(args, ERRNO_BADF);
  std::string& pipe = fd == 1 ? io->stdout_bytes : io->stderr_bytes;
  // Standard output has a limit set per run, standard error a fixed one.
  std::size_t capacity = fd == 1 ? io->stdout_capacity : STDERR_CAPACITY;
  auto mem = memory_bytes(cx);
  if (!in_bounds(mem, at, 4)) return answer(args, ERRNO_FAULT);
  std::uint32_t total = 0;
  bool wanted = false;
  auto rc = each_iovec(mem, iovs, count, [&](std::uint8_t* buf, std::uint32_t len) {
    // Tells a write of nothing, which succeeds with 0, from a write that found the pipe full.
    if (len > 0) wanted = true;
    // The inner min keeps the subtraction from wrapping if the pipe already holds more than its
    // capacity. With capacity 100, 96 bytes held and 10 offered, 4 are taken.
    std::size_t room = capacity - std::min(capacity, pipe.size());
    std::size_t n = std::min<std::size_t>(room, len);
    pipe.append(reinterpret_cast<const char*>(buf), n);
    total += static_cast<std::uint32_t>(n);
    return n == len;
  });
  if (rc != ERRNO_SUCCESS) return answer(args, rc);
  // A full pipe takes a short write; one that takes nothing is an error.
  if (wanted && total == 0) return answer(args, ERRNO_NOSPC);
  put_u32(mem.data() + at, total);
  return answer(args, ERRNO_SUCCESS);
}

// Closing changes no state: descriptors 0 to 2 keep working afterwards and can be closed again.
bool wasi_fd_close(JSContext*, unsigned argc, JS::Value* vp) {
  auto args = JS::CallArgsFromVp(argc, vp);
  return answer(args, arg_u32(args, 0) <= 2 ? ERRNO_SUCCESS : ERRNO_BADF);
}

bool wasi_fd_fdstat_get(JSContext* cx, unsigned argc, JS::Value* vp) {
  auto args = JS::CallArgsFromVp(argc, vp);
  std::uint32_t fd = arg_u32(args, 0), at = arg_u32(args, 1);
  if (fd > 2) return answer(args, ERRNO_BADF);
  auto mem = memory_bytes(cx);
  // The fdstat record is 24 bytes: the type and flags at the front, the rights at offset 8 and the
  // inheritable rights at 16. Zeroing it all first leaves no inheritable rights and no stale bytes
  // in the padding.
  if (!in_bounds(mem, at, 24)) return answer(args, ERRNO_FAULT);
  std::memset(mem.data() + at, 0, 24);
  // File type unknown (a pipe, not a terminal); rights: read for 0, write
  // for 1 and 2, never seek or tell.
  put_u64(mem.data() + at + 8, fd == 0 ? (1u << 1) : (1u << 6));
  return answer(args, ERRNO_SUCCESS);
}

// For calls that need a position in the stream. The standard descriptors behave as pipes, so these
// fail as they would on a pipe.
bool wasi_fd_seek_like(JSContext*, unsigned argc, JS::Value* vp) {
  auto args = JS::CallArgsFromVp(argc, vp);
  return answer(args, arg_u32(args, 0) <= 2 ? ERRNO_SPIPE : ERRNO_BADF);
}

// For operations that have no meaning here: a standard descriptor gets "not supported", any other
// number "bad descriptor".
bool wasi_fd_other(JSContext*, unsigned argc, JS::Value* vp) {
  auto args = JS::CallArgsFromVp(argc, vp);
  return answer(args, arg_u32(args, 0) <= 2 ? ERRNO_NOTSUP : ERRNO_BADF);
}

// There are no preopened directories. Answering this from fd_prestat_get ends the scan a C library
// makes at startup, and the path functions have no directory descriptor to work from.
bool wasi_badf(JSContext*, unsigned argc, JS::Value* vp) {
  return answer(JS::CallArgsFromVp(argc, vp), ERRNO_BADF);
}

// Descriptors 0 to 2 exist but are no sockets; others do not exist.
bool wasi_sock(JSContext*, unsigned argc, JS::Value* vp) {
  auto args = JS::CallArgsFromVp(argc, vp);
  return answer(args, arg_u32(args, 0) <= 2 ? ERRNO_NOTSOCK : ERRNO_BADF);
}

bool wasi_notsup(JSContext*, unsigned argc, JS::Value* vp) {
  return answer(JS::CallArgsFromVp(argc, vp), ERRNO_NOTSUP);
}

bool wasi_sched_yield(JSContext*, unsigned argc, JS::Value* vp) {
  return answer(JS::CallArgsFromVp(argc, vp), ERRNO_SUCCESS);
}

bool wasi_random_get(JSContext* cx, unsigned argc, JS::Value* vp) {
  auto args = JS::CallArgsFromVp(argc, vp);
  std::uint32_t at = arg_u32(args, 0), len = arg_u32(args, 1);
  auto mem = memory_bytes(cx);
  if (!in_bounds(mem, at, len)) return answer(args, ERRNO_FAULT);
  RunIo* io = current_run_io();
  // The position carries over between calls: two calls for 16 bytes give the same as one for 32.
  // From position 30, four bytes are 30, 31, 0, 1.
  std::uint64_t pos = io != nullptr ? io->random_pos : 0;
  // 0x00, 0x01, ..., 0x1f over and over, afresh in every run.
  for (std::uint32_t i = 0; i < len; ++i) mem[at + i] = static_cast<std::uint8_t>((pos + i) % 32);
  if (io != nullptr) io->random_pos = pos + len;
  return answer(args, ERRNO_SUCCESS);
}

bool wasi_proc_exit(JSContext*, unsigned argc, JS::Value* vp) {
  auto args = JS::CallArgsFromVp(argc, vp);
  // Stored before the run is ended, so that the code that started the run can find the exit code.
  if (RunIo* io = current_run_io()) io->exit_code = static_cast<std::int32_t>(arg_u32(args, 0));
  // Ends the run: false without an exception cannot be caught.
  return false;
}

// Every function of WASI preview 1, in its own order.
const std::array<WasiFunction, 46>& wasi_functions() {
  // Built once, on first use, and never changed, so pointers into it stay valid. Signatures have
  // one letter per value, `i` for i32 and `I` for i64, parameters first and then the result;
  // proc_exit has no result.
  static const std::array<WasiFunction, 46> table = {{
      {"args_get", {"ii", "i"}, wasi_args_get},
      {"args_sizes_get", {"ii", "i"}, wasi_args_sizes_get},
      {"environ_get", {"ii", "i"}, wasi_environ_get},
      {"environ_sizes_get", {"ii", "i"}, wasi_environ_sizes_get},
      {"clock_res_get", {"ii", "i"}, wasi_clock_res_get},
      {"clock_time_get", {"iIi", "i"}, wasi_clock_time_get},
      {"fd_advise", {"iIIi", "i"}, wasi_fd_other},
      {"fd_allocate", {"iII", "i"}, wasi_fd_other},
      {"fd_close", {"i", "i"}, wasi_fd_close},
      {"fd_datasync", {"i", "i"}, wasi_fd_other},
      {"fd_fdstat_get", {"ii", "i"}, wasi_fd_fdstat_get},
      {"fd_fdstat_set_flags", {"ii", "i"}, wasi_fd_other},
      {"fd_fdstat_set_rights", {"iII", "i"}, wasi_fd_other},
      {"fd_filestat_get", {"ii", "i"}, wasi_fd_other},
      {"fd_filestat_set_size", {"iI", "i"}, wasi_fd_other},
      {"fd_filestat_set_times", {"iIIi", "i"}, wasi_fd_other},
      {"fd_pread", {"iiiIi", "i"}, wasi_fd_seek_like},
      {"fd_prestat_get", {"ii", "i"}, wasi_badf},
      {"fd_prestat_dir_name", {"iii", "i"}, wasi_badf},
      {"fd_pwrite", {"iiiIi", "i"}, wasi_fd_seek_like},
      {"fd_read", {"iiii", "i"}, wasi_fd_read},
      {"fd_readdir", {"iiiIi", "i"}, wasi_fd_other},
      {"fd_renumber", {"ii", "i"}, wasi_fd_other},
      {"fd_seek", {"iIii", "i"}, wasi_fd_seek_like},
      {"fd_sync", {"i", "i"}, wasi_fd_other},
      {"fd_tell", {"ii", "i"}, wasi_fd_seek_like},
      {"fd_write", {"iiii", "i"}, wasi_fd_write},
      {"path_create_directory", {"iii", "i"}, wasi_badf},
      {"path_filestat_get", {"iiiii", "i"}, wasi_badf},
      {"path_filestat_set_times", {"iiiiIIi", "i"}, wasi_badf},
      {"path_link", {"iiiiiii", "i"}, wasi_badf},
      {"path_open", {"iiiiiIIii", "i"}, wasi_badf},
      {"path_readlink", {"iiiiii", "i"}, wasi_badf},
      {"path_remove_directory", {"iii", "i"}, wasi_badf},
      {"path_rename", {"iiiiii", "i"}, wasi_badf},
      {"path_symlink", {"iiiii", "i"}, wasi_badf},
      {"path_unlink_file", {"iii", "i"}, wasi_badf},
      {"poll_oneoff", {"iiii", "i"}, wasi_notsup},
      {"proc_exit", {"i", ""}, wasi_proc_exit},
      {"proc_raise", {"i", "i"}, wasi_notsup},
      {"sched_yield", {"", "i"}, wasi_sched_yield},
      {"random_get", {"ii", "i"}, wasi_random_get},
      {"sock_accept", {"iii", "i"}, wasi_sock},
      {"sock_recv", {"iiiiii", "i"}, wasi_sock},
      {"sock_send", {"iiiii", "i"}, wasi_sock},
      {"sock_shutdown", {"ii", "i"}, wasi_sock},
  }};
  return table;
}

const WasiFunction* find_function(std::string_view name) {
  for (const auto& f : wasi_functions())
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace

// Returns a reference so that the caller can set and reset the pointer. Each thread has its own,
// null at first, so runs on different threads do not see each other's state.
RunIo*& current_run_io() {
  thread_local RunIo* io = nullptr;
  return io;
}

// Null for a name that is not in the table; otherwise a pointer that stays valid, as the table is
// static.
const WasiSignature* find_wasi_function(std::string_view name) {
  const auto* f = find_function(name);
  return f != nullptr ? &f->signature : nullptr;
}

bool define_all_wasi_functions(JSContext* cx, JS::HandleObject object) {
  for (const auto& f : wasi_functions()) {
    // The engine needs a NUL-terminated name, which a string_view does not promise.
    std::string key(f.name);
    // The signature has one letter per parameter, so its length is the function's arity. On
    // failure the functions defined so far stay on the object.
    if (!JS_DefineFunction(cx, object, key.c_str(), f.native,
                           static_cast<unsigned>(f.signature.params.size()), JSPROP_ENUMERATE))
      return false;
  }
  return true;
}

// Copies valid UTF-8 as it is and replaces each invalid piece with U+FFFD. The output can be
// longer than the input, since one bad byte becomes three.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // The range of the second byte, narrowed for four lead bytes: 0xE0 and 0xF0 would otherwise
    // allow overlong forms, 0xED surrogates, and 0xF4 values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Not a lead byte: a stray continuation byte, 0xC0, 0xC1, or anything above 0xF4.
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // The longest valid prefix of a sequence counts as one invalid one.
    std::size_t k = 1;
    // k ends as the number of bytes that fit. E2 82 AC reaches k = 3 = need + 1 and is copied. E2
    // 82 41 stops at k = 2, giving one replacement, and 0x41 is then read again as "A". Input that
    // ends in mid-sequence is handled the same way.
    for (; k <= need && i + k < bytes.size(); ++k) {
      unsigned char b = byte(i + k);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k == need + 1) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += REPLACEMENT;
      i += k;
    }
  }
  return out;
}

}  // namespace td::wasm
