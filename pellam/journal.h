// PELLAM's journal, messages.jnl: what it holds, how it is read, and the
// put-back of the area files it names.
//
// The journal is sections, each a few lines ended by "end", the count of
// its lines and a checksum of them. The first names the board by what it
// holds, not where it lies: the run's random identity, and messages.hdr's
// length and a hash of its bytes up to that length (nodes only append to
// it, so those stay; a board copied, moved or mounted elsewhere is the same
// board). Journals of earlier versions named the data directory and
// messages.hdr by device and inode and printed only messages.hdr's first
// and last bytes; they are still read. Then the area files, met block by block:
// each name in ma and its size before the run, or "new". A put-back that
// keeps bytes other nodes appended writes a cut section first: the bytes
// it keeps, so that a put-back cut short can be finished. A finished split
// empties the journal before it removes it.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "lib/boardfiles.h"

namespace pellam {

using stormhold::kMsgHeaderLength;
// messages.hdr's first and last bytes printed for the board's identity.
constexpr int32_t kPrintBytes = 4096;

// The run identity's length in hex digits (128 random bits).
constexpr size_t kRunIdDigits = 32;

struct BoardIdentity {
  // An earlier version's journal: the board by device and inode, and prints
  // of messages.hdr's first and last bytes instead of the hash of them all.
  bool by_place = false;
  std::string run;  // kRunIdDigits hex digits (not by_place)
  uint64_t dir_device = 0;
  uint64_t dir_inode = 0;
  uint64_t hdr_device = 0;
  uint64_t hdr_inode = 0;
  int32_t length = 0;  // messages.hdr's, when the journal was begun
  uint64_t first_print = 0;
  uint64_t last_print = 0;
  uint64_t content = 0;  // hash of messages.hdr's [0, length) (not by_place)
  // Its kind: a LaneHash (journals of this version, the line's fifth field
  // "4"), or a ContentHash (earlier ones, four fields).
  bool four_lanes = false;
  bool operator==(const BoardIdentity&) const = default;
};

struct JournalEntry {
  std::string name;  // in ma
  bool existed = false;
  int32_t size = 0;  // before the run, when it existed
};

// A put-back of an area file under way: [from, to) becomes `kept`.
// `old_print` is of the bytes [from + kept's length, to) before it, which a
// put-back that wrote `kept` but was cut short before the end still has.
struct JournalCut {
  std::string name;
  int32_t from = 0;
  int32_t to = 0;
  uint64_t old_print = 0;
  std::string kept;
};

struct Journal {
  BoardIdentity identity;
  std::vector<JournalEntry> entries;
  std::vector<JournalCut> cuts;  // in the order written
};

enum class JournalRead {
  kWhole,         // every section whole, but perhaps a torn last one
  kNothingWhole,  // not one section was finished: no file was touched
  kBad,           // not a journal of PELLAM's: never applied
};

struct JournalParse {
  JournalRead result = JournalRead::kBad;
  Journal journal;
  std::string problem;     // for kBad: what is wrong, naming the first bad entry
  size_t whole_bytes = 0;  // the whole sections' bytes, before a torn last one
};

JournalParse ParseJournal(const std::string& text);

std::string IdentitySection(const BoardIdentity& identity);
std::string EntrySection(const std::vector<JournalEntry>& entries);
std::string CutSection(const JournalCut& cut);

// The 4 characters PELLAM puts in "msgs####.hdr" for an area, and whether a
// name is one it makes.
std::string AreaNamePart(int16_t area);
using stormhold::IsAreaFileName;

// A hash of bytes carried on over pieces: 8 bytes a step, so that all of
// messages.hdr costs little more than its read. Pieces must be whole
// multiples of 8 bytes but for the last.
struct ContentHash {
  uint64_t state = 0x6a09e667f3bcc908ULL;
  uint64_t bytes = 0;
  void Add(const char* data, size_t length);
  uint64_t Value() const;
};

// The same in four lanes taken 8 bytes each in turn, so that the steps of
// one lane do not wait for another's: a hash of all of messages.hdr costs
// less than its read. Pieces must be whole multiples of 32 bytes but for
// the last.
struct LaneHash {
  uint64_t lanes[4] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                       0xa54ff53a5f1d36f1ULL};
  uint64_t bytes = 0;
  void Add(const char* data, size_t length);
  uint64_t Value() const;
};

