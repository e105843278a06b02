#include "pellam/runjournal.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "lib/converter.h"
#include "lib/fileaccess.h"
#include "pellam/journal.h"
#include "pellam/stops.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"

using namespace stormhold;

namespace pellam {

namespace {

// A journal that is not this board's, or not one PELLAM wrote, is never
// applied: the run stops before it changes anything.
[[noreturn]] void RefuseJournal(const Run& run, const std::string& why) {
  TellLine("PELLAM: " + run.journal_name + " is not applied: " + why +
           ". Nothing was changed. If no PELLAM run on this board was cut short, remove " +
           run.journal_name + " and run PELLAM again; else put that board back first");
  EndRefused();
}

void TellIfJournalStays(const Run& run) {
  if (FileExists(run.journal_name) != 0) {
    const std::string reason = FileFailureReason();
    TellLine("PELLAM: could not remove " + run.journal_name +
             (reason.empty() ? std::string() : " (" + reason + ")") + "; the next run removes it");
  }
}

void EraseJournal(const Run& run) {
  FileErase(run.journal_name);
  DirCommit(run.data_dir);
  TellIfJournalStays(run);
}

// The journal's text; a journal that is not a plain file is refused.
std::string ReadJournal(const Run& run) {
  FileIdentity kind;
  if (DosNameIdentity(run.journal_name, &kind) && !kind.regular) {
    RefuseJournal(run, "it is not a plain file (a link, a folder or another kind)");
  }
  const int16_t journal = FileOpen(run.journal_name, kOpenSharedReadWrite);
  if (journal < 1) {
    TellFailureReason();
    RunTimeError(kErrorFileAccess, "PELLAM, opening " + run.journal_name +
                                       " to put back the area files of a run cut short");
  }
  FileReadFaultClear();
  std::string text(static_cast<size_t>(std::max<int32_t>(FileLength(journal, 1), 0)), '\0');
  FileReadText(journal, 0, text);
  FileClose(journal);
  if (FileReadFault() != 0) {
    RunTimeError(kErrorDevice, "PELLAM, reading " + run.journal_name +
                                   " to put back the area files of a run cut short");
  }
  return text;
}

// The identity check against messages.hdr, or messages.old after the
// rename: the journal's board or a refusal.
void CheckJournalsBoard(const Run& run, const pellam::JournalParse& parse,
                        const std::string& messages_name) {
  if (parse.result == pellam::JournalRead::kBad) RefuseJournal(run, parse.problem);
  const int16_t messages = FileOpen(messages_name, kOpenSharedReadWrite);
  if (messages < 1) {
    TellFailureReason();
    RefuseJournal(run, messages_name + " cannot be opened to check that it is this board's");
  }
  const std::string mismatch =
      pellam::IdentityMismatch(parse.journal.identity, messages, run.data_dir);
  FileClose(messages);
  if (!mismatch.empty()) RefuseJournal(run, mismatch);
}

// messages.hdr is gone. Without messages.old too the journal is only a
// leftover; beside messages.old it is a finished run's (not one section
// whole: its end is this run's) or one cut short after its rename, which is
// taken back whole so that this run splits again. False when there is
// nothing left to put back.
bool TakeBackRenamedRun(const Run& run, const pellam::JournalParse& parse) {
  if (FileExists(run.old_name) == 0) {
    EraseJournal(run);
    TellLine("PELLAM: removed a leftover messages.jnl that had no messages.hdr beside it");
    return false;
  }
  if (parse.result != pellam::JournalRead::kNothingWhole) {
    CheckJournalsBoard(run, parse, run.old_name);
  }
  if (parse.result == pellam::JournalRead::kNothingWhole) {
    EraseJournal(run);
    // The run had finished all but this: its end is this run's.
    TellLine(
        "PELLAM: the last run had split the headers and renamed messages.hdr to "
        "messages.old; its leftover messages.jnl is removed");
    ShowDone();
    ProgramEnd();
  }
  // Cut short after its rename, while it split what nodes appended to
  // messages.old since: taken back whole, then split again.
  if (const int16_t failure = FileRename(run.old_name, run.messages_name); failure != 0) {
    TellFailureReason();
    RunTimeError(failure, "PELLAM, renaming " + run.old_name + " back to " + run.messages_name +
                              " to put back a run cut short after its rename");
  }
  DirCommit(run.data_dir);
  TellLine(
      "PELLAM: the last run was cut short after it renamed messages.hdr, before it had "
      "split what was appended since; messages.old is messages.hdr again");
  return true;
}

// Out of every area file goes what the run cut short appended, and the
// files it made and nothing else wrote to are removed; then the journal.
// `journal_size` is the journal's length as read, a torn last section
// included.
void PutBackCutShortRun(const Run& run, const pellam::JournalParse& parse, size_t journal_size) {
  pellam::JournalFile journal{run.journal_name, FileOpen(run.journal_name, kOpenSharedReadWrite),
                              static_cast<int32_t>(parse.whole_bytes)};
  const int16_t messages = FileOpen(run.messages_name, kOpenSharedReadWrite);
  if (journal.handle < 1 || messages < 1) {
    TellFailureReason();
    RunTimeError(kErrorFileAccess, "PELLAM, opening " + run.journal_name + " and " +
                                       run.messages_name + " to put back a run cut short");
  }
  FileWriteFaultClear();
  FileWaitStoppedClear();
  // A torn last section goes before anything is added after the whole ones.
  const MsgHeaderRecord unused{};
  if (static_cast<size_t>(journal.end) != journal_size) {
    FileWriteBlock(journal.handle, journal.end, 0, &unused);
    FileCommit(journal.handle);
  }
  const pellam::Recovery r =
      pellam::PutBackFromJournal(parse.journal, journal, messages, run.area_dir);
  FileClose(messages);
  FileClose(journal.handle);
  bool all = r.all;
  DriveCommit(run.area_dir);
  DirCommit(run.area_dir);
  if (FileWriteFault() != 0) all = false;
  if (all) {
    FileErase(run.journal_name);
    DirCommit(run.data_dir);
    if (FileExists(run.journal_name) != 0) all = false;
  }
  if (!all) {
    RunTimeError(kErrorDevice, "PELLAM, putting back the area files of a run cut short, as " +
                                   run.journal_name + " records them: not all could be put back" +
                                   (r.failure.empty() ? std::string() : " (" + r.failure + ")") +
                                   "; the journal is kept for the next run");
  }
  std::string line = "PELLAM: a run was cut short; put back from messages.jnl:";
  AppendDecimal(line, r.cut);
  line += " area files cut back to their size before it,";
  AppendDecimal(line, r.removed);
  line += " it made removed";
  if (r.debris > 0) {
    line += ", ";
    line += std::to_string(r.debris);
    line += " bytes a crash left (zeros, torn pieces, other areas' headers) cut away";
  }
  line += "; now splitting again";
  TellLine(line);
}

}  // namespace

// A run that was cut short without putting back (killed, a power cut, or a
// device that failed for good) left its journal. With messages.hdr still
// under its name, the journal is checked whole first: this board's,
// sections whole, every name one PELLAM writes and a plain file. Then it
// is put back before this run splits. After the final rename the journal
// only needs removing.
void RecoverFromJournal(Run& run) {
  if (FileExists(run.journal_name) == 0) return;
  const std::string text = ReadJournal(run);
  const pellam::JournalParse parse = pellam::ParseJournal(text);
  if (FileExists(run.messages_name) == 0 && !TakeBackRenamedRun(run, parse)) return;
  if (parse.result == pellam::JournalRead::kNothingWhole) {
    // Not one section was on the disk: no area file was touched after it.
    EraseJournal(run);
    return;
  }
  CheckJournalsBoard(run, parse, run.messages_name);
  if (const std::string problem = pellam::EntryProblem(parse.journal, run.area_dir);
      !problem.empty()) {
    RefuseJournal(run, problem);
  }
  PutBackCutShortRun(run, parse, text.size());
}

// Writes one section and flushes it, and the data directory the first
// time, before any file it names is touched. The first write begins with
// the board's identity.
void WriteJournalSection(Run& run, const std::vector<int32_t>& indices) {
  if (indices.empty()) return;
  std::string section;
  if (run.journal < 1) {
    // The command gives the run's identity it records; run alone, PELLAM
    // makes one.
    const char* given = std::getenv("STORMHOLD_PELLAM_RUN");
    pellam::BoardIdentity identity;
    if (!run.board_hash.Identity(run.messages, pellam::NewRunId(given == nullptr ? "" : given),
                                 run.size_at_start, &identity)) {
      StopWithError(run, kErrorDevice, "PELLAM, reading " + run.messages_name);
    }
    run.journal = FileOpen(run.journal_name, kOpenSharedReadWrite);
    if (run.journal < 1) {
      TellFailureReason();
      StopWithError(run, kErrorFileAccess, "PELLAM, opening " + run.journal_name);
    }
    run.journal_end = 0;
    const MsgHeaderRecord unused{};
    FileWriteBlock(run.journal, 0, 0, &unused);  // nothing of another run's stays
    section = pellam::IdentitySection(identity);
  }
  std::vector<pellam::JournalEntry> entries;
  for (int32_t i : indices) {
    const AreaFile& file = run.files[static_cast<size_t>(i)];
    entries.push_back({file.name.substr(run.area_dir.size()), file.existed, file.before});
  }
  section += pellam::EntrySection(entries);
  FileWriteText(run.journal, run.journal_end, section);
  CheckWaitStopped(run, run.journal_name);
  // The first section makes the journal's name too, so the data directory
  // is flushed after it. A flush of the whole file system would also wait
  // for whatever else is being written on it.
  FileCommit(run.journal);
  if (run.journal_end == 0) DirCommit(run.data_dir);
  if (const int16_t fault = FileWriteFault(); fault != 0) {
    StopWithError(run, fault, "PELLAM, writing " + run.journal_name);
  }
  run.journal_end += static_cast<int32_t>(section.size());
  for (int32_t i : indices) run.files[static_cast<size_t>(i)].journaled = true;
}

// The split is done: the journal is emptied before it goes, so that one
// that cannot be removed stands for nothing to put back. An empty journal
// beside messages.old is only removed by the next run.
void FinishJournal(Run& run) {
  if (run.journal < 1) return;
  const MsgHeaderRecord unused{};
  FileWriteBlock(run.journal, 0, 0, &unused);
  FileClose(run.journal);
  run.journal = -1;
  FileErase(run.journal_name);
  TellIfJournalStays(run);
}

}  // namespace pellam
