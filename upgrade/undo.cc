// `undo`: the board as it was before `run`, name for name and byte for byte,
// from the .old files, the backup copies and the manifest. Newest run first.
#include <cstdio>
#include <iterator>
#include <map>
#include <set>

#include "platform/process.h"
#include "upgrade/backup.h"
#include "upgrade/output.h"
#include "upgrade/progress.h"

using stormhold::SignalName;

namespace upgrade {

namespace {

// `whole`: the file is exactly those bytes; otherwise they begin it.
bool SameBytes(const std::string& path, int64_t size, const std::string& hash, bool whole) {
  const FileInfo info = Inspect(path);
  return info.kind == 'f' && (whole ? info.size == size : info.size >= size) && !hash.empty() &&
         FileHash(path, size, KindOfHash(hash), true) == hash;
}

// An earlier version's copy of a messages.<x> it took for PELLAM's journal:
// no converter writes that name, so a file there stays as it is.
bool LeftInPlace(const Board& board, const ManifestEntry& e) {
  return e.restore == "copy" && IsEarlierJournal(e, LowerCase(e.name)) &&
         Inspect(EntryPath(board, e)).exists;
}

// An input nodes append whole records to (headers, areas): one longer by
// whole records than the run found it holds their posts after its bytes.
int64_t AppendedRecord(const ManifestEntry& e) {
  if (!e.dir.empty()) return 0;
  const std::string lower = LowerCase(e.name);
  if (lower == "messages.hdr") return stormhold::kMsgHeaderLength;
  if (lower == "msgbases.dat") return stormhold::kAreaRecord12Length;
  return 0;
}

bool NodesAppendTo(const ManifestEntry& e) { return AppendedRecord(e) > 0; }

// In a run's backup folder while its undo keeps the headers posted since
// it, and once they are back in messages.hdr.
constexpr const char* kKeptPosts = "posts.hdr";
constexpr const char* kKeptPostsDone = "posts.done";

struct UndoPlan {
  std::vector<std::string> missing;  // why undo cannot be done
  std::vector<std::string> warnings;
  std::map<const ManifestEntry*, std::string> source;  // renamed: where it is now
};

UndoPlan PlanUndo(const Board& board, const Manifest& m) {
  UndoPlan plan;
  for (const ManifestEntry& e : m.entries) {
    const std::string here = EntryPath(board, e);
    const std::string where = e.dir.empty() ? e.name : "ma/" + e.name;
    if (e.restore == "renamed") {
      // Nodes may have appended to it during a live run, under its name or
      // under the .old one: the bytes the run found begin it, and what
      // follows is their posts, which the .12 board keeps.
      const FileInfo orig = Inspect(here);
      const std::string old_path = PathOf(board, e.renamed_to);
      const bool nodes_append = NodesAppendTo(e);
      if (orig.exists && SameBytes(here, e.size, e.hash, !nodes_append)) {
        plan.source[&e] = here;
      } else if (SameBytes(old_path, e.size, e.hash, !nodes_append)) {
        plan.source[&e] = old_path;
      } else {
        plan.missing.push_back(where + ": neither it nor " + e.renamed_to +
                               " begins with its bytes from before the run");
      }
      auto it = plan.source.find(&e);
      const int64_t grown = it == plan.source.end() ? 0 : Inspect(it->second).size - e.size;
      if (grown > 0 && grown % AppendedRecord(e) != 0) {
        plan.missing.push_back(where +
                               ": what follows its bytes from before the run is not a "
                               "whole number of records");
        plan.source.erase(it);
      } else if (grown > 0) {
        plan.warnings.push_back(where + " keeps the " + std::to_string(grown) +
                                " bytes that nodes appended to it during the run");
      }
    } else if (LeftInPlace(board, e)) {
      if (!SameBytes(here, e.size, e.hash, true)) {
        plan.warnings.push_back(
            where + " changed since the run (no converter writes it); it stays as it is");
      }
    } else if (e.restore == "copy") {
      if (!SameBytes(m.folder + "/" + e.copy, e.size, e.hash, true)) {
        plan.missing.push_back(where + ": its copy " + m.folder + "/" + e.copy +
                               " is missing or changed");
      }
    } else if (e.restore == "prefix") {
      if (!SameBytes(here, e.size, e.hash, false)) {
        plan.missing.push_back(where + ": its first " + std::to_string(e.size) +
                               " bytes are no longer the ones from before the run");
      }
    } else if (e.restore == "kept") {
      if (!SameBytes(here, e.size, e.hash, true)) {
        plan.warnings.push_back(
            where + " changed since the run (no converter writes it); it stays as it is");
      }
    }
  }
  return plan;
}

// The files undo removes: what the run made, and what comes back from a
// copy or under its old name.
std::vector<std::string> Removals(const Board& board, const Manifest& m, const UndoPlan& plan) {
  std::set<std::string> keep;  // the sources of renames stay
  for (const auto& [e, src] : plan.source) keep.insert(src);
  std::map<std::string, const ManifestEntry*> by_name;
  for (const ManifestEntry& e : m.entries) by_name[e.dir + "/" + LowerCase(e.name)] = &e;
  std::vector<std::string> paths;
  auto clear = [&](const std::string& dir, const std::map<std::string, FileInfo>& files,
                   const std::string& base) {
    for (const auto& [name, info] : files) {
      const std::string path = base + "/" + name;
      const std::string lower = LowerCase(name);
      if (keep.count(path) || !WrittenByConverters(dir, lower)) continue;
      auto it = by_name.find(dir + "/" + lower);
      const bool made = it == by_name.end();
      const bool replaced =
          !made && (it->second->restore == "copy" || it->second->restore == "renamed");
      if (made || replaced) paths.push_back(path);
    }
  };
  clear("", board.files, board.data);
  clear("ma", board.area_files, board.ma);
  return paths;
}

// What undo of one run would do, for --dry-run.
std::string DryRunText(const Board& board, const Manifest& m, const UndoPlan& plan,
                       const std::vector<std::string>& lost) {
  std::string renamed, copied, cut;
  for (const ManifestEntry& e : m.entries) {
    const std::string here = EntryPath(board, e);
    if (e.restore == "renamed") {
      auto it = plan.source.find(&e);
      if (it != plan.source.end() && it->second != here)
        renamed += "\n    " + it->second + " -> " + e.name;
    } else if (e.restore == "copy" && !LeftInPlace(board, e)) {
      copied += "\n    " + here;
    } else if (e.restore == "prefix" && Inspect(here).size != e.size) {
      cut += "\n    " + here + " to " + std::to_string(e.size) + " bytes";
    }
  }
  std::string removed;
  for (const std::string& p : Removals(board, m, plan)) removed += "\n    " + p;
  std::string lost_text;
  for (const std::string& l : lost) lost_text += "\n    " + l;
  auto part = [](const std::string& head, const std::string& body) {
    return "  " + head + ":" + (body.empty() ? " none" : body) + "\n";
  };
  return "The undo of the run of " + m.created + " (" + m.folder + ") would:\n" +
         part("remove", removed) + part("rename back", renamed) +
         part("copy back from the backup", copied) + part("cut back", cut) +
         part(m.after_known ? "lose (changed since the run)"
                            : "lose (the run was stopped: what changed since is not known)",
              lost_text);
}

// A problem of one step is logged and kept; the undo goes on with the rest.
void Note(const Log& log, const std::string& problem, std::vector<std::string>* failures) {
  if (problem.empty()) return;
  failures->push_back(problem);
  LogLine(log, "failed: " + problem);
}

// A stop signal ends the undo between two steps; its record makes the next
// undo finish the job.
bool StoppedBetweenSteps(std::vector<std::string>* failures) {
  if (!StopAsked()) return false;
  failures->push_back("stopped by " + StopCause());
  return true;
}

// What the run made, and what comes back from a copy, goes; false once stopped.
bool RemoveWhatTheRunMade(const Board& board, const Manifest& m, const UndoPlan& plan,
                          const Log& log, std::vector<std::string>* failures) {
  for (const std::string& path : Removals(board, m, plan)) {
    if (StoppedBetweenSteps(failures)) return false;
    LogLine(log, "removing " + path);
    Note(log, RemoveEntry(path), failures);
  }
  return true;
}

// Renamed inputs get their names back, copies come back, appends are cut;
// false once stopped.
bool PutEntriesBack(const Board& board, const Manifest& m, const UndoPlan& plan, const Log& log,
                    std::vector<std::string>* failures) {
  for (const ManifestEntry& e : m.entries) {
    const std::string here = EntryPath(board, e);
    if (e.restore != "other" && e.restore != "kept" && StoppedBetweenSteps(failures)) return false;
    if (LeftInPlace(board, e)) continue;
    if (e.restore == "renamed") {
      auto it = plan.source.find(&e);
      if (it != plan.source.end() && it->second != here) {
        LogLine(log, "renaming " + it->second + " back to " + here);
        Note(log, RenameNoReplace(it->second, here), failures);
      }
    } else if (e.restore == "copy") {
      if (e.dir == "ma") MakeDir(board.ma, 0777);
      LogLine(log, "restoring " + here + " from " + m.folder + "/" + e.copy);
      // A copy stopped part way is removed by the next undo, as any copy's
      // place is before it comes back.
      Note(log, CopyFile(m.folder + "/" + e.copy, here, true), failures);
    } else if (e.restore == "prefix") {
      if (Inspect(here).size != e.size) {
        LogLine(log, "cutting " + here + " back to " + std::to_string(e.size) + " bytes");
        Note(log, CutFile(here, e.size), failures);
      }
    } else {
      continue;
    }
    Note(log, SetModeAndTime(here, e.mode, e.mtime_sec, e.mtime_nsec), failures);
  }
  return true;
}

// ma/ goes if the run made it and it is empty again; both directories are
// flushed.
void SettleDirectories(Board* board, const Manifest& m, const Log& log,
                       std::vector<std::string>* failures) {
  ScanBoard(board);
  if (!m.ma_existed && InfoOf(*board, "ma").kind == 'd' && AreaFolderEmpty(*board)) {
    LogLine(log, "removing " + board->ma);
    Note(log, RemoveEntry(board->ma), failures);
  }
  if (Inspect(board->ma).kind == 'd') Note(log, SyncDir(board->ma), failures);
  Note(log, SyncDir(board->data), failures);
  ScanBoard(board);
}

// The board must now be the manifest's, entry for entry.
void CompareWithManifest(const Board& board, const Manifest& m,
                         std::vector<std::string>* failures) {
  std::set<std::string> expected;
  for (const ManifestEntry& e : m.entries) {
    expected.insert(e.dir + "/" + e.name);
    const FileInfo now = Inspect(EntryPath(board, e));
    const std::string where = e.dir.empty() ? e.name : "ma/" + e.name;
    if (!now.exists) {
      failures->push_back(where + " is missing after the undo");
    } else if (e.kind == 'f' && e.restore != "other" && e.restore != "kept" &&
               !IsEarlierJournal(e, LowerCase(e.name)) &&
               !SameBytes(EntryPath(board, e), e.size, e.hash,
                          e.restore != "renamed" || !NodesAppendTo(e))) {
      failures->push_back(where + " does not hold its bytes from before the run");
    }
  }
  for (const auto& [name, info] : board.files) {
    if (!expected.count("/" + name) && WrittenByConverters("", LowerCase(name))) {
      failures->push_back(name + " is still there; it was not before the run");
    }
  }
  for (const auto& [name, info] : board.area_files) {
    if (!expected.count("ma/" + name) && WrittenByConverters("ma", LowerCase(name))) {
      failures->push_back("ma/" + name + " is still there; it was not before the run");
    }
  }
}

// Undoes one run; what went wrong, if anything.
std::vector<std::string> UndoRun(Board* board, const Manifest& m, const UndoPlan& plan,
                                 const Log& log) {
  std::vector<std::string> failures;
  if (!RemoveWhatTheRunMade(*board, m, plan, log, &failures) || !failures.empty()) return failures;
  if (!PutEntriesBack(*board, m, plan, log, &failures)) return failures;
  SettleDirectories(board, m, log, &failures);
  CompareWithManifest(*board, m, &failures);
  return failures;
}

nlohmann::json Strings(const std::vector<std::string>& v) { return nlohmann::json(v); }

// No run is recorded: a board still .12 has nothing to undo; a converted one
// lost the record of its run, and what is left is told.
std::pair<int, std::string> NoRunRecorded(const Board& board, nlohmann::json* out) {
  const StepState q = QuorinState(board), v = VestorState(board), p = PellamState(board);
  (*out)["state"] = BoardStateText(q, v, p);
  if (q.step == Step::kToDo && v.step == Step::kToDo && p.step == Step::kToDo) {
    return {kStatusComplete,
            "Nothing to undo: the board is .12, and no run of stormhold-upgrade is recorded "
            "in " +
                OwnFolder(board) + "."};
  }
  std::string olds;
  for (const char* name : {"groupusr.old", "msgbases.old", "echos.old", "messages.old"}) {
    if (InfoOf(board, name).exists) olds += (olds.empty() ? "" : ", ") + OnDisk(board, name);
  }
  return {
      kStatusUndo,
      "Cannot undo: the board is " + BoardStateText(q, v, p) +
          ", but the backup of the run that "
          "converted it is missing (no run-N folder in " +
          OwnFolder(board) + ").\n" +
          (olds.empty()
               ? std::string("No .old file of the converters is left either.")
               : "The .12 inputs are still there as " + olds +
                     ": renamed back to .dat (messages.old to messages.hdr), they give the .12 "
                     "inputs again; usergrps.dat, usergrps and the headers appended to the area "
                     "files in ma/ cannot be told apart without the backup.") +
          "\nA copy of the board from before the run is the sure way back."};
}

// Other processes holding the board's files; "" when none does.
std::string HoldersRefusal(const Board& board) {
  std::vector<std::string> files;
  for (const auto& [name, info] : board.files) {
    if (info.kind == 'f') files.push_back(board.data + "/" + name);
  }
  for (const auto& [name, info] : board.area_files) {
    if (info.kind == 'f') files.push_back(board.ma + "/" + name);
  }
  const std::vector<Holder> holders = OtherHolders(files);
  if (holders.empty()) return "";
  std::string text;
  for (const Holder& h : holders) {
    text += "\n  process " + std::to_string(h.pid) + " (" + h.command + ") has " + h.file + " open";
  }
  return "Undo refused: other processes have the board's files open:" + text +
         "\nStop them, or give --live.";
}

// Every manifest is read and judged before anything changes: one that this
// command did not write refuses the whole undo. "" when all are sound.
std::string ManifestsRefusal(const std::vector<std::string>& folders) {
  for (const std::string& f : folders) {
    Manifest m;
    if (!Inspect(f + "/manifest.json").exists) continue;
    std::string beyond;
    if (!ReadManifest(f, &m, &beyond)) {
      return "Undo refused: " + f + "/manifest.json is " +
             (beyond.empty() ? "unreadable"
                             : "larger than any this command writes (" + beyond + ")") +
             "; nothing was changed.";
    }
    const std::string bad = ManifestProblem(m);
    if (!bad.empty()) {
      return "Undo refused: " + f + "/manifest.json is not one this command wrote (" + bad +
             "); nothing was changed.";
    }
  }
  return "";
}

// How the undo of one run ended the command, if it did; `with_runs` once
// the run's manifest was read, so that the runs undone so far are told.
struct RunEnd {
  bool ended = false;
  int status = 0;
  std::string text;
  bool with_runs = true;
};

RunEnd EndWith(int status, const std::string& text) { return {true, status, text, true}; }

std::string Listed(const std::string& head, const std::vector<std::string>& lines) {
  std::string text = head;
  for (const std::string& l : lines) text += "\n  " + l;
  return text;
}

// The manifest of the backup in `folder`, when it holds a run to undo;
// otherwise `end` says whether the command ends here. A backup of a run that
// converted nothing goes.
bool ReadBackup(const std::string& folder, bool dry_run, const Log& log, Manifest* m, RunEnd* end) {
  if (dry_run &&
      (!Inspect(folder + "/manifest.json").exists || !ReadManifest(folder, m) || !m->complete)) {
    Say(folder + ": a backup never finished, of a run that converted nothing: undo removes it.\n");
    return false;
  }
  if (!Inspect(folder + "/manifest.json").exists) {
    // The manifest is written before the first converter starts.
    LogLine(log, folder +
                     ": a backup stopped before its manifest was written, of a run that converted "
                     "nothing; removed");
    RemoveTree(folder);
    return false;
  }
  if (!ReadManifest(folder, m)) {
    *end = {true, kStatusUndo,
            "Undo refused: " + folder + "/manifest.json is missing or unreadable.", false};
    return false;
  }
  if (!m->complete) {
    // The manifest says complete before the first converter starts: this
    // run changed nothing on the board.
    LogLine(
        log,
        folder + ": a backup that was never finished, of a run that converted nothing; removed");
    RemoveTree(folder);
    return false;
  }
  return true;
}

// Reading what is there comes before any change: a stop while it reads
// leaves the run as it is.
RunEnd StoppedBefore(const Board& board, const Manifest& m, const std::string& folder) {
  return EndWith(kStatusInterrupted, "Undo stopped by " + StopCause() + " before the run of " +
                                         m.created + " (" + folder + "); give " +
                                         SuggestedCommand("undo", board.root) + " again to go on.");
}

// Whether the run may be undone, told before anything changes; a dry run
// ends here with what undo would do.
RunEnd JudgeRun(const Board& board, const std::string& folder, const Manifest& m,
                const UndoPlan& plan, bool resumed, long older, size_t undone,
                const Options& options, const Log& log, nlohmann::json* out) {
  // Newer runs this undo has put back stay put back: say so, never that
  // nothing was changed.
  const std::string unchanged = undone == 0 ? std::string("Nothing was changed.")
                                            : "Nothing of this run was changed; the " +
                                                  std::to_string(undone) +
                                                  " newer run(s) before it were undone.";
  for (const std::string& w : plan.warnings) {
    LogLine(log, "warning: " + w);
    Say("warning: " + Harmless(w) + "\n");
  }
  if (!plan.missing.empty()) {
    (*out)["missing"] = Strings(plan.missing);
    return EndWith(kStatusUndo,
                   Listed("Undo refused for the run of " + m.created + " (" + folder +
                              "); nothing of it was changed" +
                              (undone == 0 ? std::string()
                                           : " (the " + std::to_string(undone) +
                                                 " newer run(s) before it were undone)") +
                              ":",
                          plan.missing));
  }
  // What the board gained since the run is lost by undo, and only the sysop
  // may choose that. An undo already under way passed this point when it
  // started.
  std::vector<std::string> lost = resumed ? std::vector<std::string>{} : ChangedSinceRun(board, m);
  // Headers posted since the run have the .12 layout: --keep-posts puts
  // them back into messages.hdr, and only what .12 cannot hold is lost.
  const PostedHeaders kept = resumed || (!options.keep_posts && !options.dry_run)
                                 ? PostedHeaders{}
                                 : HeadersPostedSinceRun(board, m);
  std::vector<std::string> lost_anyway;
  for (const std::string& l : lost) {
    bool keeps = false;
    for (const std::string& f : kept.files) keeps = keeps || l.rfind(f + ": ", 0) == 0;
    if (!keeps) lost_anyway.push_back(l);
  }
  std::string keeps_text;
  int64_t kept_count = 0;
  for (size_t i = 0; i < kept.files.size(); ++i) {
    keeps_text += "\n    " + Shown(kept.files[i]) + ": " +
                  Plural(kept.counts[i], "header", "headers") + " posted since the run";
    kept_count += kept.counts[i];
  }
  if (options.keep_posts) lost = lost_anyway;
  if (StopAsked()) return StoppedBefore(board, m, folder);
  if (options.dry_run) {
    std::string text = DryRunText(board, m, plan, lost);
    if (!kept.files.empty()) {
      text += std::string(options.keep_posts ? "  keep" : "  with --keep-posts, keep") +
              " (back at the end of messages.hdr, each area file's in its order):" + keeps_text +
              "\n";
      if (!options.keep_posts) {
        text +=
            "  and still lose:" + (lost_anyway.empty() ? std::string(" nothing") : std::string()) +
            "\n";
        for (const std::string& l : lost_anyway) text += "    " + Harmless(l) + "\n";
      }
    }
    LogText(log, "dry run", text);
    (*out)["lost"] = Strings(lost);
    (*out)["dry_run"] = text;
    Say(text);
    // The status undo itself would give now.
    const bool refuses = !lost.empty() && !options.discard;
    return EndWith(
        refuses ? kStatusUndo : kStatusComplete,
        "Dry run: nothing was changed." +
            (refuses ? " Undo would refuse, as the board changed since the run; with --discard it "
                       "would go ahead and lose that."
                     : std::string()) +
            (older > 0 && !refuses
                 ? " Then " + std::to_string(older) +
                       " older run(s) would be undone, each as far as it can be told now."
                 : std::string()));
  }
  if (!lost.empty() && !options.discard) {
    (*out)["lost"] = Strings(lost);
    return EndWith(
        kStatusUndo,
        Listed("Undo refused: the converters' files changed since the run of " + m.created +
                   ", and undo would lose this:",
               lost) +
            "\n" + unchanged + " `stormhold-upgrade undo --dry-run " + board.root +
            "` shows all undo would do; `--discard` undoes it anyway and loses the above.");
  }
  for (const std::string& l : lost) LogLine(log, "discarded (--discard): " + l);
  // Kept where undo finds them again, even when it is cut short: the area
  // files are cut back before messages.hdr takes them.
  if (options.keep_posts && !kept.bytes.empty()) {
    RemoveEntry(folder + "/" + kKeptPosts);
    const std::string problem = WriteNewFile(folder + "/" + kKeptPosts, kept.bytes);
    if (!problem.empty()) {
      return EndWith(kStatusUndo,
                     "Undo refused: the headers posted since the run could not be "
                     "kept aside (" +
                         problem + "). " + unchanged);
    }
    LogLine(log, "keeping " + std::to_string(kept_count) + " headers posted since the run in " +
                     folder + "/" + kKeptPosts);
  }
  return {};
}

// Undoes the judged run under its record, then retires its backup.
RunEnd CarryOut(Board* board, const std::string& folder, const Manifest& m, const UndoPlan& plan,
                bool resumed, const Log& log, nlohmann::json* runs, nlohmann::json* out) {
  LogLine(log, (resumed ? "finishing the interrupted undo of the run of " : "undoing the run of ") +
                   m.created + " from " + folder);
  if (StopAsked()) return StoppedBefore(*board, m, folder);
  if (!resumed) {
    const std::string problem = WriteUndoRecord(folder);
    if (!problem.empty()) {
      return EndWith(kStatusUndo, "Undo refused: its record could not be written (" + problem +
                                      "); nothing of the run of " + m.created + " was changed.");
    }
  }
  const std::vector<std::string> failures = UndoRun(board, m, plan, log);
  if (StopAsked()) {
    (*out)["failures"] = Strings(failures);
    return EndWith(kStatusInterrupted, "The undo of the run of " + m.created + " (" + folder +
                                           ") was interrupted by " + StopCause() + ": give " +
                                           SuggestedCommand("undo", board->root) +
                                           " again to finish it.");
  }
  if (!failures.empty()) {
    (*out)["failures"] = Strings(failures);
    return EndWith(kStatusUndo, Listed("Undo of the run of " + m.created +
                                           " did not finish; the backup stays in " + folder + ":",
                                       failures));
  }
  // The headers posted since the run, kept aside, go back into
  // messages.hdr once: the note that they did comes after them.
  std::string posts;
  const std::string posts_path = folder + "/" + kKeptPosts;
  const FileInfo posts_info = Inspect(posts_path);
  if (posts_info.exists && !Inspect(folder + "/" + kKeptPostsDone).exists &&
      ReadBytes(posts_path, posts_info.size, &posts) && !posts.empty()) {
    const std::string hdr = PathOf(*board, "messages.hdr");
    std::string problem = AppendToFile(hdr, posts);
    if (problem.empty()) problem = WriteNewFile(folder + "/" + kKeptPostsDone, "");
    if (!problem.empty()) {
      return EndWith(kStatusUndo,
                     "Undo of the run of " + m.created +
                         " put the board back, but the "
                         "headers posted since it could not be added to messages.hdr (" +
                         problem + "); they are in " + posts_path + ".");
    }
    const int64_t n = static_cast<int64_t>(posts.size()) / stormhold::kMsgHeaderLength;
    LogLine(log, "put " + std::to_string(n) + " headers posted since the run back into " + hdr);
    Say("Kept " + Plural(n, "header", "headers") +
        " posted since the run: back at the end of messages.hdr.\n");
    (*out)["kept_headers"] = n;
  }
  runs->push_back({{"backup", folder}, {"created", m.created}, {"state_before", m.state_before}});
  Say("Undid the run of " + Shown(m.created) + ": the board is as it was (" +
      Shown(m.state_before) + ").\n");
  PhaseAt(static_cast<int64_t>(runs->size()));
  std::string unflushed;
  const std::string problem = RetireBackup(*board, folder, &unflushed);
  if (!problem.empty())
    LogLine(log, "the backup " + folder + " of the run undone could not be removed: " + problem);
  // Lost in a power cut, that rename would make the run look half undone.
  if (!unflushed.empty()) {
    return EndWith(kStatusUndo, "Undid the run of " + m.created +
                                    ", but the record that it is undone may not be on "
                                    "the disk (" +
                                    unflushed + "): give " + SuggestedCommand("undo", board->root) +
                                    " again, which finishes what a power cut may take back.");
  }
  return {};
}

// Undoes the run whose backup is `folder`; `older` runs are left after it.
RunEnd UndoOneRun(Board* board, const std::string& folder, long older, const Options& options,
                  const Log& log, nlohmann::json* runs, nlohmann::json* out) {
  Manifest m;
  RunEnd end;
  if (!ReadBackup(folder, options.dry_run, log, &m, &end)) return end;
  ScanBoard(board);
  const UndoPlan plan = PlanUndo(*board, m);
  if (StopAsked()) return StoppedBefore(*board, m, folder);
  const bool resumed = UndoStarted(folder);
  end = JudgeRun(*board, folder, m, plan, resumed, older, runs->size(), options, log, out);
  if (end.ended) return end;
  return CarryOut(board, folder, m, plan, resumed, log, runs, out);
}

}  // namespace

// What undo reads and writes in pieces: the board's kept files (hashed to
// see they are as the run left them) and the backups' copies (hashed, then
// copied back).
int64_t UndoWork(const Board& board, const std::vector<std::string>& folders) {
  int64_t bytes = RegularFileBytes(board);
  struct Sum {
    std::string dir;
    int64_t bytes = 0;
  };
  for (const std::string& folder : folders) {
    for (const char* below : {"/files", "/files/ma"}) {
      Sum sum{folder + below};
      EachName(
          sum.dir,
          [](const std::string& name, void* context) {
            auto* s = static_cast<Sum*>(context);
            const FileInfo info = Inspect(s->dir + "/" + name);
            if (info.kind == 'f') s->bytes += 2 * info.size;
          },
          &sum);
      bytes += sum.bytes;
    }
  }
  return bytes;
}

int UndoCommand(const Options& options) {
  ScreenStart(options.json, 0);
  Board board = FindBoard(options.board);
  // A dry run reads only: no lock (it works on a read-only board and beside
  // a run, which it names) and no log.
  std::string busy;
  if (options.dry_run && board.data_found) {
    busy = CommandInProgress(board);
    if (!busy.empty() && !options.json)
      Say("Note: " + Shown(busy) + " is at work on this board: undo would refuse now (status " +
          std::to_string(kStatusBusy) + "); this is what it would do after.\n");
  }
  const BoardLock lock = options.dry_run ? BoardLock{} : TakeBoardLock(board, "undo");
  if (!options.dry_run && board.data_found && lock.fd < 0)
    return LockRefusal("undo", board, lock, options.json, kStatusUndo);
  // Read again under the lock: a command that held it before may have
  // changed the board since it was first read.
  if (board.data_found) ScanBoard(&board);
  Log log;
  if (options.dry_run) log.problem = "a dry run writes none";
  else log = LogStart(board, "undo");
  LogLine(log, "stormhold-upgrade " STORMHOLD_VERSION " undo " + board.root);
  nlohmann::json out = {{"command", "undo"}, {"board", board.root}, {"log", log.path}};
  auto finish = [&](int status, const std::string& text) {
    for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
      nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      LogLine(log, text.substr(at, nl - at));
    }
    LogLine(log, "status " + std::to_string(status));
    // Beside a run at work, undo would refuse whatever else it found.
    if (!busy.empty() && status != kStatusInterrupted) status = kStatusBusy;
    if (!busy.empty()) out["in_progress"] = busy;
    out["status"] = status;
    out["result"] = text;
    out["stop"] = StopJson(StopWhere());
    if (options.json) {
      std::fputs(JsonText(out).c_str(), stdout);
      std::fputs("\n", stdout);
    } else {
      PhaseEnd();
      const std::string stop = StopPointText(StopWhere());
      Say(text + (stop.empty() ? "" : "\nStopped: " + stop + ".") + "\n" +
          (options.dry_run ? "" : "Log: " + LogShown(log) + "\n"));
    }
    return status;
  };
  if (!board.data_found) {
    const std::string text = "No board to undo at " + board.root + ": " + board.problem + ".";
    if (options.json) return finish(kStatusUndo, text);
    Complain(text);
    return kStatusUndo;
  }
  stormhold::ProgramStart();  // ESC is a key of its own
  CatchStopSignals();
  StopLongWorkWhen(StopAsked);
  if (!options.dry_run) RemoveUndoneFolders(board, log);

