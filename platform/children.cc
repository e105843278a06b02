/*
 * Runs a program as a child through fork and exec, gathers its output from two pipes and collects
 * its exit status. StartChild fills a Child, PumpChild is then called repeatedly to drain the
 * pipes, and ChildStatus reaps the process. The Child carries the state between these calls: a
 * descriptor turns -1 when its pipe ends, and the pid turns -1 once the status is collected.
 */
#include "platform/children.h"

#include <cstring>

#include <csignal>
#include <memory>

#include "platform/syscalls.h"

extern char** environ;

namespace stormhold {

namespace {

// What one pump reads at most, and the size asked for the output pipe.
constexpr int kPumpBytes = 1 << 20;

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void BecomeChild(const std::string& exe, const std::string& cwd, char* const argv[],
                              char* const envp[], int out, int err) {
  // Parent and child both set the group, so it exists whichever of them runs first after the fork.
  Sys().setpgid(0, 0);
  const int null_fd = Sys().open("/dev/null", O_RDONLY, 0);
  Sys().dup2(null_fd, 0);
  Sys().dup2(out, 1);
  Sys().dup2(err, 2);
  // Ignored signals and the blocked mask survive exec, so both are reset here.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) std::signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // StartChild has already returned "" by now, so a failure here shows only as exit status 126, or
  // 127 when exec fails.
  if (Sys().chdir(cwd.c_str()) != 0) ::_exit(126);
  Sys().execve(exe.c_str(), argv, envp);
  ::_exit(127);
}

}  // namespace

std::string StartChild(const std::string& exe, const std::string& cwd,
                       const std::vector<std::string>& env, Child* child) {
  int out[2], err[2];
  if (Sys().pipe2(out, O_CLOEXEC) != 0) return Reason("pipe");
  if (Sys().pipe2(err, O_CLOEXEC) != 0) {
    Sys().close(out[0]);
    Sys().close(out[1]);
    return Reason("pipe");
  }
  // A converter that tells progress for every record writes tens of MB: a
  // larger pipe lets it go on while the command is busy elsewhere (a
  // failure leaves the default).
  Sys().fcntl_int(out[1], F_SETPIPE_SZ, kPumpBytes);
  // Built before the fork, because allocating memory in the child is not safe if another thread
  // held the heap lock.
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& s : env_copy) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe_copy = exe;
  char* argv[] = {exe_copy.data(), nullptr};
  const pid_t pid = Sys().fork();
  if (pid < 0) {
    const std::string problem = Reason("fork");
    for (int fd : {out[0], out[1], err[0], err[1]}) Sys().close(fd);
    return problem;
  }
  if (pid == 0) BecomeChild(exe, cwd, argv, envp.data(), out[1], err[1]);
  Sys().setpgid(pid, pid);
  // While the parent holds a write end, its reads would never see the end of the output.
  Sys().close(out[1]);
  Sys().close(err[1]);
  child->pid = pid;
  child->out_fd = out[0];
  child->err_fd = err[0];
  return "";
}

void PumpChild(Child* child, int millis, std::string* out, std::string* err) {
  struct pollfd fds[2] = {{child->out_fd, POLLIN, 0}, {child->err_fd, POLLIN, 0}};
  // With both pipes ended there is nothing to poll; sleeping keeps a caller's loop from spinning.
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
      Sys().close(fds[i].fd);
      (i == 0 ? child->out_fd : child->err_fd) = -1;
    }
  }
}

// Drain the pipes before waiting: a child blocked on a full pipe does not exit. A child ended by
// SIGTERM (15) gives 143.
int ChildStatus(Child* child, bool wait) {
  if (child->pid < 0) return -1;
  int status = 0;
  const pid_t r =
      Uninterrupted(Sys().waitpid, static_cast<pid_t>(child->pid), &status, wait ? 0 : WNOHANG);
  if (r != child->pid) return -1;
  child->pid = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void SignalChild(const Child& child, int signal_number) {
  // kill with 0 or -1 would signal whole sets of processes, so a reaped child is skipped.
  if (child.pid > 0) Sys().kill(child.pid, signal_number);
}

// Signal 0 only tests for the process; EPERM means it exists but may not be signalled.
bool ProcessExists(int pid) { return pid > 0 && (Sys().kill(pid, 0) == 0 || errno == EPERM); }

int ProcessId() { return Sys().getpid(); }

void SleepMillis(int millis) {
  struct timespec pause {};
  pause.tv_sec = millis / 1000;
  pause.tv_nsec = static_cast<long>(millis % 1000) * 1000000;
  Sys().nanosleep(&pause, nullptr);
}

std::vector<std::string> EnvironmentWithout(const std::string& prefix) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  }
  return env;
}

}  // namespace stormhold
