// VESTOR: converts the board's message areas, msgbases.dat, from 108-byte
// .12 records to 194-byte .13 records, taking each area's echo name out of
// echos.dat into its record. The old files stay behind as .old.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "lib/fileaccess.h"
#include "lib/filesplice.h"
#include "lib/flagsdates.h"
#include "lib/textprims.h"
#include "platform/console.h"
#include "platform/process.h"
#include "vestor/records.h"

using namespace stormhold;

namespace {

constexpr uint16_t kEsc = 27;

// Run-time error numbers of the stops VESTOR makes itself.
constexpr int kErrorOverflow = 6;
constexpr int kErrorTargetExists = 58;
constexpr int kErrorBadRecordLength = 59;
constexpr int kErrorFileAccess = 75;

std::string RenameWhere(const std::string& from, const std::string& to) {
  return "VESTOR, renaming " + from + " to " + to;
}

void RenameOrStop(const std::string& from, const std::string& to) {
  const int16_t error = FileRename(from, to);
  if (error != 0) RunTimeError(error, RenameWhere(from, to));
}

// Fills record.echo_name from the first echo record that carries `area`.
// A last piece too short to hold an area number belongs to no area.
void FindEchoName(const std::string& echo_text, int16_t area, MsgAreaRecord13& record) {
  const int32_t length = static_cast<int32_t>(echo_text.size());
  for (int32_t p = 1; p + 1 <= length; p += kEchoRecordLength) {
    if (WordAt(echo_text, static_cast<int16_t>(p)) != area) continue;
    std::string name =
        echo_text.substr(static_cast<size_t>(p - 1 + kEchoNameOffset), kEchoNameWidth);
    ToCapitals(name);
    std::memcpy(record.echo_name, name.data(), name.size());
    return;
  }
}

}  // namespace

int main() {
  ProgramStart();
  SharingRetry(5000, 5);

  const std::string drive = std::string(1, static_cast<char>('A' + CurrentDrive())) + ":\\";
  const std::string areas_name = drive + "bbs\\sys_use\\data\\msgbases.dat";
  const std::string echos_name = drive + "bbs\\sys_use\\data\\echos.dat";
  const std::string new_name = drive + "bbs\\sys_use\\data\\msgbases.new";
  const std::string old_areas_name = drive + "bbs\\sys_use\\data\\msgbases.old";
  const std::string old_echos_name = drive + "bbs\\sys_use\\data\\echos.old";

  ConsoleClearScreen();
  ConsoleWriteLine("");
  ConsoleWriteLine("");
  ConsoleWriteLine("VESTOR.EXE   Stormhold message area update utility for .12 -> .13 conversion");

  // A rename that fails half-way would leave .13 areas under the .12 name
  // next to echos.dat, and the next run would read them as .12. So every
  // target is checked before anything is opened (an open creates a missing
  // file). msgbases.dat, the second target, is freed by the first rename.
  if (FileExists(old_areas_name) != 0) {
    RunTimeError(kErrorTargetExists, RenameWhere(areas_name, old_areas_name));
  }
  if (FileExists(old_echos_name) != 0) {
    RunTimeError(kErrorTargetExists, RenameWhere(echos_name, old_echos_name));
  }

  const int16_t areas = FileOpen(areas_name, kOpenSharedReadWrite);
  if (areas < 1) {
    ConsoleWriteLine("could not open MSGBASES.DAT, run this from that drive");
    ConsoleFlush();
    RetryPause();
    RetryPause();
    RetryPause();
    ProgramEnd();
  }

  // A partial last record would be converted from whatever the buffer held
  // before; a file too large for 32-bit offsets once converted cannot be
  // written. Both stop here, before anything is written.
  const int32_t areas_size = FileLength(areas, 1);
  if (FileBeyondOffsets(areas) != 0) {
    RunTimeError(kErrorOverflow,
                 "VESTOR, " + areas_name + " is 2 GiB or larger, too large to convert");
  }
  if (areas_size % kAreaRecord12Length != 0) {
    RunTimeError(kErrorBadRecordLength,
                 "VESTOR, " + areas_name + " is " + std::to_string(areas_size) +
                     " bytes, not a whole number of 108-byte records");
  }
  if (static_cast<int64_t>(areas_size) / kAreaRecord12Length * kAreaRecord13Length >
      std::numeric_limits<int32_t>::max()) {
    RunTimeError(kErrorOverflow, "VESTOR, " + areas_name + " is " + std::to_string(areas_size) +
                                     " bytes, too large to convert");
  }

  // The conversion retires echos.dat: going on without its names would
  // lose them from the converted areas.
  const int16_t echos = FileOpen(echos_name, kOpenSharedReadWrite);
  if (echos < 1) RunTimeError(kErrorFileAccess, "VESTOR, opening " + echos_name);
  int32_t echos_size = FileLength(echos, 1);
  // Only the first 32767 bytes are read of any larger file, this one too.
  if (FileBeyondOffsets(echos) != 0) echos_size = std::numeric_limits<int32_t>::max();
  std::string echo_text;
  BlankBufferLong(echo_text, echos_size);
  FileReadText(echos, 0, echo_text);
  FileClose(echos);

  const int16_t converted = FileOpen(new_name, kOpenSharedReadWrite);
  if (converted < 1) RunTimeError(kErrorFileAccess, "VESTOR, opening " + new_name);

  MsgAreaRecord12 old_record{};
  MsgAreaRecord13 new_record{};
  int32_t read_offset = 0;
  int32_t write_offset = 0;
  int16_t record_number = 0;
  FileWriteFaultClear();
  while (read_offset < areas_size) {
    // 16 bits, as in echos.dat: the 32768th area is number -32768 there.
    record_number = static_cast<int16_t>(static_cast<int32_t>(record_number) + 1);
    FileReadBlock(areas, read_offset, kAreaRecord12Length, &old_record);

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
    if (read_offset == 0) {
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

    FindEchoName(echo_text, record_number, new_record);

    FileWriteBlock(converted, write_offset, kAreaRecord13Length, &new_record);
    read_offset += kAreaRecord12Length;
    write_offset += kAreaRecord13Length;

    if (KeyPoll() == kEsc) {
      ConsoleWriteLine("aborted");
      read_offset = areas_size;
    }
  }

  // A longer msgbases.new left by an earlier run ends with the last record
  // written now.
  FileWriteBlock(converted, write_offset, 0, &new_record);
  FileClose(areas);
  FileClose(converted);

  // Renaming a short or failed msgbases.new into place would lose areas.
  const int16_t fault = FileWriteFault();
  if (fault != 0) RunTimeError(fault, "VESTOR, writing " + new_name);

  RenameOrStop(areas_name, old_areas_name);
  RenameOrStop(new_name, areas_name);
  RenameOrStop(echos_name, old_echos_name);

  ConsoleWriteLine("program is done");
  ConsoleWriteLine("");
  ConsoleWriteLine("");
  ConsoleWriteLine("");
  ConsoleWriteLine("");
  ProgramEnd();
}
