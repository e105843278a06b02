#include "pellam/journal.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/fileaccess.h"
#include "platform/files.h"
#include "platform/process.h"

namespace pellam {

using namespace stormhold;

namespace {

// A tail is read this much at a time, and so are messages.hdr and the bytes
// a print is taken of.
constexpr int32_t kTailWindow = 64 * kMsgHeaderLength;
constexpr int32_t kScanBlock = 7710 * kMsgHeaderLength;  // about 1 MiB
constexpr int32_t kPrintPiece = 1 << 16;
constexpr int32_t kHashPiece = 1 << 20;

uint32_t Checksum(const char* bytes, size_t length) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < length; ++i) {
    h ^= static_cast<uint8_t>(bytes[i]);
    h *= 16777619u;
  }
  return h;
}

std::string Hex(uint64_t v, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = kDigits[v & 15];
  return s;
}

bool ReadHex(const std::string& text, size_t digits, uint64_t* value) {
  if (text.size() != digits) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

// Digits only, no sign, at most `most`.
bool ReadDecimal(const std::string& text, uint64_t most, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (most - d) / 10) return false;
    v = v * 10 + d;
  }
  *value = v;
  return true;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    const size_t blank = line.find(' ', at);
    fields.push_back(line.substr(at, blank - at));
    if (blank == std::string::npos) return fields;
    at = blank + 1;
  }
}

// A line of the journal as a message may show it: control bytes and
// anything beyond ASCII as \xNN.
std::string Shown(const std::string& line) {
  std::string s;
  for (char c : line.substr(0, 80)) {
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0x20 && b < 0x7F && c != '\\') {
      s.push_back(c);
    } else {
      s += "\\x" + Hex(b, 2);
    }
  }
  return line.size() > 80 ? s + "..." : s;
}

std::string Section(const std::string& body, size_t lines) {
  return body + "end " + std::to_string(lines) + " " + Hex(Checksum(body.data(), body.size()), 8) +
         "\n";
}

JournalParse Bad(std::string problem) {
  JournalParse p;
  p.result = JournalRead::kBad;
  p.problem = std::move(problem);
  return p;
}

bool ReadIdentity(const std::string& line, BoardIdentity* id) {
  const std::vector<std::string> f = Fields(line);
  uint64_t length = 0;
  if (f.size() == 4 || (f.size() == 5 && f[4] == "4")) {
    id->by_place = false;
    id->four_lanes = f.size() == 5;
    id->run = f[1];
    return f[0] == "board" && IsRunId(f[1]) && ReadDecimal(f[2], INT32_MAX, &length) &&
           ReadHex(f[3], 16, &id->content) && (id->length = static_cast<int32_t>(length), true);
  }
  id->by_place = true;
  return f.size() == 8 && f[0] == "board" && ReadDecimal(f[1], UINT64_MAX, &id->dir_device) &&
         ReadDecimal(f[2], UINT64_MAX, &id->dir_inode) &&
         ReadDecimal(f[3], UINT64_MAX, &id->hdr_device) &&
         ReadDecimal(f[4], UINT64_MAX, &id->hdr_inode) && ReadDecimal(f[5], INT32_MAX, &length) &&
         ReadHex(f[6], 16, &id->first_print) && ReadHex(f[7], 16, &id->last_print) &&
         (id->length = static_cast<int32_t>(length), true);
}

}  // namespace

void ContentHash::Add(const char* data, size_t length) {
  constexpr uint64_t kMul1 = 0x9e3779b97f4a7c15ULL, kMul2 = 0xff51afd7ed558ccdULL;
  size_t i = 0;
  uint64_t s = state;
  for (; i + 8 <= length; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    s ^= w * kMul1;
    s = (s << 31 | s >> 33) * kMul2;
  }
  if (i < length) {  // the last piece's odd bytes, and the count tells them apart
    uint64_t w = 0;
    std::memcpy(&w, data + i, length - i);
    s ^= (w ^ 0x5bd1e995ULL) * kMul1;
    s = (s << 31 | s >> 33) * kMul2;
  }
  state = s;
  bytes += length;
}

