// `verify`: the converted board against its .old files, reading only, each
// file front to back in large pieces.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "lib/boardfiles.h"
#include "lib/textprims.h"
#include "platform/process.h"
#include "upgrade/models.h"
#include "upgrade/output.h"
#include "upgrade/progress.h"
#include "upgrade/upgrade.h"

namespace upgrade {

namespace {

// Differences named one by one in all; past them each file's are counted.
constexpr int kNamedInAll = 100;
// Files whose uncounted differences get a line of their own.
constexpr int kCountedFiles = 20;
// Members of old groups indexed at a time: 32 bytes each.
constexpr size_t kIndexEntries = size_t{1} << 19;
// One MiB is both the unit in which progress is shown and the least distance between two looks at
// the stop request.
constexpr int64_t kMiB = 1 << 20;

struct Verifying : VerifyTally {
  VerifyReport* report = nullptr;
  // While helpers read beside this thread: what they have read, shown with
  // this thread's, and this thread's, for them to show with theirs.
  const std::atomic<int64_t>* beside = nullptr;
  std::atomic<int64_t>* published = nullptr;
};

void Read(Verifying* v, int64_t bytes) {
  v->bytes += bytes;
  if (v->bytes < v->next_look) return;
  v->next_look = v->bytes + kMiB;
  if (v->published) v->published->store(v->bytes);
  if (!v->quiet) PhaseAt((v->bytes + (v->beside ? v->beside->load() : 0)) / kMiB);
  if (StopAsked()) v->report->stopped = true;
}

// The differences of one file: the first lines named, the rest counted.
struct Differ {
  Verifying* v;
  std::string file;
  // Named and unnamed differences together; `unnamed` is the part that got no line.
  int64_t count = 0;
  int64_t unnamed = 0;
  void Add(const std::string& what) {
    ++count;
    if (v->named < kNamedInAll) {
      ++v->named;
      v->report->differences.push_back({file, what});
    } else {
      ++unnamed;
    }
  }
  // Must run once per Differ, after its last Add: the count reaches the report here, and a second
  // call would add it again.
  void Finish() {
    v->report->difference_count += count;
    if (unnamed == 0) return;
    // With 130 differences in the first file, 100 are named and this adds "and 30 more
    // differences". The files after it get such a line alone, until kCountedFiles of them are used
    // up.
    if (v->counted_files < kCountedFiles) {
      ++v->counted_files;
      v->report->differences.push_back(
          {file, "and " + Plural(unnamed, "more difference", "more differences")});
    } else {
      ++v->more_files;
      v->more_differences += unnamed;
    }
  }
};

// For a difference that stands by itself: it counts against the same limits as those found by
// comparing.
void Missing(Verifying* v, const std::string& file, const std::string& what) {
  Differ d{v, file};
  d.Add(what);
  d.Finish();
}

// The size the newest run's record gives `name` ("msgbases.dat",
// "ma/msgs0001.hdr"), or -1.
int64_t RanTo(const AreaSizes& before, const std::string& name) {
  if (!before.after_known) return -1;
  auto it = before.after.find(LowerCase(name));
  return it == before.after.end() ? -1 : it->second;
}

// Whether `path` still begins with the bytes the run's record gives `name`.
bool BeginsAsTheRunLeftIt(const AreaSizes& before, const std::string& name,
                          const std::string& path) {
  auto it = before.after_hashes.find(LowerCase(name));
  if (it == before.after_hashes.end() || it->second.empty()) return false;
  return FileHash(path, RanTo(before, name), KindOfHash(it->second), true) == it->second;
}

void AddPosted(Verifying* v, const std::string& file, int64_t records, const char* unit) {
  if (records > 0) v->report->posted.push_back({file, records, unit});
}

// Cuts padding from the end only, blanks and zero bytes in any mixture; those inside the name
// stay.
std::string Trimmed(const std::string& name) {
  std::string s = name;
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return Shown(s);
}

// --- QUORIN -------------------------------------------------------------------

// The next whole record of `length` bytes posted since the run, or null at
// the file's end; a torn end is named as the `record` it is not.
const char* NextPosted(Stream* s, size_t length, const std::string& record, Differ& d) {
  const size_t have = StreamHave(s, length);
  if (have == 0) return nullptr;
  if (have < length) {
    d.Add("ends with " + std::to_string(have) + " bytes posted since the run, not a whole " +
          record);
    return nullptr;
  }
  return StreamAt(*s);
}

struct Member {
  std::array<char, kNameBytes> name;
  int16_t group;
  // Orders by the raw bytes of the name, then by group, so the groups of one name lie side by
  // side. WantedRow's search depends on exactly this order.
  bool operator<(const Member& o) const {
    const int c = std::memcmp(name.data(), o.name.data(), kNameBytes);
    return c != 0 ? c < 0 : group < o.group;
  }
};

// Members of the old groups from `lo` to `hi`, sorted by name.
std::vector<Member> IndexMembers(const std::string& list, int lo, int hi, Verifying* v) {
  std::vector<Member> index;
  GroupLineReader r;
  GroupLinesOpen(list, &r);
  std::string line;
  // Group 1 has no line in the list, so the first line with a name column becomes group 2.
  int group = 1;
  int64_t at = 0;
  while (!v->report->stopped && NextGroupLine(&r, &line)) {
    // A negative position is taken as the end of the list, and what remains of its size is
    // counted.
    Read(v, r.pos < 0 ? r.size - at : r.pos - at);
    at = r.pos;
    // Such a line takes no group number. VerifyGroupRecords skips by the same test; if the two
    // differed, the numbers here would shift against the records.
    if (line.size() <= kGroupNameColumn) continue;
    ++group;
    // Groups outside the share are still counted above, as the numbers of later groups depend on
    // them.
    if (group < lo || group > hi) continue;
    // An incomplete name at the end of the line is left out, which agrees with the rounded-down
    // member count in VerifyGroupRecords.
    for (size_t c = kGroupNameColumn; c + kNameBytes <= line.size(); c += kNameBytes) {
      Member m;
      std::memcpy(m.name.data(), line.data() + c, kNameBytes);
      m.group = static_cast<int16_t>(group);
      index.push_back(m);
    }
  }
  std::sort(index.begin(), index.end());
  return index;
}

// What the group records were checked against: how many groups, how many
// of them came from the old list, and the members each old group lists.
struct GroupsSeen {
  // Group 1, the old groups and the level groups together; the width of a usergrps row follows
  // from it.
  int groups = 0;
  int old_groups = 0;
  // The two zeros stand for number 0, which is unused, and group 1, which has no member list, so
  // that members[g] belongs to group g.
  std::vector<int32_t> members{0, 0};  // by group number
};

// usergrps.dat against the list's lines and the levels: false when stopped
// or when there are more groups than QUORIN converts.
bool VerifyGroupRecords(const Board& board, const std::string& list,
                        const std::vector<int16_t>& levels, bool too_many_levels, Verifying* v,
                        GroupsSeen* seen) {
  Differ records{v, "usergrps.dat"};
  Stream dat;
  const bool dat_there = StreamOpen(PathOf(board, "usergrps.dat"), 0, &dat);
  // The walk goes on without the file, because the list still has to be counted for the check of
  // usergrps.
  if (!dat_there) records.Add("missing");
  int& groups = seen->groups;
  // Counts the group even when there is nothing to compare it with, as the count is a result of
  // its own.
  auto compare_record = [&](const std::string& name) {
    ++groups;
    if (!dat_there || groups > stormhold::kMaxGroups) return;
    // The expected record is the group number in two bytes and then the name. The name must come
    // padded to its full width, since the comparison below reads a whole record from this string.
    const std::string want = stormhold::Le16Bytes(static_cast<int16_t>(groups)) + name;
    // A file that ends early gives no line per record; the comparison of sizes further down
    // reports it.
    if (StreamHave(&dat, kGroupRecord) < kGroupRecord) return;
    const char* got = StreamAt(dat);
    if (std::memcmp(got, want.data(), kGroupRecord) != 0) {
      records.Add("record " + std::to_string(groups) + " reads group " +
                  std::to_string(stormhold::GetLe16(got)) + " \"" +
                  Trimmed(std::string(got + 2, kNameBytes)) + "\", expected group " +
                  std::to_string(groups) + " \"" + Trimmed(name) + "\"");
    }
    StreamSkip(&dat, kGroupRecord);
    Read(v, kGroupRecord);
  };
  // Group 1 must come first, as compare_record numbers the groups in the order of its calls.
  compare_record(FixedName(GroupOneLine()));
  GroupLineReader r;
  GroupLinesOpen(list, &r);
  std::string line;
  int64_t at = 0;
  while (!v->report->stopped && NextGroupLine(&r, &line)) {
    Read(v, r.pos < 0 ? r.size - at : r.pos - at);
    at = r.pos;
    if (line.size() <= kGroupNameColumn) continue;
    // One group past the limit is enough to know that the list is too long, so the rest is not
    // read.
    if (groups > stormhold::kMaxGroups) break;
    compare_record(FixedName(line));
    // Runs after compare_record has raised the count, so the entry lands at the group's own
    // number: the first line makes `groups` 2 and fills members[2].
    seen->members.push_back(static_cast<int32_t>((line.size() - kGroupNameColumn) / kNameBytes));
  }
  // Less group 1, and taken before the level groups are added.
  seen->old_groups = groups - 1;
  // Level groups are numbered on from the old ones, in the order of `levels`. WantedRow computes
  // the same numbers, so both must keep this order.
  for (int16_t level : levels) compare_record(LevelGroupName(level));
  const int64_t dat_size = dat.file.size;
  StreamClose(&dat);
  if (v->report->stopped) return false;
  // The return value keeps the caller from checking usergrps, whose row width would rest on a
  // group count that was cut short.
  if (groups > stormhold::kMaxGroups || too_many_levels) {
    records.Add("groupusr.old and sl.dat give more than " + std::to_string(stormhold::kMaxGroups) +
                " groups, more than QUORIN converts");
    records.Finish();
    return false;
  }
  // Catches records missing at the end as well as surplus ones, neither of which the walk above
  // reports.
  if (dat_there && dat_size != static_cast<int64_t>(groups) * static_cast<int64_t>(kGroupRecord)) {
    records.Add("holds " + std::to_string(dat_size) + " bytes, " +
                std::to_string(groups * kGroupRecord) + " expected (" +
                Plural(groups, "group", "groups") + " of 32 bytes)");
  }
  records.Finish();
  return true;
}

// The old groups cut into shares whose members, indexed together, stay
// within kIndexEntries (a group larger than that is a share of its own).
std::vector<std::pair<int, int>> MemberShares(const GroupsSeen& seen) {
  std::vector<std::pair<int, int>> shares;  // old group numbers, first to last
  const int last_old = seen.old_groups + 1;
  // Takes groups in order while they fit. With 300000, 200000 and 100000 members in groups 2, 3
  // and 4, the first two make 500000, within 524288; the third would exceed it, so the shares are
  // 2 to 3 and 4 to 4.
  for (int g = 2; g <= last_old;) {
    size_t taken = 0;
    int last = g;
    while (last <= last_old &&
           (last == g || taken + static_cast<size_t>(seen.members[static_cast<size_t>(last)]) <=
                             kIndexEntries)) {
      taken += static_cast<size_t>(seen.members[static_cast<size_t>(last)]);
      ++last;
    }
    shares.push_back({g, last - 1});
    g = last;
  }
  // Without old groups an empty range is still needed: it indexes nothing but gives one pass, in
  // which group 1 and the level groups are checked.
  if (shares.empty()) shares.push_back({0, -1});
  return shares;
}

// The row of membership entries a user should have: "not a member" for
// every group, then each level group the user's level reaches and each old
// group that lists the name.
void WantedRow(const char* record, const std::string& not_member,
               const std::vector<int16_t>& levels, const GroupsSeen& seen,
               const std::vector<Member>& index, std::string* want) {
  // A row runs from the highest group down to group 1, so group g sits at entry groups - g. With
  // 10 groups, group 7 is entry 3 and group 1 is entry 9.
  const int groups = seen.groups;
  *want = not_member;
  const int16_t level = stormhold::GetLe16(record + kUserLevelOffset);
  for (size_t k = 0; k < levels.size(); ++k) {
    // The first level group follows the last old one: 5 old groups are numbers 2 to 6, so k = 0
    // gives 5 + 2 + 0 = 7.
    const int g = seen.old_groups + 2 + static_cast<int>(k);
    if (level >= levels[k])
      stormhold::PutLe16(&(*want)[static_cast<size_t>(groups - g) * kEntryBytes],
                         static_cast<int16_t>(g));
  }
  // The user's name is put in capitals for the search, while the names of the list are compared as
  // they stand.
  std::string capitals(record, kNameBytes);
  stormhold::ToCapitals(capitals);
  Member key;
  std::memcpy(key.name.data(), capitals.data(), kNameBytes);
  // The lowest possible group number sorts ahead of any real one, so the search lands on the first
  // entry with this name.
  key.group = INT16_MIN;
  for (auto it = std::lower_bound(index.begin(), index.end(), key);
       it != index.end() && std::memcmp(it->name.data(), key.name.data(), kNameBytes) == 0; ++it) {
    // The index covers the current share alone, so old groups outside it keep "not a member" here
    // whatever the list says; the caller must not compare those entries. A name listed twice in
    // one group writes the same entry again.
    stormhold::PutLe16(&(*want)[static_cast<size_t>(groups - it->group) * kEntryBytes],
                       static_cast<int16_t>(it->group));
  }
}

// The rows of usergrps from user `from` on, posted since the run: each of
// a user that users.hdr holds, and each entry the group's number (a member)
// or its negative (not one). How many are of that form.
int64_t PostedRows(const Board& board, int groups, int64_t from, int64_t users, Differ& d,
                   Verifying* v) {
  const size_t row = static_cast<size_t>(groups) * kEntryBytes;
  Stream t, u;
  StreamOpen(PathOf(board, "usergrps"), from * static_cast<int64_t>(row), &t);
  StreamOpen(PathOf(board, "users.hdr"), from * static_cast<int64_t>(kUserRecord), &u);
  int64_t posted = 0;
  for (int64_t user = from; !v->report->stopped; ++user) {
    const char* got = NextPosted(&t, row, std::to_string(row) + "-byte row", d);
    if (got == nullptr) break;
    std::string name;
    if (user < users && StreamHave(&u, kUserRecord) >= kUserRecord) {
      name = Trimmed(std::string(StreamAt(u), kNameBytes));
      StreamSkip(&u, kUserRecord);
    }
    bool whole = true;
    if (user >= users) {
      d.Add("the row of user " + std::to_string(user + 1) +
            ", posted since the run, has no user in users.hdr (" + Plural(users, "user", "users") +
            ")");
      whole = false;
    }
    for (size_t e = 0; whole && e < row; e += kEntryBytes) {
      const int g = groups - static_cast<int>(e / kEntryBytes);
      const int entry = stormhold::GetLe16(got + e);
      if (entry != g && entry != -g) {
        d.Add("user " + std::to_string(user + 1) + " (" + name + "), posted since the run, group " +
              std::to_string(g) + ": entry " + std::to_string(entry) + ", neither " +
              std::to_string(g) + " nor " + std::to_string(-g));
        whole = false;
      }
    }
    if (whole) ++posted;
    StreamSkip(&t, row);
    Read(v, static_cast<int64_t>(row));
  }
  StreamClose(&t);
  StreamClose(&u);
  return posted;
}

// usergrps against users.hdr, one share of old groups at a time: every
// user's row read once per share, only the share's groups (and, in the
// first, the groups of no list) compared.
void VerifyMembershipTable(const Board& board, const AreaSizes& before, const std::string& list,
                           const std::vector<int16_t>& levels, const GroupsSeen& seen, Verifying* v,
                           int64_t* users_out) {
  const int groups = seen.groups;
  const std::string users_path = PathOf(board, "users.hdr");
  const int64_t users = (InfoOf(board, "users.hdr").size + static_cast<int64_t>(kUserRecord) - 1) /
                        static_cast<int64_t>(kUserRecord);
  const size_t row = static_cast<size_t>(groups) * kEntryBytes;
  Differ table{v, "usergrps"};
  Stream tab;
  const bool tab_there = StreamOpen(PathOf(board, "usergrps"), 0, &tab);
  // Rows beyond what the run wrote, as its record tells, are users posted
  // since: checked for their form below, not against the conversion.
  const int64_t ran = RanTo(before, "usergrps");
  const bool posted_since = tab_there && ran >= 0 && ran % static_cast<int64_t>(row) == 0 &&
                            tab.file.size > ran && ran / static_cast<int64_t>(row) <= users;
  const int64_t run_users = posted_since ? ran / static_cast<int64_t>(row) : users;
  *users_out = run_users;
  if (!tab_there) table.Add("missing");
  else if (!posted_since && tab.file.size != users * static_cast<int64_t>(row)) {
    table.Add("holds " + std::to_string(tab.file.size) + " bytes, " +
              std::to_string(users * static_cast<int64_t>(row)) + " expected (" +
              Plural(users, "user", "users") + " of " + std::to_string(row) + " bytes)");
  }
  StreamClose(&tab);
  const std::vector<std::pair<int, int>> shares = MemberShares(seen);
  std::string not_member(row, '\0');
  for (int g = 1; g <= groups; ++g) {
    stormhold::PutLe16(&not_member[static_cast<size_t>(groups - g) * kEntryBytes],
                       static_cast<int16_t>(-g));
  }
  std::string want;
  std::vector<char> checked(static_cast<size_t>(groups) + 1);
  for (size_t share = 0; tab_there && share < shares.size() && !v->report->stopped; ++share) {
    const auto [lo, hi] = shares[share];
    const std::vector<Member> index = IndexMembers(list, lo, hi, v);
    bool all = true;
    for (int g = 1; g <= groups; ++g) {
      const bool in_share =
          (g >= lo && g <= hi) || (share == 0 && (g == 1 || g > seen.old_groups + 1));
      checked[static_cast<size_t>(g)] = in_share;
      all = all && in_share;
    }
    Stream u;
    StreamOpen(users_path, 0, &u);
    Stream t;
    StreamOpen(PathOf(board, "usergrps"), 0, &t);
    for (int64_t user = 0; user < run_users && !v->report->stopped; ++user) {
      char record[kUserRecord] = {};  // a short last record reads as zero bytes
      const size_t got_user = std::min(StreamHave(&u, kUserRecord), kUserRecord);
      std::memcpy(record, StreamAt(u), got_user);
      StreamSkip(&u, got_user);
      WantedRow(record, not_member, levels, seen, index, &want);
      const size_t have = std::min(StreamHave(&t, row), row);
      const char* got = StreamAt(t);
      if (!(all && have == row && std::memcmp(got, want.data(), row) == 0)) {
        for (size_t e = 0; e + kEntryBytes <= have; e += kEntryBytes) {
          const int g = groups - static_cast<int>(e / kEntryBytes);
          if (!checked[static_cast<size_t>(g)] ||
              std::memcmp(got + e, want.data() + e, kEntryBytes) == 0)
            continue;
          table.Add("user " + std::to_string(user + 1) + " (" +
                    Trimmed(std::string(record, kNameBytes)) + "), group " + std::to_string(g) +
                    ": entry " + std::to_string(stormhold::GetLe16(got + e)) + ", expected " +
                    std::to_string(stormhold::GetLe16(want.data() + e)));
        }
      }
      StreamSkip(&t, have);
      Read(v, static_cast<int64_t>(got_user + have));
    }
    StreamClose(&u);
    StreamClose(&t);
  }
  if (posted_since && !v->report->stopped)
    AddPosted(v, "usergrps", PostedRows(board, seen.groups, run_users, users, table, v), "users");
  table.Finish();
}

void VerifyGroups(const Board& board, const AreaSizes& before, Verifying* v) {
  const StepState state = QuorinState(board);
  if (state.step != Step::kDone) {
    Missing(v, "groupusr.dat", "QUORIN has not converted the groups (" + state.text + ")");
    return;
  }
  const size_t named_before = v->report->differences.size();
  const int64_t count_before = v->report->difference_count;
  const std::string list = PathOf(board, "groupusr.old");
  bool too_many_levels = false;
  const std::vector<int16_t> levels = LevelValues(PathOf(board, "sl.dat"), &too_many_levels);
  GroupsSeen seen;
  if (!VerifyGroupRecords(board, list, levels, too_many_levels, v, &seen)) return;
  int64_t users = 0;
  VerifyMembershipTable(board, before, list, levels, seen, v, &users);
  if (v->report->stopped) return;
  if (v->report->difference_count == count_before &&
      v->report->differences.size() == named_before) {
    v->report->verified.push_back("QUORIN  ok: usergrps.dat holds " +
                                  Plural(seen.groups, "group", "groups") +
                                  " and usergrps the entries of " + Plural(users, "user", "users") +
                                  ", as groupusr.old, users.hdr and sl.dat give them");
  }
}

// --- VESTOR -------------------------------------------------------------------

const struct {
  // Used to name what differs in a record already known to differ. Neighbouring values that are
  // reported together share one entry with their joint width.
  size_t offset, length;
  const char* name;
} kAreaFields[] = {
#define SH_FIELD(f) offsetof(stormhold::MsgAreaRecord13, f), sizeof stormhold::MsgAreaRecord13::f
    {SH_FIELD(lead), "lead"},
    {SH_FIELD(long_text), "long_text"},
    {SH_FIELD(short_text), "short_text"},
    {offsetof(stormhold::MsgAreaRecord13, value1), stormhold::kAreaValuesWidth, "value1 to value4"},
    {SH_FIELD(flags), "flags"},
    {SH_FIELD(area_type), "area_type"},
    {SH_FIELD(echo_name), "echo_name"},
    {offsetof(stormhold::MsgAreaRecord13, extra_text1), stormhold::kAreaExtraWidth,
     "extra_text1 and extra_text2"},
#undef SH_FIELD
};

void VerifyAreas(const Board& board, const AreaSizes& before, Verifying* v) {
  const StepState state = VestorState(board);
  if (state.step != Step::kDone) {
    Missing(v, "msgbases.dat", "VESTOR has not converted the areas (" + state.text + ")");
    return;
  }
  Differ d{v, "msgbases.dat"};
  Stream old, dat;
  StreamOpen(PathOf(board, "msgbases.old"), 0, &old);
  if (!StreamOpen(PathOf(board, "msgbases.dat"), 0, &dat)) d.Add("missing");
  const EchoTable echos = ReadEchoTable(PathOf(board, "echos.old"));
  const int64_t areas = old.file.size / static_cast<int64_t>(kOldAreaRecord);
  const int64_t want_size = areas * static_cast<int64_t>(kNewAreaRecord);
  if (old.file.size % static_cast<int64_t>(kOldAreaRecord) != 0) {
    d.Add("msgbases.old is not a whole number of 108-byte records");
  }
  // Areas beyond what the run left, as its record tells, were posted since.
  const bool posted_since =
      dat.file.fd >= 0 && dat.file.size > want_size && RanTo(before, "msgbases.dat") == want_size;
  if (dat.file.fd >= 0 && dat.file.size != want_size && !posted_since) {
    d.Add("holds " + std::to_string(dat.file.size) + " bytes, " + std::to_string(want_size) +
          " expected (" + Plural(areas, "area", "areas") + " of 194 bytes)");
  }
  char want[kNewAreaRecord];
  for (int64_t k = 0; k < areas && dat.file.fd >= 0 && !v->report->stopped; ++k) {
    if (StreamHave(&old, kOldAreaRecord) < kOldAreaRecord ||
        StreamHave(&dat, kNewAreaRecord) < kNewAreaRecord)
      break;
    ConvertArea(StreamAt(old), static_cast<size_t>(k), echos, want);
    const char* got = StreamAt(dat);
    if (std::memcmp(got, want, kNewAreaRecord) != 0) {
      std::string fields;
      for (const auto& f : kAreaFields) {
        if (std::memcmp(got + f.offset, want + f.offset, f.length) != 0)
          fields += (fields.empty() ? "" : ", ") + std::string(f.name);
      }
      d.Add("area " + std::to_string(k + 1) + ": " + fields + " not as msgbases.old record " +
            std::to_string(k + 1) + " converts");
    }
    StreamSkip(&old, kOldAreaRecord);
    StreamSkip(&dat, kNewAreaRecord);
    Read(v, static_cast<int64_t>(kOldAreaRecord + kNewAreaRecord));
  }
  // Posted since: whole .13 records, each of the .13 form.
  int64_t posted = 0;
  for (int64_t k = areas; posted_since && !v->report->stopped; ++k) {
    const char* got = NextPosted(&dat, kNewAreaRecord, "194-byte area record", d);
    if (got == nullptr) break;
    const int lead = stormhold::GetLe16(got + offsetof(stormhold::MsgAreaRecord13, lead));
    const int type = stormhold::GetLe16(got + offsetof(stormhold::MsgAreaRecord13, area_type));
    if (lead != 0 || type < 1 || type > 6) {
      d.Add("area " + std::to_string(k + 1) +
            ", posted since the run, is no .13 area record (lead " + std::to_string(lead) +
            ", area_type " + std::to_string(type) + ")");
    } else {
      ++posted;
    }
    StreamSkip(&dat, kNewAreaRecord);
    Read(v, static_cast<int64_t>(kNewAreaRecord));
  }
  AddPosted(v, "msgbases.dat", posted, "areas");
  d.Finish();
  if (!v->report->stopped && d.count == 0) {
    v->report->verified.push_back("VESTOR  ok: msgbases.dat holds " +
                                  Plural(areas, "area", "areas") +
                                  ", each the conversion of its msgbases.old record and echos.old");
  }
}

// --- PELLAM -------------------------------------------------------------------

// Headers are compared by a hash of them in order, keyed afresh for each
// verify; a file whose hash differs is then read header by header.
uint64_t HashHeader(uint64_t h, const char* header, uint64_t key) {
  // Takes the header in words of 8 bytes; 136 bytes make 17 of them with nothing left over. A
  // record length not divisible by 8 would read past its end.
  for (size_t at = 0; at < kHeaderRecord; at += 8) {
    uint64_t w;
    // Copied rather than read through a pointer, as a header in the stream's buffer need not be
    // aligned for 8 bytes.
    std::memcpy(&w, header + at, 8);
    h ^= (w ^ key) * 0x9E3779B97F4A7C15ull;
    // The rotation by 29 and the multiplication come after each word, so the same words in another
    // order give another hash.
    h = (h << 29 | h >> 35) * 0xBF58476D1CE4E5B9ull;
  }
  // The result is the start value for the file's next header. Two sequences can be compared only
  // if both began at 0 and used the same key.
  return h ^ (h >> 31);
}

// Filled in three steps: ExpectedAreaFiles sets the count and hash, AreaFileAsExpected finds
// `held` and `differs`, and LocateDifferingHeaders advances `seen`.
struct AreaExpect {
  int64_t headers = 0;
  uint64_t hash = 0;
  int64_t held = -1;  // bytes before the split's headers; -1 unknown
  bool differs = false;
  int64_t seen = 0;  // in the header-by-header reading
};

using AreaExpects = std::map<std::string, AreaExpect>;

// Each area file's share of messages.old: how many headers, hashed in order
// under a key of this run. The number of headers read.
int64_t ExpectedAreaFiles(const std::string& old_path, uint64_t key, Verifying* v,
                          AreaExpects* expected) {
  // Area numbers 10000 apart share a file: each number's file found once.
  std::vector<AreaExpect*> of_area(65536, nullptr);
  // Keeps pointers into the map, which stay valid because a std::map does not move its elements
  // when others are inserted.
  auto expect_of = [&](const char* header) -> AreaExpect& {
    // Shifts the signed area number to an index from 0 to 65535: area -1 becomes 32767 and area 5
    // becomes 32773.
    const auto area = static_cast<size_t>(stormhold::GetLe16(header + kHeaderAreaOffset) + 32768);
    if (of_area[area] == nullptr) {
      // Numbers with the same file name get the same entry, so the hash runs over their headers
      // mixed as they come in messages.old.
      of_area[area] =
          &(*expected)[AreaFileName(static_cast<int16_t>(static_cast<int>(area) - 32768))];
    }
    return *of_area[area];
  };
  Stream old;
  StreamOpen(old_path, 0, &old);
  const int64_t headers = old.file.size / static_cast<int64_t>(kHeaderRecord);
  if (old.file.size % static_cast<int64_t>(kHeaderRecord) != 0) {
    Missing(v, "messages.old", "not a whole number of 136-byte headers");
  }
  for (int64_t n = 0; n < headers && !v->report->stopped; ++n) {
    if (StreamHave(&old, kHeaderRecord) < kHeaderRecord) break;
    AreaExpect& e = expect_of(StreamAt(old));
    e.hash = HashHeader(e.hash, StreamAt(old), key);
    ++e.headers;
    StreamSkip(&old, kHeaderRecord);
    Read(v, static_cast<int64_t>(kHeaderRecord));
  }
  StreamClose(&old);
  return headers;
}

// The headers of area file `file` from `from` on, posted since the run:
// whole headers, each naming an area of this file. How many are so.
int64_t PostedHeaders(const Board& board, const std::string& file, int64_t from, Differ& d,
                      Verifying* v) {
  Stream s;
  if (!StreamOpen(AreaPathOf(board, file), from, &s)) return 0;
  int64_t posted = 0;
  for (int64_t at = from; !v->report->stopped;) {
    const char* got = NextPosted(&s, kHeaderRecord, "136-byte header", d);
    if (got == nullptr) break;
    const int16_t area = static_cast<int16_t>(stormhold::GetLe16(got + kHeaderAreaOffset));
    if (LowerCase(AreaFileName(area)) != LowerCase(file)) {
      d.Add("the header at offset " + std::to_string(at) + ", posted since the run, names area " +
            std::to_string(area) + ", whose file is " + AreaFileName(area));
    } else {
      ++posted;
    }
    StreamSkip(&s, kHeaderRecord);
    at += static_cast<int64_t>(kHeaderRecord);
    Read(v, static_cast<int64_t>(kHeaderRecord));
  }
  StreamClose(&s);
  return posted;
}

// An area file's headers from the size it had before the run to its end,
// hashed ahead by a helper while messages.old is read: what the split put
// there, when nothing was posted since.
struct AheadHash {
  bool done = false;
  bool exists = false;
  int64_t size = 0;
  int64_t held = 0;
  int64_t headers = 0;
  uint64_t hash = 0;
  bool fault = false;
};
using AheadHashes = std::map<std::string, AheadHash>;  // by lower-case name

// Helpers hash every area file of the board ahead, from the sizes before
// the run (known only from a run's backup); a stop ends them between files.
class HashAhead {
 public:
  // `quiet`: no progress shown; else the helpers show theirs with what
  // `reader` says the reading thread has read.
  HashAhead(const Board& board, const AreaSizes& before, uint64_t key, bool quiet,
            const std::atomic<int64_t>* reader)
      : quiet_(quiet), reader_(reader) {
    if (!before.known) return;
    for (const auto& [lower, name] : board.area_files_by_lower) {
      if (IsAreaFileName(lower)) hashes_[lower];
    }
    for (auto& [lower, a] : hashes_) {
      const auto it = before.sizes.find(lower);
      a.held = it == before.sizes.end() ? 0 : it->second;
      work_.push_back({AreaPathOf(board, lower), &a});
    }
    const size_t helpers =
        std::min<size_t>({3, std::max(1u, std::thread::hardware_concurrency()) - 1, work_.size()});
    for (size_t t = 0; t < helpers; ++t) threads_.emplace_back([this, key] { Work(key); });
  }
  ~HashAhead() { Join(); }
  // The hashes, once every helper has ended.
  const AheadHashes& Joined() {
    Join();
    return hashes_;
  }
  const std::atomic<int64_t>& Bytes() const { return bytes_; }

