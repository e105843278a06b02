// PELLAM: the .12 -> .13 message update. Splits the board's one message
// header file, bbs\sys_use\data\messages.hdr, into one header file per
// message area, bbs\sys_use\data\ma\msgs####.hdr, and keeps the old file as
// messages.old. Every header is copied byte for byte.
//
// A run that cannot finish (a write or read fault, an area file that will
// not open, a stop signal, a failed final rename) puts every area file back
// the way it found it and leaves messages.hdr under its name, so that the
// operator can simply run PELLAM again. Before its first append the run
// writes messages.jnl beside messages.hdr, the sizes the area files had;
// a run that was killed outright, or lost power, is put back from it by the
// next run. Nothing is renamed before the area files are on the disk.
//
// The headers are read in large blocks and gathered per area file; each
// area's share of a block goes out in a few large locked writes of whole
// headers, to files kept open for the run. What is short of a full write
// may wait in memory for the next block's share.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/boardowner.h"
#include "lib/fileaccess.h"
#include "lib/textprims.h"
#include "pellam/journal.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/process.h"

using namespace stormhold;

namespace {

// One message header, the same layout in messages.hdr and the area files.
struct MsgHeaderRecord {
  uint8_t head[114];
  uint8_t area_number[2];  // signed 16-bit, little-endian
  uint8_t tail[20];
};
static_assert(sizeof(MsgHeaderRecord) == 136);

constexpr int32_t kHeaderLength = sizeof(MsgHeaderRecord);
constexpr size_t kAreaNumberAt = 114;
constexpr uint16_t kKeyEsc = 27;
// Run-time error numbers of the stops PELLAM makes itself.
constexpr int16_t kErrorOverflow = 6;
constexpr int16_t kErrorOutOfMemory = 7;
constexpr int16_t kErrorDevice = 57;
constexpr int16_t kErrorTargetExists = 58;
constexpr int16_t kErrorOddSize = 59;
constexpr int16_t kErrorFileAccess = 75;
// Where "####" starts in "X:\bbs\sys_use\data\ma\msgs####.hdr", from 1.
constexpr int16_t kAreaDigitsAt = 28;
#ifndef PELLAM_TEST_BLOCKS
// Headers read at a time. Each write's headers are gathered from the block
// in hand and the headers carried over, so this, the carry block, two
// indices per header and a block's progress lines bound the run's memory,
// however large the board.
constexpr int32_t kBlockBytes = (32 << 20) / kHeaderLength * kHeaderLength;
// The most whole headers one block write takes (its count is 16-bit).
constexpr uint16_t kWriteMost = 0xFFFF / kHeaderLength * kHeaderLength;
// An area file's headers short of a full write at the end of a block are
// carried over to the next block, as far as they fit here (the fewest
// first): every write the file system takes costs as much as copying tens
// of kilobytes. A file writes all it carries with the next block, so the
// carried headers are copied once and the next block's fit in their place.
constexpr int32_t kCarryBytes = (8 << 20) / kHeaderLength * kHeaderLength;
#else
// A build for the tests only: blocks, writes and the carry of a few
// headers, so that a board of a few headers takes every path a large one
// takes.
constexpr int32_t kBlockBytes = 4 * kHeaderLength;
constexpr uint16_t kWriteMost = 3 * kHeaderLength;
constexpr int32_t kCarryBytes = 2 * kHeaderLength;
#endif
constexpr int32_t kWriteMostHeaders = kWriteMost / kHeaderLength;
// A block is read this much at a time, and the area numbers taken from each
// piece while it is still in the cache.
constexpr int32_t kReadPiece = kWriteMost;
// How many headers ahead the gather asks for the next one it will copy.
constexpr int32_t kGatherAhead = 12;
// What the journal takes of the drive at the least: one block.
constexpr int32_t kJournalBlock = 4096;
// Area files kept open at most; fewer when the descriptors run out first.
constexpr int kKeptOpenMost = 16384;
// Handles given back at once when an open fails for want of descriptors,
// leaving room for the flushes of directories; only when this many or more
// are held does a failed open look like that.
constexpr int kHandlesGivenBack = 8;
constexpr int kManyHandles = 2 * kHandlesGivenBack;
// Progress lines for a log are written once this many bytes wait.
constexpr size_t kPendingMost = 1 << 16;
// A terminal gets the progress line at most this often.
constexpr int64_t kDrawMillis = 100;

const char kTitle[] = "PELLAM.EXE   Stormhold message update utility for .12 -> .13 conversion";
const char kCouldNotOpen[] = "could not open MESSAGES.HDR, run this from that drive";
const char kNeedSpace[] = "you need more free drive space.  I need: ";
const char kPutBackAll[] = "; area files put back as they were before the run";
const char kPutBackSome[] =
    "; some area files could not be put back: running PELLAM again puts them back from "
    "messages.jnl before it splits";

const char kHelp[] =
    "Usage: pellam\n"
    "Splits bbs/sys_use/data/messages.hdr into one header file per message area,\n"
    "bbs/sys_use/data/ma/msgs####.hdr, and keeps the old file as messages.old.\n"
    "Run it with no arguments, once, after QUORIN and VESTOR. The board is on the\n"
    "current drive: the letter in STORMHOLD_DRIVE (default C), rooted at the\n"
    "directory in STORMHOLD_DRIVE_<L> (for example STORMHOLD_DRIVE_C=/srv/bbs) or,\n"
    "without one, at the working directory. ESC stops after the header in hand.\n"
    "Exit status: 0 done (also after ESC); 1 nothing changed: \"could not open\",\n"
    "too little free space, a messages.jnl that is not this board's, or ESC\n"
    "during a wait for another node's lock (area files put back); 255 a numbered\n"
    "error report, area files put back; 128+N stopped by signal N, area files put\n"
    "back; 2 a bad argument. After any stop, run PELLAM again.\n";

// Bytes [at, at + length) of a file.
struct Range {
  int32_t at = 0;
  int32_t length = 0;
};

// An area file as the run first found it, and what the run holds of it.
struct AreaFile {
  std::string name;      // full DOS name
  int32_t before = 0;    // size when the run first met it
  int32_t end = 0;       // where the next header goes
  int16_t handle = -1;   // kept open for the run; -1 when not open
  bool existed = false;  // there before the run
  bool created = false;  // made by this run
  bool journaled = false;
  bool too_long = false;  // beyond 32-bit offsets already
  bool refused = false;   // could not be opened
  std::string reason;     // the system's reason for that, when it gave one
  // Its headers of the block in hand: how many, and where their indices
  // start in the block's order.
  uint32_t block = 0;
  int32_t count = 0;
  size_t order_at = 0;
  // Its headers carried over from blocks before, not written yet: they come
  // before those of the block in hand.
  int32_t carried = 0;
  size_t carry_at = 0;  // in the carry block
  int32_t keep = 0;     // how many of the last headers in hand to carry on
  // The ranges this run wrote, in order, adjoining ones joined: a put-back
  // takes out these and keeps whatever other nodes appended between them.
  std::vector<Range> wrote;
};

struct Progress {
  bool terminal = false;
  std::string pending;  // lines not yet written (not a terminal)
  std::string suffix;   // " of " and the size as console numbers, LF
  int32_t shown_size = -1;
  int32_t latest = -1;  // the offset of the last header met (terminal)
  int32_t drawn = -1;   // the offset last drawn (terminal)
  int64_t drawn_at = 0;
};

struct Run {
  std::string drive;
  std::string data_dir;
  std::string area_dir;
  std::string messages_name;
  std::string old_name;
  std::string journal_name;
  std::string area_template;
  int16_t messages = -1;
  int16_t journal = -1;
  int32_t journal_end = 0;
  int32_t size_at_start = 0;  // messages.hdr's, for the journal's identity
  bool renamed = false;       // messages.hdr is messages.old now
  std::vector<AreaFile> files;
  std::vector<int32_t> file_of_area = std::vector<int32_t>(65536, -1);
  std::unordered_map<std::string, int32_t> file_of_name;
  int kept_open = 0;
  int keep_most = kKeptOpenMost;
  uint32_t block_number = 0;
  char* block = nullptr;  // kBlockBytes, on large pages where there are any
  std::vector<int32_t> file_at;  // the area file of each header of the block
  std::vector<int32_t> order;    // the block's header indices, area file by area file
  std::string piece;             // one write's headers, gathered
  std::vector<int32_t> touched;  // files of the block in hand, first touch order
  char* carry = nullptr;            // kCarryBytes, on large pages
  std::vector<int32_t> carrying;    // files with headers carried
  std::vector<int32_t> keeping;     // files that may carry headers on, this block
  Progress progress;
  bool aborted = false;
};

int16_t AreaNumberAt(const char* block, size_t header_start) {
  const auto low = static_cast<uint8_t>(block[header_start + kAreaNumberAt]);
  const auto high = static_cast<uint8_t>(block[header_start + kAreaNumberAt + 1]);
  return static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
}

// A blank or a minus sign, then the digits without leading zeros. Two
// digits a step: a run that is not on a terminal writes a line for every
// header.
void AppendDecimal(std::string& text, int32_t n) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  const bool negative = n < 0;
  // Unsigned, so that the lowest int32 has its magnitude too.
  uint32_t v = negative ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
  char digits[12];
  size_t at = sizeof digits;
  for (; v >= 100; v /= 100) {
    const size_t pair = v % 100 * 2;
    digits[--at] = kPairs[pair + 1];
    digits[--at] = kPairs[pair];
  }
  if (v >= 10) {
    digits[--at] = kPairs[v * 2 + 1];
    digits[--at] = kPairs[v * 2];
  } else {
    digits[--at] = static_cast<char>('0' + v);
  }
  digits[--at] = negative ? '-' : ' ';
  text.append(digits + at, sizeof digits - at);
}

