#include "upgrade/backup.h"

#include "lib/boardfiles.h"
#include "upgrade/models.h"
#include "upgrade/output.h"
#include "upgrade/progress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <istream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <streambuf>

namespace upgrade {

using stormhold::kAreaRecord13Length;
using stormhold::kGroupRecordLength;
using stormhold::kMsgHeaderLength;

namespace {

// What the run will do to one entry of the data directory.
std::string RestoreOf(const std::string& lower, bool q, bool v, bool v_all, bool p) {
  if (q && lower == "groupusr.dat") return "renamed";
  if (v_all && lower == "msgbases.dat") return "renamed";
  if (v && lower == "echos.dat") return "renamed";
  if (p && lower == "messages.hdr") return "renamed";
  if (q && (lower == "usergrps.dat" || lower == "usergrps")) return "copy";
  if (v && lower == "msgbases.new") return "copy";
  if (p && lower == "messages.jnl") return "copy";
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

// A manifest's name as the owner wrote it, escaped and cut short enough for
// one line of the refusal.
std::string NameShown(const std::string& text) { return Shown(text.substr(0, 80)); }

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

namespace {

std::string Text(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The manifest's text as it is written: its fields, then one line per
// entry, never one document of everything held at once.
std::string ManifestText(const Manifest& m) {
  std::string text =
      "{\n  \"created\": " + Text(m.created) + ",\n  \"state_before\": " + Text(m.state_before) +
      ",\n  \"split_planned\": " + Text(m.split_planned) +
      (m.pellam_run.empty() ? std::string() : ",\n  \"pellam_run\": " + Text(m.pellam_run)) +
      ",\n  \"ma_existed\": " + Text(m.ma_existed) + ",\n  \"complete\": " + Text(m.complete) +
      ",\n  \"result\": " + Text(m.result) + ",\n  \"entries\": [";
  for (size_t i = 0; i < m.entries.size(); ++i)
    text += (i ? ",\n    " : "\n    ") + Text(EntryJson(m.entries[i]));
  text += m.entries.empty() ? "]" : "\n  ]";
  if (m.after_known) {
    text += ",\n  \"after\": [";
    for (size_t i = 0; i < m.after.size(); ++i) {
      const ManifestEntry& e = m.after[i];
      text += (i ? ",\n    " : "\n    ") +
              Text({{"dir", e.dir}, {"name", e.name}, {"size", e.size}, {"hash", e.hash}});
    }
    text += m.after.empty() ? "]" : "\n  ]";
  }
  return text + "\n}\n";
}

}  // namespace

std::string WriteManifest(const Manifest& m) {
  const std::string temp = m.folder + "/manifest.json.new";
  std::string problem = WriteNewFile(temp, ManifestText(m));
  if (problem.empty()) problem = RenameReplacing(temp, m.folder + "/manifest.json");
  if (problem.empty()) problem = SyncDir(m.folder);
  if (problem.empty()) problem = WriteSums(m);
  return problem;
}

namespace {

// The most a manifest this command writes can hold: each name the scan
// keeps, in two spellings, among the entries and again after the run.
int64_t MostEntries() {
  return 2 *
         (static_cast<int64_t>(std::size(kConverterNames)) + int64_t{stormhold::kAreaFileNames});
}
constexpr int64_t kLongestField = 255 + 9;    // a name, or "files/ma/" and a name
constexpr int64_t kLongestHeadField = 65536;  // the run's result and the like
constexpr int64_t kEntryBytes = 8192;         // one entry escaped and indented, at the most
constexpr int64_t kHeadBytes = 1 << 20;       // the fields around the entries
constexpr int64_t kLongestToken = 1 << 20;    // read before a field can be judged
constexpr int kMostKeys = 64;                 // of the manifest or one entry
int64_t MostManifestBytes() { return 2 * MostEntries() * kEntryBytes + kHeadBytes; }

// The manifest as it is read, piece by piece: no more than one entry is
// held as JSON at any time.
struct ManifestRead {
  Manifest* m = nullptr;
  std::string beyond;  // why it is more than this command writes
  bool bad = false;    // a shape or type no manifest of this command has
  std::string array;   // "entries" or "after", while inside it
  bool seen_entries = false, seen_after = false;
  int64_t in_array = 0;
  int keys = 0;
  bool Ended() const { return bad || !beyond.empty(); }
};

// The file's bytes for the parser, in pieces, up to the bound. Every token
// is measured as it goes by (a string or number longer than any this
// command writes ends the reading before the parser has gathered it), and
// a refusal found ends the reading at once.
struct ManifestBytes : std::streambuf {
  FileReader file;
  int64_t next = 0, limit = 0;
  ManifestRead* read = nullptr;
  bool fault = false;
  bool in_string = false, escaped = false;
  int64_t token = 0;
  std::vector<char> piece = std::vector<char>(1 << 16);

  int_type underflow() override {
    if (read->Ended() || next >= limit) return traits_type::eof();
    const int64_t n = ReadAt(
        file, next, piece.data(),
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece.size()), limit - next)));
    if (n <= 0) {
      fault = n < 0;
      return traits_type::eof();
    }
    next += n;
    for (int64_t i = 0; i < n; ++i) Measure(piece[static_cast<size_t>(i)]);
    if (read->Ended()) return traits_type::eof();
    setg(piece.data(), piece.data(), piece.data() + n);
    return traits_type::to_int_type(piece[0]);
  }

  void Measure(char c) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false, token = 0;
    } else if (c == '"') {
      in_string = true;
      token = 0;
    } else if (std::strchr("{}[],: \t\r\n", c) != nullptr) {
      token = 0;
    }
    if (++token > kLongestToken && read->beyond.empty())
      read->beyond = "a value longer than any this command writes";
  }
};

