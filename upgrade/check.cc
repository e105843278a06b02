// `check`: every reason a converter would refuse, fail or do damage, found
// before anything is touched, and what the run will do.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <vector>

#include "lib/boardfiles.h"
#include "platform/process.h"
#include "upgrade/backup.h"
#include "upgrade/models.h"
#include "upgrade/output.h"
#include "upgrade/progress.h"

namespace upgrade {

using stormhold::GetLe16;
using stormhold::kAreaRecord12Length;
using stormhold::kAreaRecord13Length;
using stormhold::kEchoRecordLength;
using stormhold::kGroupRecordLength;
using stormhold::kMembershipEntryLength;
using stormhold::kMsgHeaderAreaAt;
using stormhold::kMsgHeaderLength;
using stormhold::kSecurityLevelLength;
using stormhold::kUserHeaderLength;

namespace {

// The first size that a signed 32-bit offset cannot hold; the largest that fits is one byte less.
constexpr int64_t kTwoGiB = 2147483648LL;

struct InputRule {
  const char* name;
  int record;          // record length, 0 for a text file
  bool needed;         // missing is a problem
  // Shown only when `needed` is false; the needed files leave it empty.
  const char* absent;  // what a missing file means
};

// One item with `ok` false is enough to keep the run from starting, since CheckBoard asks that all
// be true. The name also becomes the code in the JSON output, so changing it changes what scripts
// see.
void Add(CheckReport* r, const std::string& name, bool ok, const std::string& detail,
         const std::string& advice = "") {
  r->items.push_back({name, ok, detail, advice});
}

// How long a node's append in progress is waited for before a file's size
// is taken as it stands.
constexpr int kNodeAppendWaitMillis = 2000;

// Space is taken in whole blocks: 5000 bytes in blocks of 4096 count as 8192. Nothing, or a
// negative size, counts as 0. `block` must be above zero.
int64_t Rounded(int64_t bytes, int64_t block) {
  return bytes <= 0 ? 0 : (bytes + block - 1) / block * block;
}

// One input or output file of a converter still to run: a plain file that
// can be read and written, whole records, within 32-bit offsets.
void CheckFile(CheckReport* r, const InputRule& rule, const std::string& converter) {
  const Board& b = r->board;
  const FileInfo info = InfoOf(b, rule.name);
  const std::string path = PathOf(b, rule.name);
  const std::string label = rule.name;
  if (!info.exists) {
    if (rule.needed) {
      Add(r, label, false, "not found in " + b.data,
          "run from the board's root, or give its path; a board without " + label +
              " cannot be converted");
    } else {
      Add(r, label, true, std::string("absent: ") + rule.absent);
    }
    return;
  }
  if (info.kind != 'f') {
    Add(r, label, false, path + " is " + KindName(info.kind) + ", not a file",
        "put the real file in its place");
    return;
  }
  const std::string open = OpenProblem(path, true);
  if (!open.empty()) {
    Add(r, label, false, path + ": " + open,
        converter + " needs to read and write it: give the user running the upgrade that right");
    return;
  }
  if (info.size >= kTwoGiB) {
    Add(r, label, false, path + " is " + BytesText(info.size) + ", 2 GiB or more",
        "the board's programs use 32-bit offsets; such a file cannot be converted");
    return;
  }
  // A node appends under a lock from its end on: a size that is not whole
  // is read again under the lock, once no append is half done.
  const int64_t locked_size = rule.record > 0 && info.size % rule.record != 0
                                  ? SizeUnderLock(path, kNodeAppendWaitMillis)
                                  : -1;
  const int64_t size = locked_size >= 0 ? locked_size : info.size;
  if (rule.record > 0 && size % rule.record != 0) {
    Add(r, label, false,
        path + " is " + std::to_string(size) + " bytes, not a whole number of " +
            std::to_string(rule.record) + "-byte records",
        "a record was cut short: restore the file from a backup of the board");
    return;
  }
  std::string detail = std::to_string(size) + " bytes";
  if (rule.record > 0) detail = Plural(size / rule.record, "record", "records") + ", " + detail;
  Add(r, label, true, detail);
}

// Files a converter writes over or erases: a plain file or nothing.
void CheckOutput(CheckReport* r, const std::string& name, const std::string& converter) {
  const FileInfo info = InfoOf(r->board, name);
  // An absent output adds no item: there is nothing to back up and nothing in the converter's way.
  if (!info.exists) return;
  const std::string path = PathOf(r->board, name);
  if (info.kind != 'f') {
    Add(r, name, false,
        path + " is " + KindName(info.kind) + "; " + converter + " writes a file there",
        "move it away");
    return;
  }
  const std::string open = OpenProblem(path, true);
  if (!open.empty()) {
    Add(r, name, false, path + ": " + open, converter + " rewrites it: make it writable");
    return;
  }
  Add(r, name, true,
      "present (" + std::to_string(info.size) + " bytes): kept in the backup, then rewritten");
}

// Two spellings of one name make it unclear which file a converter would open, so a pair stops the
// run even when the step that uses it is done.
void CheckCaseTwins(CheckReport* r) {
  // The scan keeps the converters' names only, two spellings of each.
  std::map<std::string, std::vector<std::string>> by_lower;
  for (const auto& [name, info] : r->board.files) by_lower[LowerCase(name)].push_back(name);
  // The "ma/" prefix keeps the two folders apart, so a name in one does not pair with the same
  // name in the other.
  for (const auto& [name, info] : r->board.area_files)
    by_lower["ma/" + LowerCase(name)].push_back("ma/" + name);
  std::string twins;
  for (const auto& [lower, names] : by_lower) {
    if (names.size() < 2) continue;
    if (!twins.empty()) twins += "; ";
    for (size_t i = 0; i < names.size(); ++i) twins += (i ? " and " : "") + names[i];
  }
  // A third spelling is counted only after two were kept, so `twins` already holds that pair and
  // the leading "; " has text before it.
  if (r->board.spellings_past_two > 0) {
    twins += "; and " +
             Plural(r->board.spellings_past_two, "further spelling", "further spellings") +
             " of those names";
  }
  if (twins.empty()) {
    Add(r, "case twins", true, "none");
  } else {
    Add(r, "case twins", false, twins,
        "the converters look names up case-blind: keep one of each pair, move the other away");
  }
}

// Reads messages.hdr in pieces and counts the headers of each area file.
std::map<std::string, int64_t> HeadersPerAreaFile(const std::string& path, int64_t* headers) {
  // Counted by the area number's 16 bits, straight from each piece read: a
  // header split between two pieces is the only one copied.
  struct Count {
    // One counter for each value of 16 bits, so the cast area number is an index within range
    // whatever the header holds.
    std::vector<int64_t> per_area = std::vector<int64_t>(65536);
    char carry[kMsgHeaderLength];
    size_t carried = 0;
    int64_t total = 0;
  } count;
  ReadInPieces(
      path, -1,
      [](const char* data, size_t size, void* context) {
        auto* c = static_cast<Count*>(context);
        auto one = [c](const char* h) {
          ++c->per_area[static_cast<uint16_t>(GetLe16(h + kMsgHeaderAreaAt))];
          ++c->total;
        };
        // Finishes the header that the last piece cut off. With 136-byte headers and 100 bytes
        // carried, the first 36 bytes of this piece complete it.
        if (c->carried > 0) {
          const size_t n = std::min(size, sizeof c->carry - c->carried);
          std::memcpy(c->carry + c->carried, data, n);
          c->carried += n;
          data += n;
          size -= n;
          // The piece was too short to complete the header; what came is kept, and the next piece
          // goes on from there.
          if (c->carried < sizeof c->carry) return;
          one(c->carry);
          c->carried = 0;
        }
        for (; size >= sizeof c->carry; data += sizeof c->carry, size -= sizeof c->carry) one(data);
        // Fewer bytes than one header are left after the loop, so they fit in `carry`. A tail
        // still there at the end of the file is not counted; CheckFile reports such a length.
        std::memcpy(c->carry, data, size);
        c->carried = size;
      },
      &count, true);
  std::map<std::string, int64_t> per_file;
  for (size_t area = 0; area < count.per_area.size(); ++area) {
    const int64_t n = count.per_area[area];
    // Added up, not assigned, because several area numbers can lead to one file name: areas 5536
    // and 30000 both count for msgs5536.hdr.
    if (n > 0) per_file[AreaFileName(static_cast<int16_t>(static_cast<uint16_t>(area)))] += n;
  }
  *headers = count.total;
  return per_file;
}

// ma/ must be a directory PELLAM may write into; false once told why not.
bool AreaDirectoryUsable(CheckReport* r, const FileInfo& ma, bool splitting) {
  // A missing ma/ is fine, since PELLAM makes it. The right to write there is asked for just when
  // headers are still to be split.
  const Board& b = r->board;
  if (ma.exists && ma.kind != 'd') {
    Add(r, "area files", false, b.ma + " is " + KindName(ma.kind) + ", not a directory",
        "PELLAM writes the area files into the directory ma/: move this away");
    return false;
  }
  if (ma.exists && splitting && !MayWrite(b.ma)) {
    Add(r, "area files", false, b.ma + ": no permission to create files there",
        "PELLAM writes the area files there: give the user running the upgrade that right");
    return false;
  }
  return true;
}

// The area files ma/ holds already, and what keeps the split from appending
// to them.
struct ExistingAreaFiles {
  int64_t count = 0, bytes = 0, appended_to = 0;
  std::vector<std::string> problems;
  std::vector<std::string> cut_short;  // torn by a PELLAM cut short; its rerun cuts them back
};

// The area files PELLAM's journal names, when a split was cut short: what
// a crash left beyond their journaled sizes is the rerun's to cut away.
std::set<std::string> JournaledAreaFiles(const Board& b) {
  std::set<std::string> names;
  if (InfoOf(b, "messages.old").exists) return names;
  for (const std::string& journal : PellamJournals(b)) {
    std::string text;
    if (!ReadBytes(b.data + "/" + journal, 1 << 24, &text)) continue;
    for (const JournalSize& j : ParseJournalSizes(text)) names.insert(j.name);
  }
  return names;
}

ExistingAreaFiles JudgeExistingAreaFiles(const Board& b,
                                         const std::map<std::string, int64_t>& per_file) {
  ExistingAreaFiles e;
  const std::set<std::string> journaled = JournaledAreaFiles(b);
  for (const auto& [name, info] : b.area_files) {
    const std::string lower = LowerCase(name);
    if (!WrittenByConverters("ma", lower)) continue;
    ++e.count;
    e.bytes += info.size;
    if (info.kind != 'f') {
      e.problems.push_back("ma/" + name + " is " + KindName(info.kind));
      continue;
    }
    const int64_t size = info.size % kMsgHeaderLength == 0
                             ? info.size
                             : SizeUnderLock(AreaPathOf(b, name), kNodeAppendWaitMillis);
    if (size % kMsgHeaderLength != 0) {
      (journaled.count(lower) != 0 ? e.cut_short : e.problems)
          .push_back("ma/" + name + " is " + std::to_string(info.size) +
                     " bytes, not a whole number of 136-byte headers");
    }
    auto it = per_file.find(lower);
    if (it != per_file.end()) {
      ++e.appended_to;
      if (info.size + it->second * kMsgHeaderLength >= kTwoGiB)
        e.problems.push_back("ma/" + name + " would pass 2 GiB");
    }
  }
  return e;
}

// The split's area files, the fullest first.
std::vector<AreaPlan> PlanAreaFiles(const Board& b,
                                    const std::map<std::string, int64_t>& per_file) {
  std::vector<AreaPlan> plans;
  for (const auto& [file, n] : per_file) {
    AreaPlan a;
    a.file = file;
    a.headers = n;
    const FileInfo info = AreaInfoOf(b, file);
    // Set only when the file is there. The readers of the plan take a negative value for no file,
    // and 0 for one that exists but is empty.
    if (info.exists) a.existing_bytes = info.size;
    plans.push_back(a);
  }
  // The map hands the files over by name and the stable sort keeps that order among equal counts,
  // so the same board gives the same report each time. The report lists the first ten.
  std::stable_sort(plans.begin(), plans.end(),
                   [](const AreaPlan& x, const AreaPlan& y) { return x.headers > y.headers; });
  return plans;
}

void TellAreaFiles(CheckReport* r, const ExistingAreaFiles& e, bool ma_exists) {
  if (!e.problems.empty()) {
    std::string text;
    for (const std::string& p : e.problems) text += (text.empty() ? "" : "; ") + p;
    Add(r, "area files", false, text,
        "PELLAM appends to these files: put whole files of 136-byte headers there, or move them "
        "away");
  } else if (!e.cut_short.empty()) {
    std::string text;
    for (const std::string& p : e.cut_short) text += (text.empty() ? "" : "; ") + p;
    Add(r, "area files", true, text + ": PELLAM was cut short; `run` finishes it");
  } else if (e.count == 0) {
    Add(r, "area files", true, ma_exists ? "ma/ holds none yet" : "none yet; PELLAM makes ma/");
  } else {
    Add(r, "area files", true,
        Plural(e.count, "area file", "area files") + " in ma/ (" + BytesText(e.bytes) +
            ") already; the split appends to " + std::to_string(e.appended_to) +
            " of them, and the backup keeps their sizes");
  }
}

void CheckAreaFiles(CheckReport* r, bool splitting) {
  const Board& b = r->board;
  const FileInfo ma = InfoOf(b, "ma");
  if (!AreaDirectoryUsable(r, ma, splitting)) return;
  std::map<std::string, int64_t> per_file;
  // The reading of messages.hdr is the long part of this check and is skipped when no split is
  // due; the plan then has no area files.
  if (splitting) {
    per_file = HeadersPerAreaFile(PathOf(b, "messages.hdr"), &r->plan.headers);
    // Counts from a reading that was cut short would give a false plan, so nothing more is
    // recorded. CheckBoard finds the same stop and reports it.
    if (LongWorkStopped()) return;
  }
  const ExistingAreaFiles existing = JudgeExistingAreaFiles(b, per_file);
  r->plan.existing_area_files = existing.count;
  r->plan.area_files = PlanAreaFiles(b, per_file);
  TellAreaFiles(r, existing, ma.exists);
}

// A long list on the screen is cut to its first few and a count.
constexpr int kListedHolders = 5;

// The board's files, and the lock file last.
std::vector<std::string> HeldFiles(const Board& b) {
  std::vector<std::string> files;
  for (const auto& [name, info] : b.files) {
    if (info.kind == 'f') files.push_back(b.data + "/" + name);
  }
  for (const auto& [name, info] : b.area_files) {
    if (info.kind == 'f') files.push_back(b.ma + "/" + name);
  }
  files.push_back(OwnFolder(b) + "/lock");
  return files;
}

// `seen`: the processes holding HeldFiles open, from one look at /proc.
void CheckHolders(CheckReport* r, bool live, std::vector<Holder> seen) {
  std::vector<std::string> files = HeldFiles(r->board);
  const std::string lock_file = files.back();
  files.pop_back();
  // A run or undo at work and the converters it started all hold the
  // board's lock file open: they are the command's own, told under "other
  // commands", not the board's nodes. The locks they take cannot be told
  // apart from a node's, so while one is at work locks are not judged.
  std::set<int> own;
  for (const Holder& h : seen) {
    if (h.file == lock_file) own.insert(h.pid);
  }
  for (Holder& h : seen) {
    if (h.file != lock_file && own.count(h.pid) == 0) r->holders.push_back(std::move(h));
  }
  std::string locked;
  int locked_files = 0;
  for (const std::string& f : files) {
    if (!own.empty()) break;
    const std::string lock = LockOnFile(f);
    if (lock.empty()) continue;
    if (++locked_files <= kListedHolders) locked += (locked.empty() ? "" : "; ") + f + ": " + lock;
  }
  if (locked_files > kListedHolders)
    locked += "; and locks on " + Plural(locked_files - kListedHolders, "more file", "more files");
  // Without the right to look into other users' processes (root's), only
  // this user's own are seen; a lock is found whoever holds it.
  const bool sees_all = SeesOtherUsersProcesses();
  const std::string unseen =
      sees_all ? ""
               : "; other users' processes could not be seen without root (locks were checked)";
  if (r->holders.empty() && locked.empty()) {
    Add(r, "other processes", true,
        std::string(sees_all ? "none has" : "none of this user's processes has") +
            " the board's files open, no lock on them" + unseen);
    return;
  }
  std::string text;
  int listed = 0;
  for (const Holder& h : r->holders) {
    if (++listed > kListedHolders) break;
    text += (text.empty() ? "" : "; ") + std::string("process ") + std::to_string(h.pid) + " (" +
            Shown(h.command) + ") has " + Shown(h.file) + " open for " + h.access;
    for (const std::string& l : h.locks) text += ", holds a " + l;
  }
  if (r->holders.size() > static_cast<size_t>(kListedHolders))
    text += "; and " +
            Plural(static_cast<int64_t>(r->holders.size()) - kListedHolders, "more", "more") +
            " (--json lists them all)";
  if (!locked.empty()) text += (text.empty() ? "" : "; ") + Shown(locked);
  text += unseen;
  if (live) {
    Add(r, "other processes", true, text + " (going ahead: --live)");
  } else {
    Add(r, "other processes", false, text,
        "stop the board's nodes and other programs first, or run with --live to convert while they "
        "go on");
  }
}

// What PELLAM's split takes beyond the headers' blocks: ma/'s own entries,
// each new file's inode and its place in the file system's trees (xfs
// allocates inodes 64 at a time, btrfs keeps two copies of its metadata,
// extents and checksums), a grown file's new extents, the checksums of
// what is written, and the journal (its board line, a line per area file).
// Above every figure measured on ext4, xfs and btrfs (docs/reliability.md).
int64_t PellamOverhead(int64_t made, int64_t grown, int64_t written, bool ma_exists,
                       int64_t block) {
  constexpr int64_t kEntryBytes = 64;       // a name in ma/
  constexpr int64_t kNewFileBytes = 2048;   // inode, references, extents of a new file
  constexpr int64_t kGrownFileBytes = 512;  // extents more in a file appended to
  constexpr int64_t kJournalLineBytes = 24, kJournalHeadBytes = 256;
  const int64_t files = made + grown;
  return (ma_exists ? 0 : block) + Rounded(made * kEntryBytes, block) + block +
         made * kNewFileBytes + grown * kGrownFileBytes + written / 256 +
         Rounded(kJournalHeadBytes + files * kJournalLineBytes, block);
}

void CheckFreeSpace(CheckReport* r, bool quorin, bool vestor, bool pellam) {
  const Board& b = r->board;
  const int64_t block = BlockBytes(b.data);
  Plan& plan = r->plan;
  int64_t write = 0, backup = 0;
  if (quorin) {
    write += Rounded(int64_t{kGroupRecordLength} * plan.groups, block) +
             Rounded(int64_t{kMembershipEntryLength} * plan.groups * plan.users, block);
    for (const char* name : {"usergrps.dat", "usergrps"})
      backup += Rounded(InfoOf(b, name).size, block);
  }
  if (vestor) {
    write += Rounded(plan.areas * kAreaRecord13Length, block);
    backup += Rounded(InfoOf(b, "msgbases.new").size, block);
  }
  if (pellam) {
    int64_t made = 0, grown = 0, headers = 0;
    for (const AreaPlan& a : plan.area_files) {
      write +=
          Rounded(std::max<int64_t>(a.existing_bytes, 0) + a.headers * kMsgHeaderLength, block) -
          Rounded(std::max<int64_t>(a.existing_bytes, 0), block);
      ++(a.existing_bytes < 0 ? made : grown);
      headers += a.headers;
    }
    write +=
        PellamOverhead(made, grown, headers * kMsgHeaderLength, InfoOf(b, "ma").kind == 'd', block);
    if (PellamState(b).step == Step::kInterrupted) {
      for (const auto& [name, info] : b.area_files) backup += Rounded(info.size, block);
    }
  }
  // Files the run makes: QUORIN's two, VESTOR's, PELLAM's new area files
  // and journal, the backup's copies, folders and manifest, the logs.
  int64_t files = 16 + (quorin ? 2 : 0) + (vestor ? 1 : 0);
  if (pellam) {
    for (const AreaPlan& a : plan.area_files) files += a.existing_bytes < 0 ? 1 : 0;
    if (PellamState(b).step == Step::kInterrupted)
      files += static_cast<int64_t>(b.area_files.size());
  }
  const int64_t inodes = FreeInodes(b.data);
  if (inodes >= 0 && inodes < files) {
    Add(r, "free files", false,
        "the run makes up to " + std::to_string(files) + " files; the file system has room for " +
            std::to_string(inodes) + " more",
        "remove files from that file system, or make it with more inodes");
  }
  plan.bytes_to_write = write;
  plan.backup_bytes = backup;
  plan.free_bytes = FreeBytes(b.data);
  const int64_t need = write + backup + 16 * block;  // logs and the manifest
  const std::string text = "the run writes " + BytesText(write) + ", the backup " +
                           BytesText(backup) + "; " + BytesText(plan.free_bytes) + " free";
  if (plan.free_bytes >= 0 && plan.free_bytes < need) {
    Add(r, "free space", false, text,
        "make room for " + BytesText(need - plan.free_bytes) + " more");
  } else {
    Add(r, "free space", true, text);
  }
}

std::string StepLine(const char* name, const StepState& s) {
  return std::string(name) + "  " + s.text;
}

}  // namespace

namespace {

// Where the run works: the data directory, the command's folder, the
// converters beside this program, and no other command at work.
void CheckPlaces(CheckReport* r, bool locked) {
  const Board& b = r->board;
  if (ReadOnlyFileSystem(b.data)) {
    Add(r, "data directory", false, b.data + " is on a read-only file system",
        "mount it read-write (a copy of the board will do)");
  } else if (!MayChangeDirectory(b.data)) {
    const FileInfo dir = Inspect(b.data);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(dir.mode & 07777));
    // A folder its owner may not write either is read-only, whoever runs.
    if (dir.exists && (dir.mode & 0200) == 0) {
      Add(r, "data directory", false,
          b.data + " is read-only (mode " + mode + "): no one may create or rename files there",
          "make it writable for its owner: chmod u+w " + ShellQuoted(b.data));
    } else {
      Add(r, "data directory", false, b.data + ": no permission to create and rename files there",
          "run as the board's owner");
    }
  } else {
    // Entries no converter uses are only counted (see ScanBoard).
    std::string others;
    if (b.others_in_data > 0) others = std::to_string(b.others_in_data) + " here";
    if (b.others_in_ma > 0)
      others += (others.empty() ? "" : ", ") + std::to_string(b.others_in_ma) + " in ma/";
    Add(r, "data directory", true,
        b.data + (others.empty() ? "" : "; left alone, no converter's name: " + others));
  }

