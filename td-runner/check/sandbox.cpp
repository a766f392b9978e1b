#include "td-runner/check/sandbox.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
#define TD_SANITIZED_WORKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define TD_SANITIZED_WORKER 1
#endif
#elif defined(__SANITIZE_THREAD__)
#define TD_SANITIZED_WORKER 1
#endif

namespace td::runner {
namespace {

bool confined = false;

std::string system_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// ---- The working directory: a fresh directory, removed once the process
// stands in it, so that nothing can be made there and nothing of the
// server's is at hand by a relative name. The root is the way out where no
// directory can be made.

td::Result<void> leave_the_starting_directory() {
  char dir[] = "/tmp/td-script-check-XXXXXX";
  if (::mkdtemp(dir) != nullptr) {
    const bool entered = ::chdir(dir) == 0;
    (void)::rmdir(dir);
    if (entered) return {};
  }
  if (::chdir("/") != 0) return fail(system_error("leaving the working directory"));
  return {};
}

// ---- Limits.

// Room for the program, its libraries, the engine's reservations (2 GiB
// of executable memory above all), the helper threads' stacks and their
// allocators' arenas, with the engine's own heap limit inside: a worker
// maps about 2.3 GiB after its largest checks.
constexpr rlim_t kAddressSpaceBytes = rlim_t{4} << 30;
// Its standard streams and channel, and the few the engine opens.
constexpr rlim_t kOpenFiles = 64;

td::Result<void> set_limit(int resource, rlim_t value, std::string_view name) {
  const rlimit limit{value, value};
  if (::setrlimit(resource, &limit) != 0)
    return fail(system_error(fmt::format("limiting {}", name)));
  return {};
}

td::Result<void> set_limits() {
#ifndef TD_SANITIZED_WORKER
  if (auto set = set_limit(RLIMIT_AS, kAddressSpaceBytes, "the address space"); !set) return set;
#endif
  if (auto set = set_limit(RLIMIT_NOFILE, kOpenFiles, "open files"); !set) return set;
  if (auto set = set_limit(RLIMIT_FSIZE, 0, "the file size"); !set) return set;
  if (auto set = set_limit(RLIMIT_MEMLOCK, 0, "locked memory"); !set) return set;
  if (auto set = set_limit(RLIMIT_MSGQUEUE, 0, "message queues"); !set) return set;
  if (auto set = set_limit(RLIMIT_CORE, 0, "core files"); !set) return set;
  return {};
}

// ---- Capabilities: none, and none to be had again.

td::Result<void> drop_capabilities() {
  // The bounding set only where the process may change it (it holds
  // CAP_SETPCAP, as root does); without capabilities there is nothing it
  // could bring back anyway, since it starts no program.
  for (int cap = 0; cap < 64; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
    if (errno == EINVAL) break;  // past the last capability the kernel knows
    if (errno == EPERM) break;
    return fail(system_error("dropping the bounding capabilities"));
  }
  // Ambient capabilities are unknown to old kernels: nothing to clear there.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return fail(system_error("clearing the ambient capabilities"));
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0)
    return fail(system_error("dropping the capabilities"));
  return {};
}

// ---- The system-call filter, a classic BPF program over seccomp_data.

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#endif

// The low 32 bits of a system call's argument: every argument the filter
// looks at is an int or unsigned int, which the kernel takes from them.
constexpr std::uint32_t argument_offset(int index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args)) +
         static_cast<std::uint32_t>(index) * 8u
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
         + 4u
#endif
      ;
}

constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
// For calls whose arguments the filter cannot see (they are behind a
// pointer): the C library then falls back on the older call, which it can.
constexpr std::uint32_t kUnknown = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

sock_filter statement(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true,
                 std::uint8_t if_false) {
  return BPF_JUMP(code, k, if_true, if_false);
}

// What one argument must be for the call to be allowed.
struct Condition {
  enum Kind { one_of, none_of_values, no_bit_of, has_bit };
  int argument;
  Kind kind;
  std::vector<std::uint32_t> values;  // the bits for no_bit_of and has_bit: one mask
};

Condition one_of(int argument, std::initializer_list<std::uint32_t> values) {
  return {argument, Condition::one_of, values};
}
Condition none_of(int argument, std::initializer_list<std::uint32_t> values) {
  return {argument, Condition::none_of_values, values};
}
Condition no_bit_of(int argument, std::uint32_t mask) {
  return {argument, Condition::no_bit_of, {mask}};
}
Condition has_bit(int argument, std::uint32_t bit) {
  return {argument, Condition::has_bit, {bit}};
}

class Filter {
 public:
  Filter() {
    program_.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program_.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0));
    program_.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    load_number();
#if defined(__x86_64__)
    // The x32 calls of the same machine: none is needed.
    program_.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    program_.push_back(statement(BPF_RET | BPF_K, kRefuse));