ManifestEntry EntryFromJson(const nlohmann::json& x) {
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
  return e;
}

ManifestEntry AfterFromJson(const nlohmann::json& x) {
  ManifestEntry e;
  e.dir = x.value("dir", "");
  e.name = x.value("name", "");
  e.size = x.value("size", int64_t{0});
  e.hash = x.value("hash", "");
  e.restore = "";
  return e;
}

using Event = nlohmann::json::parse_event_t;

// One event of the parser; false drops what was parsed. Each entry becomes
// a ManifestEntry at its end and is dropped from the document.
bool TakeEvent(ManifestRead* r, int depth, Event event, nlohmann::json& parsed) {
  if (r->Ended()) return false;
  const bool opens = event == Event::object_start || event == Event::array_start;
  if (depth == 0) {
    if (event == Event::array_start) r->bad = true;
  } else if (depth == 1) {
    if (event == Event::key) {
      r->array = parsed.get<std::string>();
      if (++r->keys > kMostKeys) r->bad = true;
    } else if (event == Event::array_start) {
      bool& seen = r->array == "entries" ? r->seen_entries : r->seen_after;
      if ((r->array != "entries" && r->array != "after") || seen) r->bad = true;
      seen = true;
      r->in_array = 0;
    } else if (event == Event::object_start) {
      r->bad = true;
    } else if (event == Event::value && parsed.is_string() &&
               static_cast<int64_t>(parsed.get_ref<const std::string&>().size()) >
                   kLongestHeadField) {
      r->beyond = "its field " + NameShown(r->array) + " is longer than any this command writes";
    }
  } else if (depth == 2) {
    if (event == Event::object_start) {
      r->keys = 0;
      if (++r->in_array > MostEntries()) {
        r->beyond = "it holds more than " + std::to_string(MostEntries()) + " " +
                    (r->array == "entries" ? "entries" : "entries after the run") +
                    ", the most this board's names can give";
      }
    } else if (event == Event::object_end) {
      try {
        if (r->array == "entries") r->m->entries.push_back(EntryFromJson(parsed));
        else r->m->after.push_back(AfterFromJson(parsed));
      } catch (const nlohmann::json::exception&) {
        r->bad = true;  // a field of the wrong type
      }
      return false;
    } else {
      r->bad = true;  // an entry that is no object
    }
  } else if (opens) {
    r->bad = true;  // the fields of an entry are plain values
  } else if (event == Event::key) {
    if (++r->keys > kMostKeys) r->bad = true;
  } else if (event == Event::value && parsed.is_string() &&
             static_cast<int64_t>(parsed.get_ref<const std::string&>().size()) > kLongestField) {
    r->beyond = "its entry " + std::to_string(r->in_array) + " has a field of " +
                std::to_string(parsed.get_ref<const std::string&>().size()) +
                " bytes, longer than any name";
  }
  return !r->Ended();
}

}  // namespace

