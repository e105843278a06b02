// `run`: check, back up, then QUORIN, VESTOR and PELLAM as child processes,
// then verify, and a summary.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "lib/boardfiles.h"
#include "lib/converter.h"
#include "lib/fileaccess.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/process.h"
#include "upgrade/backup.h"
#include "upgrade/output.h"
#include "upgrade/progress.h"
#include "upgrade/terminal.h"

using namespace stormhold;

namespace upgrade {

namespace {

constexpr int64_t kKillAfterMillis = 30000;  // a stopped converter's time to put things back
// How often a converter's progress is measured: PELLAM's before its first
// progress line is a look at every area file, beside PELLAM writing them.
constexpr int64_t kMeasureMillis = 200;

struct ConverterRun {
  std::string name;     // "QUORIN"
  std::string program;  // "quorin"
  int status = -1;
  int error = -1;  // the number of its run-time error report
  int64_t millis = 0;
  bool ok = false;
  bool stopped = false;         // ESC, Ctrl-C or a signal ended it
  Step state = Step::kToDo;     // its part of the board afterwards
  int64_t done = 0, total = 0;  // how far it got
  std::string unit;
  std::string message;
  std::string did;  // counts, for the summary
};

// A converter's output for the log, with runs of progress lines ("136 of
// 40800") cut down to their first and last.
struct OutputSink {
  std::string text;
  std::string partial;
  std::string last_progress;
  int64_t progress_lines = 0;
};

bool IsProgressLine(std::string_view line) {
  const size_t of = line.find(" of ");
  return of != std::string_view::npos && of > 0 &&
         line.substr(0, of).find_first_not_of(" -0123456789") == std::string_view::npos;
}

void FlushProgress(OutputSink* s) {
  if (s->progress_lines > 1) {
    if (s->progress_lines > 2) {
      s->text += "(" + std::to_string(s->progress_lines - 2) + " progress lines left out)\n";
    }
    s->text += s->last_progress + "\n";
  }
  s->progress_lines = 0;
}

// PELLAM tells every header: a million lines are looked at in place.
void Take(OutputSink* s, const std::string& bytes) {
  s->partial += bytes;
  const std::string_view all = s->partial;
  size_t start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    const std::string_view line = all.substr(start, nl - start);
    if (IsProgressLine(line)) {
      if (s->progress_lines++ == 0) s->text.append(line) += '\n';
      s->last_progress.assign(line);
    } else {
      FlushProgress(s);
      s->text.append(line) += '\n';
    }
  }
  s->partial.erase(0, start);
}

std::string Finished(OutputSink* s) {
  FlushProgress(s);
  return s->text + s->partial;
}

int64_t CountOf(const std::string& text, const std::string& what) {
  int64_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

struct Progress {
  int64_t done = 0;
  int64_t total = 0;
  std::string unit;
};

// PELLAM's progress line: " 544  of  40800 ", bytes of messages.hdr.
int64_t ProgressBytes(const std::string& line) {
  const size_t digit = line.find_first_of("0123456789");
  if (digit == std::string::npos) return -1;
  return std::atoll(line.c_str() + digit);
}

// `started`: the converter has been at work a while, and PELLAM's area
// files may be looked at for how far it got.
Progress Measure(const ConverterRun& c, const OutputSink& out, const CheckReport& check,
                 bool started) {
  Progress p;
  if (c.program == "quorin") {
    // Group 1 first, of which QUORIN prints nothing, then a line for each
    // other group: the count the summary gives.
    p.total = check.plan.groups;
    const int64_t lines = CountOf(out.text + out.partial, "...");
    p.done = lines > 0 ? lines + 1 : 0;
    p.unit = "groups";
  } else if (c.program == "vestor") {
    p.total = check.plan.areas;
    p.done = Inspect(PathOf(check.board, "msgbases.new")).size / kAreaRecord13Length;
    p.unit = "areas";
  } else {
    p.total = check.plan.headers;
    p.unit = "headers";
    const int64_t bytes = out.last_progress.empty() ? -1 : ProgressBytes(out.last_progress);
    if (bytes >= 0) {
      p.done = bytes / kMsgHeaderLength;
    } else if (started) {
      // The growth of the area files, whatever order PELLAM writes them in.
      for (const AreaPlan& a : check.plan.area_files) {
        const int64_t grown =
            Inspect(AreaPathOf(check.board, a.file)).size - std::max<int64_t>(a.existing_bytes, 0);
        if (grown > 0) p.done += grown / kMsgHeaderLength;
      }
    }
  }
  if (p.done > p.total) p.done = p.total;
  return p;
}

// Each converter's share of the command's work, in bytes it reads and writes.
int64_t Weight(const std::string& program, const CheckReport& check) {
  const Plan& p = check.plan;
  if (program == "quorin")
    return p.users * p.groups * kMembershipEntryLength + p.groups * kGroupRecordLength +
           InfoOf(check.board, "groupusr.dat").size;
  if (program == "vestor") return p.areas * (kAreaRecord12Length + kAreaRecord13Length);
  return p.headers * kMsgHeaderLength * 2;
}

std::string Pad(const std::string& name) {
  return name.size() < 7 ? name + std::string(7 - name.size(), ' ') : name;
}

std::string Seconds(int64_t millis) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(millis) / 1000);
  return buf;
}

