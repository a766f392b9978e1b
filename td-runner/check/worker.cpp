/*
 * Runs script checks in child processes and turns every way they can end into findings.
 * ScriptCheckWorkers::check encodes a request, starts a worker if its slot holds none, and lets
 * exchange send the request over a socket pair and wait for the answer. In the child,
 * serve_script_checks confines itself and then reads, checks and answers requests until the
 * channel closes. A worker stays in its slot after an answer that decodes and is ended after any
 * other outcome. Both sides use the same encoders and Reader, so the order of fields must change
 * in writer and reader together.
 */
#include "td-runner/check/worker.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "td-core/log.hpp"
#include "td-core/result.hpp"
#include "td-runner/check/sandbox.hpp"

namespace td::runner {
namespace {

using Clock = std::chrono::steady_clock;

const log::Logger& worker_log() {
  static const log::Logger logger("td::runner::worker");
  return logger;
}

constexpr std::string_view kScriptCode = "test.script";
constexpr std::string_view kEndedText =
    "the script could not be checked: its check ended without an answer";
// An answer longer than this is no answer: a worker that lost its way.
constexpr std::uint32_t kAnswerLimit = 64u * 1024 * 1024;
// A request longer than this is refused by the worker.
constexpr std::uint32_t kRequestLimit = 256u * 1024 * 1024;

// ---- The wire: each message is its length (4 bytes, little-endian) and
// then its bytes; texts inside are a length and the bytes too.

void put_u32(std::string& out, std::uint32_t v) {
  // Low byte first whatever the machine's own order: 258 is sent as 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Takes values off the front of a view, whose bytes must outlive the Reader. A short read clears
// ok and nothing sets it again, so the decoders can read field after field and test it once at the
// end.
struct Reader {
  std::string_view rest;
  bool ok = true;

  std::uint32_t u32() {
    if (rest.size() < 4) {
      ok = false;
      return 0;
    }
    // The byte goes through unsigned char first; a negative char would be sign-extended and fill
    // the higher bits.
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(rest[static_cast<std::size_t>(i)]))
           << (8 * i);
    rest.remove_prefix(4);
    return v;
  }
  std::string text() {
    const std::uint32_t n = u32();
    // The announced length is compared with what is left before anything is copied.
    if (!ok || rest.size() < n) {
      ok = false;
      return {};
    }
    std::string out(rest.substr(0, n));
    rest.remove_prefix(n);
    return out;
  }
  std::vector<std::string> texts() {
    const std::uint32_t n = u32();
    std::vector<std::string> out;
    // Testing ok stops the loop at the first missing text, so a count far larger than the message
    // does not run to its end.
    for (std::uint32_t i = 0; ok && i < n; ++i) out.push_back(text());
    return out;
  }
};

struct Request {
  std::uint32_t cpu_seconds = 0;
  ScriptTarget target = ScriptTarget::Unspecified;
  std::optional<ScriptCheckContext> context;
  std::string script;
};

std::string encode_request(std::uint32_t cpu_seconds, std::string_view script,
                           const std::optional<ScriptCheckContext>& context, ScriptTarget target) {
  // The body is built first because its length has to go in front of it.
  std::string body;
  put_u32(body, cpu_seconds);
  put_u32(body, static_cast<std::uint32_t>(target));
  // The flag keeps a request without context apart from one whose two lists are empty.
  put_u32(body, context ? 1 : 0);
  if (context) {
    put_u32(body, static_cast<std::uint32_t>(context->param_names.size()));
    for (const auto& name : context->param_names) put_text(body, name);
    put_u32(body, static_cast<std::uint32_t>(context->file_names.size()));
    for (const auto& name : context->file_names) put_text(body, name);
  }
  put_text(body, script);
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

std::optional<Request> decode_request(std::string_view body) {
  Reader r{body};
  Request out;
  out.cpu_seconds = r.u32();
  const std::uint32_t target = r.u32();
  // Checked before the cast, so that a number above Unspecified does not become a ScriptTarget.
  if (target > static_cast<std::uint32_t>(ScriptTarget::Unspecified)) return std::nullopt;
  out.target = static_cast<ScriptTarget>(target);
  if (r.u32() != 0) {
    ScriptCheckContext context;
    context.param_names = r.texts();
    context.file_names = r.texts();
    out.context = std::move(context);
  }
  out.script = r.text();
  // Bytes left over are refused like missing ones: either way the two sides disagree about the
  // format.
  if (!r.ok || !r.rest.empty()) return std::nullopt;
  return out;
}

std::string encode_answer(const std::vector<ScriptFinding>& findings) {
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(findings.size()));
  for (const auto& f : findings) {
    put_text(body, f.message);
    put_text(body, f.code);
  }
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

std::optional<std::vector<ScriptFinding>> decode_answer(std::string_view body) {
  Reader r{body};
  const std::uint32_t n = r.u32();
  std::vector<ScriptFinding> out;
  for (std::uint32_t i = 0; r.ok && i < n; ++i) {
    ScriptFinding f;
    f.message = r.text();
    f.code = r.text();
    out.push_back(std::move(f));
  }
  if (!r.ok || !r.rest.empty()) return std::nullopt;
  return out;
}

std::vector<ScriptFinding> one_finding(std::string text) {
  return {{std::move(text), std::string(kScriptCode)}};
}

// ---- The calling side.

struct Worker {
  // Stays -1 while there is no process. Callers test for a positive pid before kill, since kill
  // with -1 would signal every process it may reach.
  pid_t pid = -1;
  int channel = -1;
};

// Ends the worker and collects it.
void end_worker(Worker& worker) {
  if (worker.channel >= 0) ::close(worker.channel);
  worker.channel = -1;
  if (worker.pid > 0) {
    ::kill(worker.pid, SIGKILL);
    // A wait broken off by a signal is repeated; given up, it would leave the ended child as a
    // zombie.
    while (::waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  worker.pid = -1;
}

// How a worker that gave no answer ended: the status once it is gone.
int reap_worker(Worker& worker) {
  if (worker.channel >= 0) ::close(worker.channel);
  worker.channel = -1;
  int status = 0;
  if (worker.pid > 0) {
    ::kill(worker.pid, SIGKILL);
    // If the worker had already ended by itself, the kill changes nothing and the status is still
    // its own. That is how check can tell a CPU limit from other endings.
    while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  worker.pid = -1;
  return status;
}

td::Result<Worker> spawn_worker(const ScriptCheckWorkerProgram& program) {
  // Close-on-exec keeps both ends out of other programs the server starts. The copy made by dup2
  // for the worker does not carry the flag.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return fail(fmt::format("socketpair: {}", std::strerror(errno)));
  std::vector<std::string> args;
  args.push_back(program.path);
  args.insert(args.end(), program.arguments.begin(), program.arguments.end());
  // The pointers lead into the strings of args, which must stay unchanged until posix_spawn has
  // returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // No environment: the worker needs nothing of the server's, secrets
  // included.
  char* envp[] = {nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The actions run in the order they are added. The channel is copied to its fixed number first,
  // before the opens could replace a low-numbered pair[1] and before the last action closes
  // everything above the channel.
  posix_spawn_file_actions_adddup2(&actions, pair[1], WORKER_CHANNEL_FD);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, WORKER_CHANNEL_FD + 1);
  // Its own process group, every signal at its default and none blocked:
  // a terminal's Ctrl-C is the server's to handle, and SIGXCPU ends it.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Group 0 stands for a new group named after the child's own pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                            POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program.path.c_str(), &actions, &attributes, argv.data(), envp);
  // After the start, the server also gives up its copy of the worker's end. While that was open, a
  // worker's death would not show as the end of the stream.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pair[1]);
  if (spawned != 0) {
    ::close(pair[0]);
    // posix_spawn returns its error number instead of setting errno.
    return fail(fmt::format("starting {}: {}", program.path, std::strerror(spawned)));
  }
  ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  // The server's end does not block, so a request larger than the socket buffer goes out in parts
  // and cannot hold exchange past its deadline. The worker's end still blocks.
  return Worker{pid, pair[0]};
}

// `ended` stands for every failure but the deadline: a closed channel, a socket error, or an
// answer too long or with extra bytes.
enum class Exchange { answered, timed_out, ended };

// Sends the request and reads the answer by the deadline.
Exchange exchange(Worker& worker, std::string_view request, Clock::time_point deadline,
                  std::string& answer) {
  std::size_t sent = 0;
  std::string received;
  std::optional<std::uint32_t> length;
  char buffer[65536];
  for (;;) {
    // Complete once the four length bytes and the body are there. One request has one answer, so
    // bytes beyond it mean the two sides are out of step.
    if (length && received.size() >= 4 + *length) {
      answer = received.substr(4, *length);
      return received.size() == 4 + *length ? Exchange::answered : Exchange::ended;
    }
    // Rounded up, so that a remaining 0.3 ms counts as 1 and not as a deadline already passed.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Exchange::timed_out;
    // Writability is asked for only while something is unsent. A socket is writable nearly all the
    // time, and poll would return at once over and over.
    pollfd fd{worker.channel, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)),
              0};
    // The cap keeps the value within an int. Running into it is harmless: the loop works out the
    // time left again and goes on waiting.
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Exchange::ended;
    }
    if (ready == 0) continue;
    if (sent < request.size() && (fd.revents & POLLOUT)) {
      // Without MSG_NOSIGNAL, writing to a worker that is gone would raise SIGPIPE in the server;
      // this way it is an error to handle here.
      const ssize_t n =
          ::send(worker.channel, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) return Exchange::ended;
    }
    // A hang-up is read as well, because an answer may still be buffered. recv gives those bytes
    // first and 0 once they are used up.
    if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(worker.channel, buffer, sizeof buffer, 0);
      if (n == 0) return Exchange::ended;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return Exchange::ended;
      }
      received.append(buffer, static_cast<std::size_t>(n));
      // The length is taken once, as soon as its four bytes are in, and an excessive one ends the
      // exchange before the body is collected.
      if (!length && received.size() >= 4) {
        Reader r{received};
        length = r.u32();
        if (*length > kAnswerLimit) return Exchange::ended;
      }
    }
  }
}

}  // namespace

