// The board's owner writes the manifests, the lock's note, the names and the
// records: every such input is tried in its edge forms and at and one past
// each bound, and wherever its bytes reach (the refusal, the log, the
// manifest's own fields) no control character arrives raw, C1 controls
// written in UTF-8 included.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/boardfiles.h"
#include "tests/support/upgrade.h"
#include "upgrade/board.h"

namespace {

namespace fs = std::filesystem;
using namespace upgrade_test;
using Json = nlohmann::json;

void MakeBoard(const std::string& root) {
  CopySample(root);
  board::WriteFile(Data(root) + "/usergrps.dat", std::string(32, 's'));
  board::WriteFile(Data(root) + "/usergrps", "stale table");
}

Json& EntryOf(Json& manifest, const std::string& name) {
  for (Json& e : manifest["entries"]) {
    if (e["name"] == name) return e;
  }
  static Json none;
  ADD_FAILURE() << name << " not in the manifest";
  return none;
}

// No ESC, no other C0 control but the newline, no C1 control in UTF-8 (C2 80
// to C2 9F), no CSI byte alone.
std::string RawControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F || c == 0x9B) return "byte " + std::to_string(i);
    if (c == 0xC2 && i + 1 < text.size()) {
      const unsigned char n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return "C1 control at byte " + std::to_string(i);
    }
  }
  return "";
}

std::string NewestLog(const std::string& root, const std::string& command) {
  std::string newest;
  for (const std::string& n : board::ListDir(Own(root))) {
    if (n.find("-" + command) != std::string::npos && n.size() > 4 &&
        n.substr(n.size() - 4) == ".log")
      newest = n;
  }
  return newest.empty() ? "" : board::ReadFile(Own(root) + "/" + newest);
}

// What each manifest rewrite makes of undo: refused whole (5, the text
// named, the board as it was) or, at a bound, undone (0).
struct ManifestCase {
  const char* what;
  std::function<void(Json& m)> rewrite;
  int status;
  const char* named;  // in the output; "" for none
};

