#include "upgrade/board.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "lib/boardfiles.h"
#include "lib/converter.h"
#include "lib/textprims.h"
#include "upgrade/models.h"

using namespace stormhold;

namespace upgrade {

// Folds the 26 ASCII letters and leaves every other byte alone, whatever the locale. Lookups
// depend on this, as both sides of a comparison go through it.
std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

namespace {

// Trailing slashes are dropped first, so "/b/data/" gives "data"; "/" alone gives "".
std::string LastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// "/bbs" gives "/", a bare "data" gives ".", and "/" gives itself, so going up twice near the root
// is harmless.
std::string Parent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string FindByName(const std::map<std::string, std::string>& by_lower,
                       const std::string& lower) {
  auto found = by_lower.find(lower);
  return found == by_lower.end() ? "" : found->second;
}

// The entries come in byte order, capitals first, so "MA" is taken before "ma"; the lower-case
// spelling then replaces it. Without such a spelling the first in order stays.
std::map<std::string, std::string> ByLowerCase(const std::map<std::string, FileInfo>& entries) {
  std::map<std::string, std::string> by_lower;
  for (const auto& [name, info] : entries) {
    auto [it, fresh] = by_lower.emplace(LowerCase(name), name);
    if (!fresh && name == it->first) it->second = name;
  }
  return by_lower;
}

}  // namespace

Board FindBoard(const std::string& given) {
  Board board = LocateBoard(given);
  if (board.data_found) ScanBoard(&board);
  return board;
}

namespace {

stormhold::DirectoryWalk& TheWalk() {
  static stormhold::DirectoryWalk walk;
  return walk;
}

Board Locate(const std::string& given) {
  Board board;
  const std::string start = given.empty() ? "." : given;
  stormhold::DirectoryWalk& walk = TheWalk();
  if (!walk.Start(start)) {
    board.root = AbsolutePath(start);
    const int e = walk.error();
    board.problem = board.root + (e == ENOTDIR  ? " is not a directory"
                                  : e == ENOENT ? " does not exist"
                                                : ": " + std::string(std::strerror(e)));
    return board;
  }
  // A path to the data directory itself is understood too.
  std::string root = walk.path();
  const std::string up2 = Parent(Parent(root));
  if (LowerCase(LastComponent(root)) == kDataDirLevels[2] &&
      LowerCase(LastComponent(Parent(root))) == kDataDirLevels[1] &&
      LowerCase(LastComponent(up2)) == kDataDirLevels[0]) {
    root = Parent(up2);
    if (!walk.Start(root)) {
      board.root = root;
      board.problem = root + ": " + std::strerror(walk.error());
      return board;
    }
  }
  board.root = root;
  const int folder = stormhold::OpenDirectoryBelow(walk.fd(), "");
  std::string dir = root, below;
  for (const char* part : kDataDirLevels) {
    const std::string found = stormhold::CaseBlindNameIn(walk.fd(), part);
    const FileInfo info = found.empty() ? FileInfo{} : stormhold::EntryAt(walk.fd(), found);
    // A directory may be reached through a symbolic link, as the converters reach it.
    // A name not there fails the walk too: judged as a way someone could
    // complete behind root.
    if (!walk.Into(found.empty() ? part : found, true)) {
      board.data = Join(dir, found.empty() ? part : found);
      board.problem = "no data directory bbs/sys_use/data under " + root;
      if (info.exists && info.kind != 'd')
        board.problem = board.data + " is " + KindName(info.kind) + ", not a directory";
      else if (info.exists) board.problem = board.data + ": " + std::strerror(walk.error());
      stormhold::CloseDescriptor(folder);
      return board;
    }
    dir = Join(dir, found);
    below += (below.empty() ? "" : "/") + found;
  }
  board.data = dir;
  board.data_found = true;
  HoldBoard(folder, board.data, below, stormhold::OpenDirectoryBelow(walk.fd(), ""));
  return board;
}

}  // namespace

const stormhold::DirectoryWalk& LocatingWalk() { return TheWalk(); }

Board LocateBoard(const std::string& given) {
  // Located once: every later step takes the same folders, held open.
  static bool located = false;
  static Board board;
  if (!located) board = Locate(given);
  located = true;
  return board;
}

namespace {

// One folder's listing as it streams by: the names the converters may use,
// two spellings of each at most, and a count of the rest.
struct Listing {
  // Must be set before the listing starts: TakeName calls it without a test.
  bool (*ours)(const std::string& lower) = nullptr;
  const char* skipped = nullptr;                              // a name not counted at all
  std::map<std::string, std::vector<std::string>> spellings;  // by lower case
  int64_t others = 0;
  // Counted in `others` as well, so the two are not to be added up.
  int64_t past_two = 0;
};

// Of three spellings, the one that is the lower-case name itself stays (the
// converters take it first), then the first in order.
bool KeptBefore(const std::string& lower, const std::string& a, const std::string& b) {
  if ((a == lower) != (b == lower)) return a == lower;
  return a < b;
}

// Called once for each entry of the folder, with the Listing as `context`. The command's own
// folder is compared before the case is folded, so another spelling of it counts among the others.
void TakeName(const std::string& name, void* context) {
  auto* l = static_cast<Listing*>(context);
  if (l->skipped && name == l->skipped) return;
  std::string lower = LowerCase(name);
  if (!l->ours(lower)) {
    ++l->others;
    return;
  }
  std::vector<std::string>& names = l->spellings[lower];
  names.push_back(name);
  if (names.size() <= 2) return;
  // Sorting just three names and dropping the last keeps the memory bounded. From Users.hdr,
  // USERS.HDR and users.hdr, the last two stay and Users.hdr is merely counted.
  std::sort(names.begin(), names.end(),
            [&](const std::string& a, const std::string& b) { return KeptBefore(lower, a, b); });
  names.pop_back();
  ++l->others;
  ++l->past_two;
}

// Lists `dir` into `kept` (each kept name as lstat sees it); false when it
// could not be read to its end.
bool ListFolder(const std::string& dir, Listing* l, std::map<std::string, FileInfo>* kept) {
  // A listing that breaks off still hands over the names read so far; the caller must go by the
  // result to know that some may be missing.
  const bool read = EachName(dir, TakeName, l);
  for (const auto& [lower, names] : l->spellings) {
    for (const std::string& name : names) (*kept)[name] = Inspect(Join(dir, name));
  }
  return read;
}

}  // namespace

// Starts from empty maps, so it may be called again after a converter has run. `data` must be set
// already.
void ScanBoard(Board* board) {
  board->files.clear();
  board->area_files.clear();
  Listing data;
  data.ours = IsConverterName;
  data.skipped = kOwnFolder;
  board->listed = ListFolder(board->data, &data, &board->files);
  board->files_by_lower = ByLowerCase(board->files);
  board->others_in_data = data.others;
  Listing area;
  area.ours = IsAreaFileName;
  // This lookup needs the index of the data directory built just above. When ma/ is absent, the
  // path is the one PELLAM would create.
  std::string ma = FindByName(board->files_by_lower, "ma");
  board->ma = Join(board->data, ma.empty() ? "ma" : ma);
  // A ma that is a file or a link is not listed: its area maps stay empty and `listed` keeps the
  // data directory's result.
  if (!ma.empty() && board->files[ma].kind == 'd') {
    // A folder that cannot be read is not taken for an empty one.
    if (!HoldFolder(board->ma) || !ListFolder(board->ma, &area, &board->area_files))
      board->listed = false;
  }
  board->area_files_by_lower = ByLowerCase(board->area_files);
  board->others_in_ma = area.others;
  board->spellings_past_two = data.past_two + area.past_two;
}

// Also true when ma/ is missing or could not be opened, so `listed` has to be looked at too before
// this is taken as proof.
bool AreaFolderEmpty(const Board& board) {
  return board.area_files.empty() && board.others_in_ma == 0;
}

int64_t RegularFileBytes(const Board& board) {
  int64_t bytes = 0;
  for (const auto& [name, info] : board.files) bytes += info.kind == 'f' ? info.size : 0;
  for (const auto& [name, info] : board.area_files) bytes += info.kind == 'f' ? info.size : 0;
  return bytes;
}

bool IsConverterName(const std::string& lower) {
  for (const char* n : kConverterNames) {
    if (lower == n) return true;
  }
  return false;
}

// `lower` must already be in lower case, as must the argument of the lookups below; a capital in
// it finds nothing.
std::string OnDisk(const Board& board, const std::string& lower) {
  return FindByName(board.files_by_lower, lower);
}

// An absent name gives a default FileInfo, so callers test `exists` before they trust the other
// fields.
FileInfo InfoOf(const Board& board, const std::string& lower) {
  std::string name = OnDisk(board, lower);
  return name.empty() ? FileInfo{} : board.files.at(name);
}

// For an absent name the path carries the lower-case spelling, so it can be used in messages and
// for a file still to be made.
std::string PathOf(const Board& board, const std::string& lower) {
  std::string name = OnDisk(board, lower);
  return Join(board.data, name.empty() ? lower : name);
}

std::string AreaPathOf(const Board& board, const std::string& lower) {
  std::string name = FindByName(board.area_files_by_lower, lower);
  return Join(board.ma, name.empty() ? lower : name);
}

FileInfo AreaInfoOf(const Board& board, const std::string& lower) {
  const std::string name = FindByName(board.area_files_by_lower, lower);
  return name.empty() ? FileInfo{} : board.area_files.at(name);
}

std::vector<std::string> PellamJournals(const Board& board) {
  std::vector<std::string> names;
  for (const auto& [name, info] : board.files) {
    if (LowerCase(name) == "messages.jnl") names.push_back(name);
  }
  return names;
}

// A missing groupusr.dat is not an error, as QUORIN still has group 1 and the level groups to
// build. The pair of both files is tested first, since either one alone would be read as a clear
// state.
StepState QuorinState(const Board& board) {
  const bool dat = InfoOf(board, "groupusr.dat").exists;
  const bool old = InfoOf(board, "groupusr.old").exists;
  if (dat && old) return {Step::kBlocked, "blocked: groupusr.old is in the way of groupusr.dat"};
  if (old) return {Step::kDone, "done: groupusr.old and the new usergrps.dat, usergrps"};
  if (dat) return {Step::kToDo, "to do: groupusr.dat"};
  return {Step::kToDo, "to do: no groupusr.dat, so group 1 and the level groups only"};
}

StepState VestorState(const Board& board) {
  const bool dat = InfoOf(board, "msgbases.dat").exists;
  const bool fresh = InfoOf(board, "msgbases.new").exists;
  const bool old = InfoOf(board, "msgbases.old").exists;
  const bool echos = InfoOf(board, "echos.dat").exists;
  const bool echos_old = InfoOf(board, "echos.old").exists;
  const FileInfo esc = InfoOf(board, "msgbases.esc");
  if (!old) {
    if (!dat) return {Step::kBlocked, "blocked: no msgbases.dat"};
    if (echos_old) return {Step::kBlocked, "blocked: echos.old is in the way of echos.dat"};
    return {Step::kToDo, "to do: msgbases.dat"};
  }
  if (!dat) {
    if (fresh) {
      return {Step::kInterrupted,
              "interrupted between its renames: msgbases.old and msgbases.new, no msgbases.dat"};
    }
    return {Step::kBlocked, "blocked: msgbases.old without msgbases.dat or msgbases.new"};
  }
  if (echos && echos_old) return {Step::kBlocked, "blocked: both echos.dat and echos.old"};
  if (!echos) {
    // ESC in VESTOR renames what it has converted so far into place, and
    // leaves its note saying so. The counts of the two files say nothing:
    // nodes add areas to either.
    if (esc.exists) {
      const std::string note = ReadSmallFile(PathOf(board, "msgbases.esc"), 64);
      const std::string count = note.substr(0, note.find_first_not_of("0123456789"));
      return {Step::kBlocked, "blocked: short, msgbases.dat holds " +
                                  (count.empty() ? std::string("the") : count) +
                                  " areas converted before ESC stopped VESTOR (msgbases.esc)"};
    }
    return {Step::kDone, "done: msgbases.old, echos.old and the new msgbases.dat"};
  }
  // msgbases.old, msgbases.dat and echos.dat: either the last rename is still
  // to come (nodes' areas appended to msgbases.old may still be taken in,
  // so msgbases.dat may hold fewer), or an old msgbases.old stands in the
  // way of a .12 msgbases.dat. Only a msgbases.dat of whole .13 records, no
  // more than that conversion, can be it; nothing else is read (a sparse
  // file of gigabytes included).
  const int64_t old_size = InfoOf(board, "msgbases.old").size;
  const int64_t dat_size = InfoOf(board, "msgbases.dat").size;
  if (old_size % kAreaRecord12Length != 0 || old_size >= (int64_t{1} << 31) ||
      dat_size % kAreaRecord13Length != 0 ||
      dat_size > old_size / kAreaRecord12Length * kAreaRecord13Length ||
      (dat_size == 0 && old_size > 0)) {
    return {Step::kBlocked, "blocked: msgbases.old is in the way of msgbases.dat"};
  }
  if (AreasAreConversion(PathOf(board, "msgbases.old"), PathOf(board, "msgbases.dat"),
                         PathOf(board, "echos.dat"))) {
    return {Step::kInterrupted, "interrupted before its last rename: echos.dat still to rename"};
  }
  return {Step::kBlocked, "blocked: msgbases.old is in the way of msgbases.dat"};
}

// Once both files together are ruled out, messages.old means that the rename is done and
// messages.hdr that it is not. The journal then separates a finished or fresh state from an
// interrupted one.
StepState PellamState(const Board& board) {
  const bool hdr = InfoOf(board, "messages.hdr").exists;
  const bool old = InfoOf(board, "messages.old").exists;
  const std::vector<std::string> journals = PellamJournals(board);
  if (hdr && old) return {Step::kBlocked, "blocked: messages.old is in the way of messages.hdr"};
  // A journal beside messages.old: PELLAM was stopped after its rename, and
  // running it again settles the journal.
  if (old && !journals.empty()) {
    return {Step::kInterrupted, "interrupted after the split (" + journals.front() +
                                    " beside messages.old): PELLAM settles its journal"};
  }
  if (old) return {Step::kDone, "done: messages.old and the area files in ma/"};
  if (!hdr) return {Step::kBlocked, "blocked: no messages.hdr"};
  if (!journals.empty()) {
    return {Step::kInterrupted, "interrupted during the split (" + journals.front() +
                                    " beside messages.hdr): PELLAM puts the area files back first"};
  }
  return {Step::kToDo, "to do: messages.hdr"};
}

// Just the two uniform cases get a version; a single blocked or interrupted step gives the long
// form, such as "partly converted (QUORIN done, VESTOR to do, PELLAM to do)".
std::string BoardStateText(const StepState& q, const StepState& v, const StepState& p) {
  const StepState* steps[] = {&q, &v, &p};
  const char* names[] = {"QUORIN", "VESTOR", "PELLAM"};
  int to_do = 0, done = 0;
  for (const StepState* s : steps) {
    to_do += s->step == Step::kToDo;
    done += s->step == Step::kDone;
  }
  if (to_do == 3) return ".12";
  if (done == 3) return ".13";
  std::string text = "partly converted (";
  for (int i = 0; i < 3; ++i) {
    const StepState& s = *steps[i];
    text += std::string(i ? ", " : "") + names[i] + " " +
            (s.step == Step::kToDo          ? "to do"
             : s.step == Step::kDone        ? "done"
             : s.step == Step::kInterrupted ? "interrupted"
                                            : "blocked");
  }
  return text + ")";
}

// --- PELLAM -----------------------------------------------------------------

namespace {

// The sign always takes one place, a space for zero and above, so 10005 becomes " 10005".
// AreaFileName counts on that when it cuts from the right.
std::string Decimal(int v) {
  // Appended, not "-" + text: GCC 12 warns (falsely) about that in Release.
  std::string text(1, v < 0 ? '-' : ' ');
  return text += std::to_string(v < 0 ? -v : v);
}

}  // namespace

// The sum wraps to 16 signed bits and its last four characters make the name. Area 5 gives 10005
// and "0005"; area 30000 gives 40000, which wraps to -25536 and "5536", the same name as area
// 5536. Different areas can therefore share one file.
std::string AreaFileName(int16_t area_number) {
  const auto v = static_cast<int16_t>(static_cast<uint16_t>(area_number + 10000));
  std::string text = Decimal(v);
  if (text.size() > 4) text = text.substr(text.size() - 4);
  std::string name = "msgs####.hdr";
  // A text shorter than four characters replaces just as many marks and leaves the rest: area
  // -9995 gives " 5" and the name "msgs 5##.hdr".
  name.replace(4, text.size(), text);
  return name;
}

std::string BytesText(int64_t bytes) {
  // Exact while it reads at a glance.
  if (bytes < 10240) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  // The largest unit that leaves at least 1: "3.5 MiB", not "3624.7 KiB".
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (unit + 1 < std::size(units) && value >= 1023.95) {
    value /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
  return buf;
}

std::string Plural(int64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace upgrade
