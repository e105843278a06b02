/*
 * Runs another program as a child with pipes in place of its standard streams, and can also move
 * the calling program itself into a new session behind such pipes. StartChild fills a Child
 * record; SendToChild, PumpChild and ChildStatus work on that record and set a descriptor or the
 * pid to -1 once it is done with. GoOnInSessionOfItsOwn forks instead: the parent stays in Relay,
 * which shows filtered output and passes on ESC and one stop signal, while the forked process
 * returns to the caller and carries on.
 */
#include "platform/children.h"

#include <linux/close_range.h>

#include <cstring>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/process.h"
#include "platform/syscalls.h"

extern char** environ;

namespace stormhold {

namespace {

// What one pump reads at most, and the size asked for the output pipe.
constexpr int kPumpBytes = 1 << 20;

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void BecomeChild(const std::string& exe, int cwd, char* const argv[],
                              char* const envp[], int in, int out, int err) {
  // Its own session: no controlling terminal, and none of the parent's
  // process group.
  if (Sys().setsid() < 0) ::_exit(125);
  // The copies made by dup2 lack close-on-exec, so descriptors 0 to 2 survive the exec while the
  // pipe ends they came from, opened with O_CLOEXEC, vanish.
  Sys().dup2(in, 0);
  Sys().dup2(out, 1);
  Sys().dup2(err, 2);
  // An exec keeps ignored signals ignored and blocked ones blocked, so both are reset here;
  // otherwise the new program might not react to SIGTERM.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) std::signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (Sys().fchdir(cwd) != 0) ::_exit(126);
  Sys().execve(exe.c_str(), argv, envp);
  ::_exit(127);
}

}  // namespace

// Gives an empty string on success, else the reason, with the pipes closed again and `child`
// untouched. A failure after the fork is not reported here: it shows later in ChildStatus as 125
// (session), 126 (directory) or 127 (exec).
std::string StartChild(const std::string& exe, int cwd, const std::vector<std::string>& env,
                       Child* child) {
  int in[2], out[2], err[2];
  if (Sys().pipe2(in, O_CLOEXEC) != 0) return Reason("pipe");
  if (Sys().pipe2(out, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1]}) Sys().close(fd);
    return Reason("pipe");
  }
  if (Sys().pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) Sys().close(fd);
    return Reason("pipe");
  }
  // The parent's writes never wait on a child that does not read.
  Sys().fcntl_int(in[1], F_SETFL, O_NONBLOCK);
  // A converter that tells progress for every record writes tens of MB: a
  // larger pipe lets it go on while the command is busy elsewhere (a
  // failure leaves the default).
  Sys().fcntl_int(out[1], F_SETPIPE_SZ, kPumpBytes);
  // Built before the fork, since allocating memory in the child may not be safe. The pointers lead
  // into env_copy, which must stay unchanged until the exec.
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& s : env_copy) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe_copy = exe;
  char* argv[] = {exe_copy.data(), nullptr};
  const pid_t pid = Sys().fork();
  if (pid < 0) {
    const std::string problem = Reason("fork");
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) Sys().close(fd);
    return problem;
  }
  if (pid == 0) BecomeChild(exe, cwd, argv, envp.data(), in[0], out[1], err[1]);
  // The child's ends must go: while the parent held a write end itself, reading the output would
  // never come to an end of file.
  Sys().close(in[0]);
  Sys().close(out[1]);
  Sys().close(err[1]);
  child->pid = pid;
  child->in_fd = in[1];
  child->out_fd = out[0];
  child->err_fd = err[0];
  return "";
}

// True only when a single write took everything. A full pipe gives false at once, and after a
// false part of the bytes may already have been sent.
bool SendToChild(Child* child, const std::string& bytes) {
  if (child->in_fd < 0) return false;
  const ssize_t n = Uninterrupted(Sys().write, child->in_fd, static_cast<const void*>(bytes.data()),
                                  bytes.size());
  return n == static_cast<ssize_t>(bytes.size());
}