TEST(HostileEdges, ManifestNamesInEveryEdgeFormAndEveryBoundAtAndOnePast) {
  const std::string c1 =
      "\xc2\x9b"
      "2J\xc2\x85";  // CSI and NEL in UTF-8
  const auto name_of = [](const std::string& n) {
    return [n](Json& m) { EntryOf(m, "usergrps")["name"] = n; };
  };
  const auto copy_of = [](const std::string& c) {
    return [c](Json& m) { EntryOf(m, "usergrps")["copy"] = c; };
  };
  const auto extra = [](size_t bytes) {
    return [bytes](Json& m) { EntryOf(m, "usergrps")["note"] = std::string(bytes, 'n'); };
  };
  const auto entries = [](int64_t total) {
    return [total](Json& m) {
      const Json kept = EntryOf(m, "users.hdr");
      while (static_cast<int64_t>(m["entries"].size()) < total) m["entries"].push_back(kept);
    };
  };
  const auto keys = [](int n) {
    return [n](Json& m) {
      Json& e = EntryOf(m, "usergrps");
      for (int i = static_cast<int>(e.size()); i < n; ++i) e["k" + std::to_string(i)] = 0;
    };
  };
  // Two spellings of each name the command keeps, of the data directory and of ma/.
  const int64_t most = 2 * (static_cast<int64_t>(std::size(upgrade::kConverterNames)) +
                            int64_t{stormhold::kAreaFileNames});
  // clang-format off
  const std::vector<ManifestCase> cases = {
      {"an absolute name", name_of("/etc/passwd"), 5, "its name is not one name"},
      {"the folder itself", name_of("."), 5, "its name is not one name"},
      {"the folder above", name_of(".."), 5, "its name is not one name"},
      {"a trailing slash", name_of("usergrps/"), 5, "its name is not one name"},
      {"an empty name", name_of(""), 5, "its name is not one name"},
      {"a NUL inside", name_of(std::string("usergrps\0x", 10)), 5, "the entry usergrps\\x00x: its name is not one name"},
      {"a newline inside", name_of("usergrps\nstatus 0"), 5, "the entry usergrps\\x0Astatus 0: a name no converter uses"},
      {"C1 controls inside", name_of("usergrps" + c1), 5, "the entry usergrps\\xC2\\x9B2J\\xC2\\x85: a name no converter uses"},
      {"a copy through the folder itself", copy_of("files/./usergrps"), 5, "a copy that is not its own"},
      {"a copy with a trailing slash", copy_of("files/usergrps/"), 5, "a copy that is not its own"},
      {"a copy with a doubled slash", copy_of("files//usergrps"), 5, "a copy that is not its own"},
      {"a copy of another entry", copy_of("files/usergrps.dat"), 5, "a copy that is not its own"},
      {"a copy absolute", copy_of("/etc/passwd"), 5, "a copy that is not its own"},
      {"a folder with a trailing slash", [](Json& m) { EntryOf(m, "usergrps")["dir"] = "ma/"; }, 5, "its folder is neither"},
      {"a folder of one dot", [](Json& m) { EntryOf(m, "usergrps")["dir"] = "."; }, 5, "its folder is neither"},
      {"a new name with a slash", [](Json& m) { EntryOf(m, "groupusr.dat")["renamed_to"] = "groupusr.old/"; }, 5, "a new name the converters do not give it"},
      {"a new name empty", [](Json& m) { EntryOf(m, "groupusr.dat")["renamed_to"] = ""; }, 5, "a new name the converters do not give it"},
      // The bounds: a field of an entry, a field of the manifest, the
      // entries, the keys of an entry.
      {"a field of an entry at its bound", extra(264), 0, ""},
      {"a field of an entry one past", extra(265), 5, "a field of 265 bytes, longer than any name"},
      {"a field of the manifest at its bound", [](Json& m) { m["result"] = std::string(65536, 'r'); }, 0, ""},
      {"a field of the manifest one past", [](Json& m) { m["result"] = std::string(65537, 'r'); }, 5, "its field result is longer than any this command writes"},
      {"entries at their bound", entries(most), 0, ""},
      {"entries one past", entries(most + 1), 5, "entries, the most this board's names can give)"},
      {"keys of an entry at their bound", keys(64), 0, ""},
      {"keys of an entry one past", keys(65), 5, "manifest.json is unreadable"},
  };
  // clang-format on
  for (const ManifestCase& c : cases) {
    SCOPED_TRACE(c.what);
    board::TempDir dir, ref;
    MakeBoard(ref.path);
    MakeBoard(dir.path);
    ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
    const std::string path = Own(dir.path) + "/run-1/manifest.json";
    Json m = Json::parse(board::ReadFile(path));
    c.rewrite(m);
    board::WriteFile(path, m.dump(2));
    const Tree before = BoardTree(dir.path);

    const board::RunResult undo = Upgrade({"undo", dir.path});
    EXPECT_EQ(undo.status, c.status) << undo.out;
    EXPECT_NE(undo.out.find(c.named), std::string::npos) << undo.out;
    EXPECT_EQ(RawControl(undo.out), "") << board::Visible(undo.out);
    EXPECT_EQ(RawControl(NewestLog(dir.path, "undo")), "");
    if (c.status == 0) {
      EXPECT_EQ(TreeDiff(BoardTree(ref.path), BoardTree(dir.path)), "") << undo.out;
    } else {
      EXPECT_NE(undo.out.find("nothing was changed"), std::string::npos) << undo.out;
      EXPECT_EQ(TreeDiff(before, BoardTree(dir.path)), "");
    }
  }
}