uint64_t ContentHash::Value() const {
  uint64_t h = state ^ bytes;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

namespace {

uint64_t Step(uint64_t s, uint64_t w) {
  s ^= w * 0x9e3779b97f4a7c15ULL;
  return (s << 31 | s >> 33) * 0xff51afd7ed558ccdULL;
}

uint64_t Finish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

}  // namespace

void LaneHash::Add(const char* data, size_t length) {
  uint64_t a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3];
  size_t i = 0;
  for (; i + 32 <= length; i += 32) {
    uint64_t w[4];
    std::memcpy(w, data + i, 32);
    a = Step(a, w[0]);
    b = Step(b, w[1]);
    c = Step(c, w[2]);
    d = Step(d, w[3]);
  }
  lanes[0] = a, lanes[1] = b, lanes[2] = c, lanes[3] = d;
  // The last piece's rest: whole words lane by lane, then the odd bytes,
  // marked as ContentHash marks them.
  for (size_t lane = 0; i < length; ++lane, i += 8) {
    uint64_t w = 0;
    if (i + 8 <= length) {
      std::memcpy(&w, data + i, 8);
    } else {
      std::memcpy(&w, data + i, length - i);
      w ^= 0x5bd1e995ULL;
    }
    lanes[lane] = Step(lanes[lane], w);
  }
  bytes += length;
}

uint64_t LaneHash::Value() const {
  uint64_t h = bytes;
  for (uint64_t lane : lanes) h = Step(h, Finish(lane));
  return Finish(h);
}

bool IsRunId(const std::string& text) {
  return text.size() == kRunIdDigits &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string NewRunId(const std::string& given) {
  if (IsRunId(given)) return given;
  std::random_device random;
  std::string id;
  while (id.size() < kRunIdDigits) id += Hex(random(), 8);
  return id.substr(0, kRunIdDigits);
}

uint64_t Print(const char* bytes, size_t length, uint64_t print) {
  for (size_t i = 0; i < length; ++i) {
    print ^= static_cast<uint8_t>(bytes[i]);
    print *= 1099511628211ULL;
  }
  return print;
}

std::string AreaNamePart(int16_t area) {
  const auto v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(area) + 10000));
  // Appended, not "-" + text: GCC 12 warns (falsely) about that in Release.
  std::string part(1, v < 0 ? '-' : ' ');
  part += std::to_string(v < 0 ? -static_cast<int32_t>(v) : v);
  if (part.size() > 4) part.erase(0, part.size() - 4);
  part.resize(4, '#');
  return part;
}

std::string IdentitySection(const BoardIdentity& id) {
  if (!id.by_place) {
    return Section("board " + id.run + " " + std::to_string(id.length) + " " + Hex(id.content, 16) +
                       (id.four_lanes ? " 4" : "") + "\n",
                   1);
  }
  const std::string line = "board " + std::to_string(id.dir_device) + " " +
                           std::to_string(id.dir_inode) + " " + std::to_string(id.hdr_device) +
                           " " + std::to_string(id.hdr_inode) + " " + std::to_string(id.length) +
                           " " + Hex(id.first_print, 16) + " " + Hex(id.last_print, 16) + "\n";
  return Section(line, 1);
}

std::string EntrySection(const std::vector<JournalEntry>& entries) {
  std::string body;
  for (const JournalEntry& e : entries) {
    body += e.name;
    body += e.existed ? ' ' + std::to_string(e.size) : std::string(" new");
    body += '\n';
  }
  return Section(body, entries.size());
}

std::string CutSection(const JournalCut& cut) {
  const std::string line = "cut " + cut.name + " " + std::to_string(cut.from) + " " +
                           std::to_string(cut.to) + " " + std::to_string(cut.kept.size()) + " " +
                           Hex(cut.old_print, 16) + "\n";
  return Section(line + cut.kept, 1);
}

