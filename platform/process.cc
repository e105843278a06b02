#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/syscalls.h"

namespace stormhold {

namespace {

// The terminal whose modes the program takes: standard input, for its keys;
// or, with keys from elsewhere (a file, /dev/null), standard output's
// terminal, only so that keys typed there are not echoed into the output.
int g_terminal_fd = -1;
bool g_echo_only = false;
struct termios g_saved_terminal;
volatile sig_atomic_t g_terminal_changed = 0;
volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_stops_only_recorded = 0;

// The signals a sysop uses to stop a run; they are only recorded.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Every other signal whose default action ends the process (the real-time
// signals are added at run time).
constexpr int kFatalSignals[] = {SIGQUIT, SIGABRT,   SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                                 SIGXFSZ, SIGVTALRM, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,
                                 SIGSYS,  SIGPROF,   SIGIO,   SIGPWR,  SIGTRAP, SIGSTKFLT};

// Safe inside a signal handler: tcsetattr is async-signal-safe.
void RestoreTerminal() {
  const int saved_errno = errno;
  if (g_terminal_changed) {
    Uninterrupted(Sys().tcsetattr, g_terminal_fd, TCSANOW, &g_saved_terminal);
    g_terminal_changed = 0;
  }
  errno = saved_errno;
}

// Ends the process the way `number` does by default, terminal restored.
void DieBy(int number) {
  RestoreTerminal();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(number, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, number);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(number);
  ::_exit(128 + number);  // a signal that the default does not end with
}

void OnFatalSignal(int number) { DieBy(number); }

// The first stop signal is recorded for the program to act on. A second
// Ctrl-C, SIGTERM or SIGHUP means the sysop will not wait for the put-back:
// it ends the process at once. A further SIGPIPE is only the broken pipe
// answering the next write again, and changes nothing.
void OnStopSignal(int number) {
  if (g_stop_signal == 0) {
    g_stop_signal = number;
    return;
  }
  if (number == SIGPIPE || g_stops_only_recorded) return;
  DieBy(number);
}

// Ctrl-Z: the shell gets its terminal back while the program is stopped,
// and the program its own settings when it goes on.
void OnTerminalStop(int number);

// Only the terminal's foreground process group changes its modes: in the
// background, tcsetattr would stop the job (SIGTTOU) and change the modes
// of whoever has the terminal. The modes to give back are those found each
// time the terminal is taken: the shell's as it handed the terminal over,
// not those of the moment the program started (in the background, maybe
// the shell's own line editor's). The change is recorded before it is
// made, so a signal in between still puts the terminal back. Safe inside
// a signal handler: tcgetattr and tcsetattr are async-signal-safe.
void TakeRawMode() {
  if (g_terminal_fd < 0 || g_terminal_changed) return;
  const int fd = g_terminal_fd;
  const pid_t foreground = Sys().tcgetpgrp(fd);  // -1: not our controlling terminal, no job control
  if (foreground != -1 && foreground != Sys().getpgrp()) return;
  struct termios now {};
  if (Uninterrupted(Sys().tcgetattr, fd, &now) != 0) return;
  struct termios raw = now;
  raw.c_lflag &= static_cast<tcflag_t>(~ECHO);
  if (!g_echo_only) {
    raw.c_lflag &= static_cast<tcflag_t>(~ICANON);
    raw.c_iflag &= static_cast<tcflag_t>(~ICRNL);  // Enter is 13, as on DOS
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
  }
  g_saved_terminal = now;
  g_terminal_changed = 1;
  if (Uninterrupted(Sys().tcsetattr, fd, TCSANOW, &raw) != 0) g_terminal_changed = 0;
}

void CatchTerminalStop() {
  struct sigaction action {};
  action.sa_handler = OnTerminalStop;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTSTP, &action, nullptr);
}

void OnTerminalStop(int number) {
  int saved_errno = errno;
  RestoreTerminal();
  ::signal(number, SIG_DFL);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, number);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(number);
  // Here once continued, in the foreground or not.
  CatchTerminalStop();
  TakeRawMode();
  errno = saved_errno;
}

// `fg` of a stopped job: the keys are its own now. (`fg` of a job that
// runs in the background sends no signal: TerminalFollowForeground.)
void OnContinue(int) {
  const int saved_errno = errno;
  TakeRawMode();
  errno = saved_errno;
}

