#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/syscalls.h"

namespace stormhold {

namespace {

struct termios g_saved_terminal;
volatile sig_atomic_t g_terminal_changed = 0;

// Safe inside a signal handler: tcsetattr is async-signal-safe.
void RestoreTerminal() {
  if (g_terminal_changed) {
    ::tcsetattr(0, TCSANOW, &g_saved_terminal);
    g_terminal_changed = 0;
  }
}

struct termios g_raw_terminal;

void OnSignal(int number) {
  RestoreTerminal();
  ::signal(number, SIG_DFL);
  ::raise(number);
}

// Ctrl-Z: the shell gets its terminal back while the program is stopped,
// and the program its own settings when it goes on.
void OnStop(int number) {
  int saved_errno = errno;
  RestoreTerminal();
  ::signal(number, SIG_DFL);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, number);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(number);
  // Here once continued.
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTSTP, &action, nullptr);
  if (::tcsetattr(0, TCSANOW, &g_raw_terminal) == 0) g_terminal_changed = 1;
  errno = saved_errno;
}

void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the missing one.
    int got = Sys().open("/dev/null", O_RDWR, 0);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      Sys().close(got);
    }
  }
}

void TakeTerminal() {
  if (::isatty(0) != 1 || ::tcgetattr(0, &g_saved_terminal) != 0) return;
  struct termios raw = g_saved_terminal;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_iflag &= static_cast<tcflag_t>(~ICRNL);  // Enter is 13, as on DOS
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Every signal that ends the process by default; a broken pipe on
  // standard output (pellam | head) is one way out as well. A signal the
  // program was started with ignored stays ignored.
  const int signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGABRT,   SIGPIPE,
                         SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM};
  for (int s : signals) {
    struct sigaction before {};
    if (::sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(s, &action, nullptr);
  }
  g_raw_terminal = raw;
  struct sigaction stop {};
  if (::sigaction(SIGTSTP, nullptr, &stop) != 0 || stop.sa_handler != SIG_IGN) {
    stop = {};
    stop.sa_handler = OnStop;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, nullptr);
  }
  std::atexit(RestoreTerminal);
  if (::tcsetattr(0, TCSANOW, &raw) == 0) g_terminal_changed = 1;
}

}  // namespace

void ProgramStart() {
  OpenStandardDescriptors();
  TakeTerminal();
}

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


// Placeholders until the stop signals are caught.
int StopSignal() { return 0; }
std::string SignalName(int number) { return "signal " + std::to_string(number); }
void ProgramStopped(const std::string& line) {
  ConsoleFlush();
  std::fprintf(stderr, "%s\n", line.c_str());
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
  std::fprintf(stderr, "usage: %s [--help | --version]\n"
               "%s takes no arguments: run it with no arguments from the board's drive.\n",
               name, name);
  std::exit(2);
}

}  // namespace stormhold
