// The manifest lies in the board's tree, where the board's owner may
// rewrite it: undo refuses a manifest it did not write, whole and before
// anything changes, and gives back no setuid, setgid or sticky bit. The
// command's own files are private whatever the umask.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/upgrade.h"

namespace {

namespace fs = std::filesystem;
using namespace upgrade_test;
using Json = nlohmann::json;

void MakeBoard(const std::string& root) {
  CopySample(root);
  board::WriteFile(Data(root) + "/usergrps.dat", "stale groups");
  board::WriteFile(Data(root) + "/usergrps", "stale table");
}

// The manifest's entry of that name.
Json& EntryOf(Json& manifest, const std::string& name) {
  for (Json& e : manifest["entries"]) {
    if (e["name"] == name) return e;
  }
  static Json none;
  ADD_FAILURE() << name << " not in the manifest";
  return none;
}

TEST(UpgradeManifest, ManifestNotWrittenByTheCommandIsRefusedWholeAndNothingChanges) {
  struct Case {
    const char* what;
    std::function<void(Json& m, const std::string& standin)> rewrite;
    const char* named;  // in the refusal
    // Then done to the file written.
    std::function<void(const std::string& path)> then = [](const std::string&) {};
  };
  const Case cases[] = {
      {"a name climbing out",
       [](Json& m, const std::string&) {
         EntryOf(m, "usergrps.dat")["name"] = "../../../../standin";
       },
       "the entry ../../../../standin: its name is not one name"},
      {"an absolute name",
       [](Json& m, const std::string& s) { EntryOf(m, "usergrps")["name"] = s; },
       "its name is not one name"},
      {"a folder of its own",
       [](Json& m, const std::string&) { EntryOf(m, "usergrps")["dir"] = "ma/../../.."; },
       "its folder is neither"},
      {"a copy from outside the backup",
       [](Json& m, const std::string&) {
         EntryOf(m, "usergrps.dat")["copy"] = "files/../../../../../../standin";
       },
       "the entry usergrps.dat: a copy that is not its own"},
      {"a new name outside",
       [](Json& m, const std::string&) {
         EntryOf(m, "groupusr.dat")["renamed_to"] = "../../../standin";
       },
       "the entry groupusr.dat: a new name the converters do not give it"},
      {"a name no converter uses",
       [](Json& m, const std::string&) {
         Json e = EntryOf(m, "usergrps.dat");
         e["name"] = "passwd";
         e["copy"] = "files/passwd";
         m["entries"].push_back(e);
       },
       "the entry passwd: a name no converter uses"},
      {"a link to put back",
       [](Json& m, const std::string&) { EntryOf(m, "usergrps.dat")["kind"] = "l"; },
       "no plain file with a hash"},
      {"control characters in a name",
       [](Json& m, const std::string&) { EntryOf(m, "usergrps")["name"] = "a\x1b[2J\nstatus 0"; },
       "the entry a\\x1B[2J\\x0Astatus 0"},
      {"a field of the wrong type",
       [](Json& m, const std::string&) { EntryOf(m, "usergrps")["mode"] = "rwsr-xr-x"; },
       "manifest.json is unreadable"},
      // Bounds of what the kept names can give, found before the file is read whole.
      {"a sparse file of 6 GiB", [](Json&, const std::string&) {},
       "manifest.json is larger than any this command writes (it is 6.0 GiB, more than the ",
       [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), off_t{6} << 30), 0); }},
      {"more entries than the names the converters use can give",
       [](Json& m, const std::string&) {
         // 2 spellings of the 16 names of the data directory and the 11,999 of ma/.
         for (int i = 0; i < 2 * (16 + 11999) + 1; ++i)
           m["entries"].push_back({{"dir", ""}, {"name", "x"}, {"restore", "other"}});
       },
       "(it holds more than 24030 entries, the most this board's names can give)"},
      {"a name longer than a name can be",
       [](Json& m, const std::string&) { EntryOf(m, "usergrps")["name"] = std::string(300, 'n'); },
       "a field of 300 bytes, longer than any name"},
      {"a value of megabytes",
       [](Json& m, const std::string&) { m["result"] = std::string(3 << 20, 'r'); },
       "(a value longer than any this command writes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::TempDir dir;
    MakeBoard(dir.path);
    // Stands for a file of root's outside the board.
    const std::string standin = dir.path + "/standin";
    board::WriteFile(standin, "root's own");
    chmod(standin.c_str(), 0600);
    ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
    const std::string path = Own(dir.path) + "/run-1/manifest.json";
    Json m = Json::parse(board::ReadFile(path));
    c.rewrite(m, standin);
    board::WriteFile(path, m.dump(2));
    c.then(path);
    const Tree before = BoardTree(dir.path);

    const board::RunResult undo = Upgrade({"undo", dir.path});
    EXPECT_EQ(undo.status, 5) << undo.out;
    EXPECT_NE(undo.out.find(c.named), std::string::npos) << undo.out;
    EXPECT_NE(undo.out.find("nothing was changed"), std::string::npos) << undo.out;
    EXPECT_EQ(undo.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(TreeDiff(before, BoardTree(dir.path)), "");
    EXPECT_EQ(board::ReadFile(standin), "root's own");
    struct stat st;
    ASSERT_EQ(stat(standin.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(board::Exists(Own(dir.path) + "/run-1/manifest.json"));
  }
}

// Names no converter makes, some near their own, are neither recorded nor
// touched, whether they came before the run or after it; ma/ made by the run
// stays while such a name is in it.
TEST(UpgradeManifest, NamesNoConverterMakesAreLeftAsTheyAre) {
  const char* const names[] = {"ma/msgsabcd.hdr", "ma/msgs####.hdr", "ma/msgs0001.hdr.bak",
                               "messages.bak", "Messages.Old.1"};
  for (const bool before_run : {true, false}) {
    SCOPED_TRACE(before_run ? "there before the run" : "made after the run");
    board::TempDir dir;
    MakeBoard(dir.path);
    const std::string data = Data(dir.path);
    auto make = [&] {
      fs::create_directories(data + "/ma");
      for (const char* n : names) board::WriteFile(data + "/" + n, std::string("left ") + n);
    };
    if (before_run) {
      make();
      const board::RunResult check = Upgrade({"check", dir.path});
      EXPECT_NE(check.out.find("left alone, no converter's name: 2 here, 3 in ma/"),
                std::string::npos)
          << check.out;
    }
    const Tree before = BoardTree(dir.path);
    ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
    const Json m = Json::parse(board::ReadFile(Own(dir.path) + "/run-1/manifest.json"));
    for (const Json& e : m["entries"]) {
      EXPECT_TRUE(e["name"] != "msgsabcd.hdr" && e["name"] != "messages.bak") << e.dump();
    }
    if (!before_run) make();
    const board::RunResult undo = Upgrade({"undo", dir.path});
    EXPECT_EQ(undo.status, 0) << undo.out;
    Tree want = before;
    for (const char* n : names)
      want["/bbs/sys_use/data/" + std::string(n)] = std::string("left ") + n;
    want["/bbs/sys_use/data/ma"] = "<dir>";
    EXPECT_EQ(TreeDiff(want, BoardTree(dir.path)), "") << undo.out;
  }
}

// Earlier versions took any messages.<x> beside messages.hdr for PELLAM's
// journal and kept a copy of it. Undo of such a run still works, and never
// removes the file: it comes back from its copy only when it is gone.
TEST(UpgradeManifest, AnEarlierVersionsCopyOfAnotherMessagesFileIsPutBackOnlyWhenGone) {
  struct Case {
    const char* what;
    const char* bak_after_run;  // nullptr: removed
    const char* bak_at_end;
    const char* said;  // in undo's output, or ""
  };
  const Case cases[] = {
      {"left as it was", "stale table", "stale table", ""},
      {"removed since", nullptr, "stale table", ""},
      {"changed since", "changed", "changed",
       "messages.bak changed since the run (no converter writes it); it stays as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::TempDir dir;
    MakeBoard(dir.path);
    const std::string data = Data(dir.path);
    board::WriteFile(data + "/messages.bak", "stale table");  // the bytes of usergrps
    const Tree before = BoardTree(dir.path);
    ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
    // The manifest as such a version wrote it: the copy, and the file after the run.
    const std::string folder = Own(dir.path) + "/run-1";
    Json m = Json::parse(board::ReadFile(folder + "/manifest.json"));
    Json copy = EntryOf(m, "usergrps");
    copy["name"] = "messages.bak";
    copy["copy"] = "files/messages.bak";
    m["entries"].push_back(copy);
    m["after"].push_back(
        {{"dir", ""}, {"name", "messages.bak"}, {"size", 11}, {"hash", copy["hash"]}});
    board::WriteFile(folder + "/manifest.json", m.dump(2));
    board::WriteFile(folder + "/files/messages.bak", "stale table");
    if (c.bak_after_run) board::WriteFile(data + "/messages.bak", c.bak_after_run);
    else fs::remove(data + "/messages.bak");

    const board::RunResult undo = Upgrade({"undo", dir.path});
    EXPECT_EQ(undo.status, 0) << undo.out;
    EXPECT_NE(undo.out.find(c.said), std::string::npos) << undo.out;
    Tree want = before;
    want["/bbs/sys_use/data/messages.bak"] = c.bak_at_end;
    EXPECT_EQ(TreeDiff(want, BoardTree(dir.path)), "") << undo.out;
  }
}

TEST(UpgradeManifest, UndoGivesModesBackWithoutSetuidSetgidOrSticky) {
  struct Case {
    mode_t before, after;
  };
  const Case cases[] = {{04755, 0755}, {02750, 0750}, {01644, 0644}, {07777, 0777}, {0640, 0640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    board::TempDir dir;
    MakeBoard(dir.path);
    const std::string file = Data(dir.path) + "/usergrps.dat";
    ASSERT_EQ(chmod(file.c_str(), c.before), 0);
    ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
    const board::RunResult undo = Upgrade({"undo", dir.path});
    ASSERT_EQ(undo.status, 0) << undo.out;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_EQ(board::ReadFile(file), "stale groups");
  }
}

TEST(UpgradeManifest, LogsBackupsAndManifestArePrivateWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    board::TempDir dir;
    MakeBoard(dir.path);
    const mode_t old = umask(mask);
    const board::RunResult run = Upgrade({"run", dir.path});
    umask(old);
    ASSERT_EQ(run.status, 0) << run.out;
    int files = 0;
    struct stat st;
    ASSERT_EQ(lstat(Own(dir.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const auto& e : fs::recursive_directory_iterator(Own(dir.path))) {
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << e.path();
      files += S_ISREG(st.st_mode);
    }
    EXPECT_GE(files, 5);  // the lock, the log, the manifest, two copies
  }
}

// Undo removes the backup of a run that never started a converter. Links
// inside it, planted or flipped in and out of place while it is removed,
// lead nowhere: what lies outside keeps every file.
TEST(UpgradeManifest, BackupRemovedByUndoNeverReachesThroughALink) {
  struct Case {
    const char* what;
    bool flip;
    int rounds;
  };
  const Case cases[] = {{"links planted in the backup", false, 1},
                        {"a folder flipped with a link", true, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < c.rounds; ++round) {
      board::TempDir dir, outside;
      CopySample(dir.path);
      for (int i = 0; i < 20; ++i)
        board::WriteFile(outside.path + "/keep" + std::to_string(i), "outside");
      fs::create_directories(outside.path + "/sub");
      board::WriteFile(outside.path + "/sub/deep", "outside");
      const std::string run = Own(dir.path) + "/run-1";
      fs::create_directories(run + "/files/ma");
      board::WriteFile(run + "/manifest.json", R"({"complete": false, "entries": []})");
      for (int i = 0; i < 50; ++i) board::WriteFile(run + "/files/ma/f" + std::to_string(i), "x");
      symlink(outside.path.c_str(), (run + "/files/link").c_str());
      symlink((outside.path + "/keep0").c_str(), (run + "/files/file-link").c_str());
      pid_t flipper = -1;
      if (c.flip) {
        flipper = fork();
        if (flipper == 0) {
          const std::string ma = run + "/files/ma", aside = run + "/files/ma-aside";
          for (;;) {
            if (rename(ma.c_str(), aside.c_str()) == 0) {
              symlink(outside.path.c_str(), ma.c_str());
              unlink(ma.c_str());
              rename(aside.c_str(), ma.c_str());
            }
            symlink(outside.path.c_str(), (run + "/files/late").c_str());
          }
        }
      }
      const board::RunResult undo = Upgrade({"undo", dir.path});
      if (flipper > 0) {
        kill(flipper, SIGKILL);
        waitpid(flipper, nullptr, 0);
      }
      EXPECT_EQ(board::ListDir(outside.path).size(), 21u) << undo.out;
      EXPECT_EQ(board::ReadFile(outside.path + "/sub/deep"), "outside");
      EXPECT_EQ(board::ReadFile(outside.path + "/keep0"), "outside");
      if (!c.flip) {
        EXPECT_EQ(undo.status, 0) << undo.out;
        EXPECT_FALSE(board::Exists(run));
      }
    }
  }
}

// Run folders the board's owner numbered beyond any a run gives: a number
// too long to be one is left alone, and the last number a run can have
// stops the run before the backup, naming it, with the board, the folder
// and the sysop's working directory as they were.
TEST(UpgradeManifest, RunFoldersNumberedBeyondAnyRunAreLeftAlone) {
  struct Case {
    const char* planted;
    int run_status;
    const char* said;  // in the run's output
  };
  const Case cases[] = {
      {"run-99999999999999999999", 0, "complete and verified"},
      {"run-999999999", 1, "holds run-999999999, the last number a run can have: move it away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    board::TempDir dir, cwd;
    MakeBoard(dir.path);
    const std::string planted = Own(dir.path) + "/" + c.planted;
    fs::create_directories(planted);
    board::WriteFile(planted + "/the owner's", "kept");
    board::WriteFile(cwd.path + "/the sysop's", "kept");
    const Tree before = BoardTree(dir.path);
    board::RunOptions o;
    o.args = {"run", dir.path};
    o.cwd = cwd.path;
    const board::RunResult run = board::Run(UPGRADE_PATH, o);
    EXPECT_EQ(run.status, c.run_status) << run.out;
    EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
    EXPECT_EQ(board::ReadFile(planted + "/the owner's"), "kept");
    EXPECT_EQ(board::ReadFile(cwd.path + "/the sysop's"), "kept");
    if (c.run_status == 0) {
      EXPECT_TRUE(board::Exists(Own(dir.path) + "/run-1/manifest.json"));
      EXPECT_EQ(Upgrade({"undo", dir.path}).status, 0);
    }
    EXPECT_EQ(TreeDiff(before, BoardTree(dir.path)), "");
    EXPECT_EQ(board::ReadFile(planted + "/the owner's"), "kept");
  }
}

// A sysop checks a backup by hand with a common tool.
TEST(UpgradeManifest, Sha256sumChecksTheBackupCleanAndFindsASpoiledCopy) {
  if (!board::Exists("/usr/bin/sha256sum")) GTEST_SKIP() << "no sha256sum";
  board::TempDir dir;
  MakeBoard(dir.path);
  board::WriteFile(Data(dir.path) + "/messages.jnl", "journal");
  Upgrade({"run", dir.path});  // PELLAM refuses that journal: the backup is made first
  const std::string folder = Own(dir.path) + "/run-1";
  const std::string sums = board::ReadFile(folder + "/SHA256SUMS");
  for (const char* name : {"  manifest.json\n", "  files/usergrps.dat\n", "  files/usergrps\n",
                           "  files/messages.jnl\n"}) {
    EXPECT_NE(sums.find(name), std::string::npos) << name << "\n" << sums;
  }
  board::RunOptions o;
  o.cwd = folder;
  o.args = {"-c", "--strict", "SHA256SUMS"};
  const board::RunResult clean = board::Run("/usr/bin/sha256sum", o);
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.out.find("FAILED"), std::string::npos) << clean.out;
  board::WriteFile(folder + "/files/usergrps", "spoiled");
  const board::RunResult spoiled = board::Run("/usr/bin/sha256sum", o);
  EXPECT_NE(spoiled.status, 0);
  EXPECT_NE(spoiled.out.find("files/usergrps: FAILED"), std::string::npos) << spoiled.out;
}

}  // namespace