// Installs `handler` for `number` unless the program was started with the
// signal ignored (a background job of a script ignores Ctrl-C).
void Catch(int number, void (*handler)(int)) {
  struct sigaction before {};
  if (::sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(number, &action, nullptr);
}

void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (Sys().fcntl_int(fd, F_GETFD, 0) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the missing one.
    int got = Uninterrupted(Sys().open, "/dev/null", O_RDWR, static_cast<mode_t>(0));
    if (got >= 0 && got != fd) {
      Sys().dup2(got, fd);
      Sys().close(got);
    }
  }
}

void TakeTerminal() {
  if (g_terminal_changed) return;  // taken already, and given back as found then
  struct termios probe {};
  g_terminal_fd = -1;
  g_echo_only = false;
  if (Sys().isatty(0) == 1 && Uninterrupted(Sys().tcgetattr, 0, &probe) == 0) {
    g_terminal_fd = 0;
  } else if (Sys().isatty(1) == 1 && Uninterrupted(Sys().tcgetattr, 1, &probe) == 0) {
    g_terminal_fd = 1;
    g_echo_only = true;
  } else {
    return;
  }
  for (int s : kFatalSignals) Catch(s, OnFatalSignal);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) Catch(s, OnFatalSignal);
  struct sigaction stop {};
  if (::sigaction(SIGTSTP, nullptr, &stop) != 0 || stop.sa_handler != SIG_IGN) CatchTerminalStop();
  std::atexit(RestoreTerminal);
  struct sigaction resume {};
  resume.sa_handler = OnContinue;
  resume.sa_flags = SA_RESTART;
  sigemptyset(&resume.sa_mask);
  ::sigaction(SIGCONT, &resume, nullptr);
  TakeRawMode();
}

}  // namespace

void ProgramStart() {
  OpenStandardDescriptors();
  for (int s : kStopSignals) Catch(s, OnStopSignal);
  TakeTerminal();
}

void TerminalFollowForeground() { TakeRawMode(); }

bool TerminalToTake() { return g_terminal_fd >= 0 && !g_terminal_changed; }

void RunTimeError(int number, const std::string& where) {
  ConsoleFlush();
  std::fprintf(stderr, "\nError %05d occurred in %s\n", number, where.c_str());
  std::fflush(stderr);
  RestoreTerminal();
  std::exit(255);
}

void ProgramEnd() {
  ConsoleFlush();
  RestoreTerminal();
  std::exit(0);
}

int StopSignal() { return g_stop_signal; }

namespace {
volatile sig_atomic_t g_go_signal = 0;
void OnGoSignal(int) { g_go_signal = 1; }
}  // namespace

bool WaitForGoSignal(int parent, void (*on_ready)()) {
  struct sigaction action {};
  action.sa_handler = OnGoSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR1, &action, nullptr);
  on_ready();
  while (g_go_signal == 0 && g_stop_signal == 0) {
    // Its parent killed: no go-ahead can come. A stop, as SIGTERM's.
    if (Sys().getppid() != parent) {
      if (g_stop_signal == 0) g_stop_signal = SIGTERM;
      break;
    }
    struct timespec pause {
      0, 20 * 1000 * 1000
    };
    Sys().nanosleep(&pause, nullptr);
  }
  return g_go_signal != 0 && g_stop_signal == 0;
}

void KeepSignalsFromThisThread() {
  sigset_t all;
  sigfillset(&all);
  // A fault of the thread's own is still its own to report.
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, fault);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void StopSignalsOnlyRecorded() {
  g_stops_only_recorded = 1;
  ::signal(SIGPIPE, SIG_IGN);
}

std::string SignalName(int number) {
  const char* abbreviation = ::sigabbrev_np(number);
  if (abbreviation == nullptr) return "signal " + std::to_string(number);
  return std::string("SIG") + abbreviation;
}

void ProgramStopped(const std::string& line) {
  ConsoleFlush();
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  RestoreTerminal();
  std::exit(128 + StopSignal());
}

void ProgramOptions(int argc, char** argv, const char* name, const char* help) {
  if (argc <= 1) return;
  const std::string first = argv[1];
  if (argc == 2 && first == "--help") {
    std::fputs(help, stdout);
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
  }
  if (argc == 2 && first == "--version") {
    std::printf("%s (Stormhold upgrade suite) %s\n", name, STORMHOLD_VERSION);
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
  }
  std::fprintf(stderr,
               "usage: %s [--help | --version]\n"
               "%s takes no arguments: run it with no arguments from the board's drive.\n",
               name, name);
  std::exit(2);
}

}  // namespace stormhold
