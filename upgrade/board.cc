#include "upgrade/board.h"

#include <cstdio>
#include <cstdlib>

#include "lib/textprims.h"

using namespace stormhold;

namespace upgrade {

std::string LowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

namespace {

// The entry of `dir` named `name` ignoring the case of a-z; an exact match
// wins, as in the DOS layer.
std::string FindComponent(const std::string& dir, const std::string& name) {
  std::string blind;
  for (const std::string& n : ListNames(dir)) {
    if (n == name) return n;
    if (blind.empty() && LowerCase(n) == LowerCase(name)) blind = n;
  }
  return blind;
}

std::string LastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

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

std::string FindByName(const std::map<std::string, FileInfo>& entries, const std::string& lower) {
  auto exact = entries.find(lower);
  if (exact != entries.end()) return exact->first;
  for (const auto& [name, info] : entries) {
    if (LowerCase(name) == lower) return name;
  }
  return "";
}

}  // namespace

Board FindBoard(const std::string& given) {
  Board board = LocateBoard(given);
  if (board.data_found) ScanBoard(&board);
  return board;
}

Board LocateBoard(const std::string& given) {
  Board board;
  std::string start = AbsolutePath(given.empty() ? "." : given);
  if (Inspect(start).kind != 'd' && Inspect(AbsolutePath(start)).kind != 'd') {
    FileInfo info = Inspect(start);
    board.root = start;
    board.problem = info.exists ? start + " is not a directory" : start + " does not exist";
    return board;
  }
  // A path to the data directory itself is understood too.
  std::string root = start;
  const std::string up2 = Parent(Parent(start));
  if (LowerCase(LastComponent(start)) == "data" &&
      LowerCase(LastComponent(Parent(start))) == "sys_use" &&
      LowerCase(LastComponent(up2)) == "bbs") {
    root = Parent(up2);
  }
  board.root = root;
  std::string dir = root;
  for (const char* part : {"bbs", "sys_use", "data"}) {
    std::string found = FindComponent(dir, part);
    // A directory may be reached through a symbolic link, as the converters reach it.
    if (found.empty() || Inspect(AbsolutePath(Join(dir, found))).kind != 'd') {
      FileInfo info = found.empty() ? FileInfo{} : Inspect(Join(dir, found));
      board.data = Join(dir, found.empty() ? part : found);
      board.problem = "no data directory bbs/sys_use/data under " + root;
      if (info.exists) board.problem = board.data + " is " + KindName(info.kind) + ", not a directory";
      return board;
    }
    dir = Join(dir, found);
  }
  board.data = dir;
  board.data_found = true;
  return board;
}

void ScanBoard(Board* board) {
  board->files.clear();
  board->area_files.clear();
  for (const std::string& name : ListNames(board->data)) {
    if (name == kOwnFolder) continue;
    board->files[name] = Inspect(Join(board->data, name));
  }
  std::string ma = FindByName(board->files, "ma");
  board->ma = Join(board->data, ma.empty() ? "ma" : ma);
  if (!ma.empty() && board->files[ma].kind == 'd') {
    for (const std::string& name : ListNames(board->ma)) {
      board->area_files[name] = Inspect(Join(board->ma, name));
    }
  }
}

std::string OnDisk(const Board& board, const std::string& lower) {
  return FindByName(board.files, lower);
}

FileInfo InfoOf(const Board& board, const std::string& lower) {
  std::string name = OnDisk(board, lower);
  return name.empty() ? FileInfo{} : board.files.at(name);
}

std::string PathOf(const Board& board, const std::string& lower) {
  std::string name = OnDisk(board, lower);
  return Join(board.data, name.empty() ? lower : name);
}

std::string AreaPathOf(const Board& board, const std::string& lower) {
  std::string name = FindByName(board.area_files, lower);
  return Join(board.ma, name.empty() ? lower : name);
}

std::vector<std::string> PellamJournals(const Board& board) {
  std::vector<std::string> names;
  for (const auto& [name, info] : board.files) {
    std::string lower = LowerCase(name);
    if (lower.rfind("messages.", 0) == 0 && lower != "messages.hdr" && lower != "messages.old") {
      names.push_back(name);
    }
  }
  return names;
}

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
    // ESC in VESTOR renames what it has converted so far into place.
    const int64_t areas = InfoOf(board, "msgbases.old").size / 108;
    const int64_t converted = InfoOf(board, "msgbases.dat").size / 194;
    if (converted < areas) {
      return {Step::kBlocked, "blocked: short, msgbases.dat holds " + std::to_string(converted) + " of the " +
                                  std::to_string(areas) + " areas of msgbases.old (VESTOR stopped by ESC)"};
    }
    return {Step::kDone, "done: msgbases.old, echos.old and the new msgbases.dat"};
  }
  // msgbases.old, msgbases.dat and echos.dat: either the last rename is still
  // to come, or an old msgbases.old stands in the way of a .12 msgbases.dat.
  std::string old_bytes, dat_bytes, echo_bytes;
  ReadBytes(PathOf(board, "msgbases.old"), -1, &old_bytes);
  ReadBytes(PathOf(board, "msgbases.dat"), -1, &dat_bytes);
  ReadBytes(PathOf(board, "echos.dat"), 32767, &echo_bytes);
  if (old_bytes.size() % 108 == 0 && dat_bytes == ConvertAreas(old_bytes, echo_bytes)) {
    return {Step::kInterrupted, "interrupted before its last rename: echos.dat still to rename"};
  }
  return {Step::kBlocked, "blocked: msgbases.old is in the way of msgbases.dat"};
}

