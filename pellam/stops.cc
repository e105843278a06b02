#include "pellam/stops.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lib/converter.h"
#include "lib/fileaccess.h"
#include "pellam/areafiles.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "platform/process.h"

using namespace stormhold;

namespace pellam {

namespace {

const char kPutBackAll[] = "; area files put back as they were before the run";
const char kPutBackSome[] =
    "; some area files could not be put back: running PELLAM again puts them back from "
    "messages.jnl before it splits";

}  // namespace

// A start that cannot go ahead: nothing was changed, and a script that
// runs the converters in turn must not take it for a success.
[[noreturn]] void EndRefused() {
  ConsoleFlush();
  std::exit(1);
}

// Takes out of every area file what the run wrote there, keeping what other
// nodes appended between its writes, removes the files it made that hold
// nothing else, flushes that, and then removes the journal. False when some
// file could not be put back: the journal then stays, so that the next run
// can do it.
bool PutBackAreaFiles(Run& run) {
  // Its reads end before messages.hdr's handle is closed.
  run.board_hash.Wait();
  run.write_out.Finish();
  FileWriteFaultClear();
  FileWaitStoppedClear();
  // Stopped after the rename, while it split what nodes appended since:
  // the run is taken back whole, so that the next one simply splits again.
  if (run.renamed) {
    if (FileRename(run.old_name, run.messages_name) != 0) return false;
    DirCommit(run.data_dir);
    run.renamed = false;
  }
  bool all = true;
  pellam::JournalFile journal{run.journal_name, run.journal, run.journal_end};
  for (AreaFile& file : run.files) {
    if (!file.journaled || (file.wrote.empty() && !file.created)) {
      CloseAreaFile(run, file);
      continue;
    }
    int16_t handle = file.handle;
    if (handle < 1) handle = FileOpen(file.name, kOpenSharedReadWrite);
    if (handle < 1) {
      all = false;
      continue;
    }
    // Of the tail, what lies between the run's writes is other nodes'.
    const int32_t from = file.existed ? file.before : 0;
    const int32_t length = FileLength(handle, 1);
    int32_t at = from;
    std::string kept;
    FileReadFaultClear();
    for (const Range& r : file.wrote) {
      const int32_t gap_end = std::min(r.at, length);
      if (gap_end > at) {
        std::string gap(static_cast<size_t>(gap_end - at), '\0');
        FileReadText(handle, at, gap);
        kept += gap;
      }
      at = std::max(at, std::min(r.at + r.length, length));
    }
    const bool read = FileReadFault() == 0;
    FileReadFaultClear();
    const pellam::PutBack p =
        read ? pellam::PutBackFile(journal, file.name, file.name.substr(run.area_dir.size()),
                                   handle, from, at, std::move(kept), file.created)
             : pellam::PutBack{false, false, false};
    if (!p.ok) all = false;
    if (handle != file.handle) FileClose(handle);
    CloseAreaFile(run, file);
  }
  run.journal_end = journal.end;
  if (run.journal < 1) return all && FileWriteFault() == 0;
  DriveCommit(run.area_dir);
  DirCommit(run.area_dir);
  if (FileWriteFault() != 0) all = false;
  if (!all) return false;
  FileClose(run.journal);
  run.journal = -1;
  FileErase(run.journal_name);
  DirCommit(run.data_dir);
  return true;
}

// Stops the run with a numbered report, area files put back first.
[[noreturn]] void StopWithError(Run& run, int number, const std::string& where) {
  ProgressShow(run.progress);
  const bool begun = run.journal > 0;
  const bool all = PutBackAreaFiles(run);
  if (run.messages > 0) FileClose(run.messages);
  RunTimeError(number, where + (!begun ? "; nothing was written"
                                : all  ? kPutBackAll
                                       : kPutBackSome));
}

[[noreturn]] void StopOnSignal(Run& run) {
  const int signal_number = StopSignal();
  ProgressShow(run.progress);
  const bool begun = run.journal > 0;
  const bool all = PutBackAreaFiles(run);
  if (run.messages > 0) FileClose(run.messages);
  std::string line = "PELLAM was stopped by " + SignalName(signal_number);
  if (!begun) {
    line += " before it split anything: the board is as it was";
  } else if (all) {
    line += ": the area files are put back as they were and messages.hdr keeps its name";
  } else {
    line += ": some area files could not be put back yet, messages.jnl keeps their sizes";
  }
  ProgramStopped(line + "; run PELLAM again to split the headers");
}

// ESC while another node's lock was waited for: the write was not made, so
// the headers split so far would not be the ones before a header. The run
// is put back instead, and ends as ESC ends it, but without the rename.
[[noreturn]] void StopOnWaitEsc(Run& run, const std::string& file_name) {
  ProgressShow(run.progress);
  ConsoleWriteLine("aborted");
  const bool all = PutBackAreaFiles(run);
  if (run.messages > 0) FileClose(run.messages);
  TellLine("PELLAM: ESC while waiting for another node to release " + file_name +
           (all ? ": nothing was split, the area files are as they were"
                : ": some area files could not be put back yet, messages.jnl keeps their sizes") +
           "; run PELLAM again to split the headers");
  ConsoleFlush();
  std::exit(1);
}

// What ended a lock wait, if anything: the write was not made.
void CheckWaitStopped(Run& run, const std::string& file_name) {
  const int16_t stopped = FileWaitStopped();
  if (stopped == 0) return;
  if (stopped == kKeyEsc) StopOnWaitEsc(run, file_name);
  StopOnSignal(run);
}

void CheckSignal(Run& run) {
  if (StopSignal() != 0) StopOnSignal(run);
}

}  // namespace pellam
