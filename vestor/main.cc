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

using namespace stormhold;

namespace {

// Records converted per read and per locked write: large enough that the
// system calls cost little beside the bytes, small enough to stay in cache.
constexpr int32_t kBatchRecords = 4096;

constexpr uint32_t kWholeFile = 0xFFFFFFFFu;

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

// Where each area number's echo record starts in the echo text (1-based),
// 0 for none: the first record of a number wins, as a search from the start
// would find it. Indexed by the number as 16 bits.
using EchoIndex = std::vector<int32_t>;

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

// One pass over the echo records. A last piece too short to hold an area
// number belongs to no area.
EchoIndex IndexEchoNames(const std::string& echo_text) {
  EchoIndex index(65536, 0);
  const int32_t length = static_cast<int32_t>(echo_text.size());
  for (int32_t p = 1; p + 1 <= length; p += kEchoRecordLength) {
    const uint16_t area = static_cast<uint16_t>(WordAt(echo_text, static_cast<int16_t>(p)));
    if (index[area] == 0) index[area] = p;
  }
  return index;
}

// Builds the .13 record of the .12 record `number` (counting from 1).
void ConvertRecord(const MsgAreaRecord12& old_record, int32_t number, const std::string& echo_text,
                   const EchoIndex& echo_index, MsgAreaRecord13& new_record) {
  new_record.lead = 0;
  std::memset(new_record.echo_name, ' ', sizeof new_record.echo_name);
  std::memset(new_record.extra_text1, ' ', sizeof new_record.extra_text1);
  std::memset(new_record.extra_text2, ' ', sizeof new_record.extra_text2);
  std::memcpy(new_record.long_text, old_record.long_text, sizeof new_record.long_text);
  std::memcpy(new_record.short_text, old_record.short_text, sizeof new_record.short_text);
  new_record.value1 = old_record.value1;
  new_record.value2 = old_record.value2;
  new_record.value3 = old_record.value3;
  new_record.value4 = old_record.value4;

  int16_t flags = old_record.flags;
  int16_t area_type;
  if (number == 1) {
    area_type = 1;
  } else if (TestBit1(flags) != 0) {
    area_type = TestBit2(flags) != 0 ? 2 : (TestBit15(flags) != 0 ? 3 : 4);
  } else {
    area_type = TestBit8(flags) != 0 ? 5 : (TestBit15(flags) != 0 ? 6 : 4);
  }
  new_record.area_type = area_type;
  FlagClear(flags, 2);
  FlagClear(flags, 3);
  FlagClear(flags, 9);
  FlagClear(flags, 16);
  new_record.flags = flags;

  // 16 bits, as in echos.dat: the 32768th area is number -32768 there.
  const int32_t p = echo_index[static_cast<uint16_t>(number)];
  if (p == 0) return;
  std::string name = echo_text.substr(static_cast<size_t>(p - 1 + kEchoNameOffset), kEchoNameWidth);
  ToCapitals(name);
  std::memcpy(new_record.echo_name, name.data(), name.size());
}

// Four independent lanes of eight bytes: the whole file is fingerprinted
// twice in a run, so this must cost little beside reading it.
uint64_t Fingerprint(const std::string& bytes) {
  constexpr uint64_t kMultiplier = 0xFF51AFD7ED558CCDULL;
  uint64_t lanes[4] = {0x9E3779B97F4A7C15ULL ^ bytes.size(), 0xC2B2AE3D27D4EB4FULL,
                       0x165667B19E3779F9ULL, 0x27D4EB2F165667C5ULL};
  size_t i = 0;
  for (; i + 32 <= bytes.size(); i += 32) {
    for (int lane = 0; lane < 4; ++lane) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i + 8 * lane, 8);
      lanes[lane] = (lanes[lane] ^ word) * kMultiplier;
      lanes[lane] ^= lanes[lane] >> 29;
    }
  }
  uint64_t h = lanes[0];
  for (int lane = 1; lane < 4; ++lane) h = (h ^ lanes[lane]) * kMultiplier;
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001B3ULL;
  return h ^ (h >> 32);
}