StepState PellamState(const Board& board) {
  const bool hdr = InfoOf(board, "messages.hdr").exists;
  const bool old = InfoOf(board, "messages.old").exists;
  const std::vector<std::string> journals = PellamJournals(board);
  if (hdr && old) return {Step::kBlocked, "blocked: messages.old is in the way of messages.hdr"};
  if (old) return {Step::kDone, "done: messages.old and the area files in ma/"};
  if (!hdr) return {Step::kBlocked, "blocked: no messages.hdr"};
  if (!journals.empty()) {
    return {Step::kInterrupted, "interrupted during the split (" + journals.front() +
                                    " beside messages.hdr): PELLAM puts the area files back first"};
  }
  return {Step::kToDo, "to do: messages.hdr"};
}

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
            (s.step == Step::kToDo ? "to do"
             : s.step == Step::kDone ? "done"
             : s.step == Step::kInterrupted ? "interrupted"
                                            : "blocked");
  }
  return text + ")";
}

// --- QUORIN -----------------------------------------------------------------

namespace {

struct LineReading {
  std::vector<std::string> lines;
  int overflow_line = 0;  // 1-based number of the first line cut at the largest window
};

// The converter's reader: windows from 83 bytes, doubled up to 5312; a CR
// wins over an earlier LF; a NUL ends only a window reaching the last two
// bytes; no line starts within the last two bytes.
LineReading ReadGroupLines(const std::string& f) {
  LineReading reading;
  const int64_t limit = static_cast<int64_t>(f.size()) - 2;
  int64_t pos = 0;
  while (pos >= 0 && pos < limit) {
    int64_t w = 83;
    bool first = true;
    std::string line;
    for (;;) {
      if (!first) w *= 2;
      first = false;
      const std::string window = f.substr(static_cast<size_t>(pos), static_cast<size_t>(w));
      int64_t term = -1, term_length = 0;
      const size_t cr = window.find('\r');
      if (cr != std::string::npos) {
        if (!(cr + 1 == window.size() && static_cast<int64_t>(window.size()) == w)) {
          term = static_cast<int64_t>(cr);
          term_length = (cr + 1 < window.size() && window[cr + 1] == '\n') ? 2 : 1;
        }
      } else {
        const size_t lf = window.find('\n');
        if (lf != std::string::npos) {
          term = static_cast<int64_t>(lf);
          term_length = 1;
        }
      }
      if (term < 0 && pos + w > limit) {
        const size_t nul = window.find('\0');
        if (nul != std::string::npos) {
          line = window.substr(0, nul);
          pos += static_cast<int64_t>(nul) + 1;
        } else {
          line = window;
          pos = -1;
        }
        break;
      }
      if (term < 0 && w <= 4096) continue;
      if (term < 0) {
        line = window;
        pos += w;
        if (reading.overflow_line == 0) {
          reading.overflow_line = static_cast<int>(reading.lines.size()) + 1;
        }
        break;
      }
      line = window.substr(0, static_cast<size_t>(term));
      pos += term + term_length;
      break;
    }
    if (pos >= limit) pos = -1;
    reading.lines.push_back(line);
  }
  return reading;
}

std::string Le16(int v) {
  const auto u = static_cast<uint16_t>(v);
  return std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
}

int16_t GetLe16(const std::string& bytes, size_t offset) {
  const auto lo = offset < bytes.size() ? static_cast<uint8_t>(bytes[offset]) : 0;
  const auto hi = offset + 1 < bytes.size() ? static_cast<uint8_t>(bytes[offset + 1]) : 0;
  return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
}

std::string Decimal(int v) { return (v < 0 ? "-" : " ") + std::to_string(v < 0 ? -v : v); }

std::string Fit(const std::string& text, size_t width) {
  std::string s = text.substr(0, width);
  s.resize(width, ' ');
  return s;
}

}  // namespace

std::vector<std::string> GroupLines(const std::string& list) { return ReadGroupLines(list).lines; }