// A number as the console shows it: its decimal text and one blank.
void AppendConsoleNumber(std::string& text, int32_t n) {
  AppendDecimal(text, n);
  text.push_back(' ');
}

// Writes the area's part over the "####" of `name`: the last four characters
// of the decimal text of area + 10000, wrapped to 16 bits. Numbers outside
// 0..22767 may give fewer than four characters (the rest of "####" stays) or
// a blank or minus sign; those names are kept, Linux takes them.
std::string AreaFileName(const std::string& name_template, int16_t area) {
  std::string name = name_template;
  PutText(name, kAreaDigitsAt, pellam::AreaNamePart(area));
  return name;
}

// The system's own reason beside a described message that would hide it.
void TellFailureReason() {
  const std::string reason = FileFailureReason();
  if (reason.empty()) return;
  ConsoleFlush();
  std::fprintf(stderr, "%s\n", reason.c_str());
  std::fflush(stderr);
}

// A start that cannot go ahead: nothing was changed, and a script that
// runs the converters in turn must not take it for a success.
[[noreturn]] void EndRefused() {
  ConsoleFlush();
  std::exit(1);
}

void TellLine(const std::string& line) {
  ConsoleFlush();
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Holds a message on the screen for about three seconds.
void HoldMessage() {
  ConsoleFlush();
  RetryPause();
  RetryPause();
  RetryPause();
}

// ---- Progress ----

void ProgressSize(Progress& p, int32_t size) {
  p.shown_size = size;
  p.suffix = " of ";
  AppendConsoleNumber(p.suffix, size);
}

void DrawProgress(Progress& p) {
  std::string line;
  AppendConsoleNumber(line, p.latest);
  line += p.suffix;
  ConsoleCursorTo(1, 1);
  ConsoleWriteLine(line);
  ConsoleFlush();
  p.drawn = p.latest;
  p.drawn_at = MonotonicMillis();
}

// Every header's line, as the log of a run that is not on a terminal keeps
// it; on a terminal, a few times a second, written over the one before.
void ProgressAt(Progress& p, int32_t offset) {
  if (!p.terminal) {
    AppendConsoleNumber(p.pending, offset);
    p.pending += p.suffix;
    p.pending.push_back('\n');
    // Lines of headers met go out in pieces, so that a block's lines are
    // never held at once.
    if (p.pending.size() >= kPendingMost) {
      ConsoleWrite(p.pending);
      p.pending.clear();
    }
    return;
  }
  p.latest = offset;
  if (p.drawn < 0 || MonotonicMillis() - p.drawn_at >= kDrawMillis) DrawProgress(p);
}

// Puts out what is owed, so that the screen shows the last header met.
void ProgressShow(Progress& p) {
  if (!p.terminal) {
    ConsoleWrite(p.pending);
    p.pending.clear();
    return;
  }
  if (p.latest >= 0 && p.drawn != p.latest) DrawProgress(p);
}

// ---- Putting back ----

void CloseAreaFile(Run& run, AreaFile& file) {
  if (file.handle < 1) return;
  FileClose(file.handle);
  file.handle = -1;
  --run.kept_open;
}

// Takes out of every area file what the run wrote there, keeping what other
// nodes appended between its writes, removes the files it made that hold
// nothing else, flushes that, and then removes the journal. False when some
// file could not be put back: the journal then stays, so that the next run
// can do it.
bool PutBackAreaFiles(Run& run) {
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

// ---- The journal ----

// Writes one section and flushes it, and the data directory the first
// time, before any file it names is touched. The first write begins with
// the board's identity.
void WriteJournalSection(Run& run, const std::vector<int32_t>& indices) {
  if (indices.empty()) return;
  std::string section;
  if (run.journal < 1) {
    pellam::BoardIdentity identity;
    if (!pellam::IdentityNow(run.messages, run.data_dir, run.size_at_start, &identity)) {
      StopWithError(run, kErrorDevice, "PELLAM, telling which file " + run.messages_name + " is");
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
             (reason.empty() ? std::string() : " (" + reason + ")") +
             "; the next run removes it");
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

// A run that was cut short without putting back (killed, a power cut, or a
// device that failed for good) left its journal. With messages.hdr still
// under its name, the journal is checked whole first: this board's,
// sections whole, every name one PELLAM writes and a plain file. Then out
// of every area file goes what that run appended, and the files it made
// and nothing else wrote to are removed, before this run splits. After the
// final rename the journal only needs removing.
void RecoverFromJournal(Run& run) {
  if (FileExists(run.journal_name) == 0) return;
  const std::string text = ReadJournal(run);
  const pellam::JournalParse parse = pellam::ParseJournal(text);
  if (FileExists(run.messages_name) == 0) {
    if (FileExists(run.old_name) == 0) {
      EraseJournal(run);
      TellLine("PELLAM: removed a leftover messages.jnl that had no messages.hdr beside it");
      return;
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
      ConsoleWriteLine("program is done");
      for (int i = 0; i < 4; ++i) ConsoleWriteLine("");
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
  }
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
  if (static_cast<size_t>(journal.end) != text.size()) {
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
  line += " it made removed; now splitting again";
  TellLine(line);
}

// ---- Area files ----

// An open that fails while many area files are held may be for want of
// descriptors: some are given back and the open is tried once more. A file
// the run found missing is created straight away.
int16_t OpenAreaFile(Run& run, const std::string& name, bool missing = false) {
  auto open = [&] { return missing ? FileOpenNew(name) : FileOpen(name, kOpenSharedReadWrite); };
  int16_t handle = open();
  if (handle >= 1 || run.kept_open < kManyHandles) return handle;
  run.keep_most = std::max(run.kept_open - kHandlesGivenBack, 0);
  for (size_t i = run.files.size(); i-- > 0 && run.kept_open > run.keep_most;) {
    CloseAreaFile(run, run.files[i]);
  }
  return open();
}

void KeepOrClose(Run& run, AreaFile& file, int16_t handle) {
  if (run.kept_open < run.keep_most) {
    file.handle = handle;
    ++run.kept_open;
  } else {
    FileClose(handle);
  }
}

// The area file of an area's headers. An area the run has not met yet gets
// its file here, by name only: MeetAreaFiles looks at the file itself.
int32_t FileOfArea(Run& run, int16_t area) {
  int32_t& known = run.file_of_area[static_cast<uint16_t>(area)];
  if (known >= 0) return known;
  std::string name = AreaFileName(run.area_template, area);
  auto [it, added] = run.file_of_name.emplace(name, static_cast<int32_t>(run.files.size()));
  if (added) {
    AreaFile file;
    file.name = std::move(name);
    run.files.push_back(std::move(file));
  }
  known = it->second;
  return known;
}

// Reads the block at `at` a piece at a time and notes the area file of each
// header while its piece is still in the cache.
void ReadBlock(Run& run, int32_t at, int32_t length) {
  run.file_at.resize(static_cast<size_t>(length / kHeaderLength));
  size_t h = 0;
  for (int32_t done = 0; done < length;) {
    const auto piece = static_cast<uint16_t>(std::min(length - done, kReadPiece));
    FileReadBlock(run.messages, at + done, piece, run.block + done);
    // What was not read must not be written as if it were.
    if (FileReadFault() != 0)
      StopWithError(run, kErrorDevice, "PELLAM, reading " + run.messages_name);
    done += piece;
    for (const size_t read = static_cast<size_t>(done / kHeaderLength); h < read; ++h) {
      run.file_at[h] = FileOfArea(run, AreaNumberAt(run.block, h * kHeaderLength));
    }
  }
}

// Meets the area files from `first_new` on, those the block in hand named
// first, in the order of their first headers: two files of one name but for
// case stop the run; an existing file is opened and its size kept. Then the
// sizes go into the journal, before anything of the block is appended.
void MeetAreaFiles(Run& run, size_t first_new) {
  std::vector<int32_t> journal;
  for (size_t i = first_new; i < run.files.size(); ++i) {
    AreaFile& file = run.files[i];
    file.existed = FileExists(file.name) != 0;
    if (!file.existed) {
      journal.push_back(static_cast<int32_t>(i));
      continue;
    }
    if (const std::string twins = FileCaseTwins(file.name); !twins.empty()) {
      StopWithError(run, kErrorTargetExists, "PELLAM, two files for " + file.name + ": " + twins);
    }
    const int16_t handle = OpenAreaFile(run, file.name);
    if (handle < 1) {
      // Stops the run when its first header comes, as the open would.
      file.refused = true;
      file.reason = FileFailureReason();
      continue;
    }
    file.too_long = FileBeyondOffsets(handle) != 0;
    file.before = file.end = FileLength(handle, 1);
    KeepOrClose(run, file, handle);
    // Its length reads as 0: in the journal it would be cut to nothing. It
    // stops the run before it is written.
    if (!file.too_long) journal.push_back(static_cast<int32_t>(i));
  }
  WriteJournalSection(run, journal);
}

// The first header of a block for this file: a file the run has not made
// yet is made now (the journal already says it is new).
void ReadyAreaFile(Run& run, AreaFile& file) {
  if (file.refused) {
    if (!file.reason.empty()) TellLine(file.reason);
    StopWithError(run, kErrorFileAccess, "PELLAM, opening " + file.name);
  }
  if (file.too_long) {
    StopWithError(run, kErrorOverflow,
                  "PELLAM, appending to " + file.name + ": it would pass 32-bit offsets");
  }
  if (file.existed || file.created) return;
  const int16_t handle = OpenAreaFile(run, file.name, true);
  if (handle < 1) {
    TellFailureReason();
    StopWithError(run, kErrorFileAccess, "PELLAM, opening " + file.name);
  }
  file.created = true;
  KeepOrClose(run, file, handle);
}

// How many headers of the file are in hand: those carried over, then its
// share of the block in hand.
int32_t InHand(const Run& run, const AreaFile& file) {
  return file.carried + (file.block == run.block_number ? file.count : 0);
}

void NoteWritten(AreaFile& file, int32_t at, uint16_t written) {
  if (written == 0) return;
  if (!file.wrote.empty() && file.wrote.back().at + file.wrote.back().length == at) {
    file.wrote.back().length += written;
  } else {
    file.wrote.push_back(Range{at, written});
  }
}

// Copies the file's headers in hand from `first` up to `last` to `to`:
// the carried ones lie together, those of the block scattered over it.
void GatherInHand(const Run& run, const AreaFile& file, int32_t first, int32_t last, char* to) {
  if (first < file.carried) {
    const int32_t carried = std::min(last, file.carried) - first;
    std::memcpy(to, run.carry + file.carry_at + static_cast<size_t>(first) * kHeaderLength,
                static_cast<size_t>(carried) * kHeaderLength);
    to += static_cast<size_t>(carried) * kHeaderLength;
    first += carried;
  }
  if (first >= last) return;
  const int32_t* index = run.order.data() + file.order_at + (first - file.carried);
  const int32_t* const end = index + (last - first);
  const int32_t* const all = run.order.data() + file.order_at + file.count;
  for (; index < end; ++index, to += kHeaderLength) {
    // Asking for a header a few ahead hides part of the wait for memory.
    if (all - index > kGatherAhead) {
      const char* ahead = run.block + static_cast<size_t>(index[kGatherAhead]) * kHeaderLength;
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + kHeaderLength - 1);
    }
    std::memcpy(to, run.block + static_cast<size_t>(*index) * kHeaderLength, kHeaderLength);
  }
}

// Appends the file's headers in hand from `first` up to `last`, in locked
// writes of up to 481 whole headers: a reader never sees part of one. Each
// write's headers are gathered from where they lie.
void WriteInHand(Run& run, AreaFile& file, int32_t first, int32_t last) {
  if (first >= last) return;
  const int32_t length = (last - first) * kHeaderLength;
  // Past 32-bit offsets its length would read as 0 and the next header would
  // land on its first.
  if (file.end > INT32_MAX - length) {
    StopWithError(run, kErrorOverflow,
                  "PELLAM, appending to " + file.name + ": it would pass 32-bit offsets");
  }
  int16_t handle = file.handle;
  if (handle < 1) {
    handle = OpenAreaFile(run, file.name);
    if (handle < 1) {
      TellFailureReason();
      StopWithError(run, kErrorFileAccess, "PELLAM, opening " + file.name);
    }
  }
  run.piece.resize(kWriteMost);
  for (int32_t n = first; n < last;) {
    const int32_t headers = std::min(last - n, kWriteMostHeaders);
    GatherInHand(run, file, n, n + headers, run.piece.data());
    n += headers;
    const auto piece = static_cast<uint16_t>(headers * kHeaderLength);
    uint16_t written = 0;
    const int32_t at = FileAppendBlock(handle, piece, run.piece.data(), &written);
    if (at >= 0) NoteWritten(file, at, written);
    if (at == -2) {
      if (handle != file.handle) FileClose(handle);
      StopWithError(run, kErrorOverflow,
                    "PELLAM, appending to " + file.name + ": it would pass 32-bit offsets");
    }
    if (at < 0 || FileWaitStopped() != 0 || FileWriteFault() != 0) {
      if (handle != file.handle) FileClose(handle);
      CheckWaitStopped(run, file.name);
      // A write that failed or fell short must never end in "program is done".
      StopWithError(run, FileWriteFault() != 0 ? FileWriteFault() : kErrorDevice,
                    "PELLAM, appending to " + file.name);
    }
    file.end = at + piece;
  }
  if (handle != file.handle) FileClose(handle);
}

// Which files carry their last headers in hand on to the next block: of
// those that carry none now, each the headers short of a full write, the
// files with the fewest first, as many as the carry block takes.
void ChooseCarried(Run& run) {
  std::vector<std::pair<int32_t, int32_t>> short_of_full;  // headers, file
  for (int32_t index : run.keeping) {
    const int32_t rest = InHand(run, run.files[static_cast<size_t>(index)]) % kWriteMostHeaders;
    if (rest > 0) short_of_full.emplace_back(rest, index);
  }
  std::sort(short_of_full.begin(), short_of_full.end());
  int64_t room = kCarryBytes / kHeaderLength;
  for (const auto& [rest, index] : short_of_full) {
    if (rest > room) break;
    room -= rest;
    run.files[static_cast<size_t>(index)].keep = rest;
  }
}

// Writes every file's headers in hand but those it carries on: first all
// of every file that carried headers into this block, which frees the
// carry block, then the others, whose last headers may take its place
// when another block follows.
void WriteBlockShares(Run& run, bool last_block) {
  run.keeping.clear();
  for (int32_t index : run.touched) {
    AreaFile& file = run.files[static_cast<size_t>(index)];
    if (file.carried == 0) run.keeping.push_back(index);
    file.keep = 0;
  }
  if (!last_block) ChooseCarried(run);
  for (int32_t index : run.carrying) {
    AreaFile& file = run.files[static_cast<size_t>(index)];
    WriteInHand(run, file, 0, InHand(run, file));
    file.carried = 0;
    CheckSignal(run);
  }
  run.carrying.clear();
  size_t carry_used = 0;
  for (int32_t index : run.keeping) {
    AreaFile& file = run.files[static_cast<size_t>(index)];
    const int32_t in_hand = InHand(run, file);
    WriteInHand(run, file, 0, in_hand - file.keep);
    if (file.keep > 0) {
      GatherInHand(run, file, in_hand - file.keep, in_hand, run.carry + carry_used);
      file.carry_at = carry_used;
      file.carried = file.keep;
      carry_used += static_cast<size_t>(file.keep) * kHeaderLength;
      run.carrying.push_back(index);
    }
    CheckSignal(run);
  }
}

// Splits the headers in [from, to), one block at a time. Each header takes
// one key, as long as keys are waiting; once none is, the rest of the block
// is not polled (a key typed now is seen with the next block). ESC ends the
// split after the header in hand.
void SplitHeaders(Run& run, int32_t from, int32_t to) {
  if (run.block == nullptr && from < to) {
    run.block = MemoryBlockAllocate(kBlockBytes);
    run.carry = MemoryBlockAllocate(kCarryBytes);
    if (run.block == nullptr || run.carry == nullptr) {
      StopWithError(run, kErrorOutOfMemory,
                    "PELLAM, reserving 40 MiB to split " + run.messages_name + " in");
    }
  }
  for (int32_t at = from; at < to && !run.aborted;) {
    const int32_t length = std::min(kBlockBytes, to - at);
    const size_t first_new = run.files.size();
    ReadBlock(run, at, length);
    CheckSignal(run);
    MeetAreaFiles(run, first_new);
    const int32_t count = length / kHeaderLength;
    run.touched.clear();
    ++run.block_number;
    bool polling = true;
    int32_t handled = count;
    for (int32_t h = 0; h < count; ++h) {
      CheckSignal(run);
      ProgressAt(run.progress, at + h * kHeaderLength);
      const int32_t index = run.file_at[static_cast<size_t>(h)];
      AreaFile& file = run.files[static_cast<size_t>(index)];
      if (file.block != run.block_number) {
        ReadyAreaFile(run, file);
        file.block = run.block_number;
        file.count = 0;
        run.touched.push_back(index);
      }
      ++file.count;
      if (polling) {
        const uint16_t key = KeyPoll();
        if (key == kKeyEsc) {
          run.aborted = true;
          handled = h + 1;
          break;
        }
        polling = key != 0;
      }
    }
    // The block's headers listed area file by area file, in file order.
    size_t order_at = 0;
    for (int32_t index : run.touched) {
      AreaFile& file = run.files[static_cast<size_t>(index)];
      file.order_at = order_at;
      order_at += static_cast<size_t>(file.count);
    }
    run.order.resize(order_at);
    for (int32_t h = 0; h < handled; ++h) {
      AreaFile& file = run.files[static_cast<size_t>(run.file_at[static_cast<size_t>(h)])];
      run.order[file.order_at++] = h;
    }
    for (int32_t index : run.touched) {
      AreaFile& file = run.files[static_cast<size_t>(index)];
      file.order_at -= static_cast<size_t>(file.count);
    }
    ProgressShow(run.progress);
    if (run.aborted) ConsoleWriteLine("aborted");
    CheckSignal(run);
    at += length;
    // The last block carries nothing on: the split ends with all written.
    WriteBlockShares(run, run.aborted || at >= to);
  }
}

// Takes a lock over the whole of messages.hdr, so that no node appends
// between the last split header and the rename. A node's lock is waited
// out as for any locked write; ESC and the stop signals end the wait. Where
// the file system takes no locks the run goes on without one.
void LockMessages(Run& run) {
  const int16_t result = FileLock(run.messages, 0, UINT32_MAX);
  if (result == 0 || result == kFileLockNone) return;
  if (result == kKeyEsc) StopOnWaitEsc(run, run.messages_name);
  StopOnSignal(run);
}

// Splits what nodes appended to messages.old since the split took its
// length, as long as some other process holds it open for writing (it
// opened messages.hdr before the rename). The process still holding it
// when the wait ends, or 0.
struct LateHeaders {
  Run* run;
  int32_t split_to;
};

bool TakeLate(void* context, int32_t length) {
  auto& late = *static_cast<LateHeaders*>(context);
  Run& run = *late.run;
  if (length <= late.split_to) return true;
  if (FileBeyondOffsets(run.messages) != 0 || (length - late.split_to) % kHeaderLength != 0) {
    std::string where = "PELLAM, checking " + run.old_name + ": it grew to";
    AppendDecimal(where, length);
    StopWithError(run, kErrorOddSize,
                  where + " bytes after the rename, not a whole number of 136-byte headers");
  }
  ProgressSize(run.progress, length);
  SplitHeaders(run, late.split_to, length);
  late.split_to = length;
  return true;
}

int TakeLateHeaders(Run& run) {
  LateHeaders late{&run, FileLength(run.messages, 1)};
  const int holder = FileTakeLateWrites(run.messages, run.old_name, TakeLate, &late);
  if (holder == -2) StopOnSignal(run);
  if (FileReadFault() != 0) StopWithError(run, kErrorDevice, "PELLAM, reading " + run.old_name);
  for (AreaFile& file : run.files) CloseAreaFile(run, file);
  if (run.journal > 0) DriveCommit(run.area_dir);
  if (const int16_t fault = FileWriteFault(); fault != 0) {
    StopWithError(run, fault, "PELLAM, flushing the area files in " + run.area_dir);
  }
  return holder;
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

}  // namespace

int main(int argc, char** argv) {
  ProgramStart();
  ProgramOptions(argc, argv, "pellam", kHelp);
  SharingRetry(5000, 5);

  // 1. The drive prefix and every name the run uses.
  Run run;
  run.drive = "C:\\";
  run.drive[0] = static_cast<char>('A' + CurrentDrive());
  run.data_dir = run.drive + "bbs\\sys_use\\data\\";
  run.area_dir = run.data_dir + "ma\\";
  run.messages_name = run.data_dir + "messages.hdr";
  run.old_name = run.data_dir + "messages.old";
  run.journal_name = run.data_dir + "messages.jnl";
  run.area_template = run.area_dir + "msgs####.hdr";
  run.progress.terminal = ConsoleIsTerminal();
  ConverterWorksAsOwner("PELLAM", run.drive + "bbs\\sys_use\\data");

  // 2.
  ConsoleClearScreen();
  ConsoleWriteLine("");
  ConsoleWriteLine("");
  ConsoleWriteLine(kTitle);

  // 3.
  MakePathDirs(run.area_dir);
  CheckSignal(run);

  // Two files that DOS would take for one: either could be the one split
  // or renamed.
  for (const std::string* name : {&run.messages_name, &run.old_name}) {
    if (const std::string twins = FileCaseTwins(*name); !twins.empty()) {
      RunTimeError(kErrorTargetExists, "PELLAM, two files for " + *name + ": " + twins);
    }
  }

  RecoverFromJournal(run);
  CheckSignal(run);

  // An existing messages.old means these headers were split before, and the
  // final rename could not succeed anyway: splitting again would append every
  // header a second time. Checked before messages.hdr is opened, so that a
  // run after a finished one does not even leave an empty messages.hdr.
  if (FileExists(run.old_name) != 0) {
    RunTimeError(kErrorTargetExists, "PELLAM, checking for " + run.old_name +
                                         ": it exists already, so the headers were split before");
  }

  // 4. FileOpen refuses a link, a directory, a FIFO or a device here.
  run.messages = FileOpen(run.messages_name, kOpenSharedReadWrite);
  if (run.messages < 1) {
    ConsoleWriteLine(kCouldNotOpen);
    TellFailureReason();
    HoldMessage();
    CheckSignal(run);
    EndRefused();
  }

  // 5. A file past 32-bit offsets reads as 0 bytes: it would be "split"
  // into nothing and renamed away.
  if (FileBeyondOffsets(run.messages) != 0) {
    FileClose(run.messages);
    RunTimeError(kErrorOverflow, "PELLAM, checking " + run.messages_name +
                                     ": it is 2 GiB or larger, beyond 32-bit offsets");
  }
  const int32_t size = FileLength(run.messages, 1);
  run.size_at_start = size;
  // The journal takes a block of its own beside the copy of the headers.
  const int32_t free_bytes = DiskFreeBytes(run.drive);
  if (free_bytes < size || free_bytes - size < kJournalBlock) {
    std::string line = kNeedSpace;
    AppendConsoleNumber(line, size);
    ConsoleWriteLine(line);
    HoldMessage();
    CheckSignal(run);
    EndRefused();
  }
  // A short last header would be padded with stale buffer bytes.
  if (size % kHeaderLength != 0) {
    FileClose(run.messages);
    std::string where = "PELLAM, checking " + run.messages_name + ": it is";
    AppendDecimal(where, size);
    RunTimeError(kErrorOddSize, where + " bytes, not a whole number of 136-byte headers");
  }

  // 6. The split: the area files met and journaled, then the headers.
  FileNamesCached(run.area_dir);
  FileReadFaultClear();
  FileWriteFaultClear();
  FileWaitStoppedClear();
  ProgressSize(run.progress, size);
  SplitHeaders(run, 0, size);

  // What a node appended while the split ran is split too, under a lock on
  // the whole file that is held through the rename.
  if (!run.aborted) {
    LockMessages(run);
    if (FileBeyondOffsets(run.messages) != 0) {
      StopWithError(
          run, kErrorOverflow,
          "PELLAM, checking " + run.messages_name + ": it grew to 2 GiB or more during the run");
    }
    const int32_t now = FileLength(run.messages, 1);
    if (now > size) {
      if ((now - size) % kHeaderLength != 0) {
        std::string where = "PELLAM, checking " + run.messages_name + ": it grew to";
        AppendDecimal(where, now);
        StopWithError(run, kErrorOddSize,
                      where + " bytes during the run, not a whole number of 136-byte headers");
      }
      ProgressSize(run.progress, now);
      SplitHeaders(run, size, now);
    }
  }
  if (FileReadFault() != 0)
    StopWithError(run, kErrorDevice, "PELLAM, reading " + run.messages_name);

  // 7. Every area file on the disk, and its name in ma, before the rename
  // makes them count.
  // The flush of the whole file system takes the names in ma with it.
  for (AreaFile& file : run.files) CloseAreaFile(run, file);
  if (run.journal > 0) DriveCommit(run.area_dir);
  if (const int16_t fault = FileWriteFault(); fault != 0) {
    StopWithError(run, fault, "PELLAM, flushing the area files in " + run.area_dir);
  }
  CheckSignal(run);

  // 8. Should the rename fail, messages.hdr keeps its name and a later run
  // would split it again: the area files go back as they were. The lock on
  // messages.hdr is held through it.
  if (const int16_t failure = FileRename(run.messages_name, run.old_name); failure != 0) {
    TellFailureReason();
    StopWithError(run, failure, "PELLAM, renaming " + run.messages_name + " to " + run.old_name);
  }
  run.renamed = true;
  // The rename is what makes the split count: its name on the disk, or a
  // numbered report. The journal goes only after it: a power cut must not
  // keep the removal and lose the rename. One left behind is removed by
  // the next run.
  DirCommit(run.data_dir);
  if (FileWriteFault() != 0) {
    RunTimeError(kErrorDevice,
                 "PELLAM, flushing " + run.data_dir + " after messages.hdr was renamed");
  }

  // 9. What nodes that had messages.hdr open append to messages.old now.
  const int holder = run.aborted ? 0 : TakeLateHeaders(run);
  FinishJournal(run);
  FileClose(run.messages);
  if (holder > 0) {
    RunTimeError(kErrorFileAccess,
                 "PELLAM, waiting for process " + std::to_string(holder) + " (" +
                     DosProcessName(holder) + ") to close " + run.old_name +
                     ": what it appends there from now on is not split");
  }

  // 10.
  ConsoleWriteLine("program is done");
  for (int i = 0; i < 4; ++i) ConsoleWriteLine("");
  ProgramEnd();
}