// The last line a converter wrote, for "why" when it failed.
std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

StepState StateAfter(const std::string& program, const Board& board) {
  if (program == "quorin") return QuorinState(board);
  if (program == "vestor") return VestorState(board);
  return PellamState(board);
}

// --live: the .12 nodes, learned as the run goes (every process seen with
// one of the board's files open, a lock on it included), and the one wait
// for them to end before the first switch to a .13 name.
struct LiveSwitch {
  int64_t bound_millis = 0;
  std::vector<std::string> files;    // the data directory's files a node opens
  std::map<int, std::string> nodes;  // pid: command line
  int64_t learned_at = -1;
  bool passed = false;     // the nodes were seen to end: later switches go on at once
  bool timed_out = false;  // the bound ended the wait
};

// How often the nodes are looked for while a converter works, and how long
// no process may have held the board's files before the switch.
constexpr int64_t kLearnMillis = 250;
constexpr int64_t kQuietMillis = 1000;

// The processes that have the board's files open now, the converter's
// own left out; each is learned as a node.
std::map<int, std::string> HoldersNow(LiveSwitch* live, int converter_pid) {
  std::map<int, std::string> now;
  for (const Holder& h : OtherHolders(live->files)) {
    if (h.pid == converter_pid) continue;
    now[h.pid] = h.command;
    live->nodes[h.pid] = h.command;
  }
  return now;
}

void LearnNodes(LiveSwitch* live, int converter_pid, int64_t now) {
  if (live == nullptr || (live->learned_at >= 0 && now - live->learned_at < kLearnMillis)) return;
  live->learned_at = now;
  HoldersNow(live, converter_pid);
}

// The nodes still running: each learned one that has not ended, and any
// process that holds the board's files now.
std::map<int, std::string> NodesRunning(LiveSwitch* live, int converter_pid) {
  std::map<int, std::string> running = HoldersNow(live, converter_pid);
  for (const auto& [pid, command] : live->nodes) {
    if (pid != converter_pid && ProcessRuns(pid)) running[pid] = command;
  }
  return running;
}

std::string NodesText(const std::map<int, std::string>& nodes) {
  std::string text;
  for (const auto& [pid, command] : nodes) {
    text += (text.empty() ? "" : ", ") + std::string("process ") + std::to_string(pid) + " (" +
            Shown(command) + ")";
  }
  return text;
}

// What tells that a file was written: a node that opens, posts and closes
// at once is seldom caught with the file open, but its post shows.
struct Stamp {
  int64_t size = -1, sec = 0, nsec = 0;
  uint64_t inode = 0;
  bool operator==(const Stamp&) const = default;
};

// The node files written since `before` was taken (updated to now).
std::vector<std::string> WrittenSince(const LiveSwitch& live,
                                      std::map<std::string, Stamp>* before) {
  std::vector<std::string> written;
  for (const std::string& f : live.files) {
    const FileInfo info = Inspect(f);
    const Stamp now =
        info.exists ? Stamp{info.size, info.mtime_sec, info.mtime_nsec, info.inode} : Stamp{};
    auto it = before->find(f);
    if (it != before->end() && !(it->second == now)) {
      written.push_back(f.substr(f.find_last_of('/') + 1));
    }
    (*before)[f] = now;
  }
  return written;
}

enum class NodesWait { kEnded, kStopped, kTimedOut, kConverterGone };

// Before the first switch: says which nodes still run, and waits for them
// all to end and the board's files to stay unheld for a moment, within the
// bound; ESC, Ctrl-C or a stop signal end the wait.
NodesWait WaitForNodes(LiveSwitch* live, int converter_pid, const Log& log) {
  if (live->passed) return NodesWait::kEnded;
  // A node that writes and closes at once is seen only now and then: a few
  // looks first, so that the first line names every node there is. A board
  // no process was ever seen on, and that nobody wrote to meanwhile, has no
  // node to wait for.
  std::map<std::string, Stamp> stamps;
  WrittenSince(*live, &stamps);
  bool written_first = false;
  for (int look = 0; look < 5 && !StopAsked(); ++look) {
    HoldersNow(live, converter_pid);
    SleepMillis(50);
    written_first = !WrittenSince(*live, &stamps).empty() || written_first;
  }
  if (live->nodes.empty() && !written_first && !StopAsked()) {
    LogLine(log, "no .12 node was seen: switching to .13");
    live->passed = true;
    return NodesWait::kEnded;
  }
  const int64_t start = MonotonicMillis();
  int64_t busy_at = start;
  std::map<int, std::string> told;
  std::vector<std::string> told_written;
  bool asked = false;
  for (;;) {
    if (StopAsked()) return NodesWait::kStopped;
    // A converter that ended while it held (killed) is judged as any.
    if (converter_pid > 0 && !ProcessRuns(converter_pid)) return NodesWait::kConverterGone;
    const int64_t now = MonotonicMillis();
    const std::map<int, std::string> running = NodesRunning(live, converter_pid);
    const std::vector<std::string> written = WrittenSince(*live, &stamps);
    if (!running.empty() || !written.empty()) busy_at = now;
    // What the nodes do now, told once it changes; the first time with
    // what the sysop is asked and how long the switch waits.
    std::string line;
    if (!running.empty() && running != told) {
      line = "Still running: " + NodesText(running);
      told = running;
    } else if (running.empty() && !written.empty() && written != told_written) {
      std::string files;
      for (const std::string& w : written) files += (files.empty() ? "" : ", ") + Shown(w);
      line = "Still written to, by a node that opens and closes it for each post: " + files;
      told_written = written;
    }
    if (!line.empty()) {
      if (!asked) {
        line = "Switch to .13: stop the .12 nodes now. " + line +
               "\n  The switch waits for them up to " + std::to_string(live->bound_millis / 1000) +
               " s; ESC or Ctrl-C stops the run with the board still .12.";
        asked = true;
      }
      Say(line + "\n");
      LogLine(log, line);
    }
    if (running.empty() && now - busy_at >= kQuietMillis) {
      if (asked) Say("The .12 nodes have ended: switching to .13\n");
      LogLine(log, "no .12 node runs: switching to .13");
      live->passed = true;
      return NodesWait::kEnded;
    }
    if (now - start >= live->bound_millis) {
      live->timed_out = true;
      LogLine(log, "the .12 nodes still ran after " + std::to_string(live->bound_millis / 1000) +
                       " s: " + NodesText(running));
      return NodesWait::kTimedOut;
    }
    SleepMillis(50);
  }
}