// One place for a worker, empty until its first check. Only pid is atomic; worker has no lock, so
// a slot must not run two checks at the same time.
struct ScriptCheckWorkers::Slot {
  Worker worker;
  // The worker's process for worker_process, read while a check runs.
  std::atomic<int> pid{-1};

  void set(Worker w) {
    worker = w;
    pid.store(w.pid);
  }
  // Ends the worker; its exit status.
  int discard() {
    // Cleared before the wait, after which the system may give the same number to another process.
    pid.store(-1);
    return reap_worker(worker);
  }
};

ScriptCheckWorkers::ScriptCheckWorkers(ScriptCheckWorkerProgram program, ScriptCheckLimits limits)
    : program_(std::move(program)), limits_(limits) {
  // At least one slot, even when the limits ask for none.
  limits_.workers = std::max<std::size_t>(1, limits_.workers);
  for (std::size_t i = 0; i < limits_.workers; ++i) slots_.push_back(std::make_unique<Slot>());
}

ScriptCheckWorkers::~ScriptCheckWorkers() {
  for (auto& slot : slots_) {
    slot->pid.store(-1);
    end_worker(slot->worker);
  }
}

std::optional<int> ScriptCheckWorkers::worker_process(std::size_t slot) const {
  // An index beyond the slots throws std::out_of_range, here and in check.
  const int pid = slots_.at(slot)->pid.load();
  if (pid < 0) return std::nullopt;
  return pid;
}