// The manifest's own fields and the board's records reach the output and the
// log in every path undo and run take: each shown with its controls escaped.
TEST(HostileEdges, ControlsFromTheBoardReachNeitherTheTerminalNorTheLogRaw) {
  const std::string hostile =
      "\x1b[2J\xc2\x9b"
      "0m\xc2\x85\x07";
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> spoil;  // after the run
    std::vector<std::string> command;
    int status;
  };
  const auto field = [hostile](const char* key) {
    return [key, hostile](const std::string& root) {
      const std::string path = Own(root) + "/run-1/manifest.json";
      Json m = Json::parse(board::ReadFile(path));
      m[key] = hostile;
      board::WriteFile(path, m.dump(2));
    };
  };
  const auto posted_and = [](std::function<void(const std::string&)> then) {
    return [then](const std::string& root) {
      then(root);
      const std::string area = Data(root) + "/ma/msgs0001.hdr";
      board::WriteFile(area, board::ReadFile(area) + std::string(136, 'p'));
    };
  };
  const std::vector<Case> cases = {
      {"created, in a dry run", field("created"), {"undo", "--dry-run"}, 0},
      {"created, in an undo", field("created"), {"undo"}, 0},
      {"created, in a refusal", posted_and(field("created")), {"undo"}, 5},
      {"created, in a refusal's dry run", posted_and(field("created")), {"undo", "--dry-run"}, 0},
      {"state before, in an undo", field("state_before"), {"undo"}, 0},
      {"created, in an undo with --json", field("created"), {"undo", "--json"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::TempDir dir;
    MakeBoard(dir.path);
    ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
    c.spoil(dir.path);
    std::vector<std::string> args = c.command;
    args.push_back(dir.path);
    const board::RunResult r = Upgrade(args);
    EXPECT_EQ(r.status == 0 || r.status == 5, true) << r.out;
    EXPECT_EQ(RawControl(r.out), "") << board::Visible(r.out);
    EXPECT_EQ(RawControl(r.err), "") << board::Visible(r.err);
    EXPECT_EQ(RawControl(NewestLog(dir.path, "undo")), "");
  }

  // A group's name and a user's from the board's records, through QUORIN's
  // lines into the run's log and output.
  board::TempDir dir;
  MakeBoard(dir.path);
  const std::string groups = Data(dir.path) + "/groupusr.dat";
  std::string list = board::ReadFile(groups);
  list.replace(0, 7, "S\x1b[2J\xc2\x9b");
  board::WriteFile(groups, list);
  const board::RunResult run = Upgrade({"run", dir.path});
  EXPECT_EQ(RawControl(run.out), "") << board::Visible(run.out);
  const std::string log = NewestLog(dir.path, "run");
  EXPECT_NE(log.find("QUORIN"), std::string::npos);
  EXPECT_EQ(RawControl(log), "") << board::Visible(log.substr(0, 2000));
}

// The group list's lines and the level table at their bounds and one past:
// check lets through what QUORIN converts and names what it refuses, and
// run then does as check said.
TEST(HostileEdges, GroupLinesAndLevelsAtTheirBoundsAndOnePast) {
  struct Case {
    const char* what;
    std::function<void(const std::string& data)> make;
    int check_status;
    const char* told;  // in check's output
  };
  const auto long_line = [](size_t length) {
    return [length](const std::string& d) {
      std::string line = std::string("Big group").append(31, ' ');
      line.append(length - line.size(), 'M');
      // First in the list, so that a reader's window cannot reach the file's end.
      board::WriteFile(d + "/groupusr.dat", line + "\r\n" + board::ReadFile(d + "/groupusr.dat"));
    };
  };
  const auto levels = [](size_t records) {
    return [records](const std::string& d) {
      const std::string one = board::ReadFile(d + "/sl.dat").substr(0, 28);
      std::string table;
      for (size_t i = 0; i < records; ++i) table += one;
      board::WriteFile(d + "/sl.dat", table);
    };
  };
  const std::vector<Case> cases = {
      {"a group line of 5310 characters", long_line(5310), 0, "longest line 5310 characters"},
      {"a group line of 5311 characters", long_line(5311), 1,
       "line 1 of groupusr.dat is longer than 5310 characters"},
      {"1170 levels, 32760 bytes", levels(1170), 0, "1170 records, 32760 bytes"},
      {"1171 levels, 32788 bytes", levels(1171), 1,
       "sl.dat is 32788 bytes; QUORIN reads at most 32767 (1170 levels)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::TempDir dir;
    CopySample(dir.path);
    c.make(Data(dir.path));
    const Tree before = BoardTree(dir.path);
    const board::RunResult check = Upgrade({"check", dir.path});
    EXPECT_EQ(check.status, c.check_status) << check.out;
    EXPECT_NE(check.out.find(c.told), std::string::npos) << check.out;
    // QUORIN run by hand on a copy agrees with check.
    board::TempDir by_hand;
    fs::copy(dir.path + "/bbs", by_hand.path + "/bbs", fs::copy_options::recursive);
    board::RunOptions o;
    o.cwd = by_hand.path;
    o.env = {{"STORMHOLD_DRIVE", "C"}};
    const board::RunResult quorin = board::Run(QUORIN_PATH, o);
    EXPECT_EQ(quorin.status == 0, c.check_status == 0) << quorin.err;
    const board::RunResult run = Upgrade({"run", dir.path});
    if (c.check_status == 0) {
      EXPECT_EQ(run.status, 0) << run.out;
    } else {
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_EQ(TreeDiff(before, BoardTree(dir.path)), "");
    }
  }
}

// What is not a plain file where the converters read or write, a link to
// another folder of the board included, is found by check and refused by run
// before anything changes (not left for a converter to meet).
TEST(HostileEdges, LinksInsideTheBoardAndJournalsThatAreNoPlainFileAreCaughtByCheck) {
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> make;
    const char* named;  // in check's problem line
  };
  const auto link_to_copy = [](const char* name) {
    return [name](const std::string& root) {
      const std::string d = Data(root);
      fs::create_directories(root + "/bbs/other");
      fs::rename(d + "/" + name, root + "/bbs/other/" + name);
      fs::create_symlink(std::string("../../other/") + name, d + "/" + name);
    };
  };
  const auto journal = [](std::function<void(const std::string& path)> make) {
    return [make](const std::string& root) { make(Data(root) + "/messages.jnl"); };
  };
  // PELLAM stopped after its rename: the journal is settled beside messages.old.
  const auto journal_old = [](std::function<void(const std::string& path)> make) {
    return [make](const std::string& root) {
      fs::rename(Data(root) + "/messages.hdr", Data(root) + "/messages.old");
      make(Data(root) + "/messages.jnl");
    };
  };
  const std::vector<Case> cases = {
      {"beside messages.old, the journal a folder",
       journal_old([](const std::string& p) { fs::create_directory(p); }), "messages.jnl"},
      {"beside messages.old, the journal a link", journal_old([](const std::string& p) {
         board::WriteFile(p + ".real", "");
         fs::create_symlink("messages.jnl.real", p);
       }),
       "messages.jnl"},
      {"users.hdr a link to another folder", link_to_copy("users.hdr"),
       "users.hdr is a symbolic link, not a file"},
      {"msgbases.dat a link to another folder", link_to_copy("msgbases.dat"),
       "msgbases.dat is a symbolic link, not a file"},
      {"messages.hdr a link to another folder", link_to_copy("messages.hdr"),
       "messages.hdr is a symbolic link, not a file"},
      {"groupusr.dat a link to another folder", link_to_copy("groupusr.dat"),
       "groupusr.dat is a symbolic link, not a file"},
      {"ma a link to another folder",
       [](const std::string& root) {
         fs::create_directories(root + "/bbs/other/ma");
         fs::create_directory_symlink("../../other/ma", Data(root) + "/ma");
       },
       "area files"},
      {"the journal a folder", journal([](const std::string& p) { fs::create_directory(p); }),
       "messages.jnl"},
      {"the journal a FIFO",
       journal([](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }),
       "messages.jnl"},
      {"the journal a link to a file of another folder", journal([](const std::string& p) {
         board::WriteFile(p + ".real", "");
         fs::create_symlink("messages.jnl.real", p);
       }),
       "messages.jnl"},
      {"the journal a link to ma", journal([](const std::string& p) {
         fs::create_directory(fs::path(p).parent_path() / "ma");
         fs::create_directory_symlink("ma", p);
       }),
       "messages.jnl"},
      {"the journal a dangling link",
       journal([](const std::string& p) { fs::create_symlink("nowhere", p); }), "messages.jnl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::TempDir dir;
    MakeBoard(dir.path);
    c.make(dir.path);
    if (HasFatalFailure()) return;
    const Tree before = BoardTree(dir.path);
    const board::RunResult check = Upgrade({"check", dir.path});
    EXPECT_EQ(check.status, 1) << check.out;
    bool named = false;
    for (size_t at = 0, nl; at < check.out.size(); at = nl + 1) {
      nl = check.out.find('\n', at);
      const std::string line = check.out.substr(at, nl - at);
      if (line.find("PROBLEM") != std::string::npos && line.find(c.named) != std::string::npos)
        named = true;
      if (nl == std::string::npos) break;
    }
    EXPECT_TRUE(named) << check.out;
    const board::RunResult run = Upgrade({"run", dir.path});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(TreeDiff(before, BoardTree(dir.path)), "") << run.out;
    EXPECT_TRUE(Backups(dir.path).empty());
  }
}

}  // namespace