// Starts one converter, shows its progress, stops it on ESC or a signal, and
// judges how it ended.
// Pumps the converter's output until it has ended and takes its status;
// once a stop is asked it is stopped (TERM, then KILL), and how far it got
// is measured no more.
void WatchConverter(const std::string& name, const CheckReport& check, const Log& log, Child& child,
                    ConverterRun& c, OutputSink& out, OutputSink& err, Progress& p,
                    bool* stop_asked, LiveSwitch* live) {
  std::string err_pending;
  bool holding = false;
  int64_t stop_at = -1;
  int64_t measured_at = -1;
  const int64_t started_at = MonotonicMillis();
  bool killed = false;
  while (child.pid > 0 || child.out_fd >= 0 || child.err_fd >= 0) {
    std::string o, e;
    PumpChild(&child, 50, &o, &e);
    Take(&out, o);
    Take(&err, e);
    // What a converter says on standard error (a wait for another node's
    // lock, a refusal) is shown as it comes, above the bar; once it is being
    // stopped, its own advice is only in the log: the command gives its own.
    err_pending += e;
    for (size_t nl; (nl = err_pending.find('\n')) != std::string::npos;
         err_pending.erase(0, nl + 1)) {
      const std::string line = err_pending.substr(0, nl);
      if (live != nullptr && line == kHoldLine) {
        holding = true;
      } else if (!*stop_asked) {
        Say(name + ": " + Shown(line) + "\n");
      }
    }
    // The converter has done its bulk beside the nodes and holds before
    // its switch: it goes on once they have ended, or it is stopped.
    if (holding && !*stop_asked && child.pid > 0) {
      holding = false;
      const NodesWait wait = WaitForNodes(live, child.pid, log);
      if (wait == NodesWait::kEnded) {
        SignalChild(child, kSignalGoAhead);
      } else if (wait != NodesWait::kConverterGone) {
        *stop_asked = true;
        LogLine(log, (wait == NodesWait::kTimedOut ? std::string("the wait for the nodes ended")
                                                   : StopCause()) +
                         ": stopping " + name + " before its switch");
      }
    }
    if (child.out_fd < 0 && child.err_fd < 0) {
      const int status = ChildStatus(&child, true);
      if (status >= 0) c.status = status;
    }
    if (!*stop_asked && StopAsked()) {
      *stop_asked = true;
      LogLine(log, StopCause() + ": stopping " + name);
    }
    const int64_t now = MonotonicMillis();
    if (!*stop_asked && child.pid > 0) LearnNodes(live, child.pid, now);
    if (*stop_asked && child.pid > 0 && stop_at < 0) {
      SignalChild(child, kSignalTerminate);
      SendToChild(&child, std::string(1, static_cast<char>(kKeyEsc)));
      stop_at = now;
    }
    if (stop_at >= 0 && !killed && child.pid > 0 && now - stop_at > kKillAfterMillis) {
      SignalChild(child, kSignalKill);
      killed = true;
    }
    // How far it got is what it reached before any stop: a split that is
    // put back shrinks the area files again.
    const bool ended = child.pid < 0 && child.out_fd < 0 && child.err_fd < 0;
    if (stop_at < 0 && (ended || measured_at < 0 || now - measured_at >= kMeasureMillis)) {
      // In its first moments a converter has grown nothing worth a look at
      // every area file, and the look would only get in its way.
      p = Measure(c, out, check, now - started_at >= kMeasureMillis);
      PhaseAt(p.done);
      measured_at = now;
    }
  }
}