namespace {

// One section as read: its lines, a cut's kept bytes, and what its "end"
// line gives.
struct RawSection {
  std::vector<std::string> lines;
  std::string kept;
  bool cut = false;
  bool ended = false;   // false: a power cut tore it
  size_t end_line = 0;  // where its "end" line starts
  std::string count, sum;
};

// Reads the section at `at` and moves `at` past it: "" or what is wrong.
std::string ReadSection(const std::string& text, size_t& at, int section, RawSection* s) {
  while (!s->ended) {
    const size_t line_end = text.find('\n', at);
    if (line_end == std::string::npos) break;  // torn
    std::string line = text.substr(at, line_end - at);
    if (line.compare(0, 4, "end ") == 0) {
      const std::vector<std::string> f = Fields(line);
      if (f.size() != 3) return "section " + std::to_string(section + 1) + " ends badly";
      s->end_line = at;
      s->count = f[1];
      s->sum = f[2];
      at = line_end + 1;
      s->ended = true;
      break;
    }
    if (s->cut) return "section " + std::to_string(section + 1) + ": a cut that does not end";
    at = line_end + 1;
    if (line.compare(0, 4, "cut ") == 0 && section > 0 && s->lines.empty()) {
      const std::vector<std::string> f = Fields(line);
      uint64_t length = 0;
      if (f.size() != 6 || !ReadDecimal(f[4], INT32_MAX, &length)) {
        return "section " + std::to_string(section + 1) + ": \"" + Shown(line) +
               "\" is not a cut PELLAM writes";
      }
      if (length > text.size() - at) break;  // torn
      s->kept = text.substr(at, static_cast<size_t>(length));
      at += static_cast<size_t>(length);
      s->cut = true;
    }
    s->lines.push_back(std::move(line));
  }
  return "";
}

// A cut section: "" or what is wrong.
std::string ReadCut(RawSection& s, const std::unordered_set<std::string>& named,
                    const std::string& where, Journal* journal) {
  const std::vector<std::string> f = Fields(s.lines[0]);
  JournalCut c;
  uint64_t from = 0, to = 0;
  c.name = f[1];
  if (!IsAreaFileName(c.name) || named.count(c.name) == 0 || !ReadDecimal(f[2], INT32_MAX, &from) ||
      !ReadDecimal(f[3], INT32_MAX, &to) || from > to || to - from < s.kept.size() ||
      !ReadHex(f[5], 16, &c.old_print)) {
    return where + ": \"" + Shown(s.lines[0]) + "\" is not a cut of an area file it names";
  }
  c.from = static_cast<int32_t>(from);
  c.to = static_cast<int32_t>(to);
  c.kept = std::move(s.kept);
  journal->cuts.push_back(std::move(c));
  return "";
}

// A section of area files, each named once in the whole journal: "" or
// what is wrong.
std::string ReadEntries(const RawSection& s, std::unordered_set<std::string>& named,
                        const std::string& where, Journal* journal) {
  for (const std::string& line : s.lines) {
    JournalEntry e;
    // Every name PELLAM writes is 12 characters, some with blanks in them.
    const bool shaped = line.size() > 13 && line[12] == ' ';
    e.name = shaped ? line.substr(0, 12) : line;
    const std::string value = shaped ? line.substr(13) : "";
    uint64_t size = 0;
    if (!IsAreaFileName(e.name)) {
      return where + ": \"" + Shown(line) + "\" names no area file PELLAM writes";
    }
    if (value == "new") {
      e.existed = false;
    } else if (ReadDecimal(value, INT32_MAX, &size)) {
      e.existed = true;
      e.size = static_cast<int32_t>(size);
    } else {
      return where + ": \"" + Shown(line) + "\" gives no size";
    }
    if (!named.insert(e.name).second) return where + ": " + e.name + " is named a second time";
    journal->entries.push_back(std::move(e));
  }
  return "";
}

}  // namespace

