// PELLAM: the .12 -> .13 message update. Splits the board's one message
// header file, bbs\sys_use\data\messages.hdr, into one header file per
// message area, bbs\sys_use\data\ma\msgs####.hdr, and keeps the old file as
// messages.old. Every header is copied byte for byte.
//
// A run that cannot finish (a write fault, an area file that will not open,
// a failed final rename) puts every area file back the way it found it and
// leaves messages.hdr under its name, so that the operator can simply run
// PELLAM again once the cause is fixed.
#include <climits>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/fileaccess.h"
#include "lib/textprims.h"
#include "platform/console.h"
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

constexpr uint16_t kHeaderLength = sizeof(MsgHeaderRecord);
constexpr uint16_t kKeyEsc = 27;
// Run-time error numbers of the stops PELLAM makes itself.
constexpr int16_t kErrorOverflow = 6;
constexpr int16_t kErrorFileAccess = 75;
constexpr int16_t kNoHandle = -1;
// Where "####" starts in "X:\bbs\sys_use\data\ma\msgs####.hdr", from 1.
constexpr int16_t kAreaDigitsAt = 28;

const char kTitle[] = "PELLAM.EXE   Stormhold message update utility for .12 -> .13 conversion";
const char kCouldNotOpen[] = "could not open MESSAGES.HDR, run this from that drive";
const char kNeedSpace[] = "you need more free drive space.  I need: ";

// An area file as the run first found it, so that it can be put back.
struct AreaFileBefore {
  std::string name;
  int32_t size = 0;
  bool existed = false;
};

// The area files this run has touched, in the order of first touch; `index`
// finds an entry by the four characters that vary in its name.
struct TouchedAreaFiles {
  std::vector<AreaFileBefore> files;
  std::unordered_map<uint32_t, size_t> index;
};

int16_t AreaNumber(const MsgHeaderRecord& header) {
  return static_cast<int16_t>(
      static_cast<uint16_t>(header.area_number[0] | (header.area_number[1] << 8)));
}

// A blank or a minus sign, then the digits without leading zeros.
void AppendDecimal(std::string& text, int32_t n) {
  int64_t v = n;
  text.push_back(v < 0 ? '-' : ' ');
  if (v < 0) v = -v;
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (count > 0) text.push_back(digits[--count]);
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
void SetAreaName(std::string& name, int16_t area, std::string& scratch) {
  static const std::string kHashes = "####";
  const auto v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(area) + 10000));
  scratch.clear();
  AppendDecimal(scratch, v);
  if (scratch.size() > 4) scratch.erase(0, scratch.size() - 4);
  // The name is reused from header to header: a short part must not leave
  // the previous area's characters behind.
  if (scratch.size() < 4) PutText(name, kAreaDigitsAt, kHashes);
  PutText(name, kAreaDigitsAt, scratch);
}

uint32_t AreaKey(const std::string& name) {
  uint32_t key = 0;
  for (int i = 0; i < 4; ++i) {
    key = (key << 8) | static_cast<uint8_t>(name[static_cast<size_t>(kAreaDigitsAt - 1 + i)]);
  }
  return key;
}

// Appends one header at the end of the area file `name`. The first time the
// run touches a file, its size (and whether it was there at all) is kept for
// PutBackAreaFiles. Gives 0, or the run-time error that stops the split: 75
// when the file cannot be opened, 6 when one more header would take it past
// 32-bit offsets (its length would then read as 0 and the next header would
// land on the first).
int16_t AppendHeader(const std::string& name, const MsgHeaderRecord& header,
                     TouchedAreaFiles& touched) {
  const uint32_t key = AreaKey(name);
  const bool first_touch = touched.index.find(key) == touched.index.end();
  const bool existed = first_touch && FileExists(name) != 0;
  const int16_t handle = FileOpen(name, kOpenSharedReadWrite);
  if (handle < 1) return kErrorFileAccess;
  const int32_t size = FileLength(handle, 1);
  if (FileBeyondOffsets(handle) != 0 || size > INT32_MAX - kHeaderLength) {
    FileClose(handle);
    return kErrorOverflow;
  }
  if (first_touch) {
    touched.index.emplace(key, touched.files.size());
    touched.files.push_back(AreaFileBefore{name, size, existed});
  }
  FileWriteBlock(handle, size, kHeaderLength, &header);
  FileClose(handle);
  return 0;
}

// Cuts every touched area file back to its size before the run and removes
// the ones the run created. False when a file could not be reopened, cut or
// removed. The caller has taken the write fault that stopped the run.
bool PutBackAreaFiles(const TouchedAreaFiles& touched) {
  bool all = true;
  const MsgHeaderRecord unused{};
  for (const AreaFileBefore& file : touched.files) {
    if (!file.existed) {
      FileErase(file.name);
      if (FileExists(file.name) != 0) all = false;
      continue;
    }
    const int16_t handle = FileOpen(file.name, kOpenSharedReadWrite);
    if (handle < 1) {
      all = false;
      continue;
    }
    FileWriteFaultClear();
    FileWriteBlock(handle, file.size, 0, &unused);  // length 0 sets the end
    if (FileWriteFault() != 0) all = false;
    FileClose(handle);
  }
  return all;
}

