#include "upgrade/backup.h"

#include "lib/boardfiles.h"
#include "upgrade/models.h"
#include "upgrade/output.h"
#include "upgrade/progress.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>

namespace upgrade {

using stormhold::kAreaRecord13Length;
using stormhold::kGroupRecordLength;
using stormhold::kMsgHeaderLength;

namespace {

bool IsAreaFileName(const std::string& lower) {
  return lower.size() == 12 && lower.rfind("msgs", 0) == 0 && lower.substr(8) == ".hdr";
}

// What the run will do to one entry of the data directory.
std::string RestoreOf(const std::string& lower, bool q, bool v, bool v_all, bool p) {
  if (q && lower == "groupusr.dat") return "renamed";
  if (v_all && lower == "msgbases.dat") return "renamed";
  if (v && lower == "echos.dat") return "renamed";
  if (p && lower == "messages.hdr") return "renamed";
  if (q && (lower == "usergrps.dat" || lower == "usergrps")) return "copy";
  if (v && lower == "msgbases.new") return "copy";
  if (p && lower.rfind("messages.", 0) == 0 && lower != "messages.old") return "copy";
  if (q && (lower == "users.hdr" || lower == "sl.dat")) return "kept";
  if (v && (lower == "msgbases.old" || lower == "echos.old")) return "kept";
  return "other";
}

std::string RenamedTo(const std::string& lower) {
  return lower.substr(0, lower.size() - 3) + "old";
}

nlohmann::json EntryJson(const ManifestEntry& e) {
  return {{"dir", e.dir},
          {"name", e.name},
          {"kind", std::string(1, e.kind)},
          {"size", e.size},
          {"mode", e.mode},
          {"mtime_sec", e.mtime_sec},
          {"mtime_nsec", e.mtime_nsec},
          {"inode", e.inode},
          {"hash", e.hash},
          {"restore", e.restore},
          {"renamed_to", e.renamed_to},
          {"copy", e.copy}};
}

std::string Dump(const nlohmann::json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

namespace {

// A backup ended by ESC or a stop signal, and how far it got.
std::string StopText(const std::string& when) {
  return "stopped by " + (StopCause().empty() ? std::string("a stop signal") : StopCause()) + " " +
         when;
}

}  // namespace

std::string EntryPath(const Board& board, const ManifestEntry& e) {
  return (e.dir.empty() ? board.data : board.ma) + "/" + e.name;
}

namespace {

// One line of sha256sum's format; a name with a backslash or a newline is
// escaped as sha256sum escapes it.
std::string SumLine(const std::string& hash, const std::string& name) {
  if (name.find_first_of("\\\n") == std::string::npos) return hash + "  " + name + "\n";
  std::string escaped;
  for (const char c : name) escaped += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
  return "\\" + hash + "  " + escaped + "\n";
}

// SHA256SUMS beside the manifest: `sha256sum -c SHA256SUMS` in the run's
// folder checks the manifest and every copy by hand.
std::string WriteSums(const Manifest& m) {
  const std::string manifest_sum = FileHash(m.folder + "/manifest.json", -1);
  if (manifest_sum.empty()) return m.folder + "/manifest.json: could not be read back";
  std::string text = SumLine(manifest_sum, "manifest.json");
  for (const auto& [name, hash] : m.sums) text += SumLine(hash, name);
  const std::string path = m.folder + "/SHA256SUMS";
  std::string problem = WriteNewFile(path + ".new", text);
  if (problem.empty()) problem = RenameReplacing(path + ".new", path);
  if (problem.empty()) problem = SyncDir(m.folder);
  return problem;
}

}  // namespace

std::string WriteManifest(const Manifest& m) {
  nlohmann::json entries = nlohmann::json::array();
  for (const ManifestEntry& e : m.entries) entries.push_back(EntryJson(e));
  nlohmann::json j = {{"created", m.created},
                      {"state_before", m.state_before},
                      {"split_planned", m.split_planned},
                      {"ma_existed", m.ma_existed},
                      {"complete", m.complete},
                      {"result", m.result},
                      {"entries", entries}};
  if (m.after_known) {
    nlohmann::json after = nlohmann::json::array();
    for (const ManifestEntry& e : m.after) {
      after.push_back({{"dir", e.dir}, {"name", e.name}, {"size", e.size}, {"hash", e.hash}});
    }
    j["after"] = after;
  }
  const std::string temp = m.folder + "/manifest.json.new";
  std::string problem = WriteNewFile(temp, Dump(j));
  if (problem.empty()) problem = RenameReplacing(temp, m.folder + "/manifest.json");
  if (problem.empty()) problem = SyncDir(m.folder);
  if (problem.empty()) problem = WriteSums(m);
  return problem;
}

bool ReadManifest(const std::string& folder, Manifest* m) {
  std::string text;
  if (!ReadBytes(folder + "/manifest.json", -1, &text)) return false;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("entries") || !j["entries"].is_array())
    return false;
  // The manifest lies in the board's tree: a field of the wrong type is a
  // manifest this command did not write.
  try {
    m->folder = folder;
    m->created = j.value("created", "");
    m->state_before = j.value("state_before", "");
    m->split_planned = j.value("split_planned", false);
    m->ma_existed = j.value("ma_existed", false);
    m->complete = j.value("complete", false);
    m->result = j.value("result", "");
    for (const nlohmann::json& x : j["entries"]) {
      ManifestEntry e;
      e.dir = x.value("dir", "");
      e.name = x.value("name", "");
      e.kind = x.value("kind", "f").empty() ? 'f' : x.value("kind", "f")[0];
      e.size = x.value("size", int64_t{0});
      e.mode = x.value("mode", 0u);
      e.mtime_sec = x.value("mtime_sec", int64_t{0});
      e.mtime_nsec = x.value("mtime_nsec", int64_t{0});
      e.inode = x.value("inode", uint64_t{0});
      e.hash = x.value("hash", "");
      e.restore = x.value("restore", "other");
      e.renamed_to = x.value("renamed_to", "");
      e.copy = x.value("copy", "");
      m->entries.push_back(e);
    }
    if (j.contains("after") && j["after"].is_array()) {
      m->after_known = true;
      for (const nlohmann::json& x : j["after"]) {
        ManifestEntry e;
        e.dir = x.value("dir", "");
        e.name = x.value("name", "");
        e.size = x.value("size", int64_t{0});
        e.hash = x.value("hash", "");
        m->after.push_back(e);
      }
    }
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

namespace {

// A manifest's name as the owner wrote it, escaped and cut short enough for
// one line of the refusal.
std::string NameShown(const std::string& text) { return Shown(text.substr(0, 80)); }

// "" when the entry is one MakeBackup writes, else why not.
std::string EntryProblem(const ManifestEntry& e) {
  if (e.dir != "" && e.dir != "ma") return "its folder is neither the data directory nor ma/";
  if (e.name.empty() || e.name == "." || e.name == ".." || e.name.size() > 255 ||
      e.name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return "its name is not one name of a folder";
  }
  if (std::string("fdlpcs").find(e.kind) == std::string::npos) return "an unknown kind";
  if (e.size < 0 || e.mtime_nsec < 0 || e.mtime_nsec > 999999999)
    return "an impossible size or time";
  const std::string lower = LowerCase(e.name);
  if (e.restore == "other") {
    return e.copy.empty() && e.renamed_to.empty()
               ? ""
               : "a copy or new name for a file no converter touches";
  }
  if (e.kind != 'f' || !IsFileHash(e.hash))
    return "a file to put back that is no plain file with a hash";
  const bool ours = e.dir.empty()
                        ? lower.rfind("messages.", 0) == 0 ||
                              std::find(std::begin(kConverterNames), std::end(kConverterNames),
                                        lower) != std::end(kConverterNames)
                        : IsAreaFileName(lower);
  if (!ours || lower == "ma") return "a name no converter uses";
  if (e.restore == "renamed") {
    return e.dir.empty() && e.copy.empty() && lower.size() > 4 && e.renamed_to == RenamedTo(lower)
               ? ""
               : "a new name the converters do not give it";
  }
  if (e.restore == "copy") {
    return e.renamed_to.empty() && e.copy == (e.dir.empty() ? "files/" : "files/ma/") + e.name
               ? ""
               : "a copy that is not its own in the backup";
  }
  if (e.restore == "prefix")
    return e.dir == "ma" && e.copy.empty() && e.renamed_to.empty() ? "" : "a prefix outside ma/";
  if (e.restore == "kept")
    return e.dir.empty() && e.copy.empty() && e.renamed_to.empty() ? "" : "a kept file with a copy";
  return "an unknown way back";
}

}  // namespace

std::string ManifestProblem(const Manifest& m) {
  for (const ManifestEntry& e : m.entries) {
    const std::string why = EntryProblem(e);
    if (!why.empty())
      return "the entry " + NameShown(e.dir.empty() ? e.name : e.dir + "/" + e.name) + ": " + why;
  }
  for (const ManifestEntry& e : m.after) {
    if (!WrittenByConverters(e.dir, LowerCase(e.name)) || e.name.find('/') != std::string::npos ||
        (e.dir != "" && e.dir != "ma") || e.size < 0 || !IsFileHash(e.hash)) {
      return "the entry after the run " + NameShown(e.dir.empty() ? e.name : e.dir + "/" + e.name) +
             ": not a converter's file";
    }
  }
  return "";
}

bool WrittenByConverters(const std::string& dir, const std::string& lower) {
  if (dir == "ma") return IsAreaFileName(lower);
  if (!dir.empty()) return false;
  if (lower.rfind("messages.", 0) == 0) return true;
  for (const char* n : kConverterNames) {
    if (lower == n && lower != "ma") return true;
  }
  return false;
}

void RecordAfterRun(const Board& board, Manifest* m) {
  m->after.clear();
  // Without every name, a file left out would read as made since the run.
  m->after_known = board.listed;
  // An input a converter only renamed is the file the backup hashed, as long
  // as it is the same file, size and last write: its hash is not read again.
  std::map<std::string, const ManifestEntry*> renamed;
  for (const ManifestEntry& e : m->entries) {
    if (e.restore == "renamed") renamed[e.renamed_to] = &e;
  }
  std::vector<HashJob> jobs;
  std::vector<size_t> hashed;  // the entry of `after` each job is for
  auto record = [&](const std::string& dir, const std::map<std::string, FileInfo>& files) {
    for (const auto& [name, info] : files) {
      const std::string lower = LowerCase(name);
      // Inputs only read stay as they are after undo: nothing of them is lost.
      if (info.kind != 'f' || !WrittenByConverters(dir, lower) || lower == "users.hdr" ||
          lower == "sl.dat")
        continue;
      ManifestEntry e;
      e.dir = dir;
      e.name = name;
      e.size = info.size;
      const auto before = dir.empty() ? renamed.find(lower) : renamed.end();
      if (before != renamed.end() && before->second->inode == info.inode &&
          before->second->size == info.size && before->second->mtime_sec == info.mtime_sec &&
          before->second->mtime_nsec == info.mtime_nsec) {
        e.hash = before->second->hash;
        m->after.push_back(e);
        continue;
      }
      hashed.push_back(m->after.size());
      m->after.push_back(e);
      HashJob job;
      job.path = (dir.empty() ? board.data : board.ma) + "/" + name;
      job.size = info.size;
      jobs.push_back(job);
    }
  };
  record("", board.files);
  record("ma", board.area_files);
  HashFiles(&jobs, false);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!jobs[i].done || !jobs[i].ok) m->after_known = false;
    m->after[hashed[i]].hash = jobs[i].hash;
  }
  if (!m->after_known) m->after.clear();
}

std::vector<std::string> ChangedSinceRun(const Board& board, const Manifest& m) {
  std::vector<std::string> changes;
  if (!m.after_known) return changes;
  std::map<std::string, const ManifestEntry*> then;
  for (const ManifestEntry& e : m.after) then[e.dir + "/" + e.name] = &e;
  auto look = [&](const std::string& dir, const std::map<std::string, FileInfo>& files) {
    const std::string base = dir.empty() ? board.data : board.ma;
    const std::string shown_dir = dir.empty() ? "" : dir + "/";
    for (const auto& [name, info] : files) {
      const std::string lower = LowerCase(name);
      if (!WrittenByConverters(dir, lower) || lower == "users.hdr" || lower == "sl.dat") continue;
      const std::string where = NameShown(shown_dir + name);
      auto it = then.find(dir + "/" + name);
      if (it == then.end()) {
        changes.push_back(where + ": made since the run");
        continue;
      }
      const ManifestEntry& e = *it->second;
      then.erase(it);
      const HashKind kind = KindOfHash(e.hash);
      if (info.kind == 'f' && info.size == e.size &&
          FileHash(base + "/" + name, -1, kind, true) == e.hash) {
        continue;
      }
      const bool grew = info.kind == 'f' && info.size > e.size &&
                        FileHash(base + "/" + name, e.size, kind, true) == e.hash;
      if (grew && dir == "ma" && (info.size - e.size) % kMsgHeaderLength == 0) {
        changes.push_back(where + ": " +
                          Plural((info.size - e.size) / kMsgHeaderLength, "header", "headers") +
                          " posted since the run");
      } else if (LowerCase(name) == "msgbases.dat" && info.size % kAreaRecord13Length == 0 &&
                 e.size % kAreaRecord13Length == 0) {
        changes.push_back(where + ": areas " +
                          (grew                  ? "added"
                           : info.size == e.size ? "edited"
                                                 : "added or edited") +
                          " since the run (" + std::to_string(e.size / kAreaRecord13Length) +
                          " then, " + std::to_string(info.size / kAreaRecord13Length) + " now)");
      } else if (LowerCase(name) == "usergrps.dat" && info.size % kGroupRecordLength == 0 &&
                 e.size % kGroupRecordLength == 0) {
        changes.push_back(where + ": groups " + (grew ? "added" : "added or edited") +
                          " since the run (" + std::to_string(e.size / kGroupRecordLength) +
                          " then, " + std::to_string(info.size / kGroupRecordLength) + " now)");
      } else {
        changes.push_back(where + ": changed since the run (" + std::to_string(e.size) +
                          " bytes then, " + std::to_string(info.size) + " now)");
      }
    }
  };
  look("", board.files);
  look("ma", board.area_files);
  for (const auto& [key, e] : then) {
    changes.push_back(NameShown(e->dir.empty() ? e->name : e->dir + "/" + e->name) +
                      ": removed since the run");
  }
  return changes;
}

bool UndoStarted(const std::string& folder) { return Inspect(folder + "/" + kUndoRecord).exists; }

std::string WriteUndoRecord(const std::string& folder) {
  const nlohmann::json j = {{"undo_started", LocalTimeText("%Y-%m-%d %H:%M:%S")}};
  const std::string path = folder + "/" + kUndoRecord;
  std::string problem = WriteNewFile(path + ".new", Dump(j));
  if (problem.empty()) problem = RenameReplacing(path + ".new", path);
  if (problem.empty()) problem = SyncDir(folder);
  return problem;
}

std::vector<std::string> UndoneFolders(const Board& board) {
  std::vector<std::string> folders;
  for (const std::string& name : ListNames(OwnFolder(board))) {
    if (name.rfind("undone-", 0) == 0) folders.push_back(OwnFolder(board) + "/" + name);
  }
  return folders;
}

std::string RetireBackup(const Board& board, const std::string& folder, std::string* unflushed) {
  const std::string retired =
      OwnFolder(board) + "/undone-" + folder.substr(folder.rfind("run-") + 4);
  std::string problem = RemoveTree(retired);
  if (problem.empty()) problem = RenameNoReplace(folder, retired);
  if (problem.empty()) {
    *unflushed = SyncDir(OwnFolder(board));
    problem = *unflushed;
  }
  if (problem.empty()) problem = RemoveTree(retired);
  return problem;
}

void RemoveUndoneFolders(const Board& board, const Log& log) {
  for (const std::string& f : UndoneFolders(board)) {
    LogLine(log, "removing " + f + ", the backup of a run already undone");
    // Nothing of the board hangs on it: what is left is tried again next time.
    const std::string problem = RemoveTree(f);
    if (!problem.empty()) LogLine(log, "not removed, tried again by the next command: " + problem);
  }
}

namespace {

// The next run-<n> folder and its files/ and files/ma/, durable before the
// manifest is: undo finds either no run-<n> or one with its manifest.
std::string NewBackupFolder(const CheckReport& check, Manifest* m) {
  const Board& b = check.board;
  int next = 1;
  for (const std::string& f : BackupFolders(b)) {
    next = std::max(next, std::atoi(f.substr(f.rfind("run-") + 4).c_str()) + 1);
  }
  m->folder = OwnFolder(b) + "/run-" + std::to_string(next);
  for (const std::string& dir :
       {OwnFolder(b), m->folder, m->folder + "/files", m->folder + "/files/ma"}) {
    std::string problem = MakeDir(dir);
    if (!problem.empty()) return problem;
  }
  for (const std::string& dir : {m->folder + "/files", m->folder, OwnFolder(b)}) {
    std::string problem = SyncDir(dir);
    if (!problem.empty()) return problem;
  }
  return "";
}

ManifestEntry EntryOf(const std::string& dir, const std::string& name, const FileInfo& info) {
  ManifestEntry e;
  e.dir = dir;
  e.name = name;
  e.kind = info.kind;
  e.size = info.size;
  e.mode = info.mode;
  e.mtime_sec = info.mtime_sec;
  e.mtime_nsec = info.mtime_nsec;
  e.inode = info.inode;
  e.restore = "other";
  return e;
}

// Every entry of the data directory and ma/, with how undo puts it back
// given the converters that are still to run.
void ListEntries(const CheckReport& check, Manifest* m) {
  const Board& b = check.board;
  const bool q = check.quorin.step == Step::kToDo;
  const bool v = check.vestor.step == Step::kToDo;
  const bool v_all = v;  // msgbases.dat is renamed only when VESTOR starts afresh
  const bool v_any = v || check.vestor.step == Step::kInterrupted;
  const bool p = check.pellam.step == Step::kToDo || check.pellam.step == Step::kInterrupted;
  const bool pellam_repairs = check.pellam.step == Step::kInterrupted;
  // Found after PELLAM's rename, the split was an earlier run's: so are the
  // area sizes from before it.
  m->split_planned = p && !InfoOf(b, "messages.old").exists;
  m->ma_existed = InfoOf(b, "ma").kind == 'd';
  for (const auto& [name, info] : b.files) {
    ManifestEntry e = EntryOf("", name, info);
    const std::string lower = LowerCase(name);
    if (info.kind == 'f') e.restore = RestoreOf(lower, q, v_any, v_all, p);
    if (e.restore == "renamed") e.renamed_to = RenamedTo(lower);
    if (e.restore == "copy") e.copy = "files/" + name;
    m->entries.push_back(e);
  }
  for (const auto& [name, info] : b.area_files) {
    ManifestEntry e = EntryOf("ma", name, info);
    if (p && info.kind == 'f' && IsAreaFileName(LowerCase(name))) {
      // A PELLAM that repairs an interrupted split cuts these back itself.
      e.restore = pellam_repairs ? "copy" : "prefix";
      if (pellam_repairs) e.copy = "files/ma/" + name;
    }
    m->entries.push_back(e);
  }
}

// The hash of every entry undo may have to compare, several files at once.
std::string HashEntries(const Board& b, Manifest* m) {
  std::vector<HashJob> jobs;
  for (const ManifestEntry& e : m->entries) {
    if (e.restore == "other") continue;
    HashJob job;
    job.path = EntryPath(b, e);
    job.length = e.size;
    job.size = e.size;
    jobs.push_back(job);
  }
  HashFiles(&jobs, true);
  int64_t hashed = 0, hash_bytes = 0;
  for (const HashJob& job : jobs) {
    hashed += job.done;
    hash_bytes += job.size;
  }
  size_t next_job = 0;
  for (ManifestEntry& e : m->entries) {
    if (e.restore == "other") continue;
    const HashJob& job = jobs[next_job++];
    if (!job.done) {
      return StopText("while the files were hashed (" + std::to_string(hashed) + " of " +
                      Plural(static_cast<int64_t>(jobs.size()), "file", "files") + " hashed, " +
                      BytesText(hash_bytes) + " in all)");
    }
    if (!job.ok) return job.path + ": could not be read";
    e.hash = job.hash;
  }
  return "";
}

// The copies undo puts back, each read back for SHA256SUMS, then their
// folders flushed.
std::string CopyEntries(const Board& b, Manifest* m) {
  int64_t copies = 0, copied = 0, copy_bytes = 0, copied_bytes = 0;
  for (const ManifestEntry& e : m->entries) {
    copies += e.restore == "copy";
    copy_bytes += e.restore == "copy" ? e.size : 0;
  }
  for (const ManifestEntry& e : m->entries) {
    if (e.restore != "copy") continue;
    const int64_t start = BytesOfLongWork();
    auto how_far = [&] {
      return "(" + std::to_string(copied) + " of " + Plural(copies, "copy", "copies") + " done, " +
             BytesText(copied_bytes + std::min(e.size, BytesOfLongWork() - start)) + " of " +
             BytesText(copy_bytes) + " copied)";
    };
    if (StopAsked()) return StopText("before the copy of " + e.name + " " + how_far());
    const std::string to = m->folder + "/" + e.copy;
    const std::string problem =
        CopyFileWhole(EntryPath(b, e), to, to.substr(0, to.rfind('/')) + "/" + kCopyInHand, true);
    if (!problem.empty() && LongWorkStopped())
      return StopText("while " + e.name + " was copied " + how_far());
    if (!problem.empty()) return problem;
    const std::string sum = FileHash(to, -1, HashKind::kSha256, true);
    if (sum.empty() && LongWorkStopped())
      return StopText("while the copy of " + e.name + " was read back " + how_far());
    if (sum.empty()) return to + ": could not be read back";
    copied_bytes += e.size;
    m->sums.push_back({e.copy, sum});
    ++copied;
  }
  for (const std::string& dir : {m->folder + "/files", m->folder + "/files/ma"}) {
    const std::string problem = SyncDir(dir);
    if (!problem.empty()) return problem;
  }
  return "";
}

}  // namespace

std::string MakeBackup(const CheckReport& check, Manifest* m) {
  m->created = LocalTimeText("%Y-%m-%d %H:%M:%S");
  m->state_before = check.state;
  std::string problem = NewBackupFolder(check, m);
  if (!problem.empty()) return problem;
  ListEntries(check, m);
  // ESC and the stop signals end the hashing and the copies between two
  // pieces of a file: the caller then removes the unfinished backup.
  StopLongWorkWhen(StopAsked);
  problem = HashEntries(check.board, m);
  if (!problem.empty()) return problem;
  problem = WriteManifest(*m);
  if (!problem.empty()) return problem;
  problem = CopyEntries(check.board, m);
  if (!problem.empty()) return problem;
  m->complete = true;
  return WriteManifest(*m);
}

Changes ChangesSince(const Board& board, const Manifest& m) {
  Changes c;
  std::map<std::string, const ManifestEntry*> by_name;
  for (const ManifestEntry& e : m.entries) by_name[e.dir + "/" + LowerCase(e.name)] = &e;
  std::set<std::string> renamed_to;
  for (const ManifestEntry& e : m.entries) {
    if (e.restore == "renamed") renamed_to.insert(e.renamed_to);
  }
  // Renamed: a converter name gone, its .old name new.
  for (const ManifestEntry& e : m.entries) {
    if (e.restore != "renamed") continue;
    const FileInfo now = InfoOf(board, e.renamed_to);
    if (now.exists && !by_name.count("/" + e.renamed_to))
      c.renamed.push_back(e.name + " -> " + e.renamed_to);
  }
  auto look = [&](const std::string& dir, const std::map<std::string, FileInfo>& files) {
    for (const auto& [name, info] : files) {
      if (info.kind != 'f') continue;
      const std::string prefix = dir.empty() ? "" : dir + "/";
      auto it = by_name.find(dir + "/" + LowerCase(name));
      const bool renamed_here = dir.empty() && renamed_to.count(LowerCase(name)) > 0;
      if (renamed_here && it == by_name.end()) continue;
      const bool same_file = it != by_name.end() && it->second->inode == info.inode;
      if (it == by_name.end()) {
        c.added.push_back(prefix + name + " (" + BytesText(info.size) + ")");
        c.bytes += info.size;
      } else if (it->second->restore == "renamed" && !same_file) {
        // Its old bytes went under the .old name; a new file took the name.
        c.replaced.push_back(prefix + name + " (" + BytesText(it->second->size) + " -> " +
                             BytesText(info.size) + ")");
        c.bytes += info.size;
      } else if (info.size != it->second->size || info.mtime_sec != it->second->mtime_sec ||
                 info.mtime_nsec != it->second->mtime_nsec) {
        c.changed.push_back(prefix + name + " (" + BytesText(it->second->size) + " -> " +
                            BytesText(info.size) + ")");
        c.bytes += std::max<int64_t>(0, info.size - it->second->size);
        if (it->second->restore == "copy") c.bytes += std::min(info.size, it->second->size);
      }
    }
  };
  look("", board.files);
  look("ma", board.area_files);
  return c;
}

AreaSizes AreaSizesBeforeRun(const Board& board) {
  AreaSizes sizes;
  const std::vector<std::string> folders = BackupFolders(board);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    Manifest m;
    if (!ReadManifest(*it, &m) || !m.split_planned) continue;
    sizes.known = true;
    for (const ManifestEntry& e : m.entries) {
      if (e.dir == "ma" && e.kind == 'f') sizes.sizes[LowerCase(e.name)] = e.size;
    }
    // An interrupted split's appends were in the area files when the backup
    // was made; its journal, copied into the backup, has the sizes before it.
    for (const ManifestEntry& e : m.entries) {
      if (!e.dir.empty() || LowerCase(e.name) != "messages.jnl" || e.restore != "copy" ||
          e.copy.empty())
        continue;
      std::string journal;
      if (!ReadBytes(m.folder + "/" + e.copy, 1 << 24, &journal)) continue;
      for (const JournalSize& j : ParseJournalSizes(journal)) {
        auto found = sizes.sizes.find(j.name);
        if (found == sizes.sizes.end()) continue;
        if (j.size < 0) sizes.sizes.erase(found);              // made by the interrupted split
        else found->second = std::min(found->second, j.size);  // a file cut shorter stays so
      }
    }
    break;
  }
  return sizes;
}

}  // namespace upgrade
