// VESTOR: converts the board's message areas, msgbases.dat, from 108-byte
// .12 records to 194-byte .13 records, taking each area's echo name out of
// echos.dat into its record. The old files stay behind as .old.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "lib/boardfiles.h"
#include "lib/boardowner.h"
#include "lib/converter.h"
#include "lib/fileaccess.h"
#include "lib/filesplice.h"
#include "lib/flagsdates.h"
#include "lib/textprims.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "platform/process.h"
#include "vestor/batches.h"
#include "vestor/records.h"

using namespace stormhold;
using namespace stormhold::vestor;

namespace {

constexpr uint32_t kWholeFile = 0xFFFFFFFFu;

// msgbases.new is written out to the disk beside the conversion every so
// many batches (about 12 MB), not all of it in the flush at the end.
constexpr int32_t kBatchesPerWriteOut = 16;

const char kHelp[] =
    "Usage: vestor [--help | --version]\n"
    "\n"
    "Converts the message areas of a Stormhold board from data version .12 to\n"
    ".13: bbs\\sys_use\\data\\msgbases.dat on the current drive gets 194-byte\n"
    "records in place of its 108-byte ones, with each area's echo name from\n"
    "echos.dat folded in. The old files are kept as msgbases.old and echos.old.\n"
    "ESC stops the conversion after the area in progress; what was converted\n"
    "so far takes the place of msgbases.dat.\n"
    "\n"
    "The current drive is the letter in STORMHOLD_DRIVE (default C). It is the\n"
    "working directory unless STORMHOLD_DRIVE_<L> (for example\n"
    "STORMHOLD_DRIVE_C=/srv/bbs) roots drive L at a directory.\n"
    "\n"
    "Exit status:\n"
    "  0    done (also after ESC)\n"
    "  1    \"could not open MSGBASES.DAT\": nothing was changed\n"
    "  2    an argument it does not know; nothing was touched\n"
    "  255  stopped with a numbered error report (\"Error NNNNN occurred\")\n"
    "  128+N  stopped by signal N before renaming anything; run it again\n";

struct Names {
  std::string data_dir;
  std::string areas;
  std::string echos;
  std::string converted;
  std::string old_areas;
  std::string old_echos;
  std::string esc_note;  // ESC made the conversion short: beside it during the renames
};

struct Conversion {
  int16_t areas = -1;
  int16_t converted = -1;
  std::string echo_text;
  EchoIndex echo_index;
  int32_t records_done = 0;  // records written to msgbases.new
  // A fingerprint of the .12 bytes each batch was converted from, to find
  // the batches another node changed since.
  std::vector<uint64_t> batch_prints;
  bool aborted = false;
  // One batch is read or written while the other is converted.
  Batch batches[2];
};

std::string RenameWhere(const std::string& from, const std::string& to) {
  return "VESTOR, renaming " + from + " to " + to;
}

void RenameOrStop(const std::string& from, const std::string& to) {
  const int16_t error = FileRename(from, to);
  if (error != 0) RunTimeError(error, RenameWhere(from, to));
}

void StopIfSignalled() {
  if (StopSignal() == 0) return;
  ProgramStopped("VESTOR was stopped by " + SignalName(StopSignal()) +
                 " before renaming anything: msgbases.dat and echos.dat are as they were;"
                 " run VESTOR again to convert them");
}

void StopOnReadFault(const std::string& name) {
  if (FileReadFault() != 0) RunTimeError(kErrorDevice, "VESTOR, reading " + name);
}

// echos.dat whole, up to the 32767 bytes that are searched; -1 handle when
// it could not be opened.
int16_t ReadEchoText(const std::string& name, std::string& text) {
  const int16_t echos = FileOpen(name, kOpenSharedReadWrite);
  if (echos < 1) return echos;
  int32_t size = FileLength(echos, 1);
  // Only the first 32767 bytes are read of any larger file, this one too.
  if (FileBeyondOffsets(echos) != 0) size = std::numeric_limits<int32_t>::max();
  BlankBufferLong(text, size);
  FileReadText(echos, 0, text);
  FileClose(echos);
  return echos;
}

// A failed read is never written, nor are the batches after it.
void StopOnBatchFault(const Batch& batch, const Names& names) {
  if (batch.read_error != 0) RunTimeError(kErrorDevice, "VESTOR, reading " + names.areas);
}

// Each record of a batch takes one key, and ESC ends the work after the
// record it came with: the count of records kept.
int32_t RecordsBeforeEsc(Conversion& run, int32_t count) {
  int32_t records_to_look = 0;
  for (int32_t done = 1; done <= count; ++done) {
    if (--records_to_look > 0) continue;
    // Once standard input has ended no key can come, and polling stops.
    if (KeyPollEnded() != 0) return count;
    if (KeyPollPassing(&records_to_look) == kKeyEsc) {
      ConsoleWriteLine("aborted");
      run.aborted = true;
      return done;
    }
  }
  return count;
}

// The first `kept` converted records of `batch` go to msgbases.new in one
// locked write, so that no reader sees a partly written record.
void WriteBatch(Conversion& run, Batch& batch, int32_t kept) {
  if (kept < batch.count) {
    batch.old_bytes.resize(static_cast<size_t>(kept) * kAreaRecord12Length);
    batch.new_bytes.resize(static_cast<size_t>(kept) * kAreaRecord13Length);
    batch.print = Fingerprint(batch.old_bytes.data(), batch.old_bytes.size());
  }
  FileWaitStoppedClear();
  FileWriteLargeText(run.converted, batch.first * kAreaRecord13Length, batch.new_bytes);
  if (FileWaitStopped() == kKeyEsc) {
    // ESC ended the wait for a lock on msgbases.new: this batch was not
    // written, so the conversion ends before it.
    if (!run.aborted) ConsoleWriteLine("aborted");
    run.aborted = true;
    run.records_done = std::min(run.records_done, batch.first);
    return;
  }
  const size_t index = static_cast<size_t>(batch.first / kBatchRecords);
  if (batch.first % kBatchRecords == 0) {
    if (run.batch_prints.size() <= index) run.batch_prints.resize(index + 1);
    run.batch_prints[index] = batch.print;
  }
  run.records_done = std::max(run.records_done, batch.first + kept);
}

// Converts the records first+1 .. end into msgbases.new, batch by batch on
// the batch boundaries, so that each batch has one print. The next batch is
// read and converted while one is written. With `poll_keys` each record
// takes one key.
void ConvertRange(Conversion& run, const Names& names, BatchConverter& converter, int32_t first,
                  int32_t end, bool poll_keys) {
  if (first >= end) return;
  Batch* current = &run.batches[0];
  Batch* next = &run.batches[1];
  current->first = first;
  current->count = std::min(kBatchRecords - first % kBatchRecords, end - first);
  converter.Start(*current, true);
  for (;;) {
    converter.Wait();
    StopOnBatchFault(*current, names);
    const int32_t kept = poll_keys ? RecordsBeforeEsc(run, current->count) : current->count;
    const int32_t after = current->first + current->count;
    const bool go_on = after < end && !run.aborted;
    if (go_on) {
      next->first = after;
      next->count = std::min(kBatchRecords, end - after);
      converter.Start(*next, true);
    }
    WriteBatch(run, *current, kept);
    if ((current->first / kBatchRecords + 1) % kBatchesPerWriteOut == 0) {
      converter.StartWriteOut(run.converted);
    }
    if (StopSignal() != 0) {
      converter.Wait();
      StopIfSignalled();
    }
    if (!go_on || run.aborted) {
      converter.Wait();
      return;
    }
    std::swap(current, next);
  }
}

// The size of msgbases.dat in whole records; stops on a length no run can
// convert. `locked`: the caller holds the whole file already; otherwise the
// size is read under a lock of its own, so that a node's append in
// progress is never taken for a cut record.
int32_t AreaRecordCount(const Conversion& run, const Names& names, bool locked) {
  const int32_t size =
      locked ? FileLength(run.areas, 1) : FileLengthWhole(run.areas, kAreaRecord12Length);
  StopIfSignalled();
  if (FileBeyondOffsets(run.areas) != 0) {
    RunTimeError(kErrorOverflow,
                 "VESTOR, " + names.areas + " is 2 GiB or larger, too large to convert");
  }
  // A partial last record would be converted from stale buffer bytes.
  if (size % kAreaRecord12Length != 0) {
    RunTimeError(kErrorBadRecordLength, "VESTOR, " + names.areas + " is " + std::to_string(size) +
                                            " bytes, not a whole number of 108-byte records");
  }
  if (static_cast<int64_t>(size) / kAreaRecord12Length * kAreaRecord13Length >
      std::numeric_limits<int32_t>::max()) {
    RunTimeError(kErrorOverflow, "VESTOR, " + names.areas + " is " + std::to_string(size) +
                                     " bytes, too large to convert");
  }
  return size / kAreaRecord12Length;
}

// Locks the whole of msgbases.dat, appended records included, so that no
// node changes it between the last look and the renames. The wait for a
// node's write is the library's; ESC that ends it ends the run as ESC ends
// it, and a stop signal stops the run. Where the file system has no locks
// there is nothing to wait for.
void LockAllAreas(Conversion& run) {
  const int16_t result = FileLock(run.areas, 0, kWholeFile);
  if (result == kKeyEsc) {
    if (!run.aborted) ConsoleWriteLine("aborted");
    run.aborted = true;
    // The writes still to come wait for their locks as before.
    FileWaitStoppedClear();
    return;
  }
  if (result > 0) StopIfSignalled();
}

// Under the lock: converts again every batch whose .12 bytes changed since
// they were read, and the records appended since the count was taken
// (unless ESC ended the work). Two batches at a time are read and
// fingerprinted, one on each thread.
void CatchUp(Conversion& run, const Names& names, BatchConverter& converter) {
  const int32_t total = AreaRecordCount(run, names, true);
  if (run.records_done > total) run.records_done = total;  // records cut away
  const int32_t checked = run.records_done;
  std::vector<int32_t> changed;
  for (int32_t first = 0; first < checked; first += 2 * kBatchRecords) {
    Batch& there = run.batches[0];
    Batch& here = run.batches[1];
    there.first = first;
    there.count = std::min(kBatchRecords, checked - first);
    converter.Start(there, false);
    here.first = first + kBatchRecords;
    here.count = std::max(0, std::min(kBatchRecords, checked - here.first));
    if (here.count > 0) converter.WorkHere(here, false);
    converter.Wait();
    for (const Batch* batch : {&there, &here}) {
      if (batch->count == 0) continue;
      StopOnBatchFault(*batch, names);
      const size_t index = static_cast<size_t>(batch->first / kBatchRecords);
      if (index >= run.batch_prints.size() || run.batch_prints[index] != batch->print) {
        changed.push_back(batch->first);
      }
    }
  }
  for (const int32_t first : changed) {
    ConvertRange(run, names, converter, first, std::min(first + kBatchRecords, checked), false);
  }
  if (!run.aborted) ConvertRange(run, names, converter, run.records_done, total, true);
}

// True when `converted_name` holds exactly the .13 records of the first k
// records of `old_name`: all of them, or at least one when ESC ended a run.
bool IsConversionOf(const std::string& converted_name, const std::string& old_name,
                    const std::string& echo_text, const EchoIndex& echo_index) {
  const int16_t old_file = FileOpen(old_name, kOpenSharedReadWrite);
  if (old_file < 1) return false;
  const int16_t new_file = FileOpen(converted_name, kOpenSharedReadWrite);
  if (new_file < 1) {
    FileClose(old_file);
    return false;
  }
  const int32_t old_size = FileLength(old_file, 1);
  const int32_t new_size = FileLength(new_file, 1);
  bool same = FileBeyondOffsets(old_file) == 0 && FileBeyondOffsets(new_file) == 0 &&
              old_size % kAreaRecord12Length == 0 && new_size % kAreaRecord13Length == 0;
  const int32_t total = old_size / kAreaRecord12Length;
  const int32_t records = new_size / kAreaRecord13Length;
  same = same && records <= total && (records >= 1 || total == 0);
  FileReadFaultClear();
  MsgAreaRecord12 old_record{};
  MsgAreaRecord13 expected{};
  for (int32_t first = 0; same && first < records; first += kBatchRecords) {
    const int32_t count = std::min(kBatchRecords, records - first);
    std::string old_bytes(static_cast<size_t>(count) * kAreaRecord12Length, '\0');
    std::string new_bytes(static_cast<size_t>(count) * kAreaRecord13Length, '\0');
    FileReadText(old_file, first * kAreaRecord12Length, old_bytes);
    FileReadText(new_file, first * kAreaRecord13Length, new_bytes);
    for (int32_t i = 0; same && i < count; ++i) {
      std::memcpy(&old_record, old_bytes.data() + static_cast<size_t>(i) * kAreaRecord12Length,
                  kAreaRecord12Length);
      ConvertRecord(old_record, first + i + 1, echo_text, echo_index, expected);
      same = std::memcmp(&expected, new_bytes.data() + static_cast<size_t>(i) * kAreaRecord13Length,
                         kAreaRecord13Length) == 0;
    }
  }
  same = same && FileReadFault() == 0;
  FileReadFaultClear();
  FileClose(old_file);
  FileClose(new_file);
  return same;
}

// Converts the .12 records [first, total) of `old_file` and appends them to
// the converted file, at the end found under its lock: records that nodes
// appended to msgbases.old after it was counted. False on a fault.
bool AppendConverted(int16_t old_file, int16_t converted, int32_t first, int32_t total,
                     const std::string& echo_text, const EchoIndex& echo_index) {
  constexpr int32_t kPerWrite = 0xFFFF / kAreaRecord13Length;
  for (int32_t at = first; at < total;) {
    const int32_t count = std::min(kPerWrite, total - at);
    std::string old_bytes(static_cast<size_t>(count) * kAreaRecord12Length, '\0');
    FileReadText(old_file, at * kAreaRecord12Length, old_bytes);
    if (FileReadFault() != 0) return false;
    std::string new_bytes(static_cast<size_t>(count) * kAreaRecord13Length, '\0');
    ConvertRecords(old_bytes.data(), at, count, echo_text, echo_index, new_bytes.data());
    uint16_t written = 0;
    const int32_t where = FileAppendBlock(converted, static_cast<uint16_t>(new_bytes.size()),
                                          new_bytes.data(), &written);
    if (where < 0 || FileWriteFault() != 0) return false;
    at += count;
  }
  FileCommit(converted);
  return FileWriteFault() == 0;
}

struct LateRecords {
  const std::string* converted_name = nullptr;
  int16_t converted = -1;  // opened once there is something to append
  int32_t done = 0;        // .12 records converted
  const std::string* echo_text = nullptr;
  const EchoIndex* echo_index = nullptr;
  int16_t old_file = -1;
};

bool TakeLateRecords(void* context, int32_t length) {
  auto& late = *static_cast<LateRecords*>(context);
  const int32_t total = length / kAreaRecord12Length;
  if (total <= late.done) return true;
  if (late.converted < 1) {
    late.converted = FileOpen(*late.converted_name, kOpenSharedReadWrite);
    if (late.converted < 1) {
      TellFailureReason();
      return false;
    }
  }
  if (!AppendConverted(late.old_file, late.converted, late.done, total, *late.echo_text,
                       *late.echo_index)) {
    return false;
  }
  late.done = total;
  return true;
}

// What nodes that had msgbases.dat open append to msgbases.old after the
// rename is converted too, onto `converted_name`, until no other process
// holds msgbases.old open for writing (a bounded wait). The process still
// holding it when the wait ended, or 0. A stop signal ends the run with
// echos.dat not yet renamed, so that the next run finishes it.
int TakeLateAreas(const Names& names, int16_t old_file, const std::string& converted_name,
                  int32_t done, const std::string& echo_text, const EchoIndex& echo_index) {
  LateRecords late;
  late.converted_name = &converted_name;
  late.done = done;
  late.echo_text = &echo_text;
  late.echo_index = &echo_index;
  late.old_file = old_file;
  FileReadFaultClear();
  const int holder = FileTakeLateWrites(old_file, names.old_areas, TakeLateRecords, &late);
  if (late.converted > 0) FileClose(late.converted);
  if (holder == -1) {
    const int16_t fault = FileWriteFault();
    RunTimeError(fault != 0 ? fault : kErrorDevice,
                 "VESTOR, converting the areas appended to " + names.old_areas + " onto " +
                     converted_name + "; run VESTOR again to finish");
  }
  if (holder == -2) {
    ProgramStopped("VESTOR was stopped by " + SignalName(StopSignal()) +
                   " after it renamed msgbases.dat: echos.dat keeps its name; run VESTOR again "
                   "to finish");
  }
  return holder;
}

void EndNamingHolder(const Names& names, int holder) {
  if (holder <= 0) return;
  RunTimeError(kErrorFileAccess, "VESTOR, waiting for process " + std::to_string(holder) + " (" +
                                     DosProcessName(holder) + ") to close " + names.old_areas +
                                     ": what it appends there from now on is not converted");
}

void WriteEscNote(const Names& names, int32_t records) {
  const int16_t note = FileOpen(names.esc_note, kOpenSharedReadWrite);
  if (note < 1) {
    TellFailureReason();
    RunTimeError(kErrorFileAccess, "VESTOR, opening " + names.esc_note);
  }
  FileWriteText(note, 0, std::to_string(records) + " areas converted before ESC\n");
  FileCommit(note);
  FileClose(note);
}

void FinishRun(const Names& names, int holder) {
  DirCommit(names.data_dir);
  if (FileWriteFault() != 0) {
    RunTimeError(FileWriteFault(),
                 "VESTOR, flushing " + names.data_dir + " after the renames were made");
  }
  EndNamingHolder(names, holder);
  ShowDone();
  ProgramEnd();
}

// A run cut short between its renames (killed, a power cut) leaves
// msgbases.old beside a complete conversion that has not yet, or has just,
// taken the name msgbases.dat, with echos.dat still to rename. Such a board
// is finished here rather than refused. "Complete" is checked record by
// record against msgbases.old: msgbases.new was flushed before the first
// rename, so only a file VESTOR finished can pass.
void FinishCutShortRun(const Names& names) {
  if (FileExists(names.old_areas) == 0 || FileExists(names.old_echos) != 0) return;
  if (FileExists(names.echos) == 0) return;
  const bool areas_there = FileExists(names.areas) != 0;
  const bool new_there = FileExists(names.converted) != 0;
  if (areas_there == new_there) return;

  std::string echo_text;
  if (ReadEchoText(names.echos, echo_text) < 1) return;
  const EchoIndex echo_index = IndexEchoNames(echo_text);
  const std::string& converted = new_there ? names.converted : names.areas;
  if (!IsConversionOf(converted, names.old_areas, echo_text, echo_index)) return;

  // A conversion ESC made short stays as it is; any other takes in what
  // nodes appended to msgbases.old since, after the kill too.
  int holder = 0;
  if (FileExists(names.esc_note) == 0) {
    const int16_t old_file = FileOpen(names.old_areas, kOpenSharedReadWrite);
    const int16_t probe = FileOpen(converted, kOpenSharedReadWrite);
    if (old_file < 1 || probe < 1) {
      TellFailureReason();
      RunTimeError(kErrorFileAccess, "VESTOR, opening " + names.old_areas + " and " + converted);
    }
    const int32_t done = FileLength(probe, 1) / kAreaRecord13Length;
    FileClose(probe);
    holder = TakeLateAreas(names, old_file, converted, done, echo_text, echo_index);
    FileClose(old_file);
  }
  if (new_there) RenameOrStop(names.converted, names.areas);
  RenameOrStop(names.echos, names.old_echos);
  ConsoleWriteLine(new_there ? "finished an earlier run that was cut short: msgbases.new "
                               "became msgbases.dat and echos.dat became echos.old"
                             : "finished an earlier run that was cut short: echos.dat "
                               "became echos.old");
  FinishRun(names, holder);
}

Names NameTheFiles() {
  const std::string data_path = DataPath();
  Names names;
  names.data_dir = DataDir();
  names.areas = data_path + "msgbases.dat";
  names.echos = data_path + "echos.dat";
  names.converted = data_path + "msgbases.new";
  names.old_areas = data_path + "msgbases.old";
  names.old_echos = data_path + "echos.old";
  names.esc_note = data_path + "msgbases.esc";
  return names;
}

// Two files that DOS would take for one: either could be the one read,
// written or renamed.
void RefuseCaseTwins(const Names& names) {
  for (const std::string* name :
       {&names.areas, &names.echos, &names.converted, &names.old_areas, &names.old_echos}) {
    const std::string twins = FileCaseTwins(*name);
    if (!twins.empty()) {
      RunTimeError(kErrorFileExists, "VESTOR, two files for " + *name + ": " + twins);
    }
  }
}

// A rename that fails half-way would leave .13 areas under the .12 name
// next to echos.dat, and the next run would read them as .12. So every
// target is checked before anything is opened (an open creates a missing
// file). msgbases.dat, the second target, is freed by the first rename.
void CheckRenameTargets(const Names& names) {
  if (FileExists(names.old_areas) != 0) {
    RunTimeError(kErrorFileExists, RenameWhere(names.areas, names.old_areas));
  }
  if (FileExists(names.old_echos) != 0) {
    RunTimeError(kErrorFileExists, RenameWhere(names.echos, names.old_echos));
  }
  // A note of an earlier run that finished counts for nothing now.
  if (FileExists(names.esc_note) != 0) FileErase(names.esc_note);
}

// Opens msgbases.dat, reads the echo names and opens msgbases.new; gives
// the number of records to convert.
int32_t OpenFiles(Conversion& run, const Names& names) {
  run.areas = FileOpen(names.areas, kOpenSharedReadWrite);
  if (run.areas < 1) {
    ConsoleWriteLine("could not open MSGBASES.DAT, run this from that drive");
    TellFailureReason();
    HoldMessage();
    // Nothing was changed; a script running the converters in turn stops.
    ConsoleFlush();
    std::exit(1);
  }

  // Before anything is written: a file no run can convert stops here.
  const int32_t records = AreaRecordCount(run, names, false);

  // The conversion retires echos.dat: going on without its names would
  // lose them from the converted areas.
  FileReadFaultClear();
  if (ReadEchoText(names.echos, run.echo_text) < 1) {
    TellFailureReason();
    RunTimeError(kErrorFileAccess, "VESTOR, opening " + names.echos);
  }
  StopOnReadFault(names.echos);
  run.echo_index = IndexEchoNames(run.echo_text);

  run.converted = FileOpen(names.converted, kOpenSharedReadWrite);
  if (run.converted < 1) {
    TellFailureReason();
    RunTimeError(kErrorFileAccess, "VESTOR, opening " + names.converted);
  }
  return records;
}

// The conversion proper and the catch-up under the lock, with a second
// thread converting beside the reads and writes.
void ConvertAndCatchUp(Conversion& run, const Names& names, int32_t records) {
  BatchConverter converter(run.areas, run.echo_text, run.echo_index);
  FileWriteFaultClear();
  ConvertRange(run, names, converter, 0, records, true);
  converter.StartWriteOut(run.converted);
  // Under a live upgrade the .12 nodes are to end before the board takes a
  // .13 name; what they write meanwhile is taken in below.
  if (!run.aborted) HoldBeforeSwitch();
  StopIfSignalled();
  // Nodes may have added or changed areas meanwhile: they are taken in
  // under a lock that is kept until the renames are made.
  LockAllAreas(run);
  CatchUp(run, names, converter);
}

// msgbases.new whole and on the disk, or the run stops before the renames.
void FlushConverted(Conversion& run, const Names& names) {
  // A longer msgbases.new left by an earlier run ends with the last record
  // written now.
  const char end_mark = 0;
  FileWriteBlock(run.converted, run.records_done * kAreaRecord13Length, 0, &end_mark);
  // On the disk before the renames: a crash after them must not find a
  // msgbases.dat that is shorter than what was converted.
  FileCommit(run.converted);
  FileClose(run.converted);
  // ESC made the conversion short: a rerun that finishes the renames must
  // not take in the records ESC left, as it takes in those nodes append;
  // and the note stays after the renames, as what tells a short board from
  // one that nodes added areas to since.
  if (run.aborted) WriteEscNote(names, run.records_done);
  // Its name as well, for a file system that does not keep directory
  // changes in order: the renames below must not outlive it.
  DirCommit(names.data_dir);

  // Renaming a short or failed msgbases.new into place would lose areas.
  StopOnReadFault(names.areas);
  const int16_t fault = FileWriteFault();
  if (fault != 0) RunTimeError(fault, "VESTOR, writing " + names.converted);
  StopIfSignalled();
}

// msgbases.new becomes msgbases.dat and echos.dat echos.old. Gives the
// process that still held msgbases.old open for writing at the end, or 0.
int RenameIntoPlace(Conversion& run, const Names& names) {
  RenameOrStop(names.areas, names.old_areas);
  // A signal that came while that rename was made still stops the run, with
  // the rename taken back; from here on the run is finished instead.
  if (StopSignal() != 0 && FileRename(names.old_areas, names.areas) == 0) StopIfSignalled();
  RenameOrStop(names.converted, names.areas);
  // Made durable before echos.dat goes, which a rerun takes for a finished
  // run; a file system that does not keep the order could lose them first.
  DirCommit(names.data_dir);
  // Nodes that had msgbases.dat open may write to msgbases.old now.
  const int holder = run.aborted ? 0
                                 : TakeLateAreas(names, run.areas, names.areas, run.records_done,
                                                 run.echo_text, run.echo_index);
  RenameOrStop(names.echos, names.old_echos);
  FileClose(run.areas);
  return holder;
}

}  // namespace

int main(int argc, char** argv) {
  ProgramStart();
  ProgramOptions(argc, argv, "vestor", kHelp);
  SharingRetry(5000, 5);
  const Names names = NameTheFiles();
  ConverterWorksAsOwner("VESTOR", names.data_dir);
  ShowTitle("VESTOR.EXE   Stormhold message area update utility for .12 -> .13 conversion");
  RefuseCaseTwins(names);
  FinishCutShortRun(names);
  CheckRenameTargets(names);
  Conversion run;
  const int32_t records = OpenFiles(run, names);
  ConvertAndCatchUp(run, names, records);
  FlushConverted(run, names);
  FinishRun(names, RenameIntoPlace(run, names));
}
