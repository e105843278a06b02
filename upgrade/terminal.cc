#include "upgrade/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/console.h"

namespace upgrade {

namespace {

volatile sig_atomic_t g_resized = 0;

void OnResize(int) { g_resized = 1; }

}  // namespace

bool DrawsOnTerminal() {
  if (!stormhold::ConsoleIsTerminal()) return false;
  const pid_t foreground = ::tcgetpgrp(1);  // -1: not our controlling terminal, no job control
  return foreground == -1 || foreground == ::getpgrp();
}

int TerminalColumns() {
  struct winsize size {};
  if (::ioctl(1, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

void CatchResize() {
  struct sigaction action {};
  action.sa_handler = OnResize;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGWINCH, &action, nullptr);
}

bool ResizeSeen() {
  if (!g_resized) return false;
  g_resized = 0;
  return true;
}

void NeverStoppedByOutput() { ::signal(SIGTTOU, SIG_IGN); }

}  // namespace upgrade
