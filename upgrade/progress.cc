#include "upgrade/progress.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/process.h"
#include "upgrade/output.h"
#include "upgrade/system.h"
#include "upgrade/terminal.h"

namespace upgrade {

namespace {

constexpr int64_t kDrawMillis = 200;  // five redraws a second
// A terminal multiplexer reflows its screen at each resize at once but
// tells the program the new width at most every quarter second, so for a
// while after a resize the width we read is not the screen's: rows counted
// with it miss a wrapped piece of the bar or take a line above it. Nothing
// is drawn or taken away until the width has held this long.
constexpr int64_t kWidthHoldsMillis = 350;
constexpr int64_t kWidthWaitMillis = 1500;  // a sysop who keeps resizing is not waited on longer
// A resize that comes between our reading of the width and the screen's
// taking of the bar still splits it; while the sysop goes on resizing, the
// bar keeps to the narrowest width seen lately, so that going back to one
// cannot split it.
constexpr int64_t kNarrowestMillis = 1000;

struct Screen {
  bool quiet = true;
  bool bar_shown = false;  // a bar is on the terminal's last line
  int columns = 80;
  int64_t start = 0;
  int64_t work = 0;         // bytes in all
  int64_t work_before = 0;  // of the phases that ended
  std::string phase, unit;
  int64_t total = 0, done = 0, weight = 0;
  bool in_phase = false;
  bool follows_long_work = false;  // done = BytesOfLongWork() - long_work_base
  int64_t long_work_base = 0;
  // The clock of the time left runs only while weighted work is in hand:
  // phases of no weight (the check before the work is known) would make
  // every rate look slower than it is.
  int64_t weighted_millis = 0;       // of the phases that ended
  int64_t weighted_phase_start = 0;  // of the phase in hand, when it has a weight
  int64_t first_move = 0;            // when the phase in hand first showed progress, or 0
  int64_t last_draw = 0;
  std::string stop_cause;
  StopPoint stop;          // where the phases were when it came
  size_t drawn = 0;        // characters of the bar on the screen
  int64_t resized_at = 0;  // when a resize was last seen
  int narrowest = 0;       // the fewest columns seen since shortly before it
};

Verbosity g_verbosity = Verbosity::kNormal;
std::string g_last_line;  // with -q, of what was said

Screen& S() {
  static Screen screen;
  return screen;
}

// The screen is drawn from the command's thread and from the watcher.
std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

void Put(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// With the lock held: whether the width has held since the last resize.
bool WidthHolds() {
  Screen& s = S();
  const int64_t now = stormhold::MonotonicMillis();
  if (ResizeSeen()) s.resized_at = now;
  return s.resized_at == 0 || now - s.resized_at >= kWidthHoldsMillis;
}

// Takes the bar's rows off the screen and leaves the cursor at the start of
// the first. A terminal narrowed under the bar wraps it anew over several
// rows (as terminals that reflow do), so the width is asked each time.
// Each row is erased on its own: an erase to the screen's end from its top
// corner would push the whole screen into a multiplexer's scrollback.
std::string EraseBar() {
  Screen& s = S();
  s.columns = TerminalColumns();
  const bool lately = s.resized_at != 0 && stormhold::MonotonicMillis() - s.resized_at <
                                               kNarrowestMillis + kWidthHoldsMillis;
  s.narrowest = lately && s.narrowest > 0 ? std::min(s.narrowest, s.columns) : s.columns;
  if (!s.bar_shown) return "\r";
  const size_t columns = static_cast<size_t>(std::max(s.columns, 1));
  std::string erase = "\r\033[K";
  for (size_t above = s.drawn > columns ? (s.drawn - 1) / columns : 0; above > 0; --above)
    erase += "\033[A\033[K";
  return erase;
}

// Takes the bar off the screen, so that a line can go where it stood.
void ClearBar() {
  Screen& s = S();
  if (!s.bar_shown) return;
  for (const int64_t start = stormhold::MonotonicMillis();
       !WidthHolds() && stormhold::MonotonicMillis() - start < kWidthWaitMillis;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (DrawsOnTerminal()) Put(EraseBar());
  else Put("\n");  // sent to the background meanwhile: the bar's line stays, the next starts below
  s.bar_shown = false;
}

std::string Clock(int64_t millis) {
  const int64_t sec = (millis + 999) / 1000;
  char text[32];
  if (sec >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(sec / 3600),
                  static_cast<long long>(sec / 60 % 60), static_cast<long long>(sec % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(sec / 60),
                  static_cast<long long>(sec % 60));
  }
  return text;
}

// With a rate of bytes per millisecond of weighted work so far, what is
// left of the whole command's work; -1 before the rate means anything, and
// once a stop was asked (the command is ending, not going on).
int64_t MillisLeft() {
  const Screen& s = S();
  if (!s.stop_cause.empty()) return -1;
  const int64_t now = stormhold::MonotonicMillis();
  const int64_t in_phase = s.in_phase && s.weight > 0 ? now - s.weighted_phase_start : 0;
  // A phase that has not moved yet tells nothing of its speed (a converter
  // may read everything before its first count): the rate is the earlier
  // phases', and the time it has taken so far counts down what is left.
  // Once it moves, its speed is taken from its first count on.
  const bool moving = s.in_phase && s.done > 0 && s.first_move > 0;
  const int64_t elapsed =
      s.weighted_millis + (moving && s.weight > 0 ? std::max<int64_t>(now - s.first_move, 1) : 0);
  double fraction_of_phase =
      moving && s.total > 0
          ? static_cast<double>(std::min(s.done, s.total)) / static_cast<double>(s.total)
          : 0;
  const double done =
      static_cast<double>(s.work_before) + fraction_of_phase * static_cast<double>(s.weight);
  const double work = static_cast<double>(std::max(s.work, s.work_before + s.weight));
  if (work <= 0 || done <= 0 || elapsed < 500 || done < work / 100) return -1;
  if (moving && fraction_of_phase > 0) {
    // The phase in hand at its own speed (phases differ: a hash is slower
    // per byte than a split), the phases not begun at the speed so far.
    const auto phase_millis = static_cast<double>(std::max<int64_t>(now - s.first_move, 1));
    const double phase_left = phase_millis * (1 - fraction_of_phase) / fraction_of_phase;
    const double later = work - static_cast<double>(s.work_before + s.weight);
    const double later_left = later > 0 ? static_cast<double>(elapsed) * later / done : 0;
    return static_cast<int64_t>(phase_left + later_left);
  }
  const auto left = static_cast<int64_t>(static_cast<double>(elapsed) * (work - done) / done);
  return std::max<int64_t>(left - in_phase, 0);
}

void Draw() {
  Screen& s = S();
  if (!DrawsOnTerminal()) return;
  if (s.bar_shown && !WidthHolds()) return;  // the watcher draws it once the width holds
  s.last_draw = stormhold::MonotonicMillis();
  if (s.follows_long_work) s.done = std::max(s.done, BytesOfLongWork() - s.long_work_base);
  if (s.done > 0 && s.first_move == 0) s.first_move = stormhold::MonotonicMillis();
  const int64_t left = MillisLeft();
  // The width is read last, just before the write: a resize between the
  // two would have the rows counted for a width the screen has left.
  const std::string erase = EraseBar();
  const std::string line = BarLine(s.phase, s.done, s.total, s.unit, left, s.narrowest);
  Put(erase + line + "\033[K");
  s.drawn = line.size();
  s.bar_shown = true;
}

}  // namespace

namespace {

void SayHere(const std::string& text) {
  Screen& s = S();
  if (g_verbosity == Verbosity::kQuiet) {
    const std::string shown = ShownLines(text);
    size_t end = shown.find_last_not_of('\n');
    // The last line that is not the log's name: the result.
    while (end != std::string::npos) {
      const size_t start = shown.rfind('\n', end);
      const size_t from = start == std::string::npos ? 0 : start + 1;
      const std::string line = shown.substr(from, end + 1 - from);
      if (line.find_first_not_of(' ') != std::string::npos &&
          line.substr(line.find_first_not_of(' '), 4) != "Log:") {
        g_last_line = line;
        break;
      }
      end = start == std::string::npos ? std::string::npos : shown.find_last_not_of('\n', start);
    }
    return;
  }
  if (s.quiet) return;
  ClearBar();
  Put(ShownLines(text));
  if (s.in_phase) Draw();
}

// With the lock held: looks at the keys and the stop signals once, and says
// the first stop on the screen.
bool NoticeStop() {
  Screen& s = S();
  if (!s.stop_cause.empty()) return true;
  while (stormhold::KeyWaiting()) {
    if (stormhold::KeyRead() == stormhold::kKeyEsc) {
      s.stop_cause = "ESC";
      break;
    }
  }
  if (s.stop_cause.empty() && StopSignalSeen() != 0) {
    const int number = StopSignalSeen();
    s.stop_cause = stormhold::SignalName(number) + (number == 2 ? " (Ctrl-C)" : "");
  }
  if (s.stop_cause.empty()) return false;
  s.stop.cause = s.stop_cause;
  if (s.in_phase && s.follows_long_work)
    s.done = std::max(s.done, BytesOfLongWork() - s.long_work_base);
  if (s.in_phase) {
    s.stop.phase = s.phase;
    s.stop.done = std::min(s.done, s.total);
    s.stop.total = s.total;
    s.stop.unit = s.unit;
  }
  SayHere("Stopping: " + s.stop_cause + (s.in_phase ? " during " + s.phase : "") + "\n");
  return true;
}

// Looks for a stop every 20 ms while a phase works, so that ESC
// and Ctrl-C are said at once even where the work looks only between its
// steps; the work answers at its next look (StopAsked).
struct Watcher {
  bool quit = false;  // under the screen's lock
  std::condition_variable wake;
  std::thread thread;
  void Start() {
    if (thread.joinable()) return;
    thread = std::thread([this] {
      std::unique_lock<std::mutex> hold(Lock());
      while (!quit) {
        wake.wait_for(hold, std::chrono::milliseconds(20));
        if (quit || NoticeStop()) return;
        // Work measured by its bytes moves on its own; a bar whose phase
        // tells nothing new still shows a time that runs.
        Screen& s = S();
        (void)WidthHolds();  // a resize is dated when it comes
        if (s.in_phase && !s.quiet && stormhold::MonotonicMillis() - s.last_draw >= kDrawMillis)
          Draw();
      }
    });
  }
  // Called at the end, with the watcher's lock free: the watcher ends at
  // once rather than at its next look.
  ~Watcher() {
    {
      const std::lock_guard<std::mutex> hold(Lock());
      quit = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }
};

Watcher& W() {
  static Watcher watcher;  // made after the screen: gone before it
  return watcher;
}

}  // namespace

std::string BarLine(const std::string& phase, int64_t done, int64_t total, const std::string& unit,
                    int64_t millis_left, int columns) {
  // One column short of the width, so that the terminal never wraps the line.
  const size_t width = static_cast<size_t>(std::max(columns - 1, 10));
  const int percent =
      total > 0 ? static_cast<int>(std::min<int64_t>(done, total) * 100 / total) : 0;
  char number[16];
  std::snprintf(number, sizeof number, "%3d%%", percent);
  std::string name = phase;
  if (name.size() < 7) name.resize(7, ' ');
  const std::string counts =
      unit == "bytes" ? "  " + BytesText(std::min(done, total)) + " of " + BytesText(total)
                      : "  " + std::to_string(done) + "/" + std::to_string(total) + " " + unit;
  const std::string left = millis_left >= 0 ? "  " + Clock(millis_left) + " left" : "";
  // What does not fit goes: first the counts, then the time, then the bar.
  std::string tail = std::string(" ") + number + counts + left;
  if (name.size() + tail.size() + 12 > width) tail = std::string(" ") + number + left;
  if (name.size() + tail.size() + 12 > width) tail = std::string(" ") + number;
  std::string line = name;
  const size_t room =
      width > line.size() + tail.size() + 3 ? width - line.size() - tail.size() - 3 : 0;
  const size_t bar = std::min<size_t>(room, 40);
  if (bar >= 5) {
    const size_t filled = total > 0 ? static_cast<size_t>(std::min<int64_t>(done, total) *
                                                          static_cast<int64_t>(bar) / total)
                                    : 0;
    line += " [" + std::string(filled, '#') + std::string(bar - filled, '-') + "]";
  }
  line += tail;
  if (line.size() > width) line.resize(width);
  return line;
}

void ScreenStart(bool quiet, int64_t work) {
  // The screen and its lock before the watcher, which goes first at the end.
  S();
  Lock();
  W();
  const std::lock_guard<std::mutex> hold(Lock());
  Screen& s = S();
  s = Screen{};
  s.quiet = quiet || g_verbosity == Verbosity::kQuiet;
  s.start = stormhold::MonotonicMillis();
  s.work = work;
  if (!quiet) {
    NeverStoppedByOutput();
    CatchResize();
  }
}

void ScreenVerbosity(Verbosity verbosity) { g_verbosity = verbosity; }

Verbosity ScreenVerbosityNow() { return g_verbosity; }

void ScreenLastLine() {
  const std::lock_guard<std::mutex> hold(Lock());
  if (g_last_line.empty()) return;
  Put(g_last_line + "\n");
  g_last_line.clear();
}

void ScreenAddWork(int64_t work) {
  const std::lock_guard<std::mutex> hold(Lock());
  S().work += work;
}

bool ScreenQuiet() {
  const std::lock_guard<std::mutex> hold(Lock());
  return S().quiet;
}

void PhaseStart(const std::string& name, int64_t total, const std::string& unit, int64_t weight) {
  const std::lock_guard<std::mutex> hold(Lock());
  W().Start();
  Screen& s = S();
  s.phase = name;
  s.unit = unit;
  s.total = total;
  s.done = 0;
  s.weight = weight;
  s.in_phase = true;
  s.follows_long_work = false;
  s.first_move = 0;
  s.weighted_phase_start = stormhold::MonotonicMillis();
  s.last_draw = 0;
  if (!s.quiet) Draw();
}

void PhaseFollowsLongWork(int64_t total) {
  const std::lock_guard<std::mutex> hold(Lock());
  Screen& s = S();
  if (!s.in_phase) return;
  s.follows_long_work = true;
  s.long_work_base = BytesOfLongWork();
  s.total = std::max<int64_t>(total, 0);
  s.done = 0;
  s.unit = "bytes";
}

void PhaseAt(int64_t done) {
  const std::lock_guard<std::mutex> hold(Lock());
  Screen& s = S();
  s.done = std::max(s.done, done);
  if (s.done > 0 && s.first_move == 0) s.first_move = stormhold::MonotonicMillis();
  if (s.quiet || !s.in_phase) return;
  const int64_t now = stormhold::MonotonicMillis();
  if (now - s.last_draw >= kDrawMillis) Draw();
}

void PhaseEnd() {
  const std::lock_guard<std::mutex> hold(Lock());
  Screen& s = S();
  if (!s.in_phase) return;
  s.work_before += s.weight;
  if (s.weight > 0) s.weighted_millis += stormhold::MonotonicMillis() - s.weighted_phase_start;
  s.in_phase = false;
  s.follows_long_work = false;
  if (!s.quiet) ClearBar();
}

void Complain(const std::string& text) {
  const std::lock_guard<std::mutex> hold(Lock());
  Screen& s = S();
  ClearBar();
  std::fflush(stdout);
  std::fprintf(stderr, "stormhold-upgrade: %s\n", ShownLines(text).c_str());
  std::fflush(stderr);
  if (s.in_phase && !s.quiet) Draw();
}

void Warn(const std::string& text) { Complain("warning: " + text); }

void Say(const std::string& text) {
  const std::lock_guard<std::mutex> hold(Lock());
  SayHere(text);
}

bool StopAsked() {
  const std::lock_guard<std::mutex> hold(Lock());
  return NoticeStop();
}

std::string StopCause() {
  const std::lock_guard<std::mutex> hold(Lock());
  return S().stop_cause;
}

StopPoint StopWhere() {
  const std::lock_guard<std::mutex> hold(Lock());
  return S().stop;
}

std::string StopPointText(const StopPoint& p) {
  if (p.cause.empty()) return "";
  std::string text = p.cause;
  if (!p.phase.empty()) {
    text += " during " + p.phase;
    if (p.total > 0 && p.unit == "bytes") {
      text += ", at " + BytesText(p.done) + " of " + BytesText(p.total) + " (" +
              std::to_string(p.done * 100 / p.total) + " %)";
    } else if (p.total > 0) {
      text += ", at " + std::to_string(p.done) + " of " + std::to_string(p.total) + " " + p.unit +
              " (" + std::to_string(p.done * 100 / p.total) + " %)";
    }
  } else {
    text += " between two phases";
  }
  return text;
}

}  // namespace upgrade