// Stops the run after the split has begun: area files put back first.
[[noreturn]] void StopAfterPuttingBack(int16_t messages, const TouchedAreaFiles& touched,
                                       int number, const std::string& where) {
  if (messages != kNoHandle) FileClose(messages);
  const bool all = PutBackAreaFiles(touched);
  RunTimeError(number, where + (all ? "; area files put back as they were before the run"
                                    : "; some area files could not be put back"));
}

// Holds a message on the screen for about three seconds.
void HoldMessage() {
  ConsoleFlush();
  RetryPause();
  RetryPause();
  RetryPause();
}

}  // namespace

int main() {
  ProgramStart();
  SharingRetry(5000, 5);

  // 1. The drive prefix and every name the run uses.
  std::string drive = "C:\\";
  drive[0] = static_cast<char>('A' + CurrentDrive());
  const std::string data_dir = drive + "bbs\\sys_use\\data\\";
  const std::string area_dir = data_dir + "ma\\";
  const std::string messages_name = data_dir + "messages.hdr";
  const std::string old_name = data_dir + "messages.old";
  std::string area_name = area_dir + "msgs####.hdr";

  // 2.
  ConsoleClearScreen();
  ConsoleWriteLine("");
  ConsoleWriteLine("");
  ConsoleWriteLine(kTitle);

  // 3.
  MakePathDirs(area_dir);

  // An existing messages.old means these headers were split before, and the
  // final rename could not succeed anyway: splitting again would append every
  // header a second time. Checked before messages.hdr is opened, so that a
  // run after a finished one does not even leave an empty messages.hdr.
  if (FileExists(old_name) != 0) {
    RunTimeError(58, "PELLAM, checking for " + old_name +
                         ": it exists already, so the headers were split before");
  }

  // 4.
  const int16_t messages = FileOpen(messages_name, kOpenSharedReadWrite);
  if (messages < 1) {
    ConsoleWriteLine(kCouldNotOpen);
    HoldMessage();
    ProgramEnd();
  }

  // 5. A file past 32-bit offsets reads as 0 bytes: it would be "split"
  // into nothing and renamed away.
  if (FileBeyondOffsets(messages) != 0) {
    FileClose(messages);
    RunTimeError(kErrorOverflow, "PELLAM, checking " + messages_name +
                                     ": it is 2 GiB or larger, beyond 32-bit offsets");
  }
  const int32_t size = FileLength(messages, 1);
  const int32_t free_bytes = DiskFreeBytes(drive);
  if (free_bytes < size) {
    std::string line = kNeedSpace;
    AppendConsoleNumber(line, size);
    ConsoleWriteLine(line);
    HoldMessage();
    ProgramEnd();
  }
  // A short last header would be padded with stale buffer bytes.
  if (size % kHeaderLength != 0) {
    FileClose(messages);
    std::string where = "PELLAM, checking " + messages_name + ": it is";
    AppendDecimal(where, size);
    RunTimeError(59, where + " bytes, not a whole number of 136-byte headers");
  }

  // 6. The split.
  TouchedAreaFiles touched;
  MsgHeaderRecord header{};
  std::string progress;
  std::string area_part;
  FileWriteFaultClear();
  int32_t offset = 0;
  while (offset < size) {
    ConsoleCursorTo(1, 1);
    progress.clear();
    AppendConsoleNumber(progress, offset);
    progress += " of ";
    AppendConsoleNumber(progress, size);
    ConsoleWriteLine(progress);

    FileReadBlock(messages, offset, kHeaderLength, &header);
    SetAreaName(area_name, AreaNumber(header), area_part);
    switch (AppendHeader(area_name, header, touched)) {
      case 0:
        break;
      case kErrorFileAccess:
        StopAfterPuttingBack(messages, touched, kErrorFileAccess, "PELLAM, opening " + area_name);
      default:
        StopAfterPuttingBack(messages, touched, kErrorOverflow,
                             "PELLAM, appending to " + area_name + ": it would pass 32-bit offsets");
    }
    // A write that failed or fell short must never end in "program is done".
    if (const int16_t fault = FileWriteFault(); fault != 0) {
      StopAfterPuttingBack(messages, touched, fault, "PELLAM, appending to " + area_name);
    }
    offset += kHeaderLength;

    if (KeyPoll() == kKeyEsc) {
      ConsoleWriteLine("aborted");
      offset = size;
    }
  }

  // 7.
  FileClose(messages);

  // 8. Should the rename fail, messages.hdr keeps its name and a later run
  // would split it again: the area files go back as they were.
  if (const int16_t failure = FileRename(messages_name, old_name); failure != 0) {
    StopAfterPuttingBack(kNoHandle, touched, failure,
                         "PELLAM, renaming " + messages_name + " to " + old_name);
  }

  // 9.
  ConsoleWriteLine("program is done");
  for (int i = 0; i < 4; ++i) ConsoleWriteLine("");
  ProgramEnd();
}
