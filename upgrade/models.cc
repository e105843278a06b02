/*
 * Works out from a board's files what the three converters should have produced, so that their
 * results can be predicted and compared. Large files pass through a Stream: open it, ask
 * StreamHave for bytes, read them at StreamAt, then move on with StreamSkip. The group reader cuts
 * lines on top of that, and the area comparison runs two streams side by side, building each
 * expected record with ConvertArea from an echo table that must be read first. The journal parser
 * works on text already in memory and accepts it section by section.
 */
#include "upgrade/models.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "lib/boardfiles.h"
#include "lib/textprims.h"

using stormhold::GetLe16;
using stormhold::PutLe16;

namespace upgrade {

namespace {

constexpr size_t kPieceBytes = size_t{4} << 20;

// VESTOR keeps the flags but bits 2, 3, 9 and 16 (from 1) of the .12 record.
constexpr uint16_t kKeptAreaFlags = 0x7EF9;

// A number that is not negative gets a blank where the minus would stand: 20 gives " 20" and -5
// gives "-5".
std::string Decimal(int v) {
  // Appended, not "-" + text: GCC 12 warns (falsely) about that in Release.
  std::string text(1, v < 0 ? '-' : ' ');
  return text += std::to_string(v < 0 ? -v : v);
}

}  // namespace

// Closing first lets one Stream be used for file after file. Nothing is read yet; the first
// StreamHave does that.
bool StreamOpen(const std::string& path, int64_t offset, Stream* s) {
  StreamClose(s);
  if (!OpenReader(path, &s->file)) return false;
  // A small file gets a small buffer: there are thousands of area files.
  const int64_t rest = std::max<int64_t>(s->file.size - offset, 0);
  // A 10-byte file gets 64 KiB and a 1 GiB file 4 MiB. An offset past the end counts as nothing
  // left and gets the smallest buffer.
  s->buffer.resize(
      static_cast<size_t>(std::clamp<int64_t>(rest, 64 << 10, static_cast<int64_t>(kPieceBytes))));
  s->next = offset;
  return true;
}

// Gives the buffer's memory back and also clears `fault`, so a caller that needs to know of a read
// error must look before closing.
void StreamClose(Stream* s) {
  CloseReader(&s->file);
  s->buffer.clear();
  s->buffer.shrink_to_fit();
  s->at = s->end = 0;
  s->next = 0;
  s->fault = false;
}

// A refill moves the bytes and may enlarge the buffer, so a pointer taken from StreamAt is good
// until the next call that has to read.
size_t StreamHave(Stream* s, size_t want) {
  if (s->end - s->at >= want || s->file.fd < 0) return s->end - s->at;
  // The unread tail goes to the front to make room behind it. Source and target can overlap, hence
  // memmove.
  std::memmove(s->buffer.data(), s->buffer.data() + s->at, s->end - s->at);
  s->end -= s->at;
  s->at = 0;
  if (s->buffer.size() < want) s->buffer.resize(want);
  while (s->end < want) {
    const int64_t n =
        ReadAt(s->file, s->next, s->buffer.data() + s->end, s->buffer.size() - s->end);
    // An error and the end of the file both stop the loop and give a short count; `fault` is what
    // tells them apart.
    if (n < 0) s->fault = true;
    if (n <= 0) break;
    s->end += static_cast<size_t>(n);
    s->next += n;
  }
  return s->end;
}

// --- QUORIN -------------------------------------------------------------------

void GroupLinesOpen(const std::string& path, GroupLineReader* r) {
  r->pos = 0;
  r->lines = 0;
  r->overflow_line = 0;
  // Size 0 puts the reader's limit at -2, so the first NextGroupLine returns false.
  r->size = StreamOpen(path, 0, &r->s) ? r->s.file.size : 0;
}

// Asks for the largest window once, then looks at growing parts of it: 83, 166, 332 and so on to
// 5312 bytes. `line` gets the text without its terminator, and `pos` moves to the next line or to
// -1. For example, AB CR LF CR LF is 6 bytes with limit 4: the first line is AB, the next would
// start at 4, and so the blank line is not given.
bool NextGroupLine(GroupLineReader* r, std::string* line) {
  constexpr int64_t kLargestWindow = 83 * 64;
  const int64_t limit = r->size - 2;
  if (r->pos < 0 || r->pos >= limit) return false;
  const int64_t rest = std::min(kLargestWindow, r->size - r->pos);
  const auto have = static_cast<int64_t>(StreamHave(&r->s, static_cast<size_t>(rest)));
  if (have < rest) r->size = r->pos + have;  // the file shrank under us
  const char* f = StreamAt(r->s);
  int64_t w = 83;
  bool first = true;
  int64_t next = 0;
  for (;;) {
    if (!first) w *= 2;
    first = false;
    const int64_t length = std::min(w, r->size - r->pos);
    const char* window = f;
    int64_t term = -1, term_length = 0;
    const void* cr = std::memchr(window, '\r', static_cast<size_t>(length));
    if (cr != nullptr) {
      const int64_t at = static_cast<const char*>(cr) - window;
      // A CR in the last byte of a full window is not taken yet, since an LF may follow just
      // outside it; the doubled window shows both. Taken too early, that LF would be read as an
      // extra blank line.
      if (!(at + 1 == length && length == w)) {
        term = at;
        term_length = (at + 1 < length && window[at + 1] == '\n') ? 2 : 1;
      }
    } else if (const void* lf = std::memchr(window, '\n', static_cast<size_t>(length));
               lf != nullptr) {
      term = static_cast<const char*>(lf) - window;
      term_length = 1;
    }
    // No terminator and the window passes the limit: this is the tail of the file. It ends at a
    // NUL if there is one, otherwise it takes the remaining bytes, the last two included.
    if (term < 0 && r->pos + w > limit) {
      const void* nul = std::memchr(window, '\0', static_cast<size_t>(length));
      if (nul != nullptr) {
        const int64_t at = static_cast<const char*>(nul) - window;
        line->assign(window, static_cast<size_t>(at));
        next = r->pos + at + 1;
      } else {
        line->assign(window, static_cast<size_t>(length));
        next = -1;
      }
      break;
    }
    // Window 2656 still doubles, to 5312; at 5312 the line is cut, and the rest of it is read as
    // the next line.
    if (term < 0 && w <= 4096) continue;
    if (term < 0) {
      line->assign(window, static_cast<size_t>(length));
      next = r->pos + w;
      // `lines` is raised at the end of the call, so the line in hand is number lines + 1.
      if (r->overflow_line == 0) r->overflow_line = r->lines + 1;
      break;
    }
    line->assign(window, static_cast<size_t>(term));
    next = r->pos + term + term_length;
    break;
  }
  if (next >= limit) next = -1;
  if (next >= 0) StreamSkip(&r->s, static_cast<size_t>(next - r->pos));
  r->pos = next;
  ++r->lines;
  return true;
}

std::string FixedName(const std::string& text) {
  // A longer text loses its tail, so the result has the same length for every input.
  std::string s = text.substr(0, kNameBytes);
  s.resize(kNameBytes, ' ');
  return s;
}

std::string GroupOneLine() {
  // The description is filled up to the name column, so that the text after it stands where a
  // group line carries the name.
  std::string line = "Stuff not for users";
  line.resize(kGroupNameColumn, ' ');
  return line + "Tovan Brisk";
}

std::string LevelGroupName(int16_t level) {
  // Level 20 gives "SL 20 users" and level -5 "SL-5 users", each then filled to the fixed name
  // width.
  std::string name = "SL";
  name += Decimal(level);
  return FixedName(name += " users");
}

std::vector<int16_t> LevelValues(const std::string& path, bool* too_many) {
  std::string bytes;
  // One record more than the table can take is enough to notice an overfull file without reading
  // the rest.
  ReadBytes(path, static_cast<int64_t>(kLevelRecord) * (stormhold::kMaxGroups + 1), &bytes);
  std::vector<int16_t> values;
  // A last record counts as soon as its two level bytes are there: with 28-byte records, 58 bytes
  // give three levels and 57 give two.
  for (size_t p = 0; p + 2 <= bytes.size(); p += kLevelRecord)
    values.push_back(GetLe16(bytes.data() + p));
  *too_many = values.size() > static_cast<size_t>(stormhold::kMaxGroups);
  return values;
}

GroupCounts CountGroups(const std::string& list_path, const std::string& levels_path) {
  GroupCounts counts;
  GroupLineReader r;
  GroupLinesOpen(list_path, &r);
  std::string line;
  while (NextGroupLine(&r, &line)) {
    counts.longest_line = std::max(counts.longest_line, static_cast<int>(line.size()));
    // A line no longer than the column holds a description and no name, so it adds to the longest
    // length but not to the groups.
    if (line.size() > kGroupNameColumn) ++counts.old_groups;
  }
  counts.longest_line_number = r.overflow_line;
  bool too_many = false;
  counts.level_groups = static_cast<int>(LevelValues(levels_path, &too_many).size());
  return counts;
}

// --- VESTOR -------------------------------------------------------------------

EchoTable ReadEchoTable(const std::string& path) {
  EchoTable t;
  ReadBytes(path, 32767, &t.bytes);
  t.first.assign(65536, -1);
  // One block for all 65536 counters: a string each was 65536 allocations
  // for every check and verify.
  t.names.assign(65536 * kNameBytes, ' ');
  for (size_t p = 0; p + 2 <= t.bytes.size(); p += kEchoRecord) {
    // The counter is signed; adding 32768 maps -32768..32767 to 0..65535. Area 1 lands in slot
    // 32769.
    const auto slot = static_cast<size_t>(GetLe16(t.bytes.data() + p) + 32768);
    // The first record for a counter wins; later duplicates are passed over.
    if (t.first[slot] >= 0) continue;
    t.first[slot] = static_cast<int32_t>(p);
    const size_t at = p + stormhold::kEchoNameOffset;
    // A name cut short by the end of the bytes read keeps what is there; FixedName fills the rest
    // with blanks.
    std::string name = t.bytes.substr(at, std::min(kNameBytes, t.bytes.size() - at));
    stormhold::ToCapitals(name);
    t.names.replace(slot * kNameBytes, kNameBytes, FixedName(name));
  }
  return t;
}

void ConvertArea(const char* r, size_t index, const EchoTable& echos, char* out) {
  using Old = stormhold::MsgAreaRecord12;
  using New = stormhold::MsgAreaRecord13;
  const auto flags = static_cast<uint16_t>(GetLe16(r + offsetof(Old, flags)));
  // The first area is type 1 whatever its flags. For the others the order of the tests decides:
  // 0x8003 has 0x0002 and 0x8000 but not 0x0004, so it gets type 3, and its kept flags are 0x0001.
  // The type comes from the unmasked flags because the mask removes the bits tested here.
  int16_t type = 4;
  if (index == 0) type = 1;
  else if (flags & 0x0002) type = (flags & 0x0004) ? 2 : (flags & 0x8000) ? 3 : 4;
  else if (flags & 0x0100) type = 5;
  else if (flags & 0x8000) type = 6;
  PutLe16(out + offsetof(New, lead), 0);
  std::memcpy(out + offsetof(New, long_text), r + offsetof(Old, long_text), sizeof New::long_text);
  std::memcpy(out + offsetof(New, short_text), r + offsetof(Old, short_text),
              sizeof New::short_text);
  std::memcpy(out + offsetof(New, value1), r + offsetof(Old, value1), stormhold::kAreaValuesWidth);
  PutLe16(out + offsetof(New, flags), static_cast<int16_t>(flags & kKeptAreaFlags));
  PutLe16(out + offsetof(New, area_type), type);
  // The counter is 16 bits and wraps: index 32767 becomes -32768 and uses slot 0, and index 65536
  // is counter 1 again.
  const auto counter = static_cast<int16_t>(static_cast<uint16_t>(index + 1));
  std::memcpy(out + offsetof(New, echo_name),
              echos.names.data() + static_cast<size_t>(counter + 32768) * kNameBytes, kNameBytes);
  std::memset(out + offsetof(New, extra_text1), ' ', stormhold::kAreaExtraWidth);
}

int MatchingEchoNames(int64_t areas, const EchoTable& echos) {
  int matches = 0;
  // The echo name depends on the index alone, so a record of zeros serves for each area and the
  // area file need not be read. An echo record whose name is blank is not counted.
  const char record[kOldAreaRecord] = {};
  char out[kNewAreaRecord];
  const std::string blank(kNameBytes, ' ');
  for (int64_t k = 0; k < areas; ++k) {
    ConvertArea(record, static_cast<size_t>(k), echos, out);
    if (std::memcmp(out + offsetof(stormhold::MsgAreaRecord13, echo_name), blank.data(),
                    kNameBytes) != 0) {
      ++matches;
    }
  }
  return matches;
}

bool AreasAreConversion(const std::string& old_path, const std::string& dat_path,
                        const std::string& echos_path) {
  Stream old, dat;
  if (!StreamOpen(old_path, 0, &old) || !StreamOpen(dat_path, 0, &dat)) return false;
  // Both files must be whole records, and the new one may not hold more areas than the old one.
  if (old.file.size % static_cast<int64_t>(kOldAreaRecord) != 0 ||
      dat.file.size % static_cast<int64_t>(kNewAreaRecord) != 0 ||
      dat.file.size > old.file.size / static_cast<int64_t>(kOldAreaRecord) *
                          static_cast<int64_t>(kNewAreaRecord)) {
    return false;
  }
  const EchoTable echos = ReadEchoTable(echos_path);
  char want[kNewAreaRecord];
  for (size_t k = 0;; ++k) {
    // A short count here can mean the end or a read error, so the loop just stops and the last
    // line decides. An empty new file passes, having no record that differs.
    if (StreamHave(&dat, kNewAreaRecord) < kNewAreaRecord) break;
    if (StreamHave(&old, kOldAreaRecord) < kOldAreaRecord) return false;
    ConvertArea(StreamAt(old), k, echos, want);
    if (std::memcmp(want, StreamAt(dat), kNewAreaRecord) != 0) return false;
    StreamSkip(&old, kOldAreaRecord);
    StreamSkip(&dat, kNewAreaRecord);
  }
  return !old.fault && !dat.fault && StreamHave(&dat, 1) == 0;
}

// --- PELLAM -------------------------------------------------------------------

namespace {

// FNV-1a: exclusive-or first, then multiply, wrapping at 32 bits. Without the cast a byte of 0x80
// or more could be sign-extended and change the upper bits too.
uint32_t Fnv1a32(const std::string& bytes) {
  uint32_t h = 2166136261u;
  for (char c : bytes) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

std::string Hex8(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

}  // namespace

// Sizes wait in `section` and move to `all` when a matching `end` line closes it. The first line
// that does not fit ends the reading; sections closed before it are kept and the open one is
// dropped.
std::vector<JournalSize> ParseJournalSizes(const std::string& text) {
  std::vector<JournalSize> all, section;
  size_t section_start = 0, lines = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    // A last line without its newline was not written whole and is not used.
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    if (line.rfind("end ", 0) == 0) {
      const size_t blank = line.find(' ', 4);
      // An `end` line carries the count of lines since the last one and the hash of their bytes,
      // newlines included. A board line and two sizes need `end 3` and eight lower-case hex
      // digits.
      if (blank == std::string::npos || line.substr(4, blank - 4) != std::to_string(lines) ||
          line.substr(blank + 1) != Hex8(Fnv1a32(text.substr(section_start, at - section_start)))) {
        break;
      }
      all.insert(all.end(), section.begin(), section.end());
      section.clear();
      lines = 0;
      section_start = end + 1;
    } else if (line.rfind("cut ", 0) == 0) {
      break;  // a put-back's own record: every size before it has been read
    } else {
      ++lines;
      // The first section names the board the journal belongs to.
      if (line.rfind("board ", 0) == 0) {
        at = end + 1;
        continue;
      }
      // The name fills 12 columns, a blank follows, and the value starts at column 13:
      // "AREA0001.DAT 512" gives area0001.dat with size 512.
      if (line.size() < 14 || line[12] != ' ') break;
      JournalSize e;
      for (char c : line.substr(0, 12))
        e.name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      const std::string value = line.substr(13);
      // `new` leaves the size at -1, the mark of a file the split made.
      if (value != "new") {
        // At most ten digits, so the value fits in 64 bits and stoll cannot throw.
        if (value.empty() || value.size() > 10 ||
            value.find_first_not_of("0123456789") != std::string::npos)
          break;
        e.size = std::stoll(value);
      }
      section.push_back(e);
    }
    at = end + 1;
  }
  return all;
}

}  // namespace upgrade
