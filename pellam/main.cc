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
#include <cstdint>
#include <string>

#include "lib/boardowner.h"
#include "lib/converter.h"
#include "lib/fileaccess.h"
#include "pellam/areafiles.h"
#include "pellam/progress.h"
#include "pellam/run.h"
#include "pellam/runjournal.h"
#include "pellam/split.h"
#include "pellam/stops.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"

using namespace stormhold;
using namespace pellam;

namespace {

// What the journal takes of the drive at the least: one block.
constexpr int32_t kJournalBlock = 4096;

const char kTitle[] = "PELLAM.EXE   Stormhold message update utility for .12 -> .13 conversion";
const char kCouldNotOpen[] = "could not open MESSAGES.HDR, run this from that drive";
const char kNeedSpace[] = "you need more free drive space.  I need: ";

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

// The drive prefix and every name the run uses.
void NameTheFiles(Run& run) {
  run.drive = DrivePath();
  run.data_dir = DataPath();
  run.area_dir = run.data_dir + "ma\\";
  run.messages_name = run.data_dir + "messages.hdr";
  run.old_name = run.data_dir + "messages.old";
  run.journal_name = run.data_dir + "messages.jnl";
  run.area_template = run.area_dir + "msgs####.hdr";
  run.progress.terminal = ConsoleIsTerminal();
}

// Everything that must hold before messages.hdr is opened: ma there, no
// case twins, a run cut short put back, no split made before.
void CheckBeforeOpening(Run& run) {
  MakePathDirs(run.area_dir);
  CheckSignal(run);

  // Two files that DOS would take for one: either could be the one split
  // or renamed.
  for (const std::string* name : {&run.messages_name, &run.old_name}) {
    if (const std::string twins = FileCaseTwins(*name); !twins.empty()) {
      RunTimeError(kErrorFileExists, "PELLAM, two files for " + *name + ": " + twins);
    }
  }

  RecoverFromJournal(run);
  CheckSignal(run);

  // An existing messages.old means these headers were split before, and the
  // final rename could not succeed anyway: splitting again would append every
  // header a second time. Checked before messages.hdr is opened, so that a
  // run after a finished one does not even leave an empty messages.hdr.
  if (FileExists(run.old_name) != 0) {
    RunTimeError(kErrorFileExists, "PELLAM, checking for " + run.old_name +
                                       ": it exists already, so the headers were split before");
  }
}

// Opens messages.hdr and takes its size; a file that cannot be split, or a
// drive without room for its copy, ends the run before anything is written.
int32_t OpenMessages(Run& run) {
  // FileOpen refuses a link, a directory, a FIFO or a device here.
  run.messages = FileOpen(run.messages_name, kOpenSharedReadWrite);
  if (run.messages < 1) {
    ConsoleWriteLine(kCouldNotOpen);
    TellFailureReason();
    HoldMessage();
    CheckSignal(run);
    EndRefused();
  }

  // A file past 32-bit offsets reads as 0 bytes: it would be "split"
  // into nothing and renamed away.
  if (FileBeyondOffsets(run.messages) != 0) {
    FileClose(run.messages);
    RunTimeError(kErrorOverflow, "PELLAM, checking " + run.messages_name +
                                     ": it is 2 GiB or larger, beyond 32-bit offsets");
  }
  // Under the lock a node appends under: a header half written is never
  // taken for a cut one.
  const int32_t size = FileLengthWhole(run.messages, kMsgHeaderLength);
  CheckSignal(run);
  run.size_at_start = size;
  // The journal takes a block of its own beside the copy of the headers. A
  // count at the cap only says "at least this much": the largest headers
  // file and the journal's block pass it, so the drive's wider count decides.
  const int32_t free_bytes = DiskFreeBytes(run.drive);
  const int64_t free_wide = free_bytes == kDiskFreeCap ? DiskFreeBytesWide(run.drive) : free_bytes;
  if (free_bytes < size || free_wide - size < kJournalBlock) {
    std::string line = kNeedSpace;
    AppendConsoleNumber(line, size);
    ConsoleWriteLine(line);
    HoldMessage();
    CheckSignal(run);
    EndRefused();
  }
  // A short last header would be padded with stale buffer bytes.
  if (size % kMsgHeaderLength != 0) {
    FileClose(run.messages);
    std::string where = "PELLAM, checking " + run.messages_name + ": it is";
    AppendDecimal(where, size);
    RunTimeError(kErrorBadRecordLength, where + " bytes, not a whole number of 136-byte headers");
  }
  return size;
}

// The split: the area files met and journaled, then the headers; then what
// a node appended while the split ran, under a lock on the whole file that
// is held through the rename.
void SplitMessages(Run& run, int32_t size) {
  // The journal's hash of the board, beside the first block's read.
  if (size > 0) run.board_hash.Start(run.messages, size);
  // Only the area files' names: other entries in ma/ cost no memory.
  FileNamesCached(run.area_dir, pellam::IsAreaFileName);
  FileReadFaultClear();
  FileWriteFaultClear();
  FileWaitStoppedClear();
  ProgressSize(run.progress, size);
  SplitHeaders(run, 0, size);

  if (!run.aborted) {
    // Under a live upgrade the .12 nodes are to end before messages.hdr is
    // renamed; what they post meanwhile is split below.
    HoldBeforeSwitch();
    CheckSignal(run);
    LockMessages(run);
    if (FileBeyondOffsets(run.messages) != 0) {
      StopWithError(
          run, kErrorOverflow,
          "PELLAM, checking " + run.messages_name + ": it grew to 2 GiB or more during the run");
    }
    const int32_t now = FileLength(run.messages, 1);
    if (now > size) {
      if ((now - size) % kMsgHeaderLength != 0) {
        std::string where = "PELLAM, checking " + run.messages_name + ": it grew to";
        AppendDecimal(where, now);
        StopWithError(run, kErrorBadRecordLength,
                      where + " bytes during the run, not a whole number of 136-byte headers");
      }
      ProgressSize(run.progress, now);
      SplitHeaders(run, size, now);
    }
  }
  if (FileReadFault() != 0)
    StopWithError(run, kErrorDevice, "PELLAM, reading " + run.messages_name);
}

// Should the rename fail, messages.hdr keeps its name and a later run
// would split it again: the area files go back as they were. The lock on
// messages.hdr is held through it.
void RenameMessages(Run& run) {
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
}

// What nodes that had messages.hdr open append to messages.old now; then
// the journal goes.
void TakeLateAndFinish(Run& run) {
  const int holder = run.aborted ? 0 : TakeLateHeaders(run);
  FinishJournal(run);
  FileClose(run.messages);
  if (holder > 0) {
    RunTimeError(kErrorFileAccess, "PELLAM, waiting for process " + std::to_string(holder) + " (" +
                                       DosProcessName(holder) + ") to close " + run.old_name +
                                       ": what it appends there from now on is not split");
  }
}

}  // namespace

int main(int argc, char** argv) {
  ProgramStart();
  ProgramOptions(argc, argv, "pellam", kHelp);
  SharingRetry(5000, 5);
  Run run;
  NameTheFiles(run);
  ConverterWorksAsOwner("PELLAM", DataDir());
  ShowTitle(kTitle);
  CheckBeforeOpening(run);
  const int32_t size = OpenMessages(run);
  SplitMessages(run, size);
  // Every area file on the disk, and its name in ma, before the rename
  // makes them count.
  CommitAreaFiles(run);
  CheckSignal(run);
  RenameMessages(run);
  TakeLateAndFinish(run);
  ShowDone();
  ProgramEnd();
}