 private:
  void Join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  void Work(uint64_t key) {
    for (size_t i; (i = next_++) < work_.size() && !StopAsked();) {
      AheadHash& a = *work_[i].second;
      Stream s;
      a.exists = StreamOpen(work_[i].first, a.held, &s);
      if (a.exists) {
        a.size = s.file.size;
        for (; StreamHave(&s, kHeaderRecord) >= kHeaderRecord; StreamSkip(&s, kHeaderRecord)) {
          a.hash = HashHeader(a.hash, StreamAt(s), key);
          ++a.headers;
        }
        a.fault = s.fault;
        // A reading thread short of the processor leaves the bar to them.
        const int64_t all = bytes_ += a.headers * static_cast<int64_t>(kHeaderRecord);
        if (!quiet_) PhaseAt((all + reader_->load()) / kMiB);
      }
      StreamClose(&s);
      a.done = true;
    }
  }
  const bool quiet_;
  const std::atomic<int64_t>* reader_;
  AheadHashes hashes_;
  std::vector<std::pair<std::string, AheadHash*>> work_;
  std::atomic<size_t> next_{0};
  std::atomic<int64_t> bytes_{0};
  std::vector<std::thread> threads_;
};

// One area file: its length, then its split's headers hashed in order
// (or as hashed ahead, when that covers them exactly). False when it
// differs and must be read header by header.
bool AreaFileAsExpected(const Board& board, const AreaSizes& before, const std::string& file,
                        uint64_t key, const AheadHash* ahead, AreaExpect& e, Differ& d,
                        Verifying* v) {
  const int64_t want = e.headers * static_cast<int64_t>(kHeaderRecord);
  Stream s;
  if (ahead != nullptr && !ahead->done) ahead = nullptr;
  if (ahead != nullptr ? !ahead->exists : !StreamOpen(AreaPathOf(board, file), 0, &s)) {
    d.Add("missing: it should hold " + Plural(e.headers, "header", "headers") + " of messages.old");
    return true;  // nothing there to read header by header
  }
  const int64_t size = ahead != nullptr ? ahead->size : s.file.size;
  if (before.known) {
    auto it = before.sizes.find(file);
    e.held = it == before.sizes.end() ? 0 : it->second;
  } else if (size >= want) {
    e.held = size - want;
  }
  // Beyond what the run left, as its record tells, headers were posted since.
  const bool posted_since =
      e.held >= 0 && size > e.held + want && RanTo(before, "ma/" + file) == e.held + want;
  if (e.held < 0 || (e.held + want != size && !posted_since)) {
    d.Add("holds " + std::to_string(size) + " bytes, expected " +
          (e.held < 0 ? std::string("at least ")
                      : std::to_string(e.held) + " from before the run and ") +
          std::to_string(want) + " for its " + Plural(e.headers, "header", "headers") +
          " of messages.old");
    e.differs = e.held >= 0;
  }
  if (e.held >= 0 && !e.differs && ahead != nullptr && ahead->held == e.held &&
      ahead->headers == e.headers) {
    e.differs = ahead->hash != e.hash || ahead->fault;  // read already, by a helper
  } else if (e.held >= 0 && !e.differs) {
    if (s.file.fd < 0) StreamOpen(AreaPathOf(board, file), 0, &s);
    s.next = e.held;
    uint64_t h = 0;
    for (int64_t k = 0; k < e.headers && !v->report->stopped; ++k) {
      if (StreamHave(&s, kHeaderRecord) < kHeaderRecord) break;
      h = HashHeader(h, StreamAt(s), key);
      StreamSkip(&s, kHeaderRecord);
      Read(v, static_cast<int64_t>(kHeaderRecord));
    }
    e.differs = h != e.hash || s.fault;
  }
  StreamClose(
      &s);  // one file at a time: a board may have more area files than a process may hold open
  if (posted_since && !v->report->stopped) {
    AddPosted(v, "ma/" + file, PostedHeaders(board, file, e.held + want, d, v), "headers");
  }
  return !e.differs;
}

// The files that differ, header by header at the offsets they should be at.
void LocateDifferingHeaders(const Board& board, const std::string& old_path, int64_t headers,
                            AreaExpects* expected, std::map<std::string, Differ>* differs,
                            Verifying* v) {
  std::map<std::string, FileReader> readers;
  for (const auto& [file, d] : *differs) OpenReader(AreaPathOf(board, file), &readers[file]);
  Stream old;
  StreamOpen(old_path, 0, &old);
  char got[kHeaderRecord];
  for (int64_t n = 0; n < headers && !v->report->stopped; ++n) {
    if (StreamHave(&old, kHeaderRecord) < kHeaderRecord) break;
    const char* header = StreamAt(old);
    // Must name the file by the same rule as ExpectedAreaFiles, or the header would be counted for
    // another file.
    const std::string file = AreaFileName(stormhold::GetLe16(header + kHeaderAreaOffset));
    auto d = differs->find(file);
    if (d != differs->end()) {
      AreaExpect& e = (*expected)[file];
      // With 272 bytes held and two headers already passed, the third is expected at 272 + 2 * 136
      // = 544.
      const int64_t at = e.held + e.seen * static_cast<int64_t>(kHeaderRecord);
      // Raised whether or not the header agrees, so that one wrong header does not shift the
      // places of those after it.
      ++e.seen;
      // A short read, as at the end of a file, counts as a header not in its place.
      if (ReadAt(readers[file], at, got, kHeaderRecord) != static_cast<int64_t>(kHeaderRecord) ||
          std::memcmp(got, header, kHeaderRecord) != 0) {
        d->second.Add("header " + std::to_string(n + 1) + " of messages.old is not at offset " +
                      std::to_string(at));
      }
    }
    StreamSkip(&old, kHeaderRecord);
    Read(v, static_cast<int64_t>(kHeaderRecord));
  }
  StreamClose(&old);
  for (auto& [file, reader] : readers) CloseReader(&reader);
}

// An area file that gets no header keeps its length.
void UntouchedAreaFiles(const Board& board, const AreaSizes& before, const AreaExpects& expected,
                        Verifying* v) {
  if (!before.known) return;
  for (const auto& [file, size] : before.sizes) {
    if (expected.count(file)) continue;
    const FileInfo info = Inspect(AreaPathOf(board, file));
    if (info.exists && info.size > size && RanTo(before, "ma/" + file) == size &&
        BeginsAsTheRunLeftIt(before, "ma/" + file, AreaPathOf(board, file))) {
      Differ d{v, "ma/" + file};
      AddPosted(v, "ma/" + file, PostedHeaders(board, file, size, d, v), "headers");
      d.Finish();
    } else if (info.exists && info.size != size) {
      Missing(v, "ma/" + file,
              "gets no header of messages.old but holds " + std::to_string(info.size) + " bytes, " +
                  std::to_string(size) + " before the run");
    }
  }
  // An area file made since the run (a .13 node posting to a new area).
  if (!before.after_known) return;
  for (const auto& [name, info] : board.area_files) {
    const std::string lower = LowerCase(name);
    if (!IsAreaFileName(lower) || expected.count(lower) || before.sizes.count(lower) ||
        before.after.count("ma/" + lower) || info.kind != 'f') {
      continue;
    }
    Differ d{v, "ma/" + name};
    AddPosted(v, "ma/" + name, PostedHeaders(board, lower, 0, d, v), "headers");
    d.Finish();
  }
}

void VerifyHeaders(const Board& board, const AreaSizes& before, Verifying* v) {
  const StepState state = PellamState(board);
  if (state.step != Step::kDone) {
    Missing(v, "messages.hdr", "PELLAM has not split the headers (" + state.text + ")");
    return;
  }
  const size_t before_lines = v->report->differences.size();
  const int64_t count_before = v->report->difference_count;
  const std::string old_path = PathOf(board, "messages.old");
  const uint64_t key =
      (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
  AreaExpects expected;
  std::atomic<int64_t> reader{v->bytes};
  HashAhead ahead(board, before, key, v->quiet, &reader);
  v->beside = &ahead.Bytes();
  v->published = &reader;
  const int64_t headers = ExpectedAreaFiles(old_path, key, v, &expected);
  const AheadHashes& hashed = ahead.Joined();
  v->beside = nullptr;
  v->published = nullptr;
  Read(v, ahead.Bytes());

  // A file that differs is finished after its header-by-header reading.
  std::map<std::string, Differ> differs;
  for (auto& [file, e] : expected) {
    if (v->report->stopped) return;
    Differ d{v, "ma/" + file};
    const auto a = hashed.find(file);
    if (AreaFileAsExpected(board, before, file, key, a == hashed.end() ? nullptr : &a->second, e, d,
                           v)) {
      d.Finish();
    } else {
      differs.emplace(file, d);
    }
  }
  if (!differs.empty() && !v->report->stopped) {
    LocateDifferingHeaders(board, old_path, headers, &expected, &differs, v);
  }
  for (auto& [file, d] : differs) d.Finish();
  if (v->report->stopped) return;

  UntouchedAreaFiles(board, before, expected, v);
  if (v->report->difference_count == count_before &&
      v->report->differences.size() == before_lines) {
    v->report->verified.push_back(
        "PELLAM  ok: the " + Plural(headers, "header", "headers") + " of messages.old are in " +
        Plural(static_cast<int64_t>(expected.size()), "area file", "area files") +
        ", each once, in order, after what the file held before");
  }
}

// What verify reads, for its progress.
int64_t BytesToRead(const Board& board) {
  // An estimate for the progress display. messages.old is listed twice, the second time for the
  // same headers read back from the area files. Repeated passes over the lists and tables of the
  // groups are not included.
  int64_t bytes = 0;
  for (const char* name : {"groupusr.old", "usergrps.dat", "users.hdr", "usergrps", "msgbases.old",
                           "msgbases.dat", "messages.old", "messages.old"}) {
    bytes += InfoOf(board, name).size;
  }
  return bytes;
}

}  // namespace

void VerifyStart(const Board& board, VerifyReport* report) {
  report->state = BoardStateText(QuorinState(board), VestorState(board), PellamState(board));
  const int64_t bytes = BytesToRead(board);
  PhaseStart("verify", (bytes + kMiB - 1) / kMiB, "MiB", bytes);
}

void VerifyBoardPart(const Board& board, const AreaSizes& before, VerifyPart part,
                     VerifyReport* report, VerifyTally* tally) {
  if (report->stopped) return;
  Verifying v;
  static_cast<VerifyTally&>(v) = *tally;
  v.report = report;
  switch (part) {
    case VerifyPart::kGroups:
      VerifyGroups(board, before, &v);
      break;
    case VerifyPart::kAreas:
      VerifyAreas(board, before, &v);
      break;
    case VerifyPart::kHeaders:
      VerifyHeaders(board, before, &v);
      break;
  }
  *tally = v;
}

void VerifyEnd(VerifyReport* report, const VerifyTally& tally) {
  if (report->stopped) report->stop = StopWhere();
  PhaseEnd();
  if (tally.more_files > 0) {
    report->differences.push_back(
        {"", "and " + Plural(tally.more_differences, "more difference", "more differences") +
                 " in " + Plural(tally.more_files, "more file", "more files")});
  }
}

VerifyReport VerifyBoard(const Board& board, const AreaSizes& before) {
  VerifyReport report;
  VerifyTally tally;
  VerifyStart(board, &report);
  for (const VerifyPart part : {VerifyPart::kGroups, VerifyPart::kAreas, VerifyPart::kHeaders})
    VerifyBoardPart(board, before, part, &report, &tally);
  VerifyEnd(&report, tally);
  return report;
}

std::string VerifyText(const VerifyReport& r) {
  std::string out = "State: " + r.state + "\n";
  for (const std::string& line : r.verified) out += line + "\n";
  if (!r.posted.empty()) {
    out += "Posted since the run (beyond its record, in good form):\n";
    for (const VerifyReport::Posted& p : r.posted)
      out += "  " + Shown(p.file) + ": " +
             Plural(p.records, p.unit.substr(0, p.unit.size() - 1), p.unit) + "\n";
  }
  if (r.stopped) {
    out += "Verify was stopped before it had read everything.\n";
    if (!r.stop.cause.empty()) out += "Stopped: " + StopPointText(r.stop) + ".\n";
  } else if (r.differences.empty()) {
    out += "Everything agrees.\n";
  } else {
    out += Plural(r.difference_count, "difference", "differences") + ":\n";
    for (const Difference& d : r.differences)
      out += "  " + (d.file.empty() ? "" : Shown(d.file) + ": ") + Harmless(d.what) + "\n";
  }
  return out;
}

nlohmann::json VerifyJson(const VerifyReport& r) {
  nlohmann::json differences = nlohmann::json::array();
  for (const Difference& d : r.differences)
    differences.push_back({{"file", d.file}, {"what", d.what}});
  nlohmann::json posted = nlohmann::json::array();
  for (const VerifyReport::Posted& p : r.posted)
    posted.push_back({{"file", p.file}, {"records", p.records}, {"unit", p.unit}});
  return {{"state", r.state},           {"ok", r.differences.empty() && !r.stopped},
          {"stopped", r.stopped},       {"stop", StopJson(r.stop)},
          {"verified", r.verified},     {"difference_count", r.difference_count},
          {"differences", differences}, {"posted_since", posted}};
}

}  // namespace upgrade

namespace upgrade {

int VerifyCommand(const Options& options) {
  stormhold::ProgramStart();  // ESC is a key of its own
  CatchStopSignals();
  const Board board = FindBoard(options.board);
  if (!board.data_found) {
    if (options.json) {
      nlohmann::json j = {{"command", "verify"},
                          {"board", board.root},
                          {"ok", false},
                          {"problem", board.problem},
                          {"status", kStatusProblem}};
      std::fputs((JsonText(j) + "\n").c_str(), stdout);
    } else {
      Complain("No board to verify at " + board.root + ": " + board.problem + ".");
    }
    return kStatusProblem;
  }
  const std::string busy = CommandInProgress(board);
  ScreenStart(options.json, BytesToRead(board));
  const VerifyReport report = VerifyBoard(board, AreaSizesBeforeRun(board));
  const int status = report.stopped               ? kStatusInterrupted
                     : report.differences.empty() ? kStatusComplete
                                                  : kStatusDifferent;
  if (options.json) {
    nlohmann::json j = VerifyJson(report);
    j["command"] = "verify";
    j["board"] = board.root;
    j["status"] = status;
    j["in_progress"] = busy.empty() ? nlohmann::json(nullptr) : nlohmann::json(busy);
    std::fputs(JsonText(j).c_str(), stdout);
    std::fputs("\n", stdout);
  } else {
    std::string head = "Board: " + Shown(board.root) + "\n";
    if (!busy.empty())
      head += "Note: " + Shown(busy) + " is at work on this board; it changes as it is read.\n";
    Say(head + VerifyText(report));
  }
  return status;
}

}  // namespace upgrade
