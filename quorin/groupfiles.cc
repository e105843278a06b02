#include "quorin/groupfiles.h"

#include <algorithm>
#include <cstring>

#include "lib/fileaccess.h"
#include "lib/textprims.h"

using namespace stormhold;

int16_t UserSecurityLevel(const UserHeader12& user) { return GetLe16(user.security_level); }

GroupRecord13 MakeGroupRecord(int16_t number, const std::string& name) {
  GroupRecord13 record;
  PutLe16(record.group_number, number);
  // Blanks go in first, so a name shorter than the field leaves no stray bytes behind it; no
  // terminator is stored.
  std::memset(record.group_name, ' ', sizeof record.group_name);
  std::memcpy(record.group_name, name.data(),
              name.size() < sizeof record.group_name ? name.size() : sizeof record.group_name);
  return record;
}

MembershipEntry13 MakeMembershipEntry(int16_t entry) {
  MembershipEntry13 result;
  PutLe16(result.group_entry, entry);
  return result;
}

std::string RecordText(const GroupRecord13& record) {
  // The explicit length keeps zero bytes inside the record, where a plain C string would end at
  // the first one.
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

std::string RecordText(const MembershipEntry13& entry) {
  return std::string(reinterpret_cast<const char*>(&entry), sizeof entry);
}

int32_t UserCount(int32_t bytes) {
  if (bytes <= 0) return 0;
  // Rounds up: with 384-byte headers, 384 bytes give 1 user and 385 give 2. The sum is 64-bit
  // because `bytes` near INT32_MAX would overflow.
  return static_cast<int32_t>((static_cast<int64_t>(bytes) + kUserHeaderLength - 1) /
                              kUserHeaderLength);
}

// Needs entered <= users. For 3 users, stride 4 and 2 entered: 2 * 4 + 1 * 2 = 10 bytes, up from
// 6.
int64_t WidenedTableLength(int32_t users, int32_t stride, int32_t entered) {
  return static_cast<int64_t>(entered) * stride +
         static_cast<int64_t>(users - entered) * (stride - 2);
}

void WidenMembership(int16_t handle, int32_t users, int32_t stride, int16_t group,
                     const std::vector<bool>& member, int32_t chunk) {
  const auto entered = static_cast<int32_t>(member.size());
  // A stride below 4 would mean that the old blocks held no entry. `member` must not be longer
  // than `users`, or the computed length goes wrong.
  if (users <= 0 || entered <= 0 || stride < 4 || chunk < 1) return;
  const int64_t old_block = stride - 2;
  // Output bytes [0, entered_end) are the widened blocks; behind them the
  // remaining blocks, each moved by the same 2 bytes per entered user.
  const int64_t entered_end = static_cast<int64_t>(entered) * stride;
  const int64_t tail_shift = 2 * static_cast<int64_t>(entered);
  const int64_t total = WidenedTableLength(users, stride, entered);

  // How many old bytes lie in front of output offset p.
  const auto old_before = [&](int64_t p) -> int64_t {
    if (p >= entered_end) return p - tail_shift;
    // Inside a widened block the first 2 bytes are new and have no old counterpart. With stride 4,
    // p = 5 lies in user 1's new entry and gives 1 * 2 + 0 = 2; p = 7 gives 1 * 2 + 1 = 3.
    return (p / stride) * old_block + std::max<int64_t>(0, p % stride - 2);
  };
  const std::string plus = RecordText(MakeMembershipEntry(group));
  const std::string minus =
      RecordText(MakeMembershipEntry(static_cast<int16_t>(-static_cast<int32_t>(group))));

  std::string in;
  std::string out;
  for (int64_t hi = total; hi > 0;) {
    const int64_t lo = std::max<int64_t>(0, hi - chunk);
    // Every old byte this window needs lies at or above old_before(lo),
    // and old_before(lo) <= lo: the windows still to come read only below
    // what is written here.
    const int64_t from = old_before(lo);
    in.assign(static_cast<size_t>(old_before(hi) - from), '\0');
    FileReadText(handle, static_cast<int32_t>(from), in);
    out.assign(static_cast<size_t>(hi - lo), '\0');

    // A window may begin or end inside a block, even between an entry's two bytes, so each step
    // copies just the part of the entry or block that falls in [lo, hi). That lets any chunk of 1
    // or more work.
    for (int64_t p = lo; p < hi;) {
      const auto at = static_cast<size_t>(p - lo);
      // From here to the window's end everything is unchanged tail, so one copy finishes the
      // window.
      if (p >= entered_end) {
        out.replace(at, static_cast<size_t>(hi - p), in, static_cast<size_t>(p - tail_shift - from),
                    static_cast<size_t>(hi - p));
        break;
      }
      const int64_t user = p / stride;
      const int64_t r = p % stride;
      if (r < 2) {
        const std::string& entry = member[static_cast<size_t>(user)] ? plus : minus;
        const int64_t n = std::min<int64_t>(2 - r, hi - p);
        out.replace(at, static_cast<size_t>(n), entry, static_cast<size_t>(r),
                    static_cast<size_t>(n));
        p += n;
      } else {
        const int64_t n = std::min<int64_t>((user + 1) * stride, hi) - p;
        out.replace(at, static_cast<size_t>(n), in,
                    static_cast<size_t>(user * old_block + r - 2 - from), static_cast<size_t>(n));
        p += n;
      }
    }
    FileWriteText(handle, static_cast<int32_t>(lo), out);
    hi = lo;
  }
}

int16_t BlockGroups(const TableShape& shape, int32_t user) {
  return static_cast<int16_t>(user < shape.entered ? shape.groups : shape.groups - 1);
}

// Each user before this one contributes groups - 1 entries, plus one more if entered. With groups
// = 3 and entered = 2, users 0 to 3 start at 0, 6, 12 and 16.
int64_t BlockOffset(const TableShape& shape, int32_t user) {
  return 2 * (static_cast<int64_t>(user) * (shape.groups - 1) + std::min(user, shape.entered));
}

namespace {

// `u` counts from the start of the pass, not of the table, here and in by_name and levels.
const char* PassName(const UserPass& pass, int32_t u) {
  return pass.names.data() + static_cast<size_t>(u) * kMemberSlotWidth;
}

// Where the entry of `group` lies in `blocks`, or -1 when the user's block
// has no entry for it.
int64_t EntryAt(const TableShape& shape, const UserPass& pass, int32_t u, int16_t group) {
  const int32_t user = pass.first + u;
  const int16_t n = BlockGroups(shape, user);
  if (group > n) return -1;
  // Blocks run from group n down to 1, so with n = 3 group 3 sits at byte 0 and group 1 at byte 4.
  // Subtracting the pass's own offset makes the place relative to `blocks`.
  return BlockOffset(shape, user) - BlockOffset(shape, pass.first) + 2 * (n - group);
}

void PutEntry(std::string& blocks, int64_t at, int16_t entry) {
  PutLe16(blocks.data() + at, entry);
}

}  // namespace

// May be called repeatedly for one pass, but with adjoining ranges: only the first call sets
// pass.first, and later users are numbered by pass.count alone. `records` must hold `count` full
// headers, since the level is read without a bounds check and a short name would shift those
// behind it.
void TakeUserRecords(UserPass& pass, int32_t first, int32_t count, const std::string& records) {
  if (pass.count == 0) pass.first = first;
  for (int32_t r = 0; r < count; ++r) {
    const size_t at = static_cast<size_t>(r) * kUserHeaderLength;
    const size_t name_at = pass.names.size();
    pass.names.append(records, at + kUserNameOffset, kMemberSlotWidth);
    ToCapitals(pass.names.data() + name_at, kMemberSlotWidth);
    pass.levels.push_back(GetLe16(records.data() + at + kSecurityLevelOffset));
    pass.by_name.push_back(pass.count++);
  }
}

void SortUsers(UserPass& pass) {
  std::sort(pass.by_name.begin(), pass.by_name.end(), [&](int32_t a, int32_t b) {
    const int order = std::memcmp(PassName(pass, a), PassName(pass, b), kMemberSlotWidth);
    // Equal names keep table order, which makes the result the same on every run.
    return order < 0 || (order == 0 && a < b);
  });
}

void StartBlocks(const TableShape& shape, const UserPass& pass, std::string& blocks) {
  blocks.resize(static_cast<size_t>(BlockOffset(shape, pass.first + pass.count) -
                                    BlockOffset(shape, pass.first)));
  // Every block is one of two: all `groups` entries, or one fewer.
  std::string full;
  for (int16_t g = shape.groups; g >= 1; --g) {
    full += RecordText(MakeMembershipEntry(static_cast<int16_t>(-g)));
  }
  size_t at = 0;
  for (int32_t u = 0; u < pass.count; ++u) {
    const auto length = static_cast<size_t>(2 * BlockGroups(shape, pass.first + u));
    // The shorter block is the end of `full`: it drops the highest group's entry and keeps the
    // rest. `blocks` may hold an earlier pass's bytes, as these copies cover its whole length.
    blocks.replace(at, length, full, full.size() - length, length);
    at += length;
  }
}

void EnterListGroup(const TableShape& shape, const UserPass& pass, int16_t group,
                    const std::string& line, std::string& blocks) {
  const size_t width = kMemberSlotWidth;
  // kFirstSlotColumn counts from 1, hence the - 1. The bound skips a slot cut short by the line's
  // end.
  for (size_t c = kFirstSlotColumn - 1; c + width <= line.size(); c += width) {
    const char* slot = line.data() + c;
    // Slots are compared byte for byte with the capitalised names, so a slot in small letters
    // finds nobody. Several users may share a name; the loop below enters them all.
    auto from = std::lower_bound(pass.by_name.begin(), pass.by_name.end(), slot,
                                 [&](int32_t u, const char* name) {
                                   return std::memcmp(PassName(pass, u), name, width) < 0;
                                 });
    for (auto it = from;
         it != pass.by_name.end() && std::memcmp(PassName(pass, *it), slot, width) == 0; ++it) {
      const int64_t at = EntryAt(shape, pass, *it, group);
      if (at >= 0) PutEntry(blocks, at, group);
    }
  }
}

void EnterLevelGroup(const TableShape& shape, const UserPass& pass, int16_t group, int16_t level,
                     std::string& blocks) {
  for (int32_t u = 0; u < pass.count; ++u) {
    // The comparison is signed, so a group with a negative level also takes in users at level 0.
    if (pass.levels[static_cast<size_t>(u)] < level) continue;
    const int64_t at = EntryAt(shape, pass, u, group);
    if (at >= 0) PutEntry(blocks, at, group);
  }
}

namespace {

// Only equal names are looked for, so the index is in the order of a hash
// of the whole name: names that share a long beginning ("USER NUMBER 17",
// "USER NUMBER 18") then still differ at the first comparison.
uint64_t NameKey(const char* name) {
  static_assert(kMemberSlotWidth == 30);
  uint64_t part[4];
  std::memcpy(&part[0], name, 8);
  std::memcpy(&part[1], name + 8, 8);
  std::memcpy(&part[2], name + 16, 8);
  std::memcpy(&part[3], name + 22, 8);  // bytes 22 to 29, two of them again
  uint64_t key = 0;
  for (const uint64_t p : part) {
    key = (key ^ p) * 0x9E3779B97F4A7C15u;
    key ^= key >> 29;
  }
  return key;
}

}  // namespace

void SlotIndex::Add(const std::string& line, int16_t group) {
  const size_t width = kMemberSlotWidth;
  for (size_t c = kFirstSlotColumn - 1; c + width <= line.size(); c += width) {
    slots_.push_back(Slot{NameKey(line.data() + c), line.data() + c, group});
  }
}

void SlotIndex::Sort() {
  std::sort(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
    if (a.key != b.key) return a.key < b.key;
    return std::memcmp(a.name, b.name, kMemberSlotWidth) < 0;
  });
}

