// `verify`: the converted board against its .old files, reading only.
#include <cstdio>
#include <map>

#include "upgrade/upgrade.h"

namespace upgrade {

namespace {

// Each file's differences are named one by one up to this many, then counted.
constexpr int kNamedPerFile = 100;

struct Differ {
  VerifyReport* report;
  std::string file;
  int count = 0;
  void Add(const std::string& what) {
    ++count;
    if (count <= kNamedPerFile) report->differences.push_back({file, what});
  }
  void Finish() {
    if (count > kNamedPerFile) {
      report->differences.push_back({file, "and " + std::to_string(count - kNamedPerFile) + " more differences"});
    }
  }
};

int16_t Le16At(const std::string& b, size_t at) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                                                    (static_cast<uint8_t>(b[at + 1]) << 8)));
}

std::string Read(const Board& board, const std::string& name) {
  std::string bytes;
  ReadBytes(PathOf(board, name), -1, &bytes);
  return bytes;
}

void VerifyGroups(const Board& board, VerifyReport* report) {
  const StepState state = QuorinState(board);
  if (state.step != Step::kDone) {
    report->differences.push_back({"groupusr.dat", "QUORIN has not converted the groups (" + state.text + ")"});
    return;
  }
  const std::string users = Read(board, "users.hdr");
  const GroupModel model = ModelGroups(Read(board, "groupusr.old"), users, Read(board, "sl.dat"), true);
  const size_t before = report->differences.size();
  const int groups = static_cast<int>(model.names.size());

  Differ list{report, "usergrps.dat"};
  const std::string dat = Read(board, "usergrps.dat");
  if (!InfoOf(board, "usergrps.dat").exists) list.Add("missing");
  else if (dat.size() != model.usergrps_dat.size()) {
    list.Add("holds " + std::to_string(dat.size()) + " bytes, " + std::to_string(model.usergrps_dat.size()) +
             " expected (" + Plural(groups, "group", "groups") + " of 32 bytes)");
  }
  for (int g = 1; g <= groups && (g * 32 <= static_cast<int>(dat.size())); ++g) {
    const size_t at = static_cast<size_t>(g - 1) * 32;
    if (dat.compare(at, 32, model.usergrps_dat, at, 32) == 0) continue;
    list.Add("record " + std::to_string(g) + " reads group " + std::to_string(Le16At(dat, at)) + " \"" +
             dat.substr(at + 2, 30) + "\", expected group " + std::to_string(g) + " \"" +
             model.names[g - 1] + "\"");
  }
  list.Finish();

  Differ table{report, "usergrps"};
  const std::string tab = Read(board, "usergrps");
  const size_t block = static_cast<size_t>(groups) * 2;
  if (!InfoOf(board, "usergrps").exists) table.Add("missing");
  else if (tab.size() != model.usergrps.size()) {
    table.Add("holds " + std::to_string(tab.size()) + " bytes, " + std::to_string(model.usergrps.size()) +
              " expected (" + Plural(static_cast<int64_t>(model.user_names.size()), "user", "users") +
              " of " + std::to_string(block) + " bytes)");
  }
  for (size_t at = 0; at + 2 <= tab.size() && at + 2 <= model.usergrps.size(); at += 2) {
    if (tab[at] == model.usergrps[at] && tab[at + 1] == model.usergrps[at + 1]) continue;
    const size_t user = at / block;
    const int group = groups - static_cast<int>((at % block) / 2);
    std::string name = model.user_names[user];
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
    table.Add("user " + std::to_string(user + 1) + " (" + name + "), group " + std::to_string(group) +
              ": entry " + std::to_string(Le16At(tab, at)) + ", expected " +
              std::to_string(Le16At(model.usergrps, at)));
  }
  table.Finish();
  if (report->differences.size() == before) {
    report->verified.push_back("QUORIN  ok: usergrps.dat holds " + Plural(groups, "group", "groups") +
                               " and usergrps the entries of " +
                               Plural(static_cast<int64_t>(model.user_names.size()), "user", "users") +
                               ", as groupusr.old, users.hdr and sl.dat give them");
  }
}