JournalParse ParseJournal(const std::string& text) {
  JournalParse parse;
  Journal& journal = parse.journal;
  std::unordered_set<std::string> named;
  size_t at = 0;
  int section = 0;
  while (at < text.size()) {
    const size_t start = at;
    RawSection s;
    if (std::string problem = ReadSection(text, at, section, &s); !problem.empty()) {
      return Bad(std::move(problem));
    }
    if (!s.ended) {
      // A power cut tore the last write: nothing of it was acted on.
      parse.result = section == 0 ? JournalRead::kNothingWhole : JournalRead::kWhole;
      parse.whole_bytes = start;
      return parse;
    }
    const std::string where = "section " + std::to_string(section + 1);
    if (s.count != std::to_string(s.lines.size()) ||
        s.sum != Hex(Checksum(text.data() + start, s.end_line - start), 8)) {
      return Bad(where + ": its count or checksum does not match its lines");
    }
    std::string problem;
    if (section == 0) {
      if (s.lines.size() != 1 || !ReadIdentity(s.lines[0], &journal.identity)) {
        problem = "its first section does not name a board";
      }
    } else if (s.cut) {
      problem = ReadCut(s, named, where, &journal);
    } else {
      problem = ReadEntries(s, named, where, &journal);
    }
    if (!problem.empty()) return Bad(std::move(problem));
    ++section;
  }
  parse.result = section == 0 ? JournalRead::kNothingWhole : JournalRead::kWhole;
  parse.whole_bytes = text.size();
  return parse;
}

// ---- On the board ----

namespace {

// The print of [from, to) of an open file; false on a read fault.
bool PrintOf(int16_t handle, int32_t from, int32_t to, uint64_t* print) {
  std::string piece;
  uint64_t p = kPrintStart;
  for (int32_t at = from; at < to;) {
    const int32_t n = std::min(to - at, kPrintPiece);
    piece.assign(static_cast<size_t>(n), '\0');
    FileReadText(handle, at, piece);
    p = Print(piece.data(), piece.size(), p);
    at += n;
  }
  *print = p;
  return FileReadFault() == 0;
}

bool Prints(int16_t messages, int32_t length, uint64_t* first, uint64_t* last) {
  return PrintOf(messages, 0, std::min(length, kPrintBytes), first) &&
         PrintOf(messages, std::max(length - kPrintBytes, 0), length, last);
}

// The hash of [0, length) of an open file, a LaneHash or a ContentHash;
// false on a read fault. Read at offsets, leaving the handle's position to
// the split beside it; bytes missing at the end (a file cut shorter) count
// as zeros.
template <typename Hash>
bool HashOf(int16_t handle, int32_t length, uint64_t* hash) {
  Hash h;
  std::vector<char> piece(static_cast<size_t>(std::clamp(length, 0, kHashPiece)));
  for (int32_t at = 0; at < length;) {
    const auto n = static_cast<size_t>(std::min(length - at, kHashPiece));
    size_t done = 0;
    if (DosReadAt(handle, at, piece.data(), n, &done) != 0) return false;
    std::fill(piece.begin() + done, piece.begin() + n, '\0');
    h.Add(piece.data(), n);
    at += static_cast<int32_t>(n);
  }
  *hash = h.Value();
  return true;
}

std::string Where(uint64_t device, uint64_t inode) {
  return "device " + std::to_string(device) + ", inode " + std::to_string(inode);
}

}  // namespace

bool IdentityNow(int16_t messages, const std::string& run, int32_t length,
                 BoardIdentity* identity) {
  identity->by_place = false;
  identity->run = run;
  identity->length = length;
  identity->four_lanes = true;
  return HashOf<LaneHash>(messages, length, &identity->content);
}

void BoardHashing::Start(int16_t messages, int32_t length) {
  Wait();
  length_ = length;
  read_ = false;
  try {
    thread_ = std::thread([this, messages, length] {
      KeepSignalsFromThisThread();
      read_ = HashOf<LaneHash>(messages, length, &hash_);
    });
  } catch (const std::system_error&) {
    length_ = -1;  // no thread to be had: hashed when the journal needs it
  }
}

void BoardHashing::Wait() {
  if (thread_.joinable()) thread_.join();
}

bool BoardHashing::Identity(int16_t messages, const std::string& run, int32_t length,
                            BoardIdentity* identity) {
  Wait();
  if (length_ != length) return IdentityNow(messages, run, length, identity);
  identity->by_place = false;
  identity->run = run;
  identity->length = length;
  identity->content = hash_;
  identity->four_lanes = true;
  return read_;
}