void SlotIndex::Enter(const TableShape& shape, const UserPass& pass, std::string& blocks) const {
  for (int32_t u = 0; u < pass.count; ++u) {
    const char* name = PassName(pass, u);
    const uint64_t key = NameKey(name);
    auto it = std::lower_bound(slots_.begin(), slots_.end(), name, [&](const Slot& s, const char*) {
      if (s.key != key) return s.key < key;
      return std::memcmp(s.name, name, kMemberSlotWidth) < 0;
    });
    for (;
         it != slots_.end() && it->key == key && std::memcmp(it->name, name, kMemberSlotWidth) == 0;
         ++it) {
      const int64_t at = EntryAt(shape, pass, u, it->group);
      if (at >= 0) PutEntry(blocks, at, it->group);
    }
  }
}

int32_t PassUsers(int16_t groups, int64_t bytes) {
  constexpr int64_t kMostUsers = 32768;
  const int64_t block = 2 * std::max<int64_t>(groups, 1);
  // With 4 MiB, 100 groups give 4194304 / 200 = 20971 users, while 10 groups hit the cap of 32768.
  // The lower bound of 1 keeps a caller that advances by this count from standing still.
  return static_cast<int32_t>(std::clamp<int64_t>(bytes / block, 1, kMostUsers));
}