// Its state on the board now, and what went wrong if anything did; `after`
// is the board as it found it.
void JudgeConverter(const std::string& program, const CheckReport& check,
                    const std::string& out_text, const std::string& err_text, const Progress& p,
                    bool stop_asked, ConverterRun& c, Board* after) {
  *after = check.board;
  ScanBoard(after);
  const StepState state = StateAfter(program, *after);
  c.state = state.step;
  c.stopped = stop_asked;
  if (c.stopped) {
    // The stop was the sysop's; the signal only how the command passed it on.
    c.message = "stopped by " + (StopCause().empty() ? std::string("a stop signal") : StopCause()) +
                " (the command ended it: " + StatusWords(c.status, c.error) +
                "); its state now: " + state.text;
  } else if (c.status != 0) {
    const std::string why = LastLine(err_text).empty() ? LastLine(out_text) : LastLine(err_text);
    c.message = (c.status > 128 && c.status != 255 ? "was " : "failed with ") +
                StatusWords(c.status, c.error) + (why.empty() ? "" : ": " + Shown(why));
  } else if (state.step != Step::kDone) {
    c.message = "ended without finishing (" + state.text + ")" +
                (LastLine(out_text).empty() ? "" : ": " + Shown(LastLine(out_text)));
  } else {
    c.ok = true;
  }
  c.total = p.total;
  c.unit = p.unit;
  c.done = c.ok ? p.total : p.done;
}

// What it did, on a line of its own.
void TellConverter(const std::string& name, const std::string& program, const CheckReport& check,
                   ConverterRun& c) {
  if (program == "quorin") {
    c.did = Plural(check.plan.groups, "group", "groups") + " for " +
            Plural(check.plan.users, "user", "users");
  } else if (program == "vestor") {
    c.did = Plural(check.plan.areas, "area", "areas") + ", " +
            std::to_string(check.plan.echo_names_matching) + " with echo names";
  } else {
    c.did = Plural(check.plan.headers, "header", "headers") + " into " +
            Plural(static_cast<int64_t>(check.plan.area_files.size()), "area file", "area files");
  }
  if (!c.ok) {
    c.did = std::to_string(c.done) + " of " + std::to_string(c.total) + " " + c.unit + " when it " +
            (c.stopped ? "was stopped" : "ended");
  }
  if (DrawsOnTerminal()) {
    Say(Pad(name) + " " +
        (c.ok        ? "done"
         : c.stopped ? "STOPPED"
                     : "FAILED") +
        "  " + c.did + "  " + Seconds(c.millis) + "\n");
  } else {
    Say(name + ": " + (c.ok ? "done" : c.message) + ", " + c.did + ", " + Seconds(c.millis) + "\n");
  }
}

ConverterRun RunConverter(const std::string& name, const std::string& program,
                          const CheckReport& check, const Manifest& manifest, const Log& log,
                          bool* stop_asked, LiveSwitch* live, Board* after) {
  ConverterRun c;
  c.name = name;
  c.program = program;
  const std::string exe = ProgramDir() + "/" + program;
  std::vector<std::string> settings;
  // PELLAM's journal carries the identity the backup records: undo then
  // knows it for this run's.
  if (program == "pellam" && !manifest.pellam_run.empty()) {
    settings.push_back("STORMHOLD_PELLAM_RUN=" + manifest.pellam_run);
  }
  if (live != nullptr)
    settings.push_back(std::string(kHoldSwitchVariable) + "=" + std::to_string(ProcessId()));
  const std::vector<std::string> env = ConverterEnvironment(settings);
  LogLine(log, "starting " + exe + " with drive C at " + check.board.root);
  const int64_t start = MonotonicMillis();
  OutputSink out, err;
  Progress p = Measure(c, out, check, false);
  if (!DrawsOnTerminal()) Say(name + ": started\n");
  PhaseStart(name, p.total, p.unit, Weight(program, check));
  Child child;
  std::string problem = StartChild(exe, BoardFolder(), env, &child);
  if (!problem.empty()) {
    c.message = "could not be started: " + problem;
    LogLine(log, name + " " + c.message);
    PhaseEnd();
    Say(name + ": " + c.message + "\n");
    return c;
  }
  WatchConverter(name, check, log, child, c, out, err, p, stop_asked, live);
  PhaseEnd();
  c.millis = MonotonicMillis() - start;
  const std::string out_text = Finished(&out), err_text = Finished(&err);
  LogOutput(log, name + " standard output", out_text);
  LogOutput(log, name + " standard error", err_text);
  c.error = c.status == 255 ? ErrorNumberIn(err_text + out_text) : -1;
  LogLine(log,
          name + " ended with " + StatusWords(c.status, c.error) + " after " + Seconds(c.millis));

  JudgeConverter(program, check, out_text, err_text, p, *stop_asked, c, after);
  TellConverter(name, program, check, c);
  return c;
}

std::string ListText(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size() && i < 20; ++i) text += (i ? ", " : "") + Shown(items[i]);
  if (items.size() > 20) text += " and " + std::to_string(items.size() - 20) + " more";
  return text.empty() ? "none" : text;
}

nlohmann::json ConverterJson(const ConverterRun& c) {
  return {{"name", c.program},
          {"state", StepKeyword(c.state)},
          {"status", c.status},
          {"error", c.error >= 0 ? nlohmann::json(c.error) : nlohmann::json(nullptr)},
          {"reason", StatusWords(c.status, c.error)},
          {"ok", c.ok},
          {"stopped", c.stopped},
          {"seconds", static_cast<double>(c.millis) / 1000},
          {"done", c.done},
          {"total", c.total},
          {"unit", c.unit},
          {"did", c.did},
          {"message", c.message}};
}

