#include "platform/keyboard.h"

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/syscalls.h"

namespace stormhold {

namespace {

// What standard input is, found out at the first poll.
enum class Input { kUnknown, kTerminal, kStream };

// Keys read ahead from a pipe or file in one block, handed out one per
// poll in the order they came.
constexpr size_t kBlockBytes = 4096;

// On a terminal the keys wait in the terminal's queue, so looking a
// hundred times a second loses none and costs almost nothing.
constexpr int64_t kTerminalPollMillis = 10;

// How often a program brought to the foreground looks whether it is: a
// key pressed after `fg` is answered within a tenth of a second.
constexpr int64_t kForegroundPollMillis = 50;

struct KeyState {
  Input input = Input::kUnknown;
  bool at_end = false;  // end of input: no key can come any more
  unsigned char block[kBlockBytes];
  size_t next = 0;
  size_t length = 0;
  int64_t next_look = 0;             // terminal: the clock's millisecond of the next poll
  int64_t next_foreground_look = 0;  // of whether `fg` gave this process the terminal
  bool give_back_at_exit = false;
};

KeyState& State() {
  static KeyState state;
  return state;
}

// Keys already read from a terminal, in DOS form, not yet handed out.
std::deque<uint8_t>& Pending() {
  static std::deque<uint8_t> keys;
  return keys;
}

int64_t NowMillis() {
  struct timespec now {};
  Sys().clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

Input InputKind() {
  KeyState& k = State();
  if (k.input == Input::kUnknown)
    k.input = Sys().isatty(0) == 1 ? Input::kTerminal : Input::kStream;
  return k.input;
}

// How long the rest of a key sequence may take to follow its ESC.
constexpr int kSequenceMilliseconds = 30;

// How long the scan code of an extended key may take to follow its 0 byte
// on an input that is not a terminal. Bounded, since a key poll must not
// hang on a writer that never sends it.
constexpr int kScanCodeMilliseconds = 1000;

// DOS hands Ctrl-@ (Ctrl-2, Ctrl-Space) over as an extended key, 0 then 3.
constexpr uint8_t kCtrlAtScanCode = 3;

// Whether standard input has something to read within `timeout_ms` (or
// has reached its end, or is closed: a read then says so).
bool Readable(int timeout_ms) {
  struct pollfd p {};
  p.fd = 0;
  p.events = POLLIN;
  int ready = Uninterrupted(Sys().poll, &p, static_cast<nfds_t>(1), timeout_ms);
  if (ready < 0 || (ready > 0 && (p.revents & POLLNVAL) != 0)) {
    State().at_end = true;  // no input to read at all
    return false;
  }
  return ready > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Bytes a program in the same script would read next: on a file, what was
// read ahead and not taken goes back when the program ends.
void GiveBackUnread() {
  KeyState& k = State();
  if (k.input != Input::kStream || k.next >= k.length) return;
  const off_t unread = static_cast<off_t>(k.length - k.next);
  if (Sys().lseek(0, -unread, SEEK_CUR) >= 0) k.next = k.length;
}

// Fills the block from a pipe or file when a read would not wait longer
// than `timeout_ms`. False when nothing came.
bool FillBlock(int timeout_ms) {
  KeyState& k = State();
  if (k.at_end) return false;
  if (!Readable(timeout_ms)) return false;
  ssize_t n = Uninterrupted(Sys().read, 0, static_cast<void*>(k.block), sizeof k.block);
  if (n <= 0) {
    if (n == 0 || errno != EAGAIN) k.at_end = true;
    return false;
  }
  k.next = 0;
  k.length = static_cast<size_t>(n);
  if (!k.give_back_at_exit) {
    k.give_back_at_exit = true;
    std::atexit(GiveBackUnread);
  }
  return true;
}

bool StreamKeyWaiting() {
  KeyState& k = State();
  return k.next < k.length || FillBlock(0);
}

// The next byte of a pipe or file, waiting at most `timeout_ms` for it.
bool StreamByte(int timeout_ms, uint8_t* byte) {
  KeyState& k = State();
  if (k.next >= k.length && !FillBlock(timeout_ms)) return false;
  *byte = k.block[k.next++];
  return true;
}

// One byte from a terminal when one comes within `timeout_ms`; false on
// end of input, error or timeout. Never reads ahead.
bool ReadByte(int timeout_ms, uint8_t* byte) {
  if (State().at_end || !Readable(timeout_ms)) return false;
  ssize_t n = Uninterrupted(Sys().read, 0, static_cast<void*>(byte), static_cast<size_t>(1));
  if (n == 0 || (n < 0 && errno != EAGAIN)) State().at_end = true;
  return n == 1;
}

// The DOS scan code of a function or cursor key whose sequence follows ESC
// (for example "[A", "OP", "[15~", "[1;5A"), 0 when unknown.
int ScanCodeOf(const std::string& seq) {
  if (seq.size() < 2) return 0;
  char final_byte = seq.back();
  if (seq[0] == 'O' || (seq[0] == '[' && final_byte != '~' && seq[1] != '[')) {
    // clang-format off
    switch (final_byte) {
      case 'A': return 72;
      case 'B': return 80;
      case 'C': return 77;
      case 'D': return 75;
      case 'H': return 71;
      case 'F': return 79;
      case 'P': return 59;
      case 'Q': return 60;
      case 'R': return 61;
      case 'S': return 62;
      default: return 0;
    }
    // clang-format on
  }
  if (seq[0] == '[' && seq[1] == '[' && seq.size() == 3) {  // Linux console F1-F5
    if (final_byte >= 'A' && final_byte <= 'E') return 59 + (final_byte - 'A');
    return 0;
  }
  if (seq[0] == '[' && final_byte == '~') {
    int number = 0;
    for (size_t i = 1; i + 1 < seq.size() && seq[i] >= '0' && seq[i] <= '9'; ++i) {
      number = number * 10 + (seq[i] - '0');
      if (number > 99) return 0;
    }
    // clang-format off
    switch (number) {
      case 1: case 7: return 71;   // Home
      case 2: return 82;           // Ins
      case 3: return 83;           // Del
      case 4: case 8: return 79;   // End
      case 5: return 73;           // PgUp
      case 6: return 81;           // PgDn
      case 11: return 59;
      case 12: return 60;
      case 13: return 61;
      case 14: return 62;
      case 15: return 63;
      case 17: return 64;
      case 18: return 65;
      case 19: return 66;
      case 20: return 67;
      case 21: return 68;
      case 23: return 133;
      case 24: return 134;
      default: return 0;
    }
    // clang-format on
  }
  return 0;
}

// A plain byte typed on a terminal. A 0 byte alone would start an extended
// key whose scan code never comes; it is the terminal's Ctrl-@.
void PushTerminalByte(uint8_t byte) {
  Pending().push_back(byte);
  if (byte == 0) Pending().push_back(kCtrlAtScanCode);
}

// Reads what one key press on a terminal sent and queues it in DOS form.
void TakeTerminalKey(int timeout_ms) {
  uint8_t byte;
  if (!ReadByte(timeout_ms, &byte)) return;
  if (byte != kKeyEsc) {
    PushTerminalByte(byte);
    return;
  }
  uint8_t next;
  if (!ReadByte(kSequenceMilliseconds, &next)) {
    Pending().push_back(kKeyEsc);  // a lone ESC
    return;
  }
  if (next != '[' && next != 'O') {
    Pending().push_back(kKeyEsc);
    PushTerminalByte(next);
    return;
  }
  std::string seq(1, static_cast<char>(next));
  while (seq.size() < 16) {
    uint8_t c;
    if (!ReadByte(kSequenceMilliseconds, &c)) break;
    seq += static_cast<char>(c);
    bool is_final = c >= 0x40 && c <= 0x7E && !(seq.size() == 2 && c == '[');
    if (is_final) break;
  }
  int scan = ScanCodeOf(seq);
  // An unknown sequence is dropped whole rather than taken for ESC.
  if (scan != 0) {
    Pending().push_back(0);
    Pending().push_back(static_cast<uint8_t>(scan));
  }
}

}  // namespace

int TerminalKeyScanCode(const std::string& sequence) { return ScanCodeOf(sequence); }

bool KeyWaiting() {
  if (!Pending().empty()) return true;
  KeyState& k = State();
  if (TerminalToTake()) {
    const int64_t now = NowMillis();
    if (now >= k.next_foreground_look) {
      k.next_foreground_look = now + kForegroundPollMillis;
      TerminalFollowForeground();
    }
  }
  if (k.at_end) return false;
  if (InputKind() == Input::kStream) return StreamKeyWaiting();
  const int64_t now = NowMillis();
  if (now < k.next_look) return false;
  k.next_look = now + kTerminalPollMillis;
  // A job in the background would be stopped by its read (SIGTTIN): its
  // keys belong to whoever has the terminal.
  const pid_t foreground = Sys().tcgetpgrp(0);  // -1: not our controlling terminal
  if (foreground != -1 && foreground != Sys().getpgrp()) return false;
  TakeTerminalKey(0);
  return !Pending().empty();
}

uint8_t KeyRead() {
  if (!Pending().empty()) {
    uint8_t key = Pending().front();
    Pending().pop_front();
    return key;
  }
  // Only the scan code after a 0 byte is ever read without a key waiting.
  if (InputKind() == Input::kStream) {
    uint8_t byte = 0;
    return StreamByte(kScanCodeMilliseconds, &byte) ? byte : 0;
  }
  TakeTerminalKey(kScanCodeMilliseconds);
  if (Pending().empty()) return 0;
  uint8_t key = Pending().front();
  Pending().pop_front();
  return key;
}

bool KeyInputEnded() {
  const KeyState& k = State();
  return k.at_end && k.next >= k.length && Pending().empty();
}

void KeyInputReset() {
  GiveBackUnread();
  State() = KeyState{};
  Pending().clear();
}

}  // namespace stormhold