bool GroupLineNames(const std::string& line, const std::string& name) {
  const size_t width = kMemberSlotWidth;
  for (size_t c = kFirstSlotColumn; c <= line.size(); c += width) {
    // compare() takes fewer bytes where the line ends, so a short slot
    // differs from the 30-byte name by its length alone.
    if (line.compare(c - 1, width, name) == 0) return true;
  }
  return false;
}

namespace {

// The reader's rule over a file of `size` bytes whose windows `read` fills
// (a window of w bytes from `position`, blanks where the file has none).
template <typename Read>
std::string ReadLineOf(int32_t size, int32_t w, int32_t& position, Read read) {
  constexpr int16_t kCR = 13;
  constexpr int16_t kLF = 10;
  const int32_t limit = size - 2;
  if (position >= limit || position < 0) {
    position = -1;
    return "";
  }

  std::string window;
  int16_t k = 0;           // terminator's 1-based place in the window
  int32_t terminator = 0;  // its length: 1, or 2 for CR LF
  for (bool first = true;; first = false) {
    if (!first) w *= 2;
    window.assign(static_cast<size_t>(w), ' ');
    read(position, window);
    // Bytes past the end of the file are not part of the window.
    const int32_t available = size - position;
    if (available < w) window.resize(static_cast<size_t>(available));
    const auto length = static_cast<int32_t>(window.size());

    const int16_t cr = CharPos(window, kCR);
    if (cr > 0) {
      // A CR closing a full window may be the first half of CR LF: widen.
      if (!(cr == length && length == w)) {
        k = cr;
        terminator = (cr < length && ByteAt(window, static_cast<int16_t>(cr + 1)) == kLF) ? 2 : 1;
        break;
      }
    } else {
      const int16_t lf = CharPos(window, kLF);
      if (lf > 0) {
        k = lf;
        terminator = 1;
        break;
      }
    }

    if (static_cast<int64_t>(position) + w > limit) {
      const int16_t nul = CharPos(window, 0);
      if (nul > 0) {
        k = nul;
        terminator = 1;
        break;
      }
      position = -1;
      return window;
    }
    if (w <= 4096) continue;

    // The largest window: hand it over whole and go on behind it.
    position += w;
    if (position >= limit) position = -1;
    return window;
  }

  std::string line = window.substr(0, static_cast<size_t>(k - 1));
  position += k - 1 + terminator;
  if (position >= limit) position = -1;
  return line;
}

constexpr int32_t kFirstWindow = 83;

}  // namespace