// What the run has come to, step by step.
// verify's parts of the converters that are done, read in a thread of its
// own while the next converter works on its own files: QUORIN's while
// VESTOR and PELLAM run, VESTOR's while PELLAM runs. It only reads and shows
// nothing; verify at the end goes on from where it is, so the report, the
// log and --json come out as from verify in one piece.
struct EarlyVerify {
  std::mutex m;
  std::condition_variable cv;
  int ready = 0;        // parts whose converter is done, in order
  bool closed = false;  // no part comes any more
  int done = 0;         // parts read
  VerifyReport report;
  VerifyTally tally;
  // The record's hashes of those converters' files, taken beside the next
  // one too, so that the record at the end has only PELLAM's left to read.
  EarlyHashes hashes;
  std::thread thread;
};

constexpr VerifyPart kEarlyParts[] = {VerifyPart::kGroups, VerifyPart::kAreas};

// What each early part's converter writes into the data directory (its
// renamed inputs are the backup's, hashed before it ran).
std::vector<std::string> WrittenByPart(VerifyPart part) {
  if (part == VerifyPart::kGroups) return {"usergrps.dat", "usergrps"};
  return {"msgbases.dat"};
}

// `record`: the run's backup is there, to record the run's end in.
void EarlyVerifyStart(const Board& board, bool record, EarlyVerify* e) {
  e->tally.quiet = true;
  e->thread = std::thread([e, board, record] {
    for (const VerifyPart part : kEarlyParts) {
      {
        std::unique_lock<std::mutex> hold(e->m);
        e->cv.wait(hold, [e] { return e->ready > e->done || e->closed; });
        if (e->ready <= e->done) return;
      }
      Board now = board;
      ScanBoard(&now);
      VerifyBoardPart(now, AreaSizes{}, part, &e->report, &e->tally);
      if (record && !StopAsked()) HashForRecord(now, WrittenByPart(part), &e->hashes);
      ++e->done;
    }
  });
}

void EarlyVerifyReady(EarlyVerify* e, int parts) {
  const std::lock_guard<std::mutex> hold(e->m);
  e->ready = std::max(e->ready, parts);
  e->cv.notify_one();
}

void EarlyVerifyEnd(EarlyVerify* e) {
  {
    const std::lock_guard<std::mutex> hold(e->m);
    e->closed = true;
    e->cv.notify_one();
  }
  if (e->thread.joinable()) e->thread.join();
}

struct Run {
  Options options;
  int64_t start = 0;
  CheckReport check;
  nlohmann::json check_json;  // as the check found the board
  Log log;
  std::vector<ConverterRun> runs;
  Manifest manifest;
  VerifyReport verify;
  bool verified = false;
  int status = kStatusComplete;
  std::string result;
  bool stop_asked = false;
  bool record_lost = false;
  EarlyVerify early;
  LaterHashes later;  // PELLAM's inputs, hashed beside QUORIN and VESTOR
  LiveSwitch live;    // with --live
  // The board as looked at after the last converter ended: the command
  // changes nothing on it after that, so verify, the record and the summary
  // take this one look.
  Board after;
  bool after_seen = false;
};

struct ConverterStep {
  const char* name;
  const char* program;
  bool needed;
};

// With --live the split, the long part, comes first and runs beside the
// nodes; QUORIN, which has no switch to hold, comes last, once they have
// ended, and so reads users.hdr as they left it.
std::vector<ConverterStep> ConverterSteps(const CheckReport& check, bool live) {
  const ConverterStep q = {"QUORIN", "quorin", check.quorin.step == Step::kToDo};
  const ConverterStep v = {
      "VESTOR", "vestor",
      check.vestor.step == Step::kToDo || check.vestor.step == Step::kInterrupted};
  const ConverterStep p = {
      "PELLAM", "pellam",
      check.pellam.step == Step::kToDo || check.pellam.step == Step::kInterrupted};
  if (live) return {p, v, q};
  return {q, v, p};
}

// The backup's bytes: every kept file is hashed, and the copies copied.
int64_t BackupWork(const CheckReport& check) {
  return check.plan.backup_bytes + RegularFileBytes(check.board);
}

bool HasBackup(const Run& r) { return !r.manifest.folder.empty() && r.manifest.complete; }

// The check, with the board's lock held, then the log and the check's lines.
void Check(bool locked, Run* r) {
  PhaseStart("check", 0, "", 0);
  r->check = CheckBoard(r->options.board, r->options.live, locked);
  PhaseEnd();
  r->log = LogStart(r->check.board, "run");
  LogLine(r->log, "stormhold-upgrade " STORMHOLD_VERSION " run " + r->check.board.root +
                      (r->options.live ? " --live" : ""));
  LogText(r->log, "check", CheckText(r->check));
  if (locked) RemoveUndoneFolders(r->check.board, r->log);
  r->check_json = CheckJson(r->check);
  Say(CheckText(r->check));
  // The time left is for all that is still to come: the backup, the
  // converters and the verification, which reads about what they wrote.
  int64_t work = r->check.nothing_to_do ? 0 : BackupWork(r->check);
  for (const ConverterStep& step : ConverterSteps(r->check, r->options.live)) {
    work += step.needed ? 2 * Weight(step.program, r->check) : 0;
  }
  ScreenAddWork(work);
  if (!r->check.can_run) {
    r->status = r->check.stopped ? kStatusInterrupted : kStatusProblem;
    r->result = r->check.stopped
                    ? "interrupted (" + StopCause() + ") during the check; nothing was changed"
                    : "refused: check found a problem; nothing was changed";
  }
}