#endif
  }

  // The call always gets `answer`.
  void answer(long number, std::uint32_t answer) {
    program_.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1));
    program_.push_back(statement(BPF_RET | BPF_K, answer));
  }
  void refuse(long number) { answer(number, kRefuse); }

  // The call is allowed when every condition holds, refused otherwise.
  void allow_when(long number, const std::vector<Condition>& conditions) {
    std::vector<sock_filter> block;
    std::vector<std::size_t> to_refusal;  // the jumps to the refusal at the block's end
    for (const Condition& c : conditions) {
      block.push_back(statement(BPF_LD | BPF_W | BPF_ABS, argument_offset(c.argument)));
      switch (c.kind) {
        case Condition::one_of: {
          const std::size_t n = c.values.size();
          for (std::size_t i = 0; i < n; ++i)
            block.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, c.values[i],
                                 static_cast<std::uint8_t>(n - i), 0));
          to_refusal.push_back(block.size());
          block.push_back(statement(BPF_JMP | BPF_JA, 0));
          break;
        }
        case Condition::none_of_values: {
          const std::size_t n = c.values.size();
          for (std::size_t i = 0; i < n; ++i)
            block.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, c.values[i],
                                 static_cast<std::uint8_t>(n - 1 - i), i + 1 == n ? 1 : 0));
          to_refusal.push_back(block.size());
          block.push_back(statement(BPF_JMP | BPF_JA, 0));
          break;
        }
        case Condition::no_bit_of:
          block.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, c.values[0], 0, 1));
          to_refusal.push_back(block.size());
          block.push_back(statement(BPF_JMP | BPF_JA, 0));
          break;
        case Condition::has_bit:
          block.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, c.values[0], 1, 0));
          to_refusal.push_back(block.size());
          block.push_back(statement(BPF_JMP | BPF_JA, 0));
          break;
      }
    }
    block.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const std::size_t refusal = block.size();
    block.push_back(statement(BPF_RET | BPF_K, kRefuse));
    for (const std::size_t at : to_refusal)
      block[at].k = static_cast<std::uint32_t>(refusal - (at + 1));
    // Another call: past the block, with the number loaded again.
    program_.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0,
                            static_cast<std::uint8_t>(block.size())));
    program_.insert(program_.end(), block.begin(), block.end());
  }

  const std::vector<sock_filter>& finish() {
    program_.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program_;
  }

 private:
  void load_number() {
    program_.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  }

  std::vector<sock_filter> program_;
};

// What the filter refuses whatever the arguments; calls this machine does
// not have are left out.
constexpr long kRefused[] = {
    // Sockets: the channel is open already.
    SYS_socket, SYS_socketpair, SYS_connect, SYS_bind, SYS_listen, SYS_accept, SYS_accept4,
    SYS_sendmsg, SYS_sendmmsg,
    // Programs and processes.
    SYS_execve, SYS_execveat,
#ifdef SYS_fork
    SYS_fork,
#endif
#ifdef SYS_vfork
    SYS_vfork,
#endif
    SYS_unshare, SYS_setns,
    // Files and directories changed by name or through a descriptor opened
    // for reading.
#ifdef SYS_creat
    SYS_creat,
#endif
    SYS_truncate,
#ifdef SYS_rename
    SYS_rename,
#endif
#ifdef SYS_renameat
    SYS_renameat,
#endif
#ifdef SYS_renameat2
    SYS_renameat2,
#endif
#ifdef SYS_unlink
    SYS_unlink,
#endif
    SYS_unlinkat,
#ifdef SYS_rmdir
    SYS_rmdir,
#endif
#ifdef SYS_mkdir
    SYS_mkdir,
#endif
    SYS_mkdirat,
#ifdef SYS_link
    SYS_link,
#endif
    SYS_linkat,
#ifdef SYS_symlink
    SYS_symlink,
#endif
    SYS_symlinkat,
#ifdef SYS_mknod
    SYS_mknod,
#endif
    SYS_mknodat,
#ifdef SYS_chmod
    SYS_chmod,
#endif
    SYS_fchmod, SYS_fchmodat,
#ifdef SYS_fchmodat2
    SYS_fchmodat2,
#endif
#ifdef SYS_chown
    SYS_chown,
#endif
#ifdef SYS_lchown
    SYS_lchown,
#endif
    SYS_fchown, SYS_fchownat,
#ifdef SYS_utime
    SYS_utime,
#endif
#ifdef SYS_utimes
    SYS_utimes,
#endif
#ifdef SYS_futimesat
    SYS_futimesat,
#endif
    SYS_utimensat, SYS_setxattr, SYS_lsetxattr, SYS_fsetxattr, SYS_removexattr,
    SYS_lremovexattr, SYS_fremovexattr, SYS_flock, SYS_name_to_handle_at, SYS_open_by_handle_at,
    SYS_acct, SYS_quotactl,
    // Other processes: tracing, their memory, their descriptors.
    SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev, SYS_kcmp, SYS_tkill,
    SYS_migrate_pages, SYS_move_pages, SYS_ioprio_set,
#ifdef SYS_pidfd_open
    SYS_pidfd_open,
#endif
#ifdef SYS_pidfd_getfd
    SYS_pidfd_getfd,
#endif
#ifdef SYS_pidfd_send_signal
    SYS_pidfd_send_signal,
#endif
#ifdef SYS_process_madvise
    SYS_process_madvise,
#endif
    // Shared memory, semaphores and message queues of other processes.
    SYS_shmget, SYS_shmat, SYS_shmctl, SYS_semget, SYS_semop, SYS_semctl, SYS_semtimedop,
    SYS_msgget, SYS_msgsnd, SYS_msgrcv, SYS_msgctl, SYS_mq_open, SYS_mq_unlink,
    // Calls a filter cannot see into, and the kernel's own business.
#ifdef SYS_io_uring_setup
    SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register,
#endif
    SYS_bpf, SYS_perf_event_open, SYS_userfaultfd, SYS_fanotify_init, SYS_keyctl, SYS_add_key,
    SYS_request_key, SYS_mount, SYS_umount2, SYS_pivot_root, SYS_chroot,
#ifdef SYS_fsopen
    SYS_fsopen, SYS_fsconfig, SYS_fsmount, SYS_fspick, SYS_move_mount, SYS_open_tree,
#endif
#ifdef SYS_mount_setattr
    SYS_mount_setattr,
#endif
    SYS_init_module, SYS_finit_module, SYS_delete_module, SYS_kexec_load,
#ifdef SYS_kexec_file_load
    SYS_kexec_file_load,
#endif
    SYS_reboot, SYS_swapon, SYS_swapoff, SYS_settimeofday, SYS_clock_settime, SYS_clock_adjtime,
    SYS_adjtimex, SYS_sethostname, SYS_setdomainname,
#ifdef SYS_iopl
    SYS_iopl,
#endif
#ifdef SYS_ioperm
    SYS_ioperm,
#endif
#ifdef SYS_uselib
    SYS_uselib,
#endif
};