std::string ReadTextLine(int16_t& handle, int32_t& position) {
  int32_t w = kFirstWindow;
  if (handle <= 0) {
    w = 512;
    handle = static_cast<int16_t>(-static_cast<int32_t>(handle));
  }
  const int16_t h = handle;
  return ReadLineOf(FileLength(h, 1), w, position,
                    [h](int32_t at, std::string& window) { FileReadText(h, at, window); });
}

std::string LineSource::Next(int32_t& position) {
  if (size_ < 0) size_ = FileLength(handle_, 1);
  return ReadLineOf(size_, kFirstWindow, position,
                    [this](int32_t at, std::string& window) { Fill(at, window); });
}

void LineSource::Fill(int32_t position, std::string& window) {
  // One request covers many windows; the largest window fits in one.
  constexpr int32_t kRequest = 65536;
  const int64_t want =
      std::min<int64_t>(int64_t{position} + static_cast<int64_t>(window.size()), size_);
  if (position < start_ || want > int64_t{start_} + static_cast<int64_t>(bytes_.size())) {
    start_ = position;
    const int64_t take =
        std::min<int64_t>(std::max<int64_t>(kRequest, want - position), int64_t{size_} - position);
    bytes_.assign(static_cast<size_t>(std::max<int64_t>(take, 0)), ' ');
    FileReadText(handle_, start_, bytes_);
  }
  const int64_t have = int64_t{start_} + static_cast<int64_t>(bytes_.size()) - position;
  const auto n =
      static_cast<size_t>(std::clamp<int64_t>(have, 0, static_cast<int64_t>(window.size())));
  window.replace(0, n, bytes_, static_cast<size_t>(position - start_), n);
}