namespace {

// A journal of this version: the board is the one whose messages.hdr still
// begins with the bytes the run found, wherever it lies now.
std::string ContentMismatch(const BoardIdentity& journal, int16_t messages) {
  FileReadFaultClear();
  const int32_t size = FileLength(messages, 1);
  if (size < journal.length) {
    return "messages.hdr holds " + std::to_string(size) + " bytes, fewer than the " +
           std::to_string(journal.length) + " it held when the journal was begun";
  }
  uint64_t hash = 0;
  const bool read = journal.four_lanes ? HashOf<LaneHash>(messages, journal.length, &hash)
                                       : HashOf<ContentHash>(messages, journal.length, &hash);
  FileReadFaultClear();
  if (!read) return "messages.hdr could not be read";
  if (hash != journal.content) {
    return "messages.hdr's headers are not those it held when the journal was begun";
  }
  return "";
}

}  // namespace

std::string IdentityMismatch(const BoardIdentity& journal, int16_t messages,
                             const std::string& data_dir) {
  if (!journal.by_place) return ContentMismatch(journal, messages);
  FileIdentity dir, hdr;
  if (!DosNameIdentity(data_dir, &dir) || !DosHandleIdentity(messages, &hdr)) {
    return "the system cannot tell which files they are";
  }
  if (dir.device != journal.dir_device || dir.inode != journal.dir_inode) {
    return "it was begun for another data directory (" +
           Where(journal.dir_device, journal.dir_inode) + "; this one is " +
           Where(dir.device, dir.inode) + ")";
  }
  if (hdr.device != journal.hdr_device || hdr.inode != journal.hdr_inode) {
    return "it was begun for another messages.hdr (" +
           Where(journal.hdr_device, journal.hdr_inode) + "; this one is " +
           Where(hdr.device, hdr.inode) + ")";
  }
  if (hdr.size < journal.length) {
    return "messages.hdr holds " + std::to_string(hdr.size) + " bytes, fewer than the " +
           std::to_string(journal.length) + " it held when the journal was begun";
  }
  uint64_t first = 0, last = 0;
  FileReadFaultClear();
  const bool read = Prints(messages, journal.length, &first, &last);
  FileReadFaultClear();
  if (!read) return "messages.hdr could not be read";
  if (first != journal.first_print || last != journal.last_print) {
    return "messages.hdr's headers are not those it held when the journal was begun";
  }
  return "";
}

bool AppendSection(JournalFile& journal, const std::string& section) {
  FileWriteText(journal.handle, journal.end, section);
  if (FileWaitStopped() != 0) return false;
  FileCommit(journal.handle);
  if (FileWriteFault() != 0) return false;
  journal.end += static_cast<int32_t>(section.size());
  return true;
}

PutBack PutBackFile(JournalFile& journal, const std::string& dos_name,
                    const std::string& short_name, int16_t handle, int32_t from, int32_t seen,
                    std::string kept, bool remove_when_nothing_kept) {
  PutBack result;
  const int16_t locking = FileLock(handle, 0, UINT32_MAX);
  if (locking > 0) {  // a stop ended the wait for a node
    result.ok = false;
    return result;
  }
  const auto unlock = [&] {
    if (locking == 0) FileUnlock(handle, 0, UINT32_MAX);
  };
  FileReadFaultClear();
  const int32_t now = FileLength(handle, 1);
  if (now < seen || FileBeyondOffsets(handle) != 0) {
    unlock();
    result.ok = now <= from;  // never made longer
    return result;
  }
  // What other nodes appended since the tail was read is kept too.
  std::string more(static_cast<size_t>(now - seen), '\0');
  FileReadText(handle, seen, more);
  kept += more;
  if (FileReadFault() != 0) {
    unlock();
    result.ok = false;
    return result;
  }
  const char unused = 0;
  if (kept.size() == static_cast<size_t>(now - from)) {
    // Nothing of the run's is there; a file it made with nothing in it goes.
    if (!(kept.empty() && remove_when_nothing_kept && from == 0)) {
      unlock();
      return result;
    }
  }
  result.changed = true;
  if (kept.empty() && remove_when_nothing_kept && from == 0) {
    FileErase(dos_name);
    result.removed = FileExists(dos_name) == 0;
    result.ok = result.removed;
  } else if (kept.empty()) {
    FileWriteBlock(handle, from, 0, &unused);
    result.ok = FileLength(handle, 1) == from;
  } else {
    JournalCut cut;
    cut.name = short_name;
    cut.from = from;
    cut.to = now;
    bool ok = PrintOf(handle, from + static_cast<int32_t>(kept.size()), now, &cut.old_print);
    cut.kept = std::move(kept);
    ok = ok && AppendSection(journal, CutSection(cut));
    if (ok) {
      FileWriteText(handle, from, cut.kept);
      FileCommit(handle);
      const int32_t end = from + static_cast<int32_t>(cut.kept.size());
      FileWriteBlock(handle, end, 0, &unused);
      FileCommit(handle);
      ok = FileWriteFault() == 0 && FileLength(handle, 1) == end;
    }
    result.ok = ok;
  }
  unlock();
  return result;
}