std::vector<ScriptFinding> ScriptCheckWorkers::check(std::size_t index,
                                                     const ScriptCheckRequest& request) {
  Slot& slot = *slots_.at(index);
  // Encoded once outside the loop, since a second attempt sends the same bytes.
  const std::string encoded =
      encode_request(static_cast<std::uint32_t>(limits_.cpu.count()), request.script,
                     request.context, request.target);
  // One more try with a fresh worker when the kept one had ended while it
  // waited (nothing of this check had run then).
  for (int attempt = 0;; ++attempt) {
    const bool reused = slot.worker.pid > 0;
    if (!reused) {
      auto spawned = spawn_worker(program_);
      if (!spawned) {
        worker_log().error("a script check worker could not be started",
                           {{"error", spawned.error().message}});
        return one_finding("the script could not be checked: " + spawned.error().message);
      }
      slot.set(*spawned);
    }
    std::string answer;
    // The deadline is set anew for each attempt, so a fresh worker gets the full time.
    const Exchange ended = exchange(slot.worker, encoded, Clock::now() + limits_.time, answer);
    if (ended == Exchange::answered) {
      // An answer that arrives but does not decode counts as none, and its worker is not used
      // again.
      if (auto findings = decode_answer(answer)) return std::move(*findings);
      (void)slot.discard();
      return one_finding(std::string(kEndedText));
    }
    // The worker has to go: if kept, its late answer would be read as the answer to the next
    // request in this slot.
    if (ended == Exchange::timed_out) {
      (void)slot.discard();
      worker_log().warn("a script check passed its time limit; its worker was ended",
                        {{"limit_ms", static_cast<std::int64_t>(limits_.time.count())}});
      return one_finding(script_check_limit_text(limits_));
    }
    const int status = slot.discard();
    // Tested before the retry, so a script that used up its CPU time in a kept worker is not run a
    // second time.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) {
      worker_log().warn("a script check passed its CPU limit; its worker was ended",
                        {{"limit_s", static_cast<std::int64_t>(limits_.cpu.count())}});
      return one_finding(script_check_limit_text(limits_));
    }
    // discard has emptied the slot, so the next round starts a new worker and `reused` is false
    // there. That limits the loop to two attempts.
    if (reused && attempt == 0) continue;
    worker_log().warn("a script check worker ended without an answer",
                      {{"status", static_cast<std::int64_t>(status)}});
    return one_finding(std::string(kEndedText));
  }
}