GroupModel ModelGroups(const std::string& list, const std::string& users, const std::string& levels,
                       bool with_tables) {
  GroupModel model;
  const LineReading reading = ReadGroupLines(list);
  model.longest_line_number = reading.overflow_line;
  for (const std::string& line : reading.lines) {
    model.longest_line = std::max(model.longest_line, static_cast<int>(line.size()));
  }
  std::vector<std::string> group_lines;
  group_lines.push_back(Fit("Stuff not for users", 40) + "Tovan Brisk");
  for (const std::string& line : reading.lines) {
    if (line.size() > 40) group_lines.push_back(line);
  }
  model.old_groups = static_cast<int>(group_lines.size()) - 1;
  std::vector<int> level_values;
  for (size_t p = 0; p + 2 <= levels.size(); p += 28) level_values.push_back(GetLe16(levels, p));
  model.level_groups = static_cast<int>(level_values.size());
  for (const std::string& line : group_lines) model.names.push_back(Fit(line.substr(0, 30), 30));
  for (int level : level_values) model.names.push_back(Fit("SL" + Decimal(level) + " users", 30));
  const size_t user_count = (users.size() + 383) / 384;
  for (size_t i = 0; i < user_count; ++i) {
    std::string name = users.substr(i * 384, 30);
    name.resize(30, '\0');  // a short last record reads as zero bytes
    model.user_names.push_back(name);
  }
  if (!with_tables) return model;

  const int groups = static_cast<int>(model.names.size());
  for (int g = 1; g <= groups; ++g) model.usergrps_dat += Le16(g) + model.names[g - 1];
  model.usergrps.reserve(user_count * static_cast<size_t>(groups) * 2);
  for (size_t i = 0; i < user_count; ++i) {
    std::string capitals = model.user_names[i];
    ToCapitals(capitals);
    const int16_t level = GetLe16(users, i * 384 + 85);
    for (int g = groups; g >= 1; --g) {
      bool member = false;
      if (g > 1 && g <= static_cast<int>(group_lines.size())) {
        const std::string& line = group_lines[g - 1];
        for (size_t c = 40; c + 30 <= line.size() && !member; c += 30) {
          member = line.compare(c, 30, capitals) == 0;
        }
      } else if (g > static_cast<int>(group_lines.size())) {
        member = level >= level_values[g - 1 - group_lines.size()];
      }
      model.usergrps += Le16(member ? g : -g);
    }
  }
  return model;
}

// --- VESTOR -----------------------------------------------------------------

namespace {

// The echo name of area `counter`, or 30 blanks; the first record wins.
std::string EchoName(const std::string& echos, int16_t counter) {
  const size_t length = std::min<size_t>(echos.size(), 32767);
  for (size_t p = 0; p + 2 <= length; p += 32) {
    if (GetLe16(echos, p) != counter) continue;
    std::string name = echos.substr(p + 2, std::min<size_t>(30, length - (p + 2)));
    ToCapitals(name);
    return Fit(name, 30);
  }
  return std::string(30, ' ');
}

}  // namespace

std::string ConvertAreas(const std::string& areas12, const std::string& echos) {
  std::string out;
  const size_t records = areas12.size() / 108;
  out.reserve(records * 194);
  for (size_t k = 0; k < records; ++k) {
    const std::string r = areas12.substr(k * 108, 108);
    const auto flags = static_cast<uint16_t>(GetLe16(r, 16));
    int type = 4;
    if (k == 0) type = 1;
    else if (flags & 0x0002) type = (flags & 0x0004) ? 2 : (flags & 0x8000) ? 3 : 4;
    else if (flags & 0x0100) type = 5;
    else if (flags & 0x8000) type = 6;
    std::string n;
    n += Le16(0);
    n += r.substr(48, 58);
    n += r.substr(18, 30);
    n += r.substr(6, 10);
    n += Le16(flags & 0x7EF9);
    n += Le16(type);
    n += EchoName(echos, static_cast<int16_t>(static_cast<uint16_t>(k + 1)));
    n += std::string(60, ' ');
    out += n;
  }
  return out;
}

int MatchingEchoNames(const std::string& areas12, const std::string& echos) {
  int matches = 0;
  const size_t records = areas12.size() / 108;
  for (size_t k = 0; k < records; ++k) {
    if (EchoName(echos, static_cast<int16_t>(static_cast<uint16_t>(k + 1))) != std::string(30, ' ')) {
      ++matches;
    }
  }
  return matches;
}

// --- PELLAM -----------------------------------------------------------------

std::string AreaFileName(int16_t area_number) {
  const auto v = static_cast<int16_t>(static_cast<uint16_t>(area_number + 10000));
  std::string text = Decimal(v);
  if (text.size() > 4) text = text.substr(text.size() - 4);
  std::string name = "msgs####.hdr";
  name.replace(4, text.size(), text);
  return name;
}

std::string BytesText(int64_t bytes) {
  char buf[32];
  if (bytes < 10240) return std::to_string(bytes) + " bytes";
  if (bytes < 10485760) std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024);
  else if (bytes < 10737418240LL)
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / 1048576);
  else std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / 1073741824);
  return buf;
}

std::string Plural(int64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace upgrade