void BackUp(Run* r) {
  if (StopAsked()) r->stop_asked = true;
  if (r->check.nothing_to_do || r->stop_asked) return;
  // What PELLAM only reads is hashed beside the converters before it.
  bool before_pellam = false, pellam = false;
  for (const ConverterStep& step : ConverterSteps(r->check, r->options.live)) {
    if (std::string_view(step.program) == "pellam") pellam = step.needed;
    else if (!pellam) before_pellam = before_pellam || step.needed;
  }
  const bool later = pellam && before_pellam && !r->options.live;
  // Its work counts what is hashed beside the converters too: the time
  // left takes the phase done as a whole once it ends.
  const int64_t work = BackupWork(r->check);
  PhaseStart("backup", 0, "", work);
  PhaseFollowsLongWork(work);
  const std::string problem = MakeBackup(r->check, &r->manifest, later ? &r->later : nullptr);
  PhaseEnd();
  if (problem.empty()) {
    LogLine(r->log, "backup in " + r->manifest.folder);
    Say("\nBackup: " + Shown(r->manifest.folder) + "\n");
    return;
  }
  // No folder when none could be numbered: "" would be the working directory.
  if (!r->manifest.folder.empty()) RemoveTree(r->manifest.folder);
  const bool stopped = !StopCause().empty() || StopSignalSeen() != 0;
  r->status = stopped ? kStatusInterrupted : kStatusProblem;
  r->result =
      stopped ? "interrupted: the backup was " + problem +
                    "; nothing was converted, and the unfinished backup was removed"
              : "refused: the backup could not be made (" + problem + "); nothing was converted";
}

// The files of the data directory a .12 node opens, under the names they
// may have by the time it looks.
std::vector<std::string> NodeFiles(const Board& b) {
  std::vector<std::string> files;
  for (const char* name : kConverterNames) {
    if (std::string_view(name) != "ma") files.push_back(PathOf(b, name));
  }
  return files;
}

// The converters the board still needs, in order, until one does not end cleanly.
void Convert(Run* r) {
  LiveSwitch* live = r->options.live ? &r->live : nullptr;
  if (live != nullptr) {
    live->bound_millis = int64_t{r->options.nodes_wait_seconds} * 1000;
    live->files = NodeFiles(r->check.board);
    // Area files are no .12 node's: a process that holds one is waited out
    // by the split's locks, not by the switch.
    for (const Holder& h : r->check.holders) {
      if (std::find(live->files.begin(), live->files.end(), h.file) != live->files.end())
        live->nodes[h.pid] = h.command;
    }
  }
  // The parts are read beside the converters in QUORIN's order only: with
  // --live the split comes first, and every part is read at the end.
  if (r->status == kStatusComplete && live == nullptr)
    EarlyVerifyStart(r->check.board, HasBackup(*r), &r->early);
  int parts_ready = 0;
  for (const ConverterStep& s : ConverterSteps(r->check, r->options.live)) {
    if (r->status != kStatusComplete) break;
    if (s.needed) {
      if (StopAsked()) r->stop_asked = true;
      // A converter with no switch of its own to hold starts only once the
      // nodes have ended.
      if (live != nullptr && !r->stop_asked && std::string_view(s.program) == "quorin" &&
          WaitForNodes(live, -1, r->log) != NodesWait::kEnded) {
        r->stop_asked = true;
      }
      if (r->stop_asked) {
        r->status = kStatusInterrupted;
        break;
      }
      // PELLAM renames what the backup still hashed beside the converters
      // before it: the manifest holds those hashes before it starts.
      if (std::string_view(s.program) == "pellam" && !r->later.jobs.empty()) {
        const std::string problem = FinishBackup(&r->manifest, &r->later);
        if (problem.empty()) LogLine(r->log, "backup: what PELLAM only reads is hashed");
        if (!problem.empty() && (StopAsked() || LongWorkStopped())) {
          r->stop_asked = true;
          r->status = kStatusInterrupted;
          break;
        }
        if (!problem.empty()) {
          r->status = kStatusProblem;
          r->result = "refused: the backup could not be finished (" + problem +
                      "); the converters before PELLAM had ended";
          LogLine(r->log, r->result);
          break;
        }
      }
      // A converter finds the board by its names: they must still lead to
      // the data directory the run checked and backed up.
      if (!DataDirectoryInPlace()) {
        r->status = kStatusProblem;
        r->result =
            "refused: " + Shown(r->check.board.data) +
            " is no longer the directory the run began on (moved, removed or replaced); " +
            (r->runs.empty() ? "nothing was converted"
                             : "the converters before " + std::string(s.name) + " had ended");
        LogLine(r->log, r->result);
        break;
      }
      r->runs.push_back(RunConverter(s.name, s.program, r->check, r->manifest, r->log,
                                     &r->stop_asked, live, &r->after));
      r->after_seen = true;
      const ConverterRun& c = r->runs.back();
      if (!c.ok) {
        r->status = c.stopped ? kStatusInterrupted : kStatusConverter;
        r->result = std::string(s.name) + " " + c.message;
        break;
      }
    }
    if (live == nullptr) EarlyVerifyReady(&r->early, ++parts_ready);
  }
  if (r->live.timed_out) {
    r->status = kStatusInterrupted;
    r->result = "stopped before the switch to .13: the .12 nodes still ran after " +
                std::to_string(r->options.nodes_wait_seconds) +
                " s; what they posted is kept in the .12 files";
  }
  if (r->status == kStatusComplete && StopAsked()) r->status = kStatusInterrupted;
  if (r->status == kStatusInterrupted && r->result.empty()) {
    r->result = "interrupted (" + StopCause() + ") before " +
                (r->runs.empty() ? "the first converter" : "the next step");
  }
}