// Waits up to `millis` for output, then reads at most once from each stream. A closed stream stays
// in the array as -1, which poll skips.
void PumpChild(Child* child, int millis, std::string* out, std::string* err) {
  struct pollfd fds[2] = {{child->out_fd, POLLIN, 0}, {child->err_fd, POLLIN, 0}};
  // With both streams closed the sleep keeps a caller's loop from spinning.
  if (child->out_fd < 0 && child->err_fd < 0) {
    SleepMillis(millis);
    return;
  }
  if (Sys().poll(fds, 2, millis) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    static thread_local std::unique_ptr<char[]> buf(new char[kPumpBytes]);
    const ssize_t n =
        Uninterrupted(Sys().read, fds[i].fd, static_cast<void*>(buf.get()), kPumpBytes);
    if (n > 0) {
      (i == 0 ? out : err)->append(buf.get(), static_cast<size_t>(n));
    } else {
      // A hang-up can be reported while data is still unread, so the stream is closed only once a
      // read brings nothing.
      Sys().close(fds[i].fd);
      (i == 0 ? child->out_fd : child->err_fd) = -1;
    }
  }
}

// Gives -1 while the child still runs (without `wait`) and also once its status has been
// collected, so a caller gets the real status one time.
int ChildStatus(Child* child, bool wait) {
  if (child->pid < 0) return -1;
  int status = 0;
  const pid_t r =
      Uninterrupted(Sys().waitpid, static_cast<pid_t>(child->pid), &status, wait ? 0 : WNOHANG);
  if (r != child->pid) return -1;
  // The system may reuse a collected pid; -1 keeps SignalChild from hitting a stranger. The output
  // descriptors stay open, so what is left in them can still be pumped.
  child->pid = -1;
  if (child->in_fd >= 0) Sys().close(child->in_fd);
  child->in_fd = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The check matters, as kill with -1 would signal every process it may reach.
void SignalChild(const Child& child, int signal_number) {
  if (child.pid > 0) Sys().kill(child.pid, signal_number);
}

// Signal 0 delivers nothing and only tests the pid; EPERM means the process exists but belongs to
// another user.
bool ProcessExists(int pid) { return pid > 0 && (Sys().kill(pid, 0) == 0 || errno == EPERM); }

int ProcessId() { return Sys().getpid(); }

void SleepMillis(int millis) {
  struct timespec pause {};
  // Split because tv_nsec must stay below one second: 1500 gives 1 s and 500000000 ns.
  pause.tv_sec = millis / 1000;
  pause.tv_nsec = static_cast<long>(millis % 1000) * 1000000;
  Sys().nanosleep(&pause, nullptr);
}

namespace {

// "de_DE.UTF-8", "C", "en_US.ISO-8859-1@euro": a name, never a path or a
// long text the child would have to carry.
bool PlainLocaleName(const char* value) {
  size_t n = 0;
  for (const char* c = value; *c; ++c, ++n) {
    const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                    (*c >= '0' && *c <= '9') || *c == '_' || *c == '.' || *c == '-' || *c == '@';
    // The count is tested before it is raised, so 64 characters pass and a 65th refuses the name.
    if (!ok || n >= 64) return false;
  }
  return n > 0;
}

}  // namespace

// Starts from a fixed PATH and takes over only locale variables with plain values: LC_ALL=C
// passes, LC_ALL=../x does not. Nothing else of the parent's environment gets through unless
// `settings` names it.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& settings) {
  std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    const std::string name(*e, static_cast<size_t>(eq - *e));
    const bool locale = name == "LANG" || (name.rfind("LC_", 0) == 0 && name.size() > 3);
    if (locale && PlainLocaleName(eq + 1)) env.emplace_back(*e);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

namespace {

// What the owner's process writes reaches root's terminal only as text.
struct Harmless {
  // Kept between calls, because a read can end right after 0xC2; each stream therefore needs its
  // own Harmless.
  bool after_c2 = false;  // UTF-8's lead byte of the C1 controls
  std::string Of(const char* data, size_t size) {
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < size; ++i) {
      const auto c = static_cast<unsigned char>(data[i]);
      if (after_c2) {
        after_c2 = false;
        if (c >= 0x80 && c <= 0x9F) {
          out += '?';
          continue;
        }
        // The pair was no control, so the held lead byte is put back and the current byte goes
        // through the checks below: C2 A9 passes whole, while C2 9B became one '?'.
        out += static_cast<char>(0xC2);
      }
      if (c == 0xC2) {
        after_c2 = true;
        continue;
      }
      const bool line = c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\a';
      out += (c < 0x20 && !line) || c == 0x7F ? '?' : static_cast<char>(c);
    }
    return out;
  }
};

// Repeats after short writes and gives up quietly on an error, so Relay goes on emptying the
// child's pipes.
void WriteWhole(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = Uninterrupted(Sys().write, fd, static_cast<const void*>(bytes.data() + done),
                                    bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

[[noreturn]] void Relay(pid_t pid, int in, int out, int err) {
  Harmless shown[2];
  int fds[2] = {out, err};
  bool forwarded = false;
  static thread_local std::unique_ptr<char[]> buf(new char[kPumpBytes]);
  while (fds[0] >= 0 || fds[1] >= 0) {
    struct pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // Keys and stop signals are not among the polled descriptors, so the wait ends after 20 ms to
    // look at them.
    Sys().poll(p, 2, 20);
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = Uninterrupted(Sys().read, fds[i], static_cast<void*>(buf.get()),
                                      static_cast<size_t>(kPumpBytes));
      if (n > 0) {
        WriteWhole(i + 1, shown[i].Of(buf.get(), static_cast<size_t>(n)));
      } else {
        Sys().close(fds[i]);
        fds[i] = -1;
      }
    }
    while (in >= 0 && KeyWaiting()) {
      const uint8_t key = KeyRead();
      // Consumed here so that a scan code equal to ESC's value is not taken for the key.
      if (key == 0 && KeyWaiting()) KeyRead();  // an extended key's scan code
      const char esc = static_cast<char>(kKeyEsc);
      if (key == kKeyEsc) Uninterrupted(Sys().write, in, static_cast<const void*>(&esc), size_t{1});
    }
    // The child's new session is out of reach of the terminal's Ctrl-C, so the signal is handed
    // on, once; the loop then goes on showing output until both pipes end.
    if (!forwarded && StopSignal() != 0) {
      Sys().kill(pid, StopSignal());
      forwarded = true;
    }
  }
  if (in >= 0) Sys().close(in);
  int status = 0;
  if (Uninterrupted(Sys().waitpid, pid, &status, 0) != pid) std::exit(1);
  std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

// Returns only in the forked process; the parent ends inside Relay with the child's status. The
// console is flushed first, as text still buffered at the fork would exist in both processes and
// could appear twice.
void GoOnInSessionOfItsOwn() {
  ConsoleFlush();
  int in[2], out[2], err[2];
  if (Sys().pipe2(in, O_CLOEXEC) != 0 || Sys().pipe2(out, O_CLOEXEC) != 0 ||
      Sys().pipe2(err, O_CLOEXEC) != 0) {
    std::perror("cannot leave the terminal's session: pipe");
    std::exit(1);
  }
  const pid_t pid = Sys().fork();
  if (pid < 0) {
    std::perror("cannot leave the terminal's session: fork");
    std::exit(1);
  }
  if (pid > 0) {
    for (int fd : {in[0], out[1], err[1]}) Sys().close(fd);
    Sys().fcntl_int(in[1], F_SETFL, O_NONBLOCK);
    Relay(pid, in[1], out[0], err[0]);
  }
  if (Sys().setsid() < 0) ::_exit(1);
  Sys().dup2(in[0], 0);
  Sys().dup2(out[1], 1);
  Sys().dup2(err[1], 2);
  // in[1] above all must be closed: holding its own write end, this process would never see its
  // input end.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) Sys().close(fd);
  // The keys now come through the pipe.
  KeyInputReset();
}

// Marks the descriptors from 3 up instead of closing them: this process can go on using them, but
// a program it executes does not inherit them.
void DropInheritedDescriptors() {
  if (Sys().close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: each descriptor in turn, as far as sudo and a
  // shell give them.
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = Sys().fcntl_int(fd, F_GETFD, 0);
    // Numbers that are not open gave a negative result and are skipped.
    if (flags >= 0) Sys().fcntl_int(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace stormhold
