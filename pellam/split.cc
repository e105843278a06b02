#include "pellam/split.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/boardfiles.h"
#include "lib/converter.h"
#include "lib/fileaccess.h"
#include "pellam/areafiles.h"
#include "pellam/stops.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "platform/memory.h"
#include "platform/process.h"

using namespace stormhold;

namespace pellam {

namespace {

#ifndef PELLAM_TEST_BLOCKS
// Headers read at a time. Each write's headers are gathered from the block
// in hand and the headers carried over, so this, the carry block, two
// indices per header and a block's progress lines bound the run's memory,
// however large the board.
constexpr int32_t kBlockBytes = (32 << 20) / kMsgHeaderLength * kMsgHeaderLength;
// The most whole headers one block write takes (its count is 16-bit).
constexpr uint16_t kWriteMost = 0xFFFF / kMsgHeaderLength * kMsgHeaderLength;
// An area file's headers short of a full write at the end of a block are
// carried over to the next block, as far as they fit here (the fewest
// first): every write the file system takes costs as much as copying tens
// of kilobytes. A file writes all it carries with the next block, so the
// carried headers are copied once and the next block's fit in their place.
constexpr int32_t kCarryBytes = (8 << 20) / kMsgHeaderLength * kMsgHeaderLength;
#else
// A build for the tests only: blocks, writes and the carry of a few
// headers, so that a board of a few headers takes every path a large one
// takes.
constexpr int32_t kBlockBytes = 4 * kMsgHeaderLength;
constexpr uint16_t kWriteMost = 3 * kMsgHeaderLength;
constexpr int32_t kCarryBytes = 2 * kMsgHeaderLength;
#endif
constexpr int32_t kWriteMostHeaders = kWriteMost / kMsgHeaderLength;
// A block is read this much at a time, and the area numbers taken from each
// piece while it is still in the cache.
constexpr int32_t kReadPiece = kWriteMost;
// How many headers ahead the gather asks for the next one it will copy.
constexpr int32_t kGatherAhead = 12;

int16_t AreaNumberAt(const char* block, size_t header_start) {
  return GetLe16(block + header_start + kMsgHeaderAreaAt);
}

// Reads the block at `at` a piece at a time and notes the area file of each
// header while its piece is still in the cache.
void ReadBlock(Run& run, int32_t at, int32_t length) {
  run.file_at.resize(static_cast<size_t>(length / kMsgHeaderLength));
  size_t h = 0;
  for (int32_t done = 0; done < length;) {
    const auto piece = static_cast<uint16_t>(std::min(length - done, kReadPiece));
    FileReadBlock(run.messages, at + done, piece, run.block + done);
    // What was not read must not be written as if it were.
    if (FileReadFault() != 0)
      StopWithError(run, kErrorDevice, "PELLAM, reading " + run.messages_name);
    done += piece;
    for (const size_t read = static_cast<size_t>(done / kMsgHeaderLength); h < read; ++h) {
      run.file_at[h] = FileOfArea(run, AreaNumberAt(run.block, h * kMsgHeaderLength));
    }
  }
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
    std::memcpy(to, run.carry + file.carry_at + static_cast<size_t>(first) * kMsgHeaderLength,
                static_cast<size_t>(carried) * kMsgHeaderLength);
    to += static_cast<size_t>(carried) * kMsgHeaderLength;
    first += carried;
  }
  if (first >= last) return;
  const int32_t* index = run.order.data() + file.order_at + (first - file.carried);
  const int32_t* const end = index + (last - first);
  const int32_t* const all = run.order.data() + file.order_at + file.count;
  for (; index < end; ++index, to += kMsgHeaderLength) {
    // Asking for a header a few ahead hides part of the wait for memory.
    if (all - index > kGatherAhead) {
      const char* ahead = run.block + static_cast<size_t>(index[kGatherAhead]) * kMsgHeaderLength;
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + kMsgHeaderLength - 1);
    }
    std::memcpy(to, run.block + static_cast<size_t>(*index) * kMsgHeaderLength, kMsgHeaderLength);
  }
}

