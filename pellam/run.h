// What one PELLAM run holds: the names it works on, the area files it has
// met and what it wrote to each, the block in hand and the headers carried
// over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "pellam/journal.h"
#include "pellam/progress.h"
#include "pellam/writeout.h"

namespace pellam {

// Area files kept open at most; fewer when the descriptors run out first.
constexpr int kKeptOpenMost = 16384;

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
  char* block = nullptr;          // kBlockBytes, on large pages where there are any
  std::vector<int32_t> file_at;   // the area file of each header of the block
  std::vector<int32_t> order;     // the block's header indices, area file by area file
  std::string piece;              // one write's headers, gathered
  std::vector<int32_t> touched;   // files of the block in hand, first touch order
  char* carry = nullptr;          // kCarryBytes, on small pages
  std::vector<int32_t> carrying;  // files with headers carried
  std::vector<int32_t> keeping;   // files that may carry headers on, this block
  Progress progress;
  bool aborted = false;
  // Last, so that they are waited for before the rest goes.
  WriteOut write_out;
  BoardHashing board_hash;
};

}  // namespace pellam