bool ReadManifest(const std::string& folder, Manifest* m, std::string* beyond) {
  std::string why;
  if (beyond == nullptr) beyond = &why;
  beyond->clear();
  ManifestRead r;
  r.m = m;
  ManifestBytes bytes;
  bytes.read = &r;
  if (!OpenReader(folder + "/manifest.json", &bytes.file)) return false;
  bytes.limit = MostManifestBytes();
  if (bytes.file.size > bytes.limit) {
    *beyond = "it is " + BytesText(bytes.file.size) + ", more than the " + BytesText(bytes.limit) +
              " a manifest of this board's names can be";
    CloseReader(&bytes.file);
    return false;
  }
  m->folder = folder;
  m->entries.clear();
  m->after.clear();
  std::istream in(&bytes);
  const nlohmann::json j = nlohmann::json::parse(
      in,
      [&r](int depth, Event event, nlohmann::json& parsed) {
        return TakeEvent(&r, depth, event, parsed);
      },
      false);
  CloseReader(&bytes.file);
  *beyond = r.beyond;
  if (r.Ended() || bytes.fault || j.is_discarded() || !j.is_object() || !r.seen_entries)
    return false;
  // The manifest lies in the board's tree: a field of the wrong type is a
  // manifest this command did not write.
  try {
    m->created = j.value("created", "");
    m->state_before = j.value("state_before", "");
    m->split_planned = j.value("split_planned", false);
    m->pellam_run = j.value("pellam_run", "");
    m->ma_existed = j.value("ma_existed", false);
    m->complete = j.value("complete", false);
    m->result = j.value("result", "");
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  m->after_known = r.seen_after;
  return true;
}

namespace {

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
  const bool ours =
      e.dir.empty() ? IsConverterName(lower) || IsEarlierJournal(e, lower) : IsAreaFileName(lower);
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
    const std::string lower = LowerCase(e.name);
    const bool ours = WrittenByConverters(e.dir, lower) || IsEarlierJournal(e, lower);
    if (!ours || e.name.find('/') != std::string::npos || (e.dir != "" && e.dir != "ma") ||
        e.size < 0 || !IsFileHash(e.hash)) {
      return "the entry after the run " + NameShown(e.dir.empty() ? e.name : e.dir + "/" + e.name) +
             ": not a converter's file";
    }
  }
  return "";
}

bool WrittenByConverters(const std::string& dir, const std::string& lower) {
  if (dir == "ma") return IsAreaFileName(lower);
  return dir.empty() && lower != "ma" && IsConverterName(lower);
}

bool IsEarlierJournal(const ManifestEntry& e, const std::string& lower) {
  return e.dir.empty() && lower.rfind("messages.", 0) == 0 && lower != "messages.hdr" &&
         lower != "messages.old" && (e.restore == "copy" || e.restore.empty());
}

bool PellamsOwnJournal(const std::string& text, const Manifest& m) {
  if (text.empty()) return true;
  const size_t newline = text.find('\n');
  const std::string first = text.substr(0, newline);
  const std::string mine = "board " + m.pellam_run + " ";
  if (newline == std::string::npos) {
    // Torn before its first line ended: a journal just begun.
    return mine.compare(0, std::min(first.size(), mine.size()), first, 0,
                        std::min(first.size(), mine.size())) == 0 &&
           (!m.pellam_run.empty() || first.size() <= 6);
  }
  return !m.pellam_run.empty() && first.compare(0, mine.size(), mine) == 0;
}

