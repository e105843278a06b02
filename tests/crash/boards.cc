#include "tests/crash/boards.h"

#include <filesystem>

#include "replaces/replacing.h"

namespace crash {

namespace {

using board::Field;
using board::Le16;
using board::Le32;

// Bytes that differ from record to record and from field to field, so that
// a record written twice, cut or moved shows.
std::string Pattern(int seed, size_t width) {
  std::string s(width, '\0');
  for (size_t i = 0; i < width; ++i) {
    s[i] = static_cast<char>((seed * 41 + static_cast<int>(i) * 13 + 7) & 0xFF);
  }
  return s;
}

std::string Data(const std::string& root) { return board::MakeDataDir(root); }

std::string UserName(int i) { return "USER " + std::to_string(i); }

// QUORIN: groups by name, levels, users; stale outputs of an earlier run.
void BuildQuorin(const std::string& root, bool large) {
  const std::string d = Data(root);
  const int users = large ? 160 : 3;
  std::string hdr;
  for (int i = 0; i < users; ++i) {
    std::string rec = Pattern(i, stormhold::kUserHeaderLength);
    std::string name = UserName(i);
    if (i % 2) name[1] = 's';  // small letters still match once capitalised
    rec.replace(0, 30, Field(name, 30));
    rec.replace(stormhold::kSecurityLevelOffset, 2, Le16(static_cast<int16_t>((i * 7) % 40 - 5)));
    hdr += rec;
  }
  board::WriteFile(d + "/users.hdr", hdr);
  std::string list;
  const int groups = large ? 6 : 2;
  for (int g = 0; g < groups; ++g) {
    list += Field("Group " + std::to_string(g), 40);
    for (int i = g; i < users; i += 2 + g) list += Field(UserName(i), 30);
    list += g % 2 ? "\n" : "\r\n";
  }
  list += Field("too short to be a group", 30) + "\r\n";
  board::WriteFile(d + "/groupusr.dat", list);
  std::string sl;
  const int levels = large ? 4 : 2;
  for (int l = 0; l < levels; ++l) sl += Le16(static_cast<int16_t>(l * 11 - 3)) + Pattern(l, 26);
  board::WriteFile(d + "/sl.dat", sl);
  board::WriteFile(d + "/usergrps.dat", "stale list");
  board::WriteFile(d + "/usergrps", "stale table");
}

// VESTOR: areas of every type, echo names for half of them.
void BuildVestor(const std::string& root, bool large) {
  const std::string d = Data(root);
  // 1030 areas: two of the batches VESTOR converts at a time.
  const int areas = large ? 3000 : 1030;
  const uint16_t flags[] = {0x8002, 0x0006, 0x0100, 0x8000, 0x0002, 0x0801};
  std::string dat;
  for (int a = 0; a < areas; ++a) {
    std::string rec = Pattern(a, stormhold::kAreaRecord12Length);
    rec.replace(offsetof(stormhold::MsgAreaRecord12, flags), 2,
                Le16(static_cast<int16_t>(flags[a % 6])));
    dat += rec;
  }
  board::WriteFile(d + "/msgbases.dat", dat);
  std::string echos;
  for (int a = 1; a <= areas; a += 2)
    echos += Le16(static_cast<int16_t>(a)) + Field("echo." + std::to_string(a), 30);
  board::WriteFile(d + "/echos.dat", echos);
}

// PELLAM: headers of a few areas, two area files there from before.
void BuildPellam(const std::string& root, bool large) {
  const std::string d = Data(root);
  const int areas[] = {3, 7, 3, 12, 7, 5};
  const int headers = large ? 1500 : 6;
  std::string hdr;
  for (int h = 0; h < headers; ++h) {
    std::string rec = Pattern(h, stormhold::kMsgHeaderLength);
    rec.replace(stormhold::kMsgHeaderAreaAt, 2,
                Le16(static_cast<int16_t>(large ? (h * 7) % 23 : areas[h])));
    hdr += rec;
  }
  board::WriteFile(d + "/messages.hdr", hdr);
  std::filesystem::create_directories(d + "/ma");
  for (int area : {3, 12}) {
    std::string old = Pattern(900 + area, stormhold::kMsgHeaderLength);
    old.replace(stormhold::kMsgHeaderAreaAt, 2, Le16(static_cast<int16_t>(area)));
    board::WriteFile(d + "/ma/msgs" + std::to_string(10000 + area).substr(1) + ".hdr", old);
  }
}

// REPLACES: a file of three windows, with the install path in both cases,
// across the ends of the first two windows too.
void BuildReplaces(const std::string& root, bool large) {
  const size_t window = static_cast<size_t>(stormhold::kReplacesWindow);
  const size_t size = large ? 8 * window + 1000 : 2 * window + 1000;
  std::string text;
  int n = 0;
  while (text.size() < size) {
    text += (n % 2 ? "c:\\bbs\\files " : "C:\\BBS\\MSGS ") + std::string(60 + n % 50, 'x') + "\r\n";
    ++n;
  }
  text.resize(size);
  text.replace(window - 3, 6, "C:\\bbs");
  text.replace(2 * window - 2, 6, "c:\\BBS");
  std::filesystem::create_directories(root + "/bbs");
  board::WriteFile(root + "/bbs/config.dat", text);
}

}  // namespace

std::vector<Converter> Converters(const std::string& quorin, const std::string& vestor,
                                  const std::string& pellam, const std::string& replaces,
                                  const std::string& pellam_blocks) {
  const std::string d = "bbs/sys_use/data/";
  std::vector<Converter> all = {
      {"QUORIN", quorin, BuildQuorin, {d + "usergrps.dat", d + "usergrps"}},
      {"VESTOR", vestor, BuildVestor, {}},
      {"PELLAM", pellam, BuildPellam, {}},
      {"REPLACES", replaces, BuildReplaces, {"bbs/config.dat"}},
  };
  if (!pellam_blocks.empty())
    all.push_back({"PELLAM in small blocks", pellam_blocks, BuildPellam, {}});
  return all;
}

board::RunOptions Options(const Converter& c, const std::string& root) {
  board::RunOptions o;
  o.cwd = root;
  if (c.name == "REPLACES") {
    // Drive D, so that the install path is replaced by D:\BBS.
    o.args = {"bbs\\config.dat"};
    o.env = {{"STORMHOLD_DRIVE", "D"}, {"STORMHOLD_DRIVE_D", root}};
  } else {
    o.env = {{"STORMHOLD_DRIVE", "C"}};
  }
  return o;
}

Reference Uninterrupted(const Converter& c, bool large) {
  board::TempDir dir;
  c.build(dir.path, large);
  Plan plan;
  plan.trace = true;
  Reference ref;
  ref.outcome = RunUnder(c.exe, Options(c, dir.path), dir.path, plan);
  ref.tree = Snapshot(dir.path);
  board::TempDir plain;
  c.build(plain.path, large);
  board::Run(c.exe, Options(c, plain.path));
  ref.untouched_diff = Diff(ref.tree, Snapshot(plain.path));
  return ref;
}

}  // namespace crash