namespace {

// ---- The worker's side.

bool read_exactly(int fd, char* data, std::size_t size, bool& at_end) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n == 0) {
      // True only when the stream ends before the first byte, that is, between messages. An end in
      // the middle or a read error leaves the caller's false.
      at_end = got == 0;
      return false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send may take only part of the bytes, so the rest goes round again.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The CPU time the process has used, in whole seconds rounded up.
rlim_t cpu_seconds_used() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // User and system time together. For 1.2 s the sum is 1,200,000, and adding 999,999 before the
  // division gives 2.
  const auto micros = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL +
                      usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  return static_cast<rlim_t>((micros + 999'999) / 1'000'000);
}

// Stops the process with SIGXCPU once the check has used `seconds` of
// CPU time from now (none: no limit until the next check). A CPU-time
// timer counts exactly that; RLIMIT_CPU, which counts whole seconds of all
// the process has used, stays a second later as the backstop should the
// timer not be had.
void limit_check_cpu(std::uint32_t seconds, rlim_t hard) {
  // One timer for the life of the process, made on the first call and set again by later ones.
  static timer_t timer{};
  static const bool have_timer = [] {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGXCPU;
    return ::timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &timer) == 0;
  }();
  if (have_timer) {
    // The interval stays zero, so the timer fires once. A value of zero seconds disarms it.
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(seconds);
    (void)::timer_settime(timer, 0, &when, nullptr);
  }
  // Disarming leaves RLIMIT_CPU where the last check put it; the next check moves it on.
  if (seconds == 0) return;
  // The limit counts from the start of the process, so the time already used is added: after 2.3
  // s, a check of 5 s gets 3 + 5 + 1 = 9. The hard limit is passed back unchanged, as an
  // unprivileged process could not raise it again for later checks.
  rlimit limit{cpu_seconds_used() + seconds + 1, hard};
  if (hard != RLIM_INFINITY) limit.rlim_cur = std::min(limit.rlim_cur, hard);
  (void)::setrlimit(RLIMIT_CPU, &limit);
}

}  // namespace

std::size_t default_script_check_workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long cpus = 1;
  // Counts the CPUs this process may run on, and stays at 1 if that cannot be read. Half of them
  // is used, within 1 to 4: 1 CPU gives 1 worker, 6 give 3, 16 give 4.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  return static_cast<std::size_t>(std::clamp<long>(cpus / 2, 1, 4));
}

std::string script_check_limit_text(const ScriptCheckLimits& limits) {
  return fmt::format(
      "the script check was stopped after {}s: the script is too long or too complex to check",
      limits.cpu.count());
}

// Returns 0 when the server closes the channel between requests or can no longer take the answer,
// and 2 when the confinement fails or a request is cut short, too long or malformed.
int serve_script_checks(int channel) {
  // Only what compiling needs (sandbox.hpp); unconfined, it checks nothing.
  if (!confine_script_check_worker()) return 2;
  // Beneath the server's own work, and no core file when the CPU limit
  // ends a check.
  (void)::setpriority(PRIO_PROCESS, 0, 10);
  rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
  // The hard limit is read once, before the first check changes the soft one.
  rlimit cpu{};
  ::getrlimit(RLIMIT_CPU, &cpu);
  const rlim_t hard = cpu.rlim_max;
  for (;;) {
    char head[4];
    bool at_end = false;
    if (!read_exactly(channel, head, sizeof head, at_end)) return at_end ? 0 : 2;
    Reader r{std::string_view(head, sizeof head)};
    const std::uint32_t length = r.u32();
    // Tested before the body is allocated, so the announced length cannot ask for more memory than
    // the limit.
    if (length > kRequestLimit) return 2;
    std::string body(length, '\0');
    if (!read_exactly(channel, body.data(), body.size(), at_end)) return 2;
    auto request = decode_request(body);
    if (!request) return 2;
    // At least one second, because 0 would switch the timer off and let the check run without it.
    limit_check_cpu(std::max<std::uint32_t>(1, request->cpu_seconds), hard);
    const auto findings = check_test_script_here(request->script, request->context, request->target);
    // Disarmed before the answer is sent, so that sending it and reading the next request do not
    // count against this check.
    limit_check_cpu(0, hard);
    if (!write_all(channel, encode_answer(findings))) return 0;
  }
}

}  // namespace td::runner