namespace {

// An area file's tail beyond its journaled size, read a window at a time,
// and what of it is kept.
struct Tail {
  std::string dos_name;
  const JournalEntry* entry = nullptr;
  std::string part;  // the 4 characters of its name an area number gives
  int32_t from = 0;
  int32_t seen = 0;  // its length when it was met
  int32_t read_to = 0;
  std::string window;
  size_t at = 0;
  std::string kept;
  int64_t debris = 0;
  // Keys of messages.hdr's headers for this file, sorted: the run's own are
  // copies of these, each at most once.
  std::vector<uint64_t> runs;
  std::vector<bool> used;
  bool failed = false;
};

uint64_t HeaderKey(const char* header) {
  ContentHash h;
  h.Add(header, kMsgHeaderLength);
  return h.Value();
}

// At least `need` bytes past `at` in the window, unless the tail ends first.
void Fill(Tail& t, size_t need) {
  if (t.window.size() - t.at >= need || t.read_to >= t.seen) return;
  t.window.erase(0, t.at);
  t.at = 0;
  const int32_t chunk =
      std::min(t.seen - t.read_to, std::max(kTailWindow, static_cast<int32_t>(need)));
  // Opened for each window: there may be more area files than descriptors.
  const int16_t handle = FileOpen(t.dos_name, kOpenSharedReadWrite);
  if (handle < 1) {
    t.failed = true;
    return;
  }
  std::string more(static_cast<size_t>(chunk), '\0');
  FileReadFaultClear();
  FileReadText(handle, t.read_to, more);
  FileClose(handle);
  // Bytes never read are never judged: the file is not put back.
  if (FileReadFault() != 0) {
    FileReadFaultClear();
    t.failed = true;
    return;
  }
  t.window += more;
  t.read_to += chunk;
}

// What a record of the tail is, `offset` bytes past where the reading is.
enum class Record {
  kEnd,    // the tail ends there
  kShort,  // less than a header is left: torn
  kZeros,  // a header's length of zeros: data a crash never wrote
  kRuns,   // a copy of one of messages.hdr's headers for this file not yet met
  kPost,   // a whole header of this file's area: a node's
  kOther,  // anything else: another area's header, or shifted by a torn piece
};

size_t RunsCopy(const Tail& t, const char* header) {
  const uint64_t key = HeaderKey(header);
  for (auto it = std::lower_bound(t.runs.begin(), t.runs.end(), key);
       it != t.runs.end() && *it == key; ++it) {
    const auto i = static_cast<size_t>(it - t.runs.begin());
    if (!t.used[i]) return i;
  }
  return SIZE_MAX;
}

Record Classify(Tail& t, size_t offset) {
  Fill(t, offset + kMsgHeaderLength);
  if (t.failed) return Record::kEnd;
  const size_t left = t.window.size() - t.at;
  if (offset >= left) return Record::kEnd;
  if (left - offset < static_cast<size_t>(kMsgHeaderLength)) return Record::kShort;
  const char* h = t.window.data() + t.at + offset;
  if (std::all_of(h, h + kMsgHeaderLength, [](char c) { return c == 0; })) return Record::kZeros;
  if (RunsCopy(t, h) != SIZE_MAX) return Record::kRuns;
  if (AreaNamePart(static_cast<int16_t>(GetLe16(h + kMsgHeaderAreaAt))) == t.part) {
    return Record::kPost;
  }
  return Record::kOther;
}

// Where the records go on after one that is none: past a torn piece of
// the run's (its next header found), else past a whole header's length
// when a record fits there, else past a torn piece before a post.
size_t PastDebris(Tail& t) {
  constexpr auto kWhole = static_cast<size_t>(kMsgHeaderLength);
  for (size_t d = 1; d < kWhole; ++d) {
    if (Classify(t, d) == Record::kRuns) return d;
  }
  const Record next = Classify(t, kWhole);
  if (next != Record::kOther && next != Record::kShort) return kWhole;
  for (size_t d = 1; d < kWhole; ++d) {
    const Record r = Classify(t, d);
    if (r == Record::kPost || r == Record::kZeros) return d;
  }
  return kWhole;
}

// The tail read through: the run's copies taken out, the debris cut away,
// the posts kept in their order.
void SortTail(Tail& t) {
  constexpr auto kWhole = static_cast<size_t>(kMsgHeaderLength);
  for (;;) {
    const Record r = Classify(t, 0);
    if (t.failed || r == Record::kEnd) return;
    const char* h = t.window.data() + t.at;
    size_t past = kWhole;
    switch (r) {
      case Record::kShort:
        past = t.window.size() - t.at;
        t.debris += static_cast<int64_t>(past);
        break;
      case Record::kZeros:
        t.debris += static_cast<int64_t>(past);
        break;
      case Record::kRuns:
        t.used[RunsCopy(t, h)] = true;
        break;
      case Record::kPost:
        t.kept.append(h, kWhole);
        break;
      default:
        past = PastDebris(t);
        t.debris += static_cast<int64_t>(past);
        break;
    }
    t.at += past;
  }
}

void Count(Recovery& r, const PutBack& p, const std::string& name) {
  if (!p.ok) {
    r.all = false;
    if (r.failure.empty()) {
      const std::string reason = FileFailureReason();
      r.failure = name + (reason.empty() ? "" : " (" + reason + ")");
    }
  } else if (p.removed) {
    ++r.removed;
  } else if (p.changed) {
    ++r.cut;
  }
}

const PutBack kFailed{false, false, false};

// A put-back that wrote its cut section, perhaps not its bytes: the file
// either has the kept bytes at `from` and no longer the old ones after them
// (done: what follows came later), or it is written again, with what came
// after `to` meanwhile kept too.
void FinishCut(Recovery& r, JournalFile& journal, const JournalCut& cut,
               const std::string& dos_name) {
  const int16_t handle = FileOpen(dos_name, kOpenSharedReadWrite);
  if (handle < 1) {
    Count(r, kFailed, dos_name);
    return;
  }
  FileReadFaultClear();
  const int32_t now = FileLength(handle, 1);
  bool done = now < cut.to;
  if (!done) {
    std::string there(cut.kept.size(), '\0');
    FileReadText(handle, cut.from, there);
    uint64_t old = 0;
    const bool read =
        PrintOf(handle, cut.from + static_cast<int32_t>(cut.kept.size()), cut.to, &old);
    done = read && there == cut.kept && old != cut.old_print;
  }
  if (!done) {
    Count(r, PutBackFile(journal, dos_name, cut.name, handle, cut.from, cut.to, cut.kept, false),
          dos_name);
  }
  FileClose(handle);
}

// The area files the journal names that the run cut short may have
// appended to, each with its journaled size and its length now; a cut under
// way is finished here, and a file that cannot be read counts as failed.
std::vector<Tail> TailsToPutBack(const Journal& parsed, JournalFile& journal,
                                 const std::string& area_dir, Recovery& r) {
  std::unordered_map<std::string, const JournalCut*> cut_of;
  for (const JournalCut& c : parsed.cuts) cut_of[c.name] = &c;

  std::vector<Tail> tails;
  for (const JournalEntry& e : parsed.entries) {
    const std::string name = area_dir + e.name;
    if (FileExists(name) == 0) continue;
    if (const auto c = cut_of.find(e.name); c != cut_of.end()) {
      FinishCut(r, journal, *c->second, name);
      continue;
    }
    const int16_t handle = FileOpen(name, kOpenSharedReadWrite);
    if (handle < 1) {
      Count(r, kFailed, name);
      continue;
    }
    Tail t;
    t.dos_name = name;
    t.entry = &e;
    t.part = e.name.substr(4, 4);
    t.from = e.existed ? e.size : 0;
    t.seen = FileLength(handle, 1);
    const bool too_long = FileBeyondOffsets(handle) != 0;
    FileClose(handle);
    if (too_long) {
      Count(r, kFailed, name);
      continue;
    }
    // Never made longer: a power cut may have left it shorter.
    if (t.seen < t.from) continue;
    t.read_to = t.from;
    tails.push_back(std::move(t));
  }
  return tails;
}

// Gathers, in one pass over messages.hdr, the keys of each tail's
// area's headers: whatever of the tail is one of them the run wrote.
void GatherRunsHeaders(std::vector<Tail>& tails, int16_t messages) {
  std::unordered_map<std::string, int32_t> tail_of_name;
  for (size_t i = 0; i < tails.size(); ++i) {
    tail_of_name[tails[i].entry->name] = static_cast<int32_t>(i);
  }
  std::vector<int32_t> tail_of_area(65536, -1);
  for (int32_t area = INT16_MIN; area <= INT16_MAX; ++area) {
    const auto it = tail_of_name.find("msgs" + AreaNamePart(static_cast<int16_t>(area)) + ".hdr");
    if (it != tail_of_name.end()) tail_of_area[static_cast<uint16_t>(area)] = it->second;
  }
  FileReadFaultClear();
  const int32_t length = FileLength(messages, 1) / kMsgHeaderLength * kMsgHeaderLength;
  std::string block;
  for (int32_t at = 0; at < length;) {
    const int32_t n = std::min(kScanBlock, length - at);
    block.assign(static_cast<size_t>(n), '\0');
    FileReadText(messages, at, block);
    if (FileReadFault() != 0) {
      for (Tail& t : tails) t.failed = true;
      return;
    }
    for (int32_t h = 0; h < n; h += kMsgHeaderLength) {
      const char* header = block.data() + h;
      const auto area = static_cast<uint16_t>(GetLe16(header + kMsgHeaderAreaAt));
      const int32_t index = tail_of_area[area];
      if (index >= 0) tails[static_cast<size_t>(index)].runs.push_back(HeaderKey(header));
    }
    at += n;
  }
  for (Tail& t : tails) {
    std::sort(t.runs.begin(), t.runs.end());
    t.used.assign(t.runs.size(), false);
  }
}

// Every tail put back to what it keeps.
void PutBackTails(std::vector<Tail>& tails, JournalFile& journal, Recovery& r) {
  for (Tail& t : tails) {
    if (!t.failed) SortTail(t);
    t.runs = {};
    t.used = {};
    if (t.failed) {
      Count(r, kFailed, t.dos_name);
      continue;
    }
    const int16_t handle = FileOpen(t.dos_name, kOpenSharedReadWrite);
    if (handle < 1) {
      Count(r, kFailed, t.dos_name);
      continue;
    }
    const PutBack p = PutBackFile(journal, t.dos_name, t.entry->name, handle, t.from, t.seen,
                                  std::move(t.kept), !t.entry->existed);
    FileClose(handle);
    Count(r, p, t.dos_name);
    if (p.ok) r.debris += t.debris;
  }
}

}  // namespace

std::string EntryProblem(const Journal& parsed, const std::string& area_dir) {
  for (const JournalEntry& e : parsed.entries) {
    FileIdentity id;
    if (DosNameIdentity(area_dir + e.name, &id) && !id.regular) {
      return "ma/" + e.name + " is not a plain file (a link, a folder or another kind)";
    }
  }
  return "";
}

Recovery PutBackFromJournal(const Journal& parsed, JournalFile& journal, int16_t messages,
                            const std::string& area_dir) {
  Recovery r;
  std::vector<Tail> tails = TailsToPutBack(parsed, journal, area_dir, r);
  if (!tails.empty()) GatherRunsHeaders(tails, messages);
  PutBackTails(tails, journal, r);
  return r;
}

}  // namespace pellam