  const std::vector<std::string> folders = BackupFolders(board);
  PhaseStart("undo", static_cast<int64_t>(folders.size()), "runs", 0);
  PhaseFollowsLongWork(UndoWork(board, folders));
  if (folders.empty()) {
    const auto [status, text] = NoRunRecorded(board, &out);
    return finish(status, text);
  }
  const std::string refusal = options.live ? "" : HoldersRefusal(board);
  if (!refusal.empty()) return finish(kStatusUndo, refusal);
  const std::string bad_manifest = ManifestsRefusal(folders);
  if (!bad_manifest.empty()) return finish(kStatusUndo, bad_manifest);
  nlohmann::json runs = nlohmann::json::array();
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    const long older = static_cast<long>(std::distance(it, folders.rend())) - 1;
    const RunEnd end = UndoOneRun(&board, *it, older, options, log, &runs, &out);
    if (!end.ended) continue;
    if (end.with_runs) out["runs"] = runs;
    return finish(end.status, end.text);
  }
  out["runs"] = runs;
  ScanBoard(&board);
  const std::string state =
      BoardStateText(QuorinState(board), VestorState(board), PellamState(board));
  out["state"] = state;
  return finish(kStatusComplete, "The board is back as it was before the upgrade: " + state + ".");
}

}  // namespace upgrade