const char* kAreaFields[][3] = {{"0", "2", "lead"},          {"2", "58", "long_text"},
                                {"60", "30", "short_text"},  {"90", "10", "value1 to value4"},
                                {"100", "2", "flags"},       {"102", "2", "area_type"},
                                {"104", "30", "echo_name"},  {"134", "60", "extra_text1 and extra_text2"}};

void VerifyAreas(const Board& board, VerifyReport* report) {
  const StepState state = VestorState(board);
  if (state.step != Step::kDone) {
    report->differences.push_back({"msgbases.dat", "VESTOR has not converted the areas (" + state.text + ")"});
    return;
  }
  const std::string old = Read(board, "msgbases.old");
  const std::string want = ConvertAreas(old, Read(board, "echos.old"));
  const std::string got = Read(board, "msgbases.dat");
  Differ d{report, "msgbases.dat"};
  if (old.size() % 108 != 0) d.Add("msgbases.old is not a whole number of 108-byte records");
  if (got.size() != want.size()) {
    d.Add("holds " + std::to_string(got.size()) + " bytes, " + std::to_string(want.size()) + " expected (" +
          Plural(static_cast<int64_t>(old.size() / 108), "area", "areas") + " of 194 bytes)");
  }
  for (size_t at = 0; at + 194 <= got.size() && at + 194 <= want.size(); at += 194) {
    if (got.compare(at, 194, want, at, 194) == 0) continue;
    std::string fields;
    for (const auto& f : kAreaFields) {
      const size_t off = std::stoul(f[0]), len = std::stoul(f[1]);
      if (got.compare(at + off, len, want, at + off, len) != 0) fields += (fields.empty() ? "" : ", ") + std::string(f[2]);
    }
    d.Add("area " + std::to_string(at / 194 + 1) + ": " + fields + " not as msgbases.old record " +
          std::to_string(at / 194 + 1) + " converts");
  }
  d.Finish();
  if (d.count == 0) {
    report->verified.push_back("VESTOR  ok: msgbases.dat holds " +
                               Plural(static_cast<int64_t>(want.size() / 194), "area", "areas") +
                               ", each the conversion of its msgbases.old record and echos.old");
  }
}

void VerifyHeaders(const Board& board, const AreaSizes& before, VerifyReport* report) {
  const StepState state = PellamState(board);
  if (state.step != Step::kDone) {
    report->differences.push_back({"messages.hdr", "PELLAM has not split the headers (" + state.text + ")"});
    return;
  }
  const std::string old = Read(board, "messages.old");
  const size_t before_count = report->differences.size();
  if (old.size() % 136 != 0) {
    report->differences.push_back({"messages.old", "not a whole number of 136-byte headers"});
  }
  // The headers of each file in the order of messages.old, with their numbers.
  std::map<std::string, std::string> expected;
  std::map<std::string, std::vector<int64_t>> numbers;
  for (size_t at = 0; at + 136 <= old.size(); at += 136) {
    const std::string file = AreaFileName(Le16At(old, at + 114));
    expected[file].append(old, at, 136);
    numbers[file].push_back(static_cast<int64_t>(at / 136 + 1));
  }
  for (const auto& [file, want] : expected) {
    Differ d{report, "ma/" + file};
    const std::string path = AreaPathOf(board, file);
    std::string got;
    if (!ReadBytes(path, -1, &got)) {
      d.Add("missing: it should hold " + Plural(static_cast<int64_t>(want.size() / 136), "header", "headers") +
            " of messages.old");
      d.Finish();
      continue;
    }
    int64_t held = -1;  // bytes before the split's headers
    if (before.known) {
      auto it = before.sizes.find(file);
      held = it == before.sizes.end() ? 0 : it->second;
    } else if (got.size() >= want.size()) {
      held = static_cast<int64_t>(got.size() - want.size());
    }
    if (held < 0 || static_cast<size_t>(held) + want.size() != got.size()) {
      d.Add("holds " + std::to_string(got.size()) + " bytes, expected " +
            (held < 0 ? std::string("at least ") : std::to_string(held) + " from before the run and ") +
            std::to_string(want.size()) + " for its " +
            Plural(static_cast<int64_t>(want.size() / 136), "header", "headers") + " of messages.old");
    }
    if (held >= 0) {
      for (size_t k = 0; k * 136 < want.size(); ++k) {
        const size_t at = static_cast<size_t>(held) + k * 136;
        if (at + 136 <= got.size() && got.compare(at, 136, want, k * 136, 136) == 0) continue;
        d.Add("header " + std::to_string(numbers[file][k]) + " of messages.old is not at offset " +
              std::to_string(at));
      }
    }
    d.Finish();
  }
  if (before.known) {
    for (const auto& [file, size] : before.sizes) {
      if (expected.count(file)) continue;
      const FileInfo info = Inspect(AreaPathOf(board, file));
      if (info.size != size) {
        report->differences.push_back({"ma/" + file, "gets no header of messages.old but holds " +
                                                         std::to_string(info.size) + " bytes, " +
                                                         std::to_string(size) + " before the run"});
      }
    }
  }
  if (report->differences.size() == before_count) {
    report->verified.push_back("PELLAM  ok: the " + Plural(static_cast<int64_t>(old.size() / 136), "header", "headers") +
                               " of messages.old are in " +
                               Plural(static_cast<int64_t>(expected.size()), "area file", "area files") +
                               ", each once, in order, after what the file held before");
  }
}

}  // namespace

