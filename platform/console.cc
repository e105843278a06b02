#include "platform/console.h"

#include <cstdio>

#include <unistd.h>

namespace stormhold {

namespace {

bool OnTerminal() {
  static const bool terminal = ::isatty(1) == 1;
  return terminal;
}

void Put(const std::string& bytes) {
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

}  // namespace

void ConsoleClearScreen() {
  if (OnTerminal()) Put("\x1b[2J\x1b[H");
}

void ConsoleCursorTo(int row, int column) {
  if (OnTerminal()) Put("\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H");
}

void ConsoleWrite(const std::string& text) { Put(text); }

void ConsoleWriteLine(const std::string& text) {
  Put(text);
  Put("\n");
}

void ConsoleBeep() { Put("\a"); }

void ConsoleFlush() { std::fflush(stdout); }

bool ConsoleIsTerminal() { return OnTerminal(); }

}  // namespace stormhold