// Appends the file's headers in hand from `first` up to `last`, in locked
// writes of up to 481 whole headers: a reader never sees part of one. Each
// write's headers are gathered from where they lie.
void WriteInHand(Run& run, AreaFile& file, int32_t first, int32_t last) {
  if (first >= last) return;
  const int32_t length = (last - first) * kMsgHeaderLength;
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
    const auto piece = static_cast<uint16_t>(headers * kMsgHeaderLength);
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

// A file the last block has written all it holds to goes on to the disk
// while the others are written.
void SendOn(Run& run, const AreaFile& file) {
  if (file.handle >= 1 && !file.wrote.empty()) run.write_out.Add(file.handle);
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
  int64_t room = kCarryBytes / kMsgHeaderLength;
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
    if (last_block) SendOn(run, file);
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
      carry_used += static_cast<size_t>(file.keep) * kMsgHeaderLength;
      run.carrying.push_back(index);
    }
    if (last_block) SendOn(run, file);
    CheckSignal(run);
  }
}

// The block, once, on large pages where there are any, and the carry.
void ReserveBlocks(Run& run) {
  run.block = MemoryBlockAllocate(kBlockBytes);
  // The carry is written and read in order, never walked at random: on
  // small pages its first touch costs the same every run.
  run.carry = MemoryBlockAllocate(kCarryBytes, false);
  if (run.block == nullptr || run.carry == nullptr) {
    StopWithError(run, kErrorOutOfMemory,
                  "PELLAM, reserving 40 MiB to split " + run.messages_name + " in");
  }
}

// Takes the block's `count` headers at `at` one by one: its progress line,
// its area file readied and counted, a key polled. Gives how many were
// taken: fewer when ESC ended the split.
int32_t TakeBlockHeaders(Run& run, int32_t at, int32_t count) {
  run.touched.clear();
  ++run.block_number;
  bool polling = true;
  for (int32_t h = 0; h < count; ++h) {
    CheckSignal(run);
    ProgressAt(run.progress, at + h * kMsgHeaderLength);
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
        return h + 1;
      }
      polling = key != 0;
    }
  }
  return count;
}

// The block's first `handled` headers listed area file by area file, in
// file order.
void OrderBlock(Run& run, int32_t handled) {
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
}

}  // namespace

// Splits the headers in [from, to), one block at a time. Each header takes
// one key, as long as keys are waiting; once none is, the rest of the block
// is not polled (a key typed now is seen with the next block). ESC ends the
// split after the header in hand.
void SplitHeaders(Run& run, int32_t from, int32_t to) {
  if (run.block == nullptr && from < to) ReserveBlocks(run);
  for (int32_t at = from; at < to && !run.aborted;) {
    const int32_t length = std::min(kBlockBytes, to - at);
    const size_t first_new = run.files.size();
    ReadBlock(run, at, length);
    CheckSignal(run);
    MeetAreaFiles(run, first_new);
    OrderBlock(run, TakeBlockHeaders(run, at, length / kMsgHeaderLength));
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

namespace {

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
  if (FileBeyondOffsets(run.messages) != 0 || (length - late.split_to) % kMsgHeaderLength != 0) {
    std::string where = "PELLAM, checking " + run.old_name + ": it grew to";
    AppendDecimal(where, length);
    StopWithError(run, kErrorBadRecordLength,
                  where + " bytes after the rename, not a whole number of 136-byte headers");
  }
  ProgressSize(run.progress, length);
  SplitHeaders(run, late.split_to, length);
  late.split_to = length;
  return true;
}

}  // namespace

int TakeLateHeaders(Run& run) {
  LateHeaders late{&run, FileLength(run.messages, 1)};
  const int holder = FileTakeLateWrites(run.messages, run.old_name, TakeLate, &late);
  if (holder == -2) StopOnSignal(run);
  if (FileReadFault() != 0) StopWithError(run, kErrorDevice, "PELLAM, reading " + run.old_name);
  CommitAreaFiles(run);
  return holder;
}

}  // namespace pellam