namespace {

bool SameFile(const EarlyHash& h, const FileInfo& info) {
  return h.inode == info.inode && h.size == info.size && h.mtime_sec == info.mtime_sec &&
         h.mtime_nsec == info.mtime_nsec;
}

}  // namespace

void HashForRecord(const Board& board, const std::vector<std::string>& lower_names,
                   EarlyHashes* early) {
  std::vector<HashJob> jobs;
  std::vector<EarlyHash> found;
  std::vector<std::string> keys;
  for (const std::string& lower : lower_names) {
    const std::string name = OnDisk(board, lower);
    if (name.empty()) continue;
    const FileInfo& info = board.files.at(name);
    if (info.kind != 'f') continue;
    HashJob job;
    job.path = board.data + "/" + name;
    job.size = info.size;
    jobs.push_back(job);
    found.push_back({info.inode, info.size, info.mtime_sec, info.mtime_nsec, ""});
    keys.push_back("/" + name);
  }
  HashFiles(&jobs, false);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!jobs[i].done || !jobs[i].ok) continue;
    // Read after the look at it: the same file still, or no use.
    const FileInfo now = Inspect(jobs[i].path);
    if (!SameFile(found[i], now)) continue;
    found[i].hash = jobs[i].hash;
    (*early)[keys[i]] = found[i];
  }
}

void RecordAfterRun(const Board& board, Manifest* m, const EarlyHashes* early) {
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
      if (early != nullptr) {
        const auto taken = early->find(dir + "/" + name);
        if (taken != early->end() && SameFile(taken->second, info)) {
          e.hash = taken->second.hash;
          m->after.push_back(e);
          continue;
        }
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
      std::string journal;
      if (dir.empty() && lower == "messages.jnl" && info.kind == 'f' &&
          ReadBytes(base + "/" + name, 1 << 24, &journal) && PellamsOwnJournal(journal, m)) {
        if (it != then.end()) then.erase(it);
        continue;  // what a cut leaves of PELLAM's own journal: the run's, not a change
      }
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
    if (!WrittenByConverters(e->dir, LowerCase(e->name))) continue;  // an earlier run's journal
    changes.push_back(NameShown(e->dir.empty() ? e->name : e->dir + "/" + e->name) +
                      ": removed since the run");
  }
  return changes;
}