// A new run's identity: random hex digits, or `given` (the command's,
// which it records too) when that is kRunIdDigits lower-case hex digits.
std::string NewRunId(const std::string& given);
bool IsRunId(const std::string& text);

// A print of bytes, carried on over pieces from kPrintStart.
constexpr uint64_t kPrintStart = 14695981039346656037ULL;
uint64_t Print(const char* bytes, size_t length, uint64_t print = kPrintStart);

// ---- On the board ----

// The identity of the board as it is now, messages.hdr open as `messages`
// and read up to `length`, for the run `run`; false on a read fault.
bool IdentityNow(int16_t messages, const std::string& run, int32_t length, BoardIdentity* identity);

// The hash IdentityNow takes, of messages.hdr (open as `messages`) up to
// `length`, taken on a thread of its own while the run reads its first
// block and meets its area files: the run waits only for what is left of
// it when the journal is first written.
class BoardHashing {
 public:
  BoardHashing() = default;
  BoardHashing(const BoardHashing&) = delete;
  BoardHashing& operator=(const BoardHashing&) = delete;
  ~BoardHashing() { Wait(); }
  void Start(int16_t messages, int32_t length);
  void Wait();
  // The identity for the run `run`, as IdentityNow gives it: the hash begun
  // for this length, else one taken now. False on a read fault.
  bool Identity(int16_t messages, const std::string& run, int32_t length, BoardIdentity* identity);

 private:
  std::thread thread_;
  int32_t length_ = -1;  // of the hash begun
  uint64_t hash_ = 0;
  bool read_ = false;
};

// "" when `journal` names this board (messages.hdr open as `messages`),
// else what differs.
std::string IdentityMismatch(const BoardIdentity& journal, int16_t messages,
                             const std::string& data_dir);

struct JournalFile {
  std::string name;
  int16_t handle = -1;
  int32_t end = 0;
};

// Appends a section and flushes it: false on a failure, noted as a write
// fault, or when a stop ended a wait for the lock.
bool AppendSection(JournalFile& journal, const std::string& section);

// Takes the run's bytes out of an area file, open as `handle`: of
// [from, seen) it keeps `kept` (what other nodes appended, in order), and
// whatever came after `seen` meanwhile. Under a lock over the whole file.
// Nothing kept: the file is cut back to `from`, or removed when
// `remove_when_nothing_kept` (a file the run made); else a cut section goes
// into the journal before the file is rewritten.
struct PutBack {
  bool ok = true;        // false: the file could not be put back
  bool changed = false;  // something of the run's was taken out
  bool removed = false;  // the file was removed
};
PutBack PutBackFile(JournalFile& journal, const std::string& dos_name,
                    const std::string& short_name, int16_t handle, int32_t from, int32_t seen,
                    std::string kept, bool remove_when_nothing_kept);

struct Recovery {
  bool all = true;      // every file put back
  int cut = 0;          // area files cut back
  int removed = 0;      // area files the cut-short run made, removed
  int64_t debris = 0;   // bytes a crash left that were no post: zeros, torn pieces, other areas'
  std::string failure;  // the first file that could not be put back, why
};

// Puts back every area file of a journal that passed its checks, after a
// run cut short: the cuts under way finished, and out of each other file's
// tail beyond its journaled size the run's own headers taken (copies of
// messages.hdr's headers for it; `messages` open) and the crash's debris
// (zeros, torn pieces, headers of other areas); only whole headers of that
// file's own area that the run did not write are kept, in their order. `area_dir` is the DOS path
// of ma with its separator. The journal, open as `journal`, takes new cuts.
Recovery PutBackFromJournal(const Journal& parsed, JournalFile& journal, int16_t messages,
                            const std::string& area_dir);

// The first entry of the journal that cannot be applied as it stands: a
// name that is a link or not a plain file, a name twice. "" when none.
std::string EntryProblem(const Journal& parsed, const std::string& area_dir);

}  // namespace pellam