// Verify, after a clean conversion, and the record of what the converters
// wrote in the manifest, whenever there is a backup.
void VerifyAndRecord(Run* r) {
  const bool record = HasBackup(*r);
  Manifest recorded;
  std::thread recording;
  AbandonLaterHashes(&r->later);
  EarlyVerifyEnd(&r->early);
  if (r->status == kStatusComplete) {
    if (!r->after_seen) {
      r->after = r->check.board;
      ScanBoard(&r->after);
      r->after_seen = true;
    }
    r->check.board = r->after;
    // What the converters wrote is hashed for the record while verify
    // reads the same files; both only read.
    recorded.entries = r->manifest.entries;
    if (record)
      recording = std::thread([&recorded, after = r->check.board, early = &r->early.hashes] {
        RecordAfterRun(after, &recorded, early);
      });
    // The parts read beside the converters, then the rest.
    r->verify = std::move(r->early.report);
    r->early.tally.quiet = false;
    VerifyStart(r->check.board, &r->verify);
    const AreaSizes before = AreaSizesBeforeRun(r->check.board);
    for (const VerifyPart part : {VerifyPart::kGroups, VerifyPart::kAreas, VerifyPart::kHeaders}) {
      if (part == VerifyPart::kHeaders || static_cast<int>(part) >= r->early.done)
        VerifyBoardPart(r->check.board, before, part, &r->verify, &r->early.tally);
    }
    VerifyEnd(&r->verify, r->early.tally);
    r->verified = true;
    LogText(r->log, "verify", VerifyText(r->verify));
    if (r->verify.stopped) {
      r->status = kStatusInterrupted;
      r->result =
          "converted, but verify was stopped (" + StopCause() + ") before it had read everything";
    } else if (!r->verify.differences.empty()) {
      r->status = kStatusDifferent;
      r->result = "converted, but verify found differences";
    } else {
      r->result = r->check.nothing_to_do ? "nothing to do: the board is .13 and verified"
                                         : "complete and verified";
    }
  }
  if (!record) return;
  r->manifest.result = r->result;
  if (recording.joinable()) {
    recording.join();
    r->manifest.after = recorded.after;
    r->manifest.after_known = recorded.after_known;
  } else {
    Board after = r->check.board;
    ScanBoard(&after);
    RecordAfterRun(after, &r->manifest, &r->early.hashes);
  }
  const std::string problem = WriteManifest(r->manifest);
  // The record from before the converters still stands for undo; only
  // what the run did may not be on the disk.
  if (!problem.empty() && r->status == kStatusComplete) {
    r->status = kStatusProblem;
    r->record_lost = true;
    r->result +=
        ", but its record in " + r->manifest.folder + " may not be on the disk (" + problem + ")";
  }
}

// The board as the run leaves it, for the summary.
struct Outcome {
  Board board;
  StepState q, v, p;
  std::string state;
  Changes changes;
  std::string next;  // what the sysop may do now
};

Outcome Settle(const Run& r) {
  Outcome o;
  // Once verified, the board is as the last look found it; a run that
  // ended sooner may have left it as no look saw.
  if (r.verified) {
    o.board = r.after;
  } else {
    o.board = r.check.board;
    ScanBoard(&o.board);
  }
  o.q = QuorinState(o.board);
  o.v = VestorState(o.board);
  o.p = PellamState(o.board);
  o.state = o.board.data_found ? BoardStateText(o.q, o.v, o.p) : "no board";
  if (HasBackup(r)) o.changes = ChangesSince(o.board, r.manifest);
  const std::string& root = o.board.root;
  const std::string stopped_in = StopWhere().phase;
  if (r.status == kStatusInterrupted && !HasBackup(r)) {
    // Stopped in the check or the backup: nothing converted, nothing to undo.
    o.next = "Nothing was changed (an unfinished backup is removed). Give " +
             SuggestedCommand("run", root) + " again when you are ready.";
  } else if (r.status == kStatusInterrupted && r.verified) {
    o.next = "The converters finished; only the verification was stopped. Give " +
             SuggestedCommand("verify", root) + " to prove the board, or " +
             SuggestedCommand("undo", root) + " to get it back as it was.";
  } else if (r.status == kStatusInterrupted) {
    o.next = "The run was stopped" + (stopped_in.empty() ? "" : " during " + stopped_in) +
             ". Give " + SuggestedCommand("run", root) +
             " again to carry on from where the board stands, or " +
             SuggestedCommand("undo", root) + " to get the board back as it was.";
  } else if (r.status == kStatusConverter) {
    o.next = "To go on, fix the cause and give " + SuggestedCommand("run", root) +
             " again: it carries on from where the board stands. To get the board back as it was, "
             "give " +
             SuggestedCommand("undo", root) + ".";
  } else if (r.status == kStatusDifferent) {
    o.next = "Look at the differences under Verify; " + SuggestedCommand("undo", root) +
             " gives the board back as it was.";
  } else if (r.record_lost) {
    o.next = "The board is .13. " + SuggestedCommand("undo", root) +
             " would give the board back as it was: its backup was on the disk before the "
             "converters started.";
  } else if (r.status == kStatusProblem) {
    o.next = "Fix the problems above and give " + SuggestedCommand("run", root) + " again.";
  } else if (!r.manifest.folder.empty()) {
    o.next = "The board is .13. " + SuggestedCommand("undo", root) +
             " would give the board back as it was.";
  }
  return o;
}