PostedHeaders HeadersPostedSinceRun(const Board& board, const Manifest& m) {
  PostedHeaders posted;
  if (!m.after_known) return posted;
  std::map<std::string, const ManifestEntry*> then;
  for (const ManifestEntry& e : m.after) {
    if (e.dir == "ma") then[e.name] = &e;
  }
  for (const auto& [name, info] : board.area_files) {
    if (info.kind != 'f' || !WrittenByConverters("ma", LowerCase(name))) continue;
    const std::string path = board.ma + "/" + name;
    int64_t from = 0;
    auto it = then.find(name);
    if (it != then.end()) {
      const ManifestEntry& e = *it->second;
      if (info.size <= e.size || FileHash(path, e.size, KindOfHash(e.hash), true) != e.hash)
        continue;
      from = e.size;
    }
    if ((info.size - from) % kMsgHeaderLength != 0) continue;
    std::string bytes;
    if (!ReadBytes(path, info.size, &bytes) || static_cast<int64_t>(bytes.size()) != info.size)
      continue;
    posted.files.push_back("ma/" + name);
    posted.counts.push_back((info.size - from) / kMsgHeaderLength);
    posted.bytes += bytes.substr(static_cast<size_t>(from));
  }
  return posted;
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
  struct Found {
    std::string folder;
    std::vector<std::string> folders;
  } found{OwnFolder(board), {}};
  EachName(
      found.folder,
      [](const std::string& name, void* context) {
        auto* f = static_cast<Found*>(context);
        if (name.rfind("undone-", 0) == 0) f->folders.push_back(f->folder + "/" + name);
      },
      &found);
  std::sort(found.folders.begin(), found.folders.end());
  return found.folders;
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
  int32_t next = 1;
  for (const std::string& f : BackupFolders(b)) {
    next = std::max(next, SmallDecimal(f.substr(f.rfind("run-") + 4)) + 1);
  }
  // A tenth digit would make a folder that no later command takes for a run's.
  if (next > 999999999)
    return OwnFolder(b) + " holds run-999999999, the last number a run can have: move it away";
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
  if (p) {
    std::random_device random;
    char id[33];
    std::snprintf(id, sizeof id, "%08x%08x%08x%08x", random(), random(), random(), random());
    m->pellam_run = id;
  }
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

namespace {

// Sets PELLAM's read-only entries aside as no converter's, for `later`.
void SetAsideForLater(const Board& b, Manifest* m, LaterHashes* later) {
  for (size_t i = 0; i < m->entries.size(); ++i) {
    ManifestEntry& e = m->entries[i];
    // users.hdr and sl.dat are only read, by QUORIN, and VESTOR's kept
    // files by VESTOR: their hashes only tell undo whether they changed.
    const bool headers = e.restore == "renamed" && LowerCase(e.name) == "messages.hdr";
    if (!headers && e.restore != "prefix" && e.restore != "kept") continue;
    later->entries.push_back(i);
    later->restore.push_back(e.restore);
    later->renamed_to.push_back(e.renamed_to);
    HashJob job;
    job.path = EntryPath(b, e);
    job.length = e.size;
    job.size = e.size;
    later->jobs.push_back(job);
    e.restore = "other";
    e.renamed_to.clear();
  }
}

}  // namespace

std::string MakeBackup(const CheckReport& check, Manifest* m, LaterHashes* later) {
  m->created = LocalTimeText("%Y-%m-%d %H:%M:%S");
  m->state_before = check.state;
  std::string problem = NewBackupFolder(check, m);
  if (!problem.empty()) return problem;
  ListEntries(check, m);
  if (later != nullptr) SetAsideForLater(check.board, m, later);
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
  problem = WriteManifest(*m);
  if (problem.empty() && later != nullptr && !later->jobs.empty()) {
    // This thread asks for stops while it hashes: the one that started it
    // only watches converters until FinishBackup.
    later->thread = std::thread([later] {
      StopLongWorkWhen(StopAsked);
      HashFiles(&later->jobs, true);
    });
  }
  return problem;
}

std::string FinishBackup(Manifest* m, LaterHashes* later) {
  if (later->thread.joinable()) later->thread.join();
  StopLongWorkWhen(StopAsked);
  for (const HashJob& job : later->jobs) {
    if (!job.done) return StopText("while " + job.path + " was hashed");
    if (!job.ok) return job.path + ": could not be read";
  }
  for (size_t i = 0; i < later->entries.size(); ++i) {
    ManifestEntry& e = m->entries[later->entries[i]];
    e.restore = later->restore[i];
    e.renamed_to = later->renamed_to[i];
    e.hash = later->jobs[i].hash;
  }
  later->jobs.clear();
  later->entries.clear();
  return WriteManifest(*m);
}

void AbandonLaterHashes(LaterHashes* later) {
  if (later->thread.joinable()) later->thread.join();
  StopLongWorkWhen(StopAsked);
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
    if (!ReadManifest(*it, &m)) continue;
    // Only the newest run's record divides the files: an older one is
    // written over by the runs after it.
    if (it == folders.rbegin() && m.after_known) {
      sizes.after_known = true;
      for (const ManifestEntry& e : m.after) {
        const std::string key = (e.dir.empty() ? "" : e.dir + "/") + LowerCase(e.name);
        sizes.after[key] = e.size;
        sizes.after_hashes[key] = e.hash;
      }
    }
    if (!m.split_planned) continue;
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