constexpr std::uint32_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
constexpr std::uint32_t kNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                      CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

std::vector<sock_filter> build_filter() {
  Filter filter;
  for (const long number : kRefused) filter.refuse(number);
#ifdef SYS_clone3
  filter.answer(SYS_clone3, kUnknown);
#endif
#ifdef SYS_openat2
  filter.answer(SYS_openat2, kUnknown);
#endif
  // Files open for reading only.
#ifdef SYS_open
  filter.allow_when(SYS_open, {no_bit_of(1, kWriting)});
#endif
  filter.allow_when(SYS_openat, {no_bit_of(2, kWriting)});
  // Threads, not processes.
  filter.allow_when(SYS_clone, {has_bit(0, CLONE_THREAD), no_bit_of(0, kNamespaces)});
  // Signals, limits and priorities of this process only.
  const auto self = static_cast<std::uint32_t>(::getpid());
  filter.allow_when(SYS_kill, {one_of(0, {self})});
  filter.allow_when(SYS_tgkill, {one_of(0, {self})});
  filter.allow_when(SYS_rt_sigqueueinfo, {one_of(0, {self})});
  filter.allow_when(SYS_rt_tgsigqueueinfo, {one_of(0, {self})});
  filter.allow_when(SYS_prlimit64, {one_of(0, {0, self})});
  filter.allow_when(SYS_setpriority, {one_of(0, {PRIO_PROCESS}), one_of(1, {0, self})});
  for (const long number :
       {SYS_sched_setaffinity, SYS_sched_setscheduler, SYS_sched_setparam, SYS_sched_setattr})
    filter.allow_when(number, {one_of(0, {0, self})});
  // No locks that would hold the server's files, no signals sent to
  // another process when the channel is ready, no typing into a terminal.
  filter.allow_when(SYS_fcntl, {none_of(1, {F_SETLK, F_SETLKW, F_OFD_SETLK, F_OFD_SETLKW,
                                            F_SETOWN, F_SETOWN_EX, F_SETSIG, F_SETLEASE})});
  filter.allow_when(SYS_ioctl, {none_of(1, {TIOCSTI, TIOCLINUX})});
  return filter.finish();
}

td::Result<void> install_filter() {
#if defined(__x86_64__) || defined(__aarch64__)
  const std::vector<sock_filter> program = build_filter();
  const sock_fprog filter{static_cast<unsigned short>(program.size()),
                          const_cast<sock_filter*>(program.data())};
  // Every thread of the process, should there be any yet.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) != 0)
    return fail(system_error("setting the system-call filter"));
  return {};
#else
  return fail("setting the system-call filter: none is written for this machine");
#endif
}

}  // namespace

td::Result<void> confine_script_check_worker() {
  if (auto left = leave_the_starting_directory(); !left) return left;
  if (auto limited = set_limits(); !limited) return limited;
  if (auto dropped = drop_capabilities(); !dropped) return dropped;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return fail(system_error("setting no_new_privs"));
  if (auto filtered = install_filter(); !filtered) return filtered;
  confined = true;
  return {};
}

}  // namespace td::runner

#ifdef TD_SANITIZED_WORKER
// The leak check at exit stops the process's threads from a process of
// its own that traces them; a confined worker can do neither, so it does
// no leak check (the tests check the same code for leaks in their own
// process).
extern "C" int __lsan_is_turned_off() { return td::runner::confined ? 1 : 0; }
#endif