// Converts the records first+1 .. first+count into msgbases.new in one read
// and one locked write. With `poll_keys` each record takes one key, and ESC
// ends the work after the record it came with.
void ConvertBatch(Conversion& run, const Names& names, int32_t first, int32_t count,
                  bool poll_keys) {
  std::string old_bytes(static_cast<size_t>(count) * kAreaRecord12Length, '\0');
  FileReadText(run.areas, first * kAreaRecord12Length, old_bytes);
  StopOnReadFault(names.areas);

  std::string new_bytes(static_cast<size_t>(count) * kAreaRecord13Length, '\0');
  MsgAreaRecord12 old_record{};
  MsgAreaRecord13 new_record{};
  int32_t done = 0;
  int32_t records_to_look = 0;
  while (done < count) {
    std::memcpy(&old_record, old_bytes.data() + static_cast<size_t>(done) * kAreaRecord12Length,
                kAreaRecord12Length);
    ConvertRecord(old_record, first + done + 1, run.echo_text, run.echo_index, new_record);
    std::memcpy(new_bytes.data() + static_cast<size_t>(done) * kAreaRecord13Length, &new_record,
                kAreaRecord13Length);
    ++done;
    // Once standard input has ended no key can come, and polling stops.
    if (poll_keys && --records_to_look <= 0 && KeyPollEnded() == 0 &&
        KeyPollPassing(&records_to_look) == kKeyEsc) {
      ConsoleWriteLine("aborted");
      run.aborted = true;
      break;
    }
  }
  old_bytes.resize(static_cast<size_t>(done) * kAreaRecord12Length);
  new_bytes.resize(static_cast<size_t>(done) * kAreaRecord13Length);

  FileWaitStoppedClear();
  FileWriteText(run.converted, first * kAreaRecord13Length, new_bytes);
  StopIfSignalled();
  if (FileWaitStopped() == kKeyEsc) {
    // ESC ended the wait for a lock on msgbases.new: this batch was not
    // written, so the conversion ends before it.
    if (!run.aborted) ConsoleWriteLine("aborted");
    run.aborted = true;
    run.records_done = std::min(run.records_done, first);
    return;
  }

  const size_t batch = static_cast<size_t>(first / kBatchRecords);
  if (first % kBatchRecords == 0) {
    if (run.batch_prints.size() <= batch) run.batch_prints.resize(batch + 1);
    run.batch_prints[batch] = Fingerprint(old_bytes);
  }
  if (first + done > run.records_done) run.records_done = first + done;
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
// (unless ESC ended the work).
void CatchUp(Conversion& run, const Names& names) {
  const int32_t total = AreaRecordCount(run, names, true);
  if (run.records_done > total) run.records_done = total;  // records cut away
  for (int32_t first = 0; first < run.records_done; first += kBatchRecords) {
    const int32_t count = std::min(kBatchRecords, run.records_done - first);
    std::string old_bytes(static_cast<size_t>(count) * kAreaRecord12Length, '\0');
    FileReadText(run.areas, first * kAreaRecord12Length, old_bytes);
    StopOnReadFault(names.areas);
    const size_t batch = static_cast<size_t>(first / kBatchRecords);
    if (batch < run.batch_prints.size() && run.batch_prints[batch] == Fingerprint(old_bytes)) {
      continue;
    }
    ConvertBatch(run, names, first, count, false);
  }
  while (!run.aborted && run.records_done < total) {
    const int32_t first = run.records_done;
    // Back onto the batch boundaries, so that each batch has one print.
    const int32_t count = std::min(kBatchRecords - first % kBatchRecords, total - first);
    ConvertBatch(run, names, first, count, true);
  }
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
  MsgAreaRecord12 old_record{};
  MsgAreaRecord13 new_record{};
  for (int32_t at = first; at < total;) {
    const int32_t count = std::min(kPerWrite, total - at);
    std::string old_bytes(static_cast<size_t>(count) * kAreaRecord12Length, '\0');
    FileReadText(old_file, at * kAreaRecord12Length, old_bytes);
    if (FileReadFault() != 0) return false;
    std::string new_bytes(static_cast<size_t>(count) * kAreaRecord13Length, '\0');
    for (int32_t i = 0; i < count; ++i) {
      std::memcpy(&old_record, old_bytes.data() + static_cast<size_t>(i) * kAreaRecord12Length,
                  kAreaRecord12Length);
      ConvertRecord(old_record, at + i + 1, echo_text, echo_index, new_record);
      std::memcpy(new_bytes.data() + static_cast<size_t>(i) * kAreaRecord13Length, &new_record,
                  kAreaRecord13Length);
    }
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

void ConvertAll(Conversion& run, const Names& names, int32_t records) {
  FileWriteFaultClear();
  for (int32_t first = 0; first < records && !run.aborted; first += kBatchRecords) {
    ConvertBatch(run, names, first, std::min(kBatchRecords, records - first), true);
  }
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
  ConvertAll(run, names, records);
  // Under a live upgrade the .12 nodes are to end before the board takes a
  // .13 name; what they write meanwhile is taken in below.
  if (!run.aborted) HoldBeforeSwitch();
  StopIfSignalled();
  // Nodes may have added or changed areas meanwhile: they are taken in
  // under a lock that is kept until the renames are made.
  LockAllAreas(run);
  CatchUp(run, names);
  FlushConverted(run, names);
  FinishRun(names, RenameIntoPlace(run, names));
}
