// `run`: check, back up, then QUORIN, VESTOR and PELLAM as child processes,
// then verify, and a summary.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "lib/fileaccess.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/keyboard.h"
#include "platform/process.h"
#include "upgrade/backup.h"

using namespace stormhold;

namespace upgrade {

namespace {

constexpr int64_t kDrawMillis = 200;        // progress redrawn five times a second
constexpr int64_t kKillAfterMillis = 30000;  // a stopped converter's time to put things back

struct ConverterRun {
  std::string name;     // "QUORIN"
  std::string program;  // "quorin"
  int status = -1;
  int64_t millis = 0;
  bool ok = false;
  bool stopped = false;  // ESC, Ctrl-C or a signal ended it
  std::string message;
  std::string did;       // counts, for the summary
};

// A converter's output for the log, with runs of progress lines ("136 of
// 40800") cut down to their first and last.
struct OutputSink {
  std::string text;
  std::string partial;
  std::string last_progress;
  int64_t progress_lines = 0;
};

bool IsProgressLine(const std::string& line) {
  const size_t of = line.find(" of ");
  return of != std::string::npos && of > 0 &&
         line.substr(0, of).find_first_not_of(" -0123456789") == std::string::npos;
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

void Take(OutputSink* s, const std::string& bytes) {
  s->partial += bytes;
  size_t start = 0;
  for (size_t nl; (nl = s->partial.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = s->partial.substr(start, nl - start);
    if (IsProgressLine(line)) {
      if (s->progress_lines++ == 0) s->text += line + "\n";
      s->last_progress = line;
    } else {
      FlushProgress(s);
      s->text += line + "\n";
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
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct Progress {
  int64_t done = 0;
  int64_t total = 0;
  std::string unit;
};

Progress Measure(const ConverterRun& c, const OutputSink& out, const CheckReport& check) {
  Progress p;
  if (c.program == "quorin") {
    p.total = check.plan.old_groups + check.plan.level_groups;
    p.done = CountOf(out.text + out.partial, "...");
    p.unit = "groups";
  } else if (c.program == "vestor") {
    p.total = check.plan.areas;
    p.done = Inspect(check.board.data + "/msgbases.new").size / 194;
    p.unit = "areas";
  } else {
    // The growth of the area files, whatever order PELLAM writes them in.
    p.total = check.plan.headers;
    for (const AreaPlan& a : check.plan.area_files) {
      const int64_t grown = Inspect(AreaPathOf(check.board, a.file)).size - std::max<int64_t>(a.existing_bytes, 0);
      if (grown > 0) p.done += grown / 136;
    }
    p.unit = "headers";
  }
  if (p.done > p.total) p.done = p.total;
  return p;
}

std::string Clock(int64_t millis) {
  const int64_t s = (millis + 999) / 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  return buf;
}

std::string Seconds(int64_t millis) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(millis) / 1000);
  return buf;
}

void DrawBar(const ConverterRun& c, const Progress& p, int64_t elapsed) {
  constexpr int kWidth = 30;
  const int filled = p.total > 0 ? static_cast<int>(p.done * kWidth / p.total) : 0;
  const int percent = p.total > 0 ? static_cast<int>(p.done * 100 / p.total) : 0;
  std::string bar = std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kWidth - filled), '-');
  std::string left = "";
  if (p.done > 0 && p.done < p.total) left = "  " + Clock(elapsed * (p.total - p.done) / p.done) + " left";
  std::printf("\r\033[K%-7s [%s] %3d%%  %lld/%lld %s%s", c.name.c_str(), bar.c_str(), percent,
              static_cast<long long>(p.done), static_cast<long long>(p.total), p.unit.c_str(), left.c_str());
  std::fflush(stdout);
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

// Starts one converter, shows its progress, stops it on ESC or a signal, and
// judges how it ended.
ConverterRun RunConverter(const std::string& name, const std::string& program, const CheckReport& check,
                          const Log& log, bool draw, bool quiet, bool* stop_asked) {
  ConverterRun c;
  c.name = name;
  c.program = program;
  const std::string exe = ProgramDir() + "/" + program;
  std::vector<std::string> env = EnvironmentWithoutDrives();
  env.push_back("STORMHOLD_DRIVE=C");
  env.push_back("STORMHOLD_DRIVE_C=" + check.board.root);
  LogLine(log, "starting " + exe + " with drive C at " + check.board.root);
  if (!quiet && !draw) std::printf("%s: started\n", name.c_str());
  std::fflush(stdout);
  const int64_t start = MonotonicMillis();
  Child child;
  std::string problem = StartChild(exe, check.board.root, env, &child);
  if (!problem.empty()) {
    c.message = "could not be started: " + problem;
    LogLine(log, name + " " + c.message);
    return c;
  }
  OutputSink out, err;
  std::string err_pending;
  int64_t last_draw = -kDrawMillis, stop_at = -1;
  bool killed = false;
  while (child.pid > 0 || child.out_fd >= 0 || child.err_fd >= 0) {
    std::string o, e;
    PumpChild(&child, 50, &o, &e);
    Take(&out, o);
    Take(&err, e);
    // What a converter says on standard error (a wait for another node's
    // lock, a refusal) is shown as it comes, above the bar.
    err_pending += e;
    for (size_t nl; !quiet && (nl = err_pending.find('\n')) != std::string::npos; err_pending.erase(0, nl + 1)) {
      std::printf("%s%s: %s\n", draw ? "\r\033[K" : "", name.c_str(), err_pending.substr(0, nl).c_str());
      std::fflush(stdout);
      last_draw = -kDrawMillis;
    }
    if (child.out_fd < 0 && child.err_fd < 0) {
      const int status = ChildStatus(&child, true);
      if (status >= 0) c.status = status;
    }
    while (KeyWaiting()) {
      if (KeyPoll() == 27 && !*stop_asked) {
        *stop_asked = true;
        LogLine(log, "ESC pressed: stopping " + name);
      }
    }
    if (StopSignalSeen() != 0 && !*stop_asked) {
      *stop_asked = true;
      LogLine(log, SignalName(StopSignalSeen()) + " received: stopping " + name);
    }
    const int64_t now = MonotonicMillis();
    if (*stop_asked && child.pid > 0 && stop_at < 0) {
      SignalChild(child, kSignalTerminate);
      stop_at = now;
    }
    if (stop_at >= 0 && !killed && child.pid > 0 && now - stop_at > kKillAfterMillis) {
      SignalChild(child, kSignalKill);
      killed = true;
    }
    if (draw && now - last_draw >= kDrawMillis) {
      DrawBar(c, Measure(c, out, check), now - start);
      last_draw = now;
    }
  }
  c.millis = MonotonicMillis() - start;
  const std::string out_text = Finished(&out), err_text = Finished(&err);
  LogText(log, name + " standard output", out_text);
  LogText(log, name + " standard error", err_text);
  LogLine(log, name + " ended with status " + std::to_string(c.status) + " after " + Seconds(c.millis));

  Board after = check.board;
  ScanBoard(&after);
  const StepState state = StateAfter(program, after);
  c.stopped = *stop_asked;
  if (c.stopped) {
    c.message = "stopped (status " + std::to_string(c.status) + "); its state now: " + state.text;
  } else if (c.status != 0) {
    const std::string why = LastLine(err_text).empty() ? LastLine(out_text) : LastLine(err_text);
    c.message = "failed with status " + std::to_string(c.status) + (why.empty() ? "" : ": " + why);
  } else if (state.step != Step::kDone) {
    c.message = "ended without finishing (" + state.text + ")" +
                (LastLine(out_text).empty() ? "" : ": " + LastLine(out_text));
  } else {
    c.ok = true;
  }
  const Progress p = Measure(c, out, check);
  if (program == "quorin") {
    c.did = Plural(check.plan.groups, "group", "groups") + " for " + Plural(check.plan.users, "user", "users");
  } else if (program == "vestor") {
    c.did = Plural(check.plan.areas, "area", "areas") + ", " + std::to_string(check.plan.echo_names_matching) +
            " with echo names";
  } else {
    c.did = Plural(check.plan.headers, "header", "headers") + " into " +
            Plural(static_cast<int64_t>(check.plan.area_files.size()), "area file", "area files");
  }
  if (!c.ok) c.did = std::to_string(p.done) + " of " + std::to_string(p.total) + " " + p.unit + " when it ended";
  if (draw) {
    std::printf("\r\033[K%-7s %s  %s  %s\n", name.c_str(), c.ok ? "done" : c.stopped ? "STOPPED" : "FAILED", c.did.c_str(),
                Seconds(c.millis).c_str());
  } else if (!quiet) {
    std::printf("%s: %s, %s, %s\n", name.c_str(), c.ok ? "done" : c.message.c_str(), c.did.c_str(),
                Seconds(c.millis).c_str());
  }
  std::fflush(stdout);
  return c;
}

std::string ListText(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size() && i < 20; ++i) text += (i ? ", " : "") + items[i];
  if (items.size() > 20) text += " and " + std::to_string(items.size() - 20) + " more";
  return text.empty() ? "none" : text;
}

}  // namespace

int RunCommand(const Options& options) {
  ProgramStart();
  CatchStopSignals();
  const bool quiet = options.json;
  const bool draw = !quiet && ConsoleIsTerminal();
  const int64_t start = MonotonicMillis();

  // The lock comes before the check, so that no other command changes what it found.
  const Board found = FindBoard(options.board);
  const BoardLock lock = TakeBoardLock(found, "run");
  if (found.data_found && lock.fd < 0) return LockRefusal("run", found, lock, options.json, kStatusProblem);
  CheckReport check = CheckBoard(options.board, options.live, lock.fd >= 0);
  const Log log = LogStart(check.board, "run");
  LogLine(log, "stormhold-upgrade " STORMHOLD_VERSION " run " + check.board.root + (options.live ? " --live" : ""));
  LogText(log, "check", CheckText(check));
  if (lock.fd >= 0) RemoveUndoneFolders(check.board, log);
  nlohmann::json j = {{"command", "run"}, {"check", CheckJson(check)}, {"log", log.path}};
  if (!quiet) std::fputs(CheckText(check).c_str(), stdout);

  std::vector<ConverterRun> runs;
  Manifest manifest;
  VerifyReport verify;
  bool verified = false;
  int status = kStatusComplete;
  std::string result, next;
  bool stop_asked = false;

  if (!check.can_run) {
    status = kStatusProblem;
    result = "refused: check found a problem; nothing was changed";
  } else {
    if (!check.nothing_to_do) {
      const std::string problem = MakeBackup(check, &manifest);
      if (!problem.empty()) {
        RemoveTree(manifest.folder);
        status = StopSignalSeen() != 0 ? kStatusInterrupted : kStatusProblem;
        result = "refused: the backup could not be made (" + problem + "); nothing was converted";
      } else {
        LogLine(log, "backup in " + manifest.folder);
        if (!quiet) std::printf("\nBackup: %s\n", manifest.folder.c_str());
      }
    }
    const struct {
      const char* name;
      const char* program;
      bool needed;
    } steps[] = {{"QUORIN", "quorin", check.quorin.step == Step::kToDo},
                 {"VESTOR", "vestor", check.vestor.step == Step::kToDo || check.vestor.step == Step::kInterrupted},
                 {"PELLAM", "pellam", check.pellam.step == Step::kToDo || check.pellam.step == Step::kInterrupted}};
    for (const auto& s : steps) {
      if (status != kStatusComplete || !s.needed) continue;
      if (StopSignalSeen() != 0) stop_asked = true;
      if (stop_asked) {
        status = kStatusInterrupted;
        break;
      }
      runs.push_back(RunConverter(s.name, s.program, check, log, draw, quiet, &stop_asked));
      const ConverterRun& c = runs.back();
      if (!c.ok) {
        status = c.stopped ? kStatusInterrupted : kStatusConverter;
        result = std::string(s.name) + " " + c.message;
      }
    }
    if (status == kStatusInterrupted && result.empty()) result = "interrupted before the next converter";
    if (status == kStatusComplete) {
      ScanBoard(&check.board);
      verify = VerifyBoard(check.board, AreaSizesBeforeRun(check.board));
      verified = true;
      LogText(log, "verify", VerifyText(verify));
      if (!verify.differences.empty()) {
        status = kStatusDifferent;
        result = "converted, but verify found differences";
      } else {
        result = check.nothing_to_do ? "nothing to do: the board is .13 and verified" : "complete and verified";
      }
    }
    if (!manifest.folder.empty() && manifest.complete) {
      manifest.result = result;
      Board after = check.board;
      ScanBoard(&after);
      RecordAfterRun(after, &manifest);
      WriteManifest(manifest);
    }
  }

  Board board = check.board;
  ScanBoard(&board);
  const std::string state_now = board.data_found
      ? BoardStateText(QuorinState(board), VestorState(board), PellamState(board)) : "no board";
  Changes changes;
  if (!manifest.folder.empty() && manifest.complete) changes = ChangesSince(board, manifest);
  const std::string root = board.root;
  if (status == kStatusConverter || status == kStatusInterrupted) {
    next = "To go on, fix the cause and give `stormhold-upgrade run " + root +
           "` again: it carries on from where the board stands. To get the board back as it was, give "
           "`stormhold-upgrade undo " + root + "`.";
  } else if (status == kStatusDifferent) {
    next = "Look at the differences above; `stormhold-upgrade undo " + root + "` gives the board back as it was.";
  } else if (status == kStatusProblem) {
    next = "Fix the problems above and give `stormhold-upgrade run " + root + "` again.";
  } else if (!manifest.folder.empty()) {
    next = "The board is .13. `stormhold-upgrade undo " + root + "` would give the board back as it was.";
  }
  const int64_t millis = MonotonicMillis() - start;
  LogLine(log, "result: " + result);
  LogLine(log, "status " + std::to_string(status));

  if (quiet) {
    nlohmann::json converters = nlohmann::json::array();
    for (const ConverterRun& c : runs) {
      converters.push_back({{"name", c.program}, {"status", c.status}, {"ok", c.ok}, {"stopped", c.stopped},
                            {"seconds", static_cast<double>(c.millis) / 1000}, {"did", c.did},
                            {"message", c.message}});
    }
    j["backup"] = manifest.folder.empty() || !manifest.complete ? nlohmann::json(nullptr)
                                                                : nlohmann::json(manifest.folder);
    j["converters"] = converters;
    j["summary"] = {{"added", changes.added}, {"renamed", changes.renamed}, {"changed", changes.changed},
                    {"bytes_written", changes.bytes}, {"seconds", static_cast<double>(millis) / 1000}};
    j["verify"] = verified ? VerifyJson(verify) : nlohmann::json(nullptr);
    j["state"] = state_now;
    j["result"] = result;
    j["next"] = next;
    j["status"] = status;
    std::fputs(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str(), stdout);
    std::fputs("\n", stdout);
    return status;
  }
  std::printf("\nSummary\n");
  for (const ConverterRun& c : runs) {
    std::printf("  %-7s %s  %s  %s\n", c.name.c_str(), c.ok ? "done" : "did not finish", c.did.c_str(),
                Seconds(c.millis).c_str());
  }
  if (!manifest.folder.empty() && manifest.complete) {
    std::printf("  Added:    %s\n", ListText(changes.added).c_str());
    std::printf("  Renamed:  %s\n", ListText(changes.renamed).c_str());
    std::printf("  Changed:  %s\n", ListText(changes.changed).c_str());
    std::printf("  Written:  %s in %s\n", BytesText(changes.bytes).c_str(), Seconds(millis).c_str());
    std::printf("  Backup:   %s\n", manifest.folder.c_str());
  }
  if (verified) {
    std::printf("  Verify:   %s", verify.differences.empty() ? "everything agrees\n" : "\n");
    if (!verify.differences.empty()) std::fputs(VerifyText(verify).c_str(), stdout);
  }
  std::printf("  State:    %s\n", state_now.c_str());
  std::printf("  Log:      %s\n", log.path.empty() ? ("not written: " + log.problem).c_str() : log.path.c_str());
  std::printf("Result: %s\n", result.c_str());
  if (!next.empty()) std::printf("%s\n", next.c_str());
  return status;
}

}  // namespace upgrade