VerifyReport VerifyBoard(const Board& board, const AreaSizes& before) {
  VerifyReport report;
  report.state = BoardStateText(QuorinState(board), VestorState(board), PellamState(board));
  VerifyGroups(board, &report);
  VerifyAreas(board, &report);
  VerifyHeaders(board, before, &report);
  return report;
}

std::string VerifyText(const VerifyReport& r) {
  std::string out = "State: " + r.state + "\n";
  for (const std::string& line : r.verified) out += line + "\n";
  if (r.differences.empty()) {
    out += "Everything agrees.\n";
  } else {
    out += Plural(static_cast<int64_t>(r.differences.size()), "difference", "differences") + ":\n";
    for (const Difference& d : r.differences) out += "  " + d.file + ": " + d.what + "\n";
  }
  return out;
}

nlohmann::json VerifyJson(const VerifyReport& r) {
  nlohmann::json differences = nlohmann::json::array();
  for (const Difference& d : r.differences) differences.push_back({{"file", d.file}, {"what", d.what}});
  return {{"state", r.state}, {"ok", r.differences.empty()}, {"verified", r.verified},
          {"differences", differences}};
}

}  // namespace upgrade

namespace upgrade {

int VerifyCommand(const Options& options) {
  const Board board = FindBoard(options.board);
  if (!board.data_found) {
    if (options.json) {
      nlohmann::json j = {{"command", "verify"}, {"board", board.root}, {"ok", false},
                          {"problem", board.problem}, {"status", kStatusProblem}};
      std::fputs((j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
    } else {
      std::printf("Board: %s\nNo board to verify: %s.\n", board.root.c_str(), board.problem.c_str());
    }
    return kStatusProblem;
  }
  const std::string busy = CommandInProgress(board);
  const VerifyReport report = VerifyBoard(board, AreaSizesBeforeRun(board));
  const int status = report.differences.empty() ? kStatusComplete : kStatusDifferent;
  if (options.json) {
    nlohmann::json j = VerifyJson(report);
    j["command"] = "verify";
    j["board"] = board.root;
    j["status"] = status;
    j["in_progress"] = busy.empty() ? nlohmann::json(nullptr) : nlohmann::json(busy);
    std::fputs(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str(), stdout);
    std::fputs("\n", stdout);
  } else {
    std::printf("Board: %s\n", board.root.c_str());
    if (!busy.empty()) std::printf("Note: %s is at work on this board; it changes as it is read.\n", busy.c_str());
    std::fputs(VerifyText(report).c_str(), stdout);
  }
  return status;
}

}  // namespace upgrade
