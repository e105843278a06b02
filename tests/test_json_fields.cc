// verify --json says field by field what its text says: the board, the
// state, each converter that agrees, the count and each difference, who
// holds the lock, and a verify that was stopped is never ok.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/crash/driver.h"
#include "tests/support/upgrade.h"

namespace {

using namespace upgrade_test;
using Json = nlohmann::json;

// Checks the command by giving it one temporary board twice, once for text and once with --json,
// and comparing the answers. For verify, FromText rebuilds a document from the text and Told cuts
// the real one down to the same fields; the two are then compared as whole values, so a field
// added to one helper has to be added to the other. The check test parses its lines itself, and
// the stop test asserts on each form separately, with a new board for each. Boards come from
// callbacks that can fail fatally, so the table loops test HasFatalFailure before they use one.
bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The document the text stands for, as far as the text tells it.
Json FromText(const std::string& text, int status) {
  // Board, state and difference_count get no default: if their line is not printed the key stays
  // absent, and the comparison fails when the document has it.
  Json j = {{"status", status}, {"verified", Json::array()}, {"differences", Json::array()}};
  j["in_progress"] = false;
  j["stopped"] = false;
  bool in_list = false;
  for (const std::string& l : board::Lines(text)) {
    if (StartsWith(l, "Board: ")) j["board"] = l.substr(7);
    if (StartsWith(l, "State: ")) j["state"] = l.substr(7);
    if (StartsWith(l, "Note: ")) j["in_progress"] = true;
    // The whole line is kept, so the document must hold the same wording. Indented lines are left
    // out, since a difference's own text could contain the same mark.
    if (l.find("  ok: ") != std::string::npos && !StartsWith(l, " ")) j["verified"].push_back(l);
    if (l == "Everything agrees.") j["difference_count"] = 0;
    if (l.find("Verify was stopped") != std::string::npos) j["stopped"] = true;
    const size_t d = l.find(" difference");
    // The heading is an unindented line ending in a colon, and stoll reads the number before the
    // word: "2 differences:" gives 2. The search comes before l.back(), so an empty line never
    // gets that far.
    if (!StartsWith(l, " ") && d != std::string::npos && l.back() == ':') {
      j["difference_count"] = std::stoll(l.substr(0, d));
      in_list = true;
      continue;
    }
    if (in_list && StartsWith(l, "  ")) {
      // The first ": " parts the file from what is wrong with it. A line without one, such as a
      // closing "and 28 more differences", is skipped here, and Told drops its counterpart.
      const size_t colon = l.find(": ");
      if (colon != std::string::npos)
        j["differences"].push_back(
            {{"file", l.substr(2, colon - 2)}, {"what", l.substr(colon + 2)}});
    } else {
      // Any line without the indent, an empty one included, ends the list, so indented lines
      // further down are not taken for differences.
      in_list = false;
    }
  }
  // Taken from the exit status and not from the wording, which holds the document's ok to the
  // status the process returned.
  j["ok"] = status == 0;
  return j;
}

// The document's fields that the text can be held against.
Json Told(const Json& doc) {
  Json j;
  for (const char* key :
       {"board", "state", "status", "verified", "difference_count", "stopped", "ok"})
    if (doc.contains(key)) j[key] = doc[key];
  // The document tells who holds the lock, the text side only records that a Note line was there,
  // so both are reduced to yes or no.
  j["in_progress"] = !doc["in_progress"].is_null();
  j["differences"] = Json::array();
  for (const Json& d : doc["differences"]) {
    // An entry with no file is the summing-up line; the test checks its number separately through
    // the sum.
    if (!d["file"].get<std::string>().empty()) j["differences"].push_back(d);
  }
  return j;
}

// A failed ASSERT leaves only this function, so the caller has to look at HasFatalFailure.
void Converted(const std::string& root) {
  CopySample(root);
  ASSERT_EQ(Upgrade({"run", root}).status, 0);
}

// Overwrites one byte and keeps the length. The offset must lie inside the file, and the byte must
// differ from the one there or the board stays unchanged.
void Poke(const std::string& path, int64_t at, char byte) {
  std::string b = board::ReadFile(path);
  b[static_cast<size_t>(at)] = byte;
  board::WriteFile(path, b);
}

TEST(JsonFields, VerifysDocumentSaysWhatItsTextSays) {
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> make;
    int status;
  };
  const std::vector<Case> cases = {
      {"a board that agrees", Converted, 0},
      {".12", CopySample, 6},
      {"two differences",
       [](const std::string& root) {
         Converted(root);
         Poke(Data(root) + "/msgbases.dat", 3, 'Y');
         Poke(Data(root) + "/ma/msgs0002.hdr", 100, 'X');
       },
       6},
      {"one difference",
       [](const std::string& root) {
         Converted(root);
         Poke(Data(root) + "/usergrps.dat", 1, 'Q');
       },
       6},
      {"more differences than are named",
       [](const std::string& root) {
         Converted(root);
         for (const char* area : {"msgs0002.hdr", "msgs0005.hdr", "msgs0006.hdr"}) {
           const std::string p = Data(root) + "/ma/" + area;
           std::string b = board::ReadFile(p);
           // Flips one bit in each 136-byte record, at offsets 100, 236, 372 and so on. XOR
           // changes the byte whatever it was, so every record differs.
           for (size_t i = 0; i < b.size(); i += 136) b[i + 100] ^= 1;
           board::WriteFile(p, b);
         }
       },
       6},
      {"a part not done",
       [](const std::string& root) {
         Converted(root);
         std::filesystem::rename(Data(root) + "/messages.old", Data(root) + "/messages.hdr");
       },
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::TempDir dir;
    c.make(dir.path);
    if (HasFatalFailure()) return;
    const board::RunResult text = Upgrade({"verify", dir.path});
    const board::RunResult json = Upgrade({"verify", "--json", dir.path});
    EXPECT_EQ(text.status, c.status) << text.out;
    EXPECT_EQ(json.status, c.status) << json.out;
    const Json doc = Json::parse(json.out);
    EXPECT_EQ(Told(doc), FromText(text.out, text.status)) << text.out;
    EXPECT_EQ(doc["command"], "verify");
    EXPECT_TRUE(doc["stop"].is_null());
    // Every difference counted once: those named, and those summed up in a
    // line ("and 28 more differences").
    int64_t sum = 0;
    for (const Json& d : doc["differences"]) {
      const std::string what = d["what"];
      // For "and 28 more differences", substr(4) starts at the number and stoll gives 28; with
      // three named entries the sum would be 31.
      sum += what.rfind("and ", 0) == 0 && what.find(" more difference") != std::string::npos
                 ? std::stoll(what.substr(4))
                 : 1;
    }
    EXPECT_EQ(doc["difference_count"].get<int64_t>(), sum);
    EXPECT_EQ(doc["difference_count"].get<int64_t>() > 0, c.status != 0);
  }
}

// check --json holds each line of check's text: every check in its order
// with its name, ok, what it found and what to do, the state, and whether
// the run can go ahead. The free space line alone is read twice apart, so
// only its verdict is held.
TEST(JsonFields, ChecksDocumentSaysWhatItsTextSays) {
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> make;
    int status;
  };
  const std::vector<Case> cases = {
      {".12", CopySample, 0},
      {".13", Converted, 0},
      {"a journal folder",
       [](const std::string& root) {
         CopySample(root);
         std::filesystem::create_directory(Data(root) + "/messages.jnl");
       },
       1},
      {"case twins and a torn area file",
       [](const std::string& root) {
         CopySample(root);
         board::WriteFile(Data(root) + "/MESSAGES.HDR", "");
         std::filesystem::create_directory(Data(root) + "/ma");
         // 100 bytes is less than one 136-byte record, which makes the area file torn.
         board::WriteFile(Data(root) + "/ma/msgs0001.hdr", std::string(100, 'x'));
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board::TempDir dir;
    c.make(dir.path);
    if (HasFatalFailure()) return;
    Upgrade({"check", dir.path});  // its folder made, so that both read the same board
    const board::RunResult text = Upgrade({"check", dir.path});
    const board::RunResult json = Upgrade({"check", "--json", dir.path});
    EXPECT_EQ(text.status, c.status) << text.out;
    EXPECT_EQ(json.status, c.status) << json.out;
    const Json doc = Json::parse(json.out);
    Json told = Json::array();
    std::string state;
    bool can_run = false;
    for (const std::string& l : board::Lines(text.out)) {
      if (StartsWith(l, "State: ")) state = l.substr(7);
      // A board with nothing to convert also counts as able to run, which the converted case with
      // status 0 relies on.
      if (StartsWith(l, "The run can go ahead") || StartsWith(l, "Nothing to convert"))
        can_run = true;
      // Advice belongs to the check printed just before it. This has to precede the "Checking "
      // filter, which would skip the line.
      if (StartsWith(l, "    what to do: ") && !told.empty()) told.back()["advice"] = l.substr(16);
      if (!StartsWith(l, "Checking ")) continue;
      const size_t ok = l.find(" ok    "), problem = l.find(" PROBLEM  ");
      // The earlier mark decides, because the detail after it may contain the other one.
      const bool good = ok != std::string::npos && (problem == std::string::npos || ok < problem);
      const size_t at = good ? ok : problem;
      ASSERT_NE(at, std::string::npos) << l;
      std::string name = l.substr(9, at - 9);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      // 7 and 10 are the lengths of the two marks, so the detail starts right after its mark.
      told.push_back({{"name", name}, {"ok", good}, {"detail", l.substr(at + (good ? 7 : 10))}});
    }
    Json held = Json::array();
    for (const Json& item : doc["checks"]) {
      Json h = {{"name", item["name"]}, {"ok", item["ok"]}, {"detail", item["detail"]}};
      // A null advice is treated like a missing one, as the text then has no line for it.
      if (item.contains("advice") && !item["advice"].is_null()) h["advice"] = item["advice"];
      held.push_back(h);
    }
    for (Json* list : {&told, &held}) {
      for (Json& item : *list) {
        if (item["name"] == "free space") item["detail"] = "";
      }
    }
    EXPECT_EQ(held, told) << text.out;
    EXPECT_EQ(doc["state"], state);
    EXPECT_EQ(doc["can_run"], can_run) << text.out;
    EXPECT_EQ(doc["can_run"], c.status == 0);
  }
}

// A verify stopped part way has not found that everything agrees: status 4,
// ok false, stopped, where it was, in the text and the document alike.
TEST(JsonFields, AStoppedVerifyIsNotOk) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    board::TempDir dir;
    CopySample(dir.path);
    // Large enough to be read in many pieces.
    const std::string hdr = Data(dir.path) + "/messages.hdr";
    // Whole copies are appended so that records stay complete; the sample must not be empty, or
    // the loop below would never end.
    const std::string unit = board::ReadFile(hdr);
    std::string bytes;
    while (bytes.size() < (crash::Sanitized() ? 8u : 16u) << 20) bytes += unit;
    board::WriteFile(hdr, bytes);
    ASSERT_EQ(Upgrade({"run", dir.path}).status, 0);
    crash::Plan plan;
    plan.self_only = true;
    // After the run the enlarged messages.hdr is found under this name, so the hook is tied to the
    // long read.
    plan.hook_read = "/messages.old";
    plan.hook_at = 3;
    // In a shell $PPID is the parent, so the signal goes to the process that started the hook.
    plan.hook = "kill -TERM $PPID";
    board::RunOptions o;
    o.args = {"verify", dir.path};
    // Puts the option between the command and the board's path.
    if (json) o.args.insert(o.args.begin() + 1, "--json");
    o.timeout_seconds = 300;
    const crash::Outcome out = crash::RunUnder(UPGRADE_PATH, o, dir.path, plan);
    EXPECT_EQ(out.run.status, 4) << out.run.out << out.run.err;
    if (json) {
      const Json doc = Json::parse(out.run.out);
      EXPECT_EQ(doc["ok"], false);
      EXPECT_EQ(doc["stopped"], true);
      EXPECT_EQ(doc["status"], 4);
      // Fatal, because the lines below index into stop as an object.
      ASSERT_TRUE(doc["stop"].is_object()) << out.run.out;
      EXPECT_EQ(doc["stop"]["cause"], "SIGTERM");
      EXPECT_EQ(doc["stop"]["phase"], "verify");
      EXPECT_LT(doc["stop"]["done"].get<int64_t>(), doc["stop"]["total"].get<int64_t>());
    } else {
      EXPECT_NE(out.run.out.find("Verify was stopped before it had read everything"),
                std::string::npos)
          << out.run.out;
      EXPECT_EQ(out.run.out.find("Everything agrees"), std::string::npos) << out.run.out;
      EXPECT_NE(out.run.out.find("Stopped: SIGTERM during verify"), std::string::npos)
          << out.run.out;
    }
  }
}

}  // namespace