void PrintJson(const Run& r, const Outcome& o, int64_t millis) {
  nlohmann::json converters = nlohmann::json::array();
  for (const ConverterRun& c : r.runs) converters.push_back(ConverterJson(c));
  nlohmann::json j = {{"command", "run"}, {"check", r.check_json}, {"log", r.log.path}};
  j["backup"] = HasBackup(r) ? nlohmann::json(r.manifest.folder) : nlohmann::json(nullptr);
  j["converters"] = converters;
  j["summary"] = {
      {"added", o.changes.added},         {"replaced", o.changes.replaced},
      {"renamed", o.changes.renamed},     {"changed", o.changes.changed},
      {"bytes_written", o.changes.bytes}, {"seconds", static_cast<double>(millis) / 1000}};
  j["verify"] = r.verified ? VerifyJson(r.verify) : nlohmann::json(nullptr);
  j["stop"] = StopJson(StopWhere());
  j["state"] = o.state;
  j["board_state"] = o.board.data_found ? BoardKeyword(o.q, o.v, o.p) : "no_board";
  j["result"] = r.result;
  j["next"] = o.next;
  j["status"] = r.status;
  std::fputs(JsonText(j).c_str(), stdout);
  std::fputs("\n", stdout);
}

void PrintSummary(const Run& r, const Outcome& o, int64_t millis) {
  std::string text = "\nSummary\n";
  for (const ConverterRun& c : r.runs) {
    text += "  " + Pad(c.name) + " " +
            (c.ok        ? "done"
             : c.stopped ? "stopped"
                         : "did not finish") +
            "  " + c.did + "  " + Seconds(c.millis) + "\n";
  }
  if (HasBackup(r)) {
    text += "  Added:    " + ListText(o.changes.added) + "\n";
    text += "  Replaced: " + ListText(o.changes.replaced) + "\n";
    text += "  Renamed:  " + ListText(o.changes.renamed) + "\n";
    text += "  Changed:  " + ListText(o.changes.changed) + "\n";
    text += "  Written:  " + BytesText(o.changes.bytes) + " in " + Seconds(millis) + "\n";
    text += "  Backup:   " + Shown(r.manifest.folder) + "\n";
  }
  if (r.verified) {
    if (r.verify.stopped) {
      text += "  Verify:   stopped before it had read everything\n";
    } else if (r.verify.differences.empty()) {
      text += "  Verify:   everything agrees\n";
    } else {
      text +=
          "  Verify:   " + Plural(r.verify.difference_count, "difference", "differences") + "\n";
      for (const Difference& d : r.verify.differences) {
        text += "    " + (d.file.empty() ? "" : Shown(d.file) + ": ") + Harmless(d.what) + "\n";
      }
    }
  }
  if (!StopWhere().cause.empty()) text += "  Stopped:  " + StopPointText(StopWhere()) + "\n";
  text += "  State:    " + o.state + "\n";
  text += "  Log:      " + LogShown(r.log) + "\n";
  text += "Result: " + r.result + "\n";
  if (!o.next.empty()) text += o.next + "\n";
  Say(text);
}

}  // namespace

int RunCommand(const Options& options) {
  ProgramStart();
  CatchStopSignals();
  ScreenStart(options.json, 0);
  Run r;
  r.options = options;
  r.start = MonotonicMillis();
  // The lock comes before the check, so that no other command changes what it found.
  const Board found = FindBoard(options.board);
  const BoardLock lock = TakeBoardLock(found, "run");
  if (found.data_found && lock.fd < 0)
    return LockRefusal("run", found, lock, options.json, kStatusProblem);
  Check(lock.fd >= 0, &r);
  if (r.check.can_run) {
    BackUp(&r);
    Convert(&r);
    VerifyAndRecord(&r);
  }
  const Outcome outcome = Settle(r);
  const int64_t millis = MonotonicMillis() - r.start;
  LogLine(r.log, "result: " + r.result);
  LogLine(r.log, "status " + std::to_string(r.status));
  if (options.json) {
    PrintJson(r, outcome, millis);
  } else {
    PrintSummary(r, outcome, millis);
  }
  return r.status;
}

}  // namespace upgrade