  const FileInfo own = Inspect(OwnFolder(b));
  if (own.exists && own.kind != 'd') {
    Add(r, "command's folder", false,
        OwnFolder(b) + " is " + KindName(own.kind) + ", not a directory",
        own.kind == 'l'
            ? "logs and backups never go through a link: remove the link (what it points to stays)"
            : "logs and backups go there: rename it");
  } else if (own.exists && !MayWrite(OwnFolder(b))) {
    Add(r, "command's folder", false, OwnFolder(b) + ": no permission to create files there",
        "run as the board's owner, or give the folder back to it");
  } else {
    Add(r, "command's folder", true,
        own.exists ? OwnFolder(b) : OwnFolder(b) + " (made by the run)");
  }

  const std::string busy = locked ? "" : CommandInProgress(b);
  if (busy.empty()) {
    Add(r, "other commands", true,
        locked ? "this run holds the board's lock" : "no run or undo at work");
  } else {
    Add(r, "other commands", false, "a run or undo is in progress: " + busy,
        "wait for it to end, then check again");
  }

  std::string missing;
  for (const char* program : {"quorin", "vestor", "pellam"}) {
    const std::string path = ProgramDir() + "/" + program;
    if (!MayRun(path)) missing += (missing.empty() ? "" : ", ") + path;
  }
  if (missing.empty()) {
    Add(r, "converters", true, "quorin, vestor and pellam in " + ProgramDir());
  } else {
    Add(r, "converters", false, "not found: " + missing,
        "install the converters beside stormhold-upgrade");
  }
}

// What earlier runs and undos left: an undo half done, backups without a
// manifest, a converter blocked by a stale file.
void CheckLeftovers(CheckReport* r) {
  const Board& b = r->board;
  const char* names[] = {"QUORIN", "VESTOR", "PELLAM"};
  const StepState* steps[] = {&r->quorin, &r->vestor, &r->pellam};
  const char* advice[] = {
      "groupusr.old is what a finished QUORIN leaves: if the groups are converted, move "
      "groupusr.dat away; otherwise move the stale groupusr.old away",
      "move the stale .old file away (or put the missing msgbases.dat back from a backup)",
      "messages.old is what a finished PELLAM leaves: move the stale one away (or put the missing "
      "messages.hdr back)"};
  // After a run with a backup, an .old file may hold the only copy of its
  // data: undo, never moving files by hand, is the way back.
  const std::vector<std::string> backups = BackupFolders(b);
  std::string interrupted;
  for (const std::string& f : backups) {
    if (UndoStarted(f))
      interrupted += (interrupted.empty() ? "" : ", ") + f.substr(f.rfind('/') + 1);
  }
  const std::string undo_advice =
      "give `stormhold-upgrade undo " + b.root +
      "`: it puts the board back from the backup; move no file by hand, an .old "
      "file may hold the only copy";
  if (!interrupted.empty()) {
    Add(r, "undo", false,
        "the undo of " + interrupted + " was interrupted: the board is half put back",
        "give `stormhold-upgrade undo " + b.root +
            "` again: it finishes the job; move no file by hand");
  } else if (!UndoneFolders(b).empty()) {
    Add(r, "undo", true,
        "a run already undone left its backup behind; the next run or undo removes it");
  }
  for (const std::string& f : backups) {
    if (!Inspect(f + "/manifest.json").exists) {
      Add(r, "backups", true,
          f.substr(f.rfind('/') + 1) +
              " is a backup stopped before its manifest was written: its run converted "
              "nothing, and the next undo removes it");
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (steps[i]->step == Step::kBlocked) {
      const bool short_areas =
          i == 1 && steps[i]->text.find("ESC stopped VESTOR") != std::string::npos;
      Add(r, std::string("state of ") + names[i], false, steps[i]->text.substr(9),
          !backups.empty() ? undo_advice
          : short_areas
              ? "VESTOR was stopped part way: remove the short msgbases.dat and msgbases.esc, "
                "rename msgbases.old back to msgbases.dat and echos.old to echos.dat, then run "
                "again"
              : advice[i]);
    }
  }
}

// Which converters the run would start.
struct Work {
  bool quorin = false;
  bool vestor = false;      // from the start
  bool vestor_any = false;  // from the start or to finish its renames
  bool pellam = false;
  bool pellam_settles = false;  // after its rename: only its journal to settle
};

// A blocked step sets nothing here, so its files get no check of their own; CheckLeftovers has
// reported it already.
Work WorkToDo(const CheckReport& r) {
  Work w;
  // QuorinState gives no interrupted state, so to do is the one case to look for.
  w.quorin = r.quorin.step == Step::kToDo;
  w.vestor = r.vestor.step == Step::kToDo;
  w.vestor_any = w.vestor || r.vestor.step == Step::kInterrupted;
  w.pellam = r.pellam.step == Step::kToDo || r.pellam.step == Step::kInterrupted;
  // After its rename PELLAM reads messages.old again only to settle its journal.
  w.pellam_settles = w.pellam && InfoOf(r.board, "messages.old").exists;
  return w;
}

void CheckQuorinFiles(CheckReport* r) {
  const Board& b = r->board;
  CheckFile(r, {"groupusr.dat", 0, false, "no old groups, only group 1 and the level groups"},
            "QUORIN");
  CheckFile(r, {"users.hdr", kUserHeaderLength, true, ""}, "QUORIN");
  CheckFile(
      r, {"sl.dat", kSecurityLevelLength, false, "no level groups; QUORIN leaves an empty sl.dat"},
      "QUORIN");
  CheckOutput(r, "usergrps.dat", "QUORIN");
  CheckOutput(r, "usergrps", "QUORIN");
  const GroupCounts model = CountGroups(PathOf(b, "groupusr.dat"), PathOf(b, "sl.dat"));
  r->plan.users = (InfoOf(b, "users.hdr").size + kUserHeaderLength - 1) / kUserHeaderLength;
  r->plan.old_groups = model.old_groups;
  r->plan.level_groups = model.level_groups;
  r->plan.groups = 1 + model.old_groups + model.level_groups;
  if (InfoOf(b, "sl.dat").size > 32767) {
    Add(r, "level table", false,
        "sl.dat is " + std::to_string(InfoOf(b, "sl.dat").size) +
            " bytes; QUORIN reads at most 32767 (1170 levels)",
        "remove the levels the board does not use");
  }
  if (model.longest_line_number > 0) {
    Add(r, "group list", false,
        "line " + std::to_string(model.longest_line_number) +
            " of groupusr.dat is longer than 5310 characters (more than 175 members)",
        "split that group's members over two lines");
  } else if (r->plan.groups > 32767) {
    Add(r, "group list", false,
        std::to_string(r->plan.groups) + " groups; group numbers end at 32767",
        "remove groups or levels");
  } else if (kMembershipEntryLength * r->plan.groups * r->plan.users > INT32_MAX) {
    // QUORIN refuses a table past 32-bit offsets before it changes anything.
    Add(r, "group list", false,
        std::to_string(r->plan.groups) + " groups for " + Plural(r->plan.users, "user", "users") +
            ": usergrps would be " +
            std::to_string(kMembershipEntryLength * r->plan.groups * r->plan.users) +
            " bytes, beyond 2147483647",
        "remove groups or levels, or the users the board no longer has");
  } else {
    Add(r, "group list", true,
        Plural(model.old_groups, "group", "groups") + ", longest line " +
            std::to_string(model.longest_line) + " characters");
  }
}

void CheckVestorFiles(CheckReport* r, bool from_start) {
  const Board& b = r->board;
  if (from_start) {
    CheckFile(r, {"msgbases.dat", kAreaRecord12Length, true, ""}, "VESTOR");
    CheckFile(
        r,
        {"echos.dat", kEchoRecordLength, false, "no echo names; VESTOR leaves an empty echos.old"},
        "VESTOR");
  }
  CheckOutput(r, "msgbases.new", "VESTOR");
  const std::string source = from_start ? "msgbases.dat" : "msgbases.old";
  const std::string echo_source = InfoOf(b, "echos.dat").exists ? "echos.dat" : "echos.old";
  const FileInfo areas = InfoOf(b, source);
  r->plan.areas =
      areas.kind == 'f' ? std::min<int64_t>(areas.size, kTwoGiB) / kAreaRecord12Length : 0;
  // VESTOR refuses a conversion past 32-bit offsets before it writes.
  if (from_start && r->plan.areas * kAreaRecord13Length > INT32_MAX) {
    Add(r, "area list", false,
        Plural(r->plan.areas, "area", "areas") + " in msgbases.dat: their .13 records would be " +
            std::to_string(r->plan.areas * kAreaRecord13Length) + " bytes, beyond 2147483647",
        "VESTOR cannot convert so many: remove the areas the board does not use");
  }
  r->plan.echo_records = InfoOf(b, echo_source).size / kEchoRecordLength;
  r->plan.echo_names_matching =
      MatchingEchoNames(r->plan.areas, ReadEchoTable(PathOf(b, echo_source)));
}

// Runs on every board that was found, also with PELLAM done, so case twins and broken area files
// turn up on a converted board too.
void CheckPellamFiles(CheckReport* r, const Work& w) {
  const Board& b = r->board;
  // After the rename messages.hdr is gone as it should be, and asking for it would report a
  // problem that is none.
  if (w.pellam && !w.pellam_settles)
    CheckFile(r, {"messages.hdr", kMsgHeaderLength, true, ""}, "PELLAM");
  for (const std::string& journal : PellamJournals(b)) {
    const FileInfo info = b.files.at(journal);
    if (w.pellam && info.kind != 'f') {
      // The advice cuts two characters off the kind's text, counting on an article and a space at
      // its start.
      Add(r, "PELLAM's journal", false,
          b.data + "/" + journal + " is " + KindName(info.kind) + ", not a file",
          "PELLAM keeps its journal there as a plain file of its own: remove this " +
              KindName(info.kind).substr(2));
    }
  }
  CheckCaseTwins(r);
  // Without a split the area files are judged as they lie and messages.hdr is not read.
  if (w.pellam || b.area_files.size() > 0) CheckAreaFiles(r, w.pellam && !w.pellam_settles);
}

// ESC or a stop signal ended the check's reading part way: it proves
// nothing, and the run does not go ahead.
void ToldStopped(CheckReport* r) {
  // The flag lets CheckCommand tell a check that was cut short from one that found a problem; the
  // failing item shows the same to a reader of the text.
  r->stopped = true;
  Add(r, "reading", false,
      "stopped by " + (StopCause().empty() ? std::string("a stop signal") : StopCause()) +
          " after " + BytesText(BytesOfLongWork()) + " read; the check is not complete",
      "check again, and let it finish");
}

}  // namespace

CheckReport CheckBoard(const std::string& given, bool live, bool locked) {
  CheckReport r;
  r.board = FindBoard(given);
  if (!r.board.data_found) {
    r.state = "no board";
    Add(&r, "data directory", false, r.board.problem,
        "give the directory that holds bbs/ (or bbs/sys_use/data itself)");
    return r;
  }
  StopLongWorkWhen(StopAsked);
  // What the check reads in pieces: the headers, to count them per area.
  PhaseFollowsLongWork(InfoOf(r.board, "messages.hdr").size);
  r.quorin = QuorinState(r.board);
  r.vestor = VestorState(r.board);
  r.pellam = PellamState(r.board);
  r.state = BoardStateText(r.quorin, r.vestor, r.pellam);
  // The look at every process's open files takes as long as the reading
  // of a small board: it goes on beside it.
  std::future<std::vector<Holder>> holders =
      std::async(std::launch::async, [files = HeldFiles(r.board)] { return OtherHolders(files); });
  CheckPlaces(&r, locked);
  CheckLeftovers(&r);
  const Work w = WorkToDo(r);
  r.nothing_to_do = !w.quorin && !w.vestor_any && !w.pellam && r.quorin.step == Step::kDone &&
                    r.vestor.step == Step::kDone && r.pellam.step == Step::kDone;
  if (w.quorin) CheckQuorinFiles(&r);
  if (w.vestor_any) CheckVestorFiles(&r, w.vestor);
  CheckPellamFiles(&r, w);
  if (LongWorkStopped()) {
    ToldStopped(&r);
    return r;
  }
  CheckFreeSpace(&r, w.quorin, w.vestor_any, w.pellam);
  CheckHolders(&r, live, holders.get());
  r.can_run = std::all_of(r.items.begin(), r.items.end(), [](const CheckItem& i) { return i.ok; });
  return r;
}

std::string CheckText(const CheckReport& r) {
  std::string out;
  out += "Board: " + r.board.root + "\n";
  if (r.board.data_found) out += "Data directory: " + r.board.data + "\n";
  out += "State: " + r.state + "\n";
  if (r.board.data_found) {
    out += "  " + StepLine("QUORIN", r.quorin) + "\n";
    out += "  " + StepLine("VESTOR", r.vestor) + "\n";
    out += "  " + StepLine("PELLAM", r.pellam) + "\n";
  }
  out += "\n";
  int problems = 0;
  for (const CheckItem& i : r.items) {
    char head[64];
    std::snprintf(head, sizeof head, "Checking %-22s", i.name.c_str());
    if (i.ok) {
      out += std::string(head) + "ok    " + i.detail + "\n";
    } else {
      ++problems;
      out += std::string(head) + "PROBLEM  " + i.detail + "\n";
      out += "    what to do: " + i.advice + "\n";
    }
  }
  out += "\n";
  if (problems == 0 && r.board.data_found) {
    const Plan& p = r.plan;
    if (r.nothing_to_do) {
      out +=
          "Nothing to convert: the board is .13 already. `stormhold-upgrade verify` proves it.\n";
    } else {
      out += "The run will:\n";
      if (r.quorin.step == Step::kToDo) {
        out += "  QUORIN  build " + Plural(p.groups, "group", "groups") + " (group 1, " +
               std::to_string(p.old_groups) + " from groupusr.dat, " +
               std::to_string(p.level_groups) + " levels) for " + Plural(p.users, "user", "users") +
               "\n";
      }
      if (r.vestor.step == Step::kToDo || r.vestor.step == Step::kInterrupted) {
        // Counted by area: several areas may take the same echo name.
        out += "  VESTOR  convert " + Plural(p.areas, "area", "areas") + " to 194-byte records; " +
               std::to_string(p.echo_names_matching) + " of them get an echo name (of " +
               Plural(p.echo_records, "echo name", "echo names") + ")\n";
      }
      if (r.pellam.step == Step::kToDo || r.pellam.step == Step::kInterrupted) {
        out += "  PELLAM  split " + Plural(p.headers, "header", "headers") + " into " +
               Plural(static_cast<int64_t>(p.area_files.size()), "area file", "area files") + "\n";
        for (size_t i = 0; i < p.area_files.size() && i < 10; ++i) {
          const AreaPlan& a = p.area_files[i];
          out += "          " + a.file + "  " + Plural(a.headers, "header", "headers") +
                 (a.existing_bytes >= 0 ? " after the " + BytesText(a.existing_bytes) + " it holds"
                                        : "") +
                 "\n";
        }
        if (p.area_files.size() > 10) {
          out += "          and " + std::to_string(p.area_files.size() - 10) + " smaller ones\n";
        }
      }
      out += "The run can go ahead: stormhold-upgrade run " + r.board.root + "\n";
    }
  } else {
    out += Plural(problems, "problem", "problems") +
           " found: fix them and check again. Nothing was changed.\n";
  }
  return out;
}

void PrintCheck(const CheckReport& r, const Log& log) {
  if (log.path.empty()) Warn("the log was not written (" + log.problem + ")");
  Say(CheckText(r) + (log.path.empty() ? "" : "Log: " + LogShown(log) + "\n"));
}

// A check's name as a stable code for scripts: "free space" is free_space.
std::string CheckCode(const std::string& name) {
  // Letters are folded, digits and dots stay, and anything else becomes an underscore: "users.hdr"
  // is unchanged, "PELLAM's journal" gives pellam_s_journal. Codes are not unique in a report, as
  // one name can have several items.
  std::string code;
  for (char c : LowerCase(name))
    code += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ? c : '_';
  return code;
}

nlohmann::json CheckJson(const CheckReport& r) {
  nlohmann::json j;
  j["board"] = r.board.root;
  j["data_directory"] = r.board.data_found ? nlohmann::json(r.board.data) : nlohmann::json(nullptr);
  j["state"] = r.state;
  nlohmann::json steps = nlohmann::json::object();
  const char* names[] = {"quorin", "vestor", "pellam"};
  const StepState* s[] = {&r.quorin, &r.vestor, &r.pellam};
  nlohmann::json keywords = nlohmann::json::object();
  // Without a board the states were not worked out, so both objects stay empty and do not show
  // default values as findings.
  for (int i = 0; i < 3 && r.board.data_found; ++i) {
    steps[names[i]] = s[i]->text;
    keywords[names[i]] = StepKeyword(s[i]->step);
  }
  j["converters"] = steps;
  j["converter_states"] = keywords;
  j["board_state"] = r.board.data_found ? BoardKeyword(r.quorin, r.vestor, r.pellam) : "no_board";
  nlohmann::json items = nlohmann::json::array();
  for (const CheckItem& i : r.items) {
    nlohmann::json item = {
        {"code", CheckCode(i.name)}, {"name", i.name}, {"ok", i.ok}, {"detail", i.detail}};
    // Present on failing items only; a reader of the JSON must not expect the key on the others.
    if (!i.ok) item["advice"] = i.advice;
    items.push_back(item);
  }
  j["checks"] = items;
  nlohmann::json holders = nlohmann::json::array();
  for (const Holder& h : r.holders) {
    holders.push_back({{"pid", h.pid},
                       {"command", h.command},
                       {"file", h.file},
                       {"access", h.access},
                       {"locks", h.locks}});
  }
  j["other_processes"] = holders;
  const Plan& p = r.plan;
  nlohmann::json areas = nlohmann::json::array();
  for (const AreaPlan& a : p.area_files) {
    // A missing file gives null here, so that scripts can tell it from an empty one with 0 bytes.
    areas.push_back({{"file", a.file},
                     {"headers", a.headers},
                     {"existing_bytes", a.existing_bytes < 0 ? nlohmann::json(nullptr)
                                                             : nlohmann::json(a.existing_bytes)}});
  }
  j["plan"] = {{"users", p.users},
               {"groups", p.groups},
               {"old_groups", p.old_groups},
               {"level_groups", p.level_groups},
               {"areas", p.areas},
               {"echo_records", p.echo_records},
               {"echo_names_matching", p.echo_names_matching},
               {"headers", p.headers},
               {"area_files", areas},
               {"existing_area_files", p.existing_area_files},
               {"bytes_to_write", p.bytes_to_write},
               {"backup_bytes", p.backup_bytes},
               {"free_bytes", p.free_bytes}};
  j["can_run"] = r.can_run;
  j["nothing_to_do"] = r.nothing_to_do;
  return j;
}

}  // namespace upgrade

namespace upgrade {

int CheckCommand(const Options& options) {
  stormhold::ProgramStart();  // ESC is a key of its own
  CatchStopSignals();
  ScreenStart(options.json, 0);
  PhaseStart("check", 0, "", 0);
  const CheckReport report = CheckBoard(options.board, options.live);
  PhaseEnd();
  const Log log = LogStart(report.board, "check");
  LogLine(log, "stormhold-upgrade " STORMHOLD_VERSION " check " + report.board.root +
                   (options.live ? " --live" : ""));
  LogText(log, "check", CheckText(report));
  const int status = report.can_run   ? kStatusComplete
                     : report.stopped ? kStatusInterrupted
                                      : kStatusProblem;
  LogLine(log, "status " + std::to_string(status));
  if (options.json) {
    nlohmann::json j = CheckJson(report);
    j["command"] = "check";
    j["log"] = log.path;
    j["status"] = status;
    std::fputs(JsonText(j).c_str(), stdout);
    std::fputs("\n", stdout);
  } else {
    PrintCheck(report, log);
  }
  return status;
}

}  // namespace upgrade
