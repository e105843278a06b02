#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "platform/syscalls.h"

namespace stormhold {

namespace {

// Output is gathered here and written in large blocks by our own loop:
// stdio drops what it holds when a write is interrupted by a signal.
constexpr size_t kBufferBytes = 64 * 1024;

struct ConsoleState {
  char bytes[kBufferBytes];
  size_t used = 0;
  bool broken = false;  // standard output went away (a broken pipe)
  bool flush_at_exit = false;
  int line_buffered = -1;  // on a terminal each line goes out at once
  int64_t last_flush = 0;  // milliseconds of the monotonic clock
};

// Into a pipe or file whole lines go out at least this often, so that a
// reader (stormhold-upgrade's bar) sees how far a long run is; the blocks
// stay large, the bytes the same.
constexpr int64_t kPipeFlushMillis = 200;

int64_t NowMillis() {
  struct timespec now {};
  Sys().clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

ConsoleState& State() {
  static ConsoleState state;
  return state;
}

void FlushAtExit() { ConsoleFlush(); }

bool LineBuffered() {
  ConsoleState& s = State();
  if (s.line_buffered < 0) s.line_buffered = Sys().isatty(1) == 1 ? 1 : 0;
  return s.line_buffered == 1;
}

// Writes everything, finishing short writes. A reader that went away
// (EPIPE) or a device that fails makes the rest of the output go nowhere,
// quietly, as it did through stdio.
void WriteOut(const char* bytes, size_t count) {
  ConsoleState& s = State();
  while (count > 0 && !s.broken) {
    ssize_t n = Uninterrupted(Sys().write, 1, static_cast<const void*>(bytes), count);
    if (n <= 0) {
      s.broken = true;
      break;
    }
    bytes += n;
    count -= static_cast<size_t>(n);
  }
}

void Put(const char* bytes, size_t count) {
  ConsoleState& s = State();
  if (s.broken || count == 0) return;
  if (!s.flush_at_exit) {
    s.flush_at_exit = true;
    std::atexit(FlushAtExit);
  }
  if (s.used + count > kBufferBytes) ConsoleFlush();
  if (count >= kBufferBytes) {
    WriteOut(bytes, count);
    return;
  }
  std::memcpy(s.bytes + s.used, bytes, count);
  s.used += count;
  if (std::memchr(bytes, '\n', count) == nullptr) return;
  if (LineBuffered()) {
    ConsoleFlush();
    return;
  }
  const int64_t now = NowMillis();
  if (now - s.last_flush >= kPipeFlushMillis) {
    s.last_flush = now;
    ConsoleFlush();
  }
}

void Put(const std::string& text) { Put(text.data(), text.size()); }

}  // namespace

void ConsoleClearScreen() {
  if (ConsoleIsTerminal()) Put("\x1b[2J\x1b[H");
}

void ConsoleCursorTo(int row, int column) {
  if (ConsoleIsTerminal()) Put("\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H");
}

void ConsoleWrite(const std::string& text) { Put(text); }

void ConsoleWriteLine(const std::string& text) {
  Put(text);
  Put("\n", 1);
}

void ConsoleBeep() { Put("\a", 1); }

void ConsoleFlush() {
  // Whatever went through stdio (the option answers) goes first.
  std::fflush(stdout);
  ConsoleState& s = State();
  const size_t used = s.used;
  s.used = 0;
  WriteOut(s.bytes, used);
}

bool ConsoleIsTerminal() {
  static const bool terminal = [] {
    if (Sys().isatty(1) != 1) return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
  }();
  return terminal;
}

bool ConsoleErrorIsTerminal() { return Sys().isatty(2) == 1; }

namespace {

volatile sig_atomic_t g_resized = 0;

void OnResize(int) { g_resized = 1; }

}  // namespace

bool ConsoleInForeground() {
  const pid_t foreground = Sys().tcgetpgrp(1);  // -1: not our controlling terminal, no job control
  return foreground == -1 || foreground == Sys().getpgrp();
}

int ConsoleColumns() {
  struct winsize size {};
  if (Sys().ioctl_winsize(1, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

void ConsoleCatchResize() {
  struct sigaction action {};
  action.sa_handler = OnResize;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGWINCH, &action, nullptr);
}

bool ConsoleResized() {
  if (!g_resized) return false;
  g_resized = 0;
  return true;
}

void ConsoleNeverStoppedByOutput() { ::signal(SIGTTOU, SIG_IGN); }

}  // namespace stormhold
