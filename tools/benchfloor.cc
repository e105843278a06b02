// benchfloor: each converter beside its floor, in one run.
//
//   benchfloor --bin DIR [--reps N] [--only NAME,...] [--quick] [--tmp DIR]
//
// The floor of a workload is what no converter can beat: `cp` of the bytes
// the converter writes (from the page cache, as its inputs are) followed by
// `sync` of the copies, the same durability the converter needs before its
// renames, and a read of the inputs it reads beyond those. Converter and
// floor runs alternate, several repetitions each, and the table gives their
// medians, the ratio, the converter's peak memory and how its time grew
// from one size to the next (the work grows tenfold at each step).
//
// Boards are generated from fixed seeds, each by a child process so that
// this process stays small: a child's peak memory starts at its parent's
// size when it is forked.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/boardfiles.h"

namespace {

namespace fs = std::filesystem;

// --- generated boards --------------------------------------------------------

std::string Field(const std::string& text, size_t width) {
  std::string field = text.substr(0, width);
  field.resize(width, ' ');
  return field;
}

// Values are wrapped to the field's width.
std::string Le16(int32_t value) {
  return stormhold::Le16Bytes(static_cast<int16_t>(static_cast<uint16_t>(value)));
}

std::string Le32(int64_t value) {
  return stormhold::Le32Bytes(static_cast<int32_t>(static_cast<uint32_t>(value)));
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

// Writes in pieces, so that a board of any size costs little memory.
struct Out {
  std::ofstream file;
  std::string buffer;
  explicit Out(const fs::path& path) : file(path, std::ios::binary) {}
  void Put(const std::string& bytes) {
    buffer += bytes;
    if (buffer.size() >= (1u << 20)) Flush();
  }
  void Flush() {
    file.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    buffer.clear();
  }
  ~Out() { Flush(); }
};

fs::path DataDir(const fs::path& root) { return root / "bbs" / "sys_use" / "data"; }

// `users` users of levels 0 to 99, `lines` group lines of 1 to 40 members,
// `levels` security levels.
void QuorinBoard(const fs::path& root, int64_t users, int lines, int levels) {
  std::mt19937 random(12345);
  {
    Out out(DataDir(root) / "users.hdr");
    for (int64_t i = 0; i < users; ++i) {
      std::string record(stormhold::kUserHeaderLength, '\0');
      record.replace(stormhold::kUserNameOffset, stormhold::kGroupNameWidth,
                     Field("user number " + std::to_string(i), stormhold::kGroupNameWidth));
      record.replace(stormhold::kSecurityLevelOffset, 2,
                     Le16(static_cast<int32_t>(random() % 100)));
      out.Put(record);
    }
  }
  {
    Out out(DataDir(root) / "groupusr.dat");
    for (int n = 0; n < lines; ++n) {
      std::string line = Field("Group " + std::to_string(n), 40);
      const int members = 1 + static_cast<int>(random() % 40);
      for (int m = 0; m < members; ++m) {
        line += Upper(Field("user number " + std::to_string(random() % users), 30));
      }
      out.Put(line + "\r\n");
    }
  }
  Out out(DataDir(root) / "sl.dat");
  for (int l = 0; l < levels; ++l) out.Put(Le16(l * 10) + std::string(26, '\0'));
}

// `areas` .12 area records with flags of every kind; echo names for a random
// half of the areas (at most 1000), then records of long-gone areas up to the
// 32767 bytes that are searched.
void VestorBoard(const fs::path& root, int64_t areas) {
  static const uint16_t kFlags[] = {0x0001, 0x0011, 0x0110, 0x8000, 0x8003,
                                    0x0006, 0x0802, 0x0102, 0x0000, 0x8102};
  std::mt19937 random(777);
  {
    Out out(DataDir(root) / "msgbases.dat");
    for (int64_t area = 1; area <= areas; ++area) {
      const std::string number = std::to_string(area);
      out.Put(Le16(static_cast<int32_t>(area)) + std::string(4, '\0') +
              Le16(static_cast<int32_t>(random() % 100)) +
              Le16(static_cast<int32_t>(random() % 100)) +
              Le16(100 + static_cast<int32_t>(random() % 900)) +
              Le32(static_cast<int64_t>(random() % 200000)) +
              Le16(kFlags[random() % std::size(kFlags)]) + Field("Area " + number, 30) +
              Field("Message area number " + number + " of the board", 58) + std::string(2, '\0'));
    }
  }
  std::string echos;
  for (int64_t i = 0; echos.size() < 32767; ++i) {
    const int64_t area = i < std::min<int64_t>(areas / 2, 1000)
                             ? 1 + static_cast<int64_t>(random() % static_cast<uint64_t>(areas))
                             : areas + 1 + i;
    echos += Le16(static_cast<int32_t>(area)) + Field("echo_" + std::to_string(area) + "_net", 30);
  }
  echos.resize(32767);
  Out out(DataDir(root) / "echos.dat");
  out.Put(echos);
}

// `headers` 136-byte headers over areas 1 to `areas`: half of them in the
// busiest tenth of the areas, the rest anywhere.
void PellamBoard(const fs::path& root, int64_t headers, int areas) {
  std::mt19937 random(4242);
  const int busy = std::max(areas / 10, 1);
  std::vector<int32_t> next(static_cast<size_t>(areas) + 1, 1);
  Out out(DataDir(root) / "messages.hdr");
  int32_t text_offset = 0;
  for (int64_t n = 0; n < headers; ++n) {
    const int area =
        1 + static_cast<int>(random() % 2 == 0 ? random() % static_cast<unsigned>(busy)
                                               : random() % static_cast<unsigned>(areas));
    const int32_t length = 180 + static_cast<int32_t>(random() % 3000);
    std::string header = Field("Caller " + std::to_string(random() % 500), 30) + Field("All", 30) +
                         Field("Subject " + std::to_string(n % 97), 40) + Field("01-02-95", 8) +
                         Field("12:34", 5) + std::string(1, '\0') + Le16(area) +
                         Le32(next[static_cast<size_t>(area)]++) + Le32(0) + Le32(text_offset) +
                         Le32(length) + Le16(length / 64 + 1);
    header.resize(stormhold::kMsgHeaderLength, '\0');
    out.Put(header);
    text_offset += length;
  }
}

// About `bytes` bytes of text lines, with a line naming the install path
// every `spacing` bytes or so, in a few spellings.
void ReplacesFile(const fs::path& root, int64_t bytes) {
  static const char* const kDrive[] = {"C:\\BBS", "c:\\bbs", "C:\\Bbs", "c:\\BBS"};
  static const char* const kWords[] = {"upload",  "files", "callers", "weekly", "archive",
                                       "network", "games", "sysop",   "modem",  "nodelist"};
  std::mt19937 random(99);
  const int64_t spacing = 4000;
  int64_t written = 0;
  int64_t next_path = spacing / 2;
  Out out(root / "config.dat");
  for (int line = 1; written < bytes; ++line) {
    std::string text;
    if (written >= next_path) {
      text = "AREA" + std::to_string(line) + "  " + kDrive[random() % 4] + "\\FILES\\AREA" +
             std::to_string(line % 10000) + "\\\r\n";
      next_path += spacing / 2 + static_cast<int64_t>(random() % spacing);
    } else {
      text = "; " + std::to_string(line);
      for (int w = 4 + static_cast<int>(random() % 10); w > 0; --w) {
        text += std::string(" ") + kWords[random() % std::size(kWords)];
      }
      text += "\r\n";
    }
    if (written + static_cast<int64_t>(text.size()) > bytes) {
      text.resize(static_cast<size_t>(bytes - written));
    }
    out.Put(text);
    written += static_cast<int64_t>(text.size());
  }
}

// --- processes ---------------------------------------------------------------

struct Run {
  int status = -1;
  double seconds = 0;
  int64_t peak_kib = 0;
};

double Now() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs `argv` in `dir` with standard input and output on /dev/null.
Run Spawn(const std::vector<std::string>& argv, const fs::path& dir, bool keep_stderr = true) {
  Run run;
  const double start = Now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    if (!keep_stderr) dup2(null, 2);
    setenv("STORMHOLD_DRIVE", "C", 1);
    unsetenv("STORMHOLD_DRIVE_C");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  run.seconds = Now() - start;
  run.peak_kib = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Builds a board in a child, so that its buffers never count here.
void Generate(void (*make)(const fs::path&, int64_t, int64_t), const fs::path& root, int64_t a,
              int64_t b) {
  fs::create_directories(DataDir(root));
  const pid_t pid = fork();
  if (pid == 0) {
    make(root, a, b);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

void CopyTree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// --- workloads -----------------------------------------------------------------

struct Workload {
  std::string program;  // quorin, vestor, pellam, replaces
  std::string label;    // what grows
  int64_t size = 0;     // of what grows
  int64_t other = 0;    // what stays fixed (group lines, areas)
};

void Make(const Workload& w, const fs::path& root) {
  if (w.program == "quorin") {
    Generate([](const fs::path& r, int64_t users,
                int64_t lines) { QuorinBoard(r, users, static_cast<int>(lines), 10); },
             root, w.size, w.other);
  } else if (w.program == "vestor") {
    Generate([](const fs::path& r, int64_t areas, int64_t) { VestorBoard(r, areas); }, root, w.size,
             0);
  } else if (w.program == "pellam") {
    Generate([](const fs::path& r, int64_t headers,
                int64_t areas) { PellamBoard(r, headers, static_cast<int>(areas)); },
             root, w.size, w.other);
  } else if (w.program == "upgrade-ceiling") {
    // The largest messages.hdr the format holds, over 2,000 areas, beside a
    // small board's users and areas.
    Generate(
        [](const fs::path& r, int64_t headers, int64_t) {
          QuorinBoard(r, 1000, 50, 10);
          VestorBoard(r, 1000);
          fs::resize_file(DataDir(r) / "echos.dat", fs::file_size(DataDir(r) / "echos.dat") /
                                                        stormhold::kEchoRecordLength *
                                                        stormhold::kEchoRecordLength);
          PellamBoard(r, headers, 2000);
        },
        root, w.size, 0);
  } else if (w.program.rfind("upgrade", 0) == 0) {
    // The three converters' boards in one: `size` headers over 2,000
    // areas, a tenth as many users (500 group lines) and .12 areas.
    Generate(
        [](const fs::path& r, int64_t headers, int64_t) {
          QuorinBoard(r, headers / 10, 500, 10);
          VestorBoard(r, headers / 10);
          // check takes only whole echo records; VESTOR reads 32767 bytes of them.
          fs::resize_file(DataDir(r) / "echos.dat", fs::file_size(DataDir(r) / "echos.dat") /
                                                        stormhold::kEchoRecordLength *
                                                        stormhold::kEchoRecordLength);
          PellamBoard(r, headers, 2000);
        },
        root, w.size, 0);
  } else {
    fs::create_directories(root);
    Generate([](const fs::path& r, int64_t bytes, int64_t) { ReplacesFile(r, bytes); }, root,
             w.size, 0);
  }
}

// The files of a converted board that `verify` reads, relative to `board`.
std::vector<std::string> VerifyReads(const fs::path& board) {
  const fs::path data = fs::path("bbs") / "sys_use" / "data";
  std::vector<std::string> files;
  for (const char* name : {"groupusr.old", "users.hdr", "sl.dat", "usergrps.dat", "usergrps",
                           "msgbases.old", "echos.old", "msgbases.dat", "messages.old"}) {
    files.push_back((board / data / name).string());
  }
  for (const auto& e : fs::directory_iterator(board / data / "ma"))
    files.push_back(e.path().string());
  return files;
}

// The files a finished run wrote, relative to the board root, and the ones
// it only read.
void Outputs(const Workload& w, const fs::path& board, std::vector<fs::path>& written,
             std::vector<fs::path>& read_only) {
  const fs::path data = fs::path("bbs") / "sys_use" / "data";
  if (w.program == "quorin") {
    written = {data / "usergrps.dat", data / "usergrps"};
    read_only = {data / "groupusr.old", data / "users.hdr", data / "sl.dat"};
  } else if (w.program == "vestor") {
    written = {data / "msgbases.dat"};
    read_only = {data / "msgbases.old", data / "echos.old"};
  } else if (w.program == "pellam") {
    (void)board;
    // messages.hdr is read whole and only renamed, as VESTOR's and QUORIN's
    // inputs are.
    written = {data / "ma"};
    read_only = {data / "messages.old"};
  } else {
    written = {"config.dat"};
  }
}

struct Row {
  Workload w;
  double converter = 0;
  double floor = 0;
  int64_t peak_kib = 0;
  bool failed = false;
};

// One timed run of `argv` on a fresh copy of `pristine` at `board`, from the
// page cache; its peak memory and any failure go into `row`.
double TimedOnFreshCopy(const fs::path& pristine, const fs::path& board,
                        const std::vector<std::string>& argv, bool keep_stderr, Row& row) {
  CopyTree(pristine, board);
  sync();
  const Run run = Spawn(argv, board, keep_stderr);
  if (run.status != 0) row.failed = true;
  row.peak_kib = std::max(row.peak_kib, run.peak_kib);
  return run.seconds;
}

// `stormhold-upgrade run` on the board at the format's ceiling beside a copy
// of the whole board and a flush of the copy.
Row MeasureCeiling(const Workload& w, const std::string& bin, const fs::path& tmp, int reps) {
  Row row{w};
  const fs::path pristine = tmp / "pristine";
  const fs::path board = tmp / "board";
  const fs::path copy = tmp / "copy";
  fs::remove_all(pristine);
  Make(w, pristine);
  std::vector<double> command, floor;
  for (int rep = 0; rep < reps && !row.failed; ++rep) {
    command.push_back(TimedOnFreshCopy(
        pristine, board, {bin + "/stormhold-upgrade", "run", board.string()}, false, row));
    fs::remove_all(board);
    fs::remove_all(copy);
    sync();
    const double start = Now();
    Spawn({"cp", "-r", pristine.string(), copy.string()}, tmp);
    Spawn({"sync", "-f", copy.string()}, tmp);
    floor.push_back(Now() - start);
    fs::remove_all(copy);
  }
  if (!row.failed) {
    row.converter = Median(command);
    row.floor = Median(floor);
  }
  fs::remove_all(pristine);
  return row;
}

// `stormhold-upgrade run` beside the three converters run by hand one after
// the other; `verify` beside a read of the files it reads.
Row MeasureUpgrade(const Workload& w, const std::string& bin, const fs::path& tmp, int reps) {
  Row row{w};
  const fs::path pristine = tmp / "pristine";
  const fs::path board = tmp / "board";
  fs::remove_all(pristine);
  Make(w, pristine);
  const bool run = w.program == "upgrade-run";
  if (!run) {
    CopyTree(pristine, board);
    if (Spawn({bin + "/stormhold-upgrade", "run", board.string()}, board, false).status != 0)
      row.failed = true;
  }
  std::vector<double> command, floor;
  for (int rep = 0; rep < reps && !row.failed; ++rep) {
    if (run) {
      command.push_back(TimedOnFreshCopy(
          pristine, board, {bin + "/stormhold-upgrade", "run", board.string()}, false, row));
      CopyTree(pristine, board);
      sync();
      double sum = 0;
      for (const char* converter : {"quorin", "vestor", "pellam"}) {
        const Run c = Spawn({bin + "/" + converter}, board);
        if (c.status != 0) row.failed = true;
        sum += c.seconds;
      }
      floor.push_back(sum);
    } else {
      const Run r = Spawn({bin + "/stormhold-upgrade", "verify", board.string()}, board, false);
      if (r.status != 0) row.failed = true;
      command.push_back(r.seconds);
      row.peak_kib = std::max(row.peak_kib, r.peak_kib);
      std::vector<std::string> cat = {"cat"};
      for (const std::string& f : VerifyReads(board)) cat.push_back(f);
      const double start = Now();
      Spawn(cat, board);
      floor.push_back(Now() - start);
    }
  }
  if (!row.failed) {
    row.converter = Median(command);
    row.floor = Median(floor);
  }
  for (const fs::path& p : {pristine, board}) fs::remove_all(p);
  return row;
}

Row Measure(const Workload& w, const std::string& bin, const fs::path& tmp, int reps) {
  if (w.program == "upgrade-ceiling") return MeasureCeiling(w, bin, tmp, reps);
  if (w.program.rfind("upgrade", 0) == 0) return MeasureUpgrade(w, bin, tmp, reps);
  Row row{w};
  const fs::path pristine = tmp / "pristine";
  const fs::path board = tmp / "board";
  const fs::path reference = tmp / "reference";
  const fs::path copy = tmp / "copy";
  fs::remove_all(pristine);
  Make(w, pristine);
  std::vector<std::string> command = {bin + "/" + w.program};
  if (w.program == "replaces") command = {bin + "/replaces", "config.dat", "C:\\BBS", "D:\\BBS"};

  // One untimed run gives the bytes the floor copies.
  CopyTree(pristine, reference);
  if (Spawn(command, reference).status != 0) row.failed = true;
  std::vector<fs::path> written, read_only;
  Outputs(w, reference, written, read_only);

  std::vector<double> converter, floor;
  for (int rep = 0; rep < reps && !row.failed; ++rep) {
    converter.push_back(TimedOnFreshCopy(pristine, board, command, true, row));

    fs::remove_all(copy);
    fs::create_directories(copy);
    sync();
    const double start = Now();
    for (const fs::path& f : read_only) Spawn({"cat", (reference / f).string()}, copy);
    std::vector<std::string> cp = {"cp", "-r"};
    std::vector<std::string> sync_files = {"sync"};
    for (size_t i = 0; i < written.size(); ++i) {
      cp.push_back((reference / written[i]).string());
    }
    cp.push_back(copy.string() + "/");
    Spawn(cp, copy);
    if (w.program == "pellam") {
      sync_files.push_back("-f");
      sync_files.push_back(copy.string());
    } else {
      for (const fs::path& f : written) sync_files.push_back((copy / f.filename()).string());
    }
    Spawn(sync_files, copy);
    floor.push_back(Now() - start);
  }
  if (!row.failed) {
    row.converter = Median(converter);
    row.floor = Median(floor);
  }
  for (const fs::path& p : {pristine, board, reference, copy}) fs::remove_all(p);
  return row;
}

std::string Thousands(int64_t n) {
  // Built front to back: GCC 12 warns (falsely) about insert() here.
  const std::string digits = std::to_string(n);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin;
  int reps = 5;
  bool quick = false;
  std::string only;
  fs::path tmp_base = fs::temp_directory_path();
  // --make PROGRAM SIZE DIR writes one bench board and ends, to look into
  // one program's run by hand (perf, strace).
  if (argc == 5 && std::string(argv[1]) == "--make") {
    const std::string program = argv[2];
    // The fixed part as the bench has it: 2,000 areas, 500 group lines.
    const int64_t other = program == "pellam" ? 2000 : program == "quorin" ? 500 : 0;
    Make({program, "", std::atoll(argv[3]), other}, argv[4]);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bin" && i + 1 < argc) bin = argv[++i];
    else if (a == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--tmp" && i + 1 < argc) tmp_base = argv[++i];
    else if (a == "--quick") quick = true;
    else {
      // Asked for, the usage is the answer; otherwise a mistake.
      const bool asked = a == "--help" || a == "-h";
      std::fprintf(asked ? stdout : stderr,
                   "usage: benchfloor --bin DIR [--reps N] [--only "
                   "quorin,vestor,pellam,replaces,upgrade-run,upgrade-verify,upgrade-ceiling]"
                   " [--quick] [--tmp DIR]\n"
                   "       benchfloor --make PROGRAM SIZE DIR\n");
      return asked ? 0 : 2;
    }
  }
  if (bin.empty()) {
    std::fprintf(stderr, "benchfloor: --bin DIR (where the converters are) is needed\n");
    return 2;
  }
  bin = fs::absolute(bin).string();
  // --quick divides every size by ten, for a first look.
  const int64_t q = quick ? 10 : 1;
  std::vector<std::vector<Workload>> series = {
      {{"quorin", "users (500 group lines, 10 levels)", 1000 / q, 500},
       {"quorin", "users (500 group lines, 10 levels)", 10000 / q, 500},
       {"quorin", "users (500 group lines, 10 levels)", 100000 / q, 500}},
      {{"vestor", "areas", 10000 / q, 0},
       {"vestor", "areas", 100000 / q, 0},
       {"vestor", "areas", 1000000 / q, 0}},
      {{"pellam", "headers (2,000 areas)", 10000 / q, 2000},
       {"pellam", "headers (2,000 areas)", 100000 / q, 2000},
       {"pellam", "headers (2,000 areas)", 1000000 / q, 2000}},
      {{"pellam", "areas (" + Thousands(100000 / q) + " headers)", 200, 100000 / q},
       {"pellam", "areas (" + Thousands(100000 / q) + " headers)", 2000, 100000 / q},
       {"pellam", "areas (" + Thousands(100000 / q) + " headers)", 20000, 100000 / q}},
      {{"replaces", "bytes", 10000000 / q, 0},
       {"replaces", "bytes", 100000000 / q, 0},
       {"replaces", "bytes", 1000000000 / q, 0}},
      // The floor of `run` is the three converters' own times added up.
      {{"upgrade-run", "headers (a tenth as many users, areas)", 10000 / q, 0},
       {"upgrade-run", "headers (a tenth as many users, areas)", 100000 / q, 0},
       {"upgrade-run", "headers (a tenth as many users, areas)", 1000000 / q, 0}},
      // Only when asked for: some 9 GB of disk. The floor is a copy of the
      // whole board and its flush.
      {{"upgrade-ceiling", "headers at the format's ceiling", 15790320, 0}},
      // The floor of `verify` is a read of the files it reads.
      {{"upgrade-verify", "headers (a tenth as many users, areas)", 10000 / q, 0},
       {"upgrade-verify", "headers (a tenth as many users, areas)", 100000 / q, 0},
       {"upgrade-verify", "headers (a tenth as many users, areas)", 1000000 / q, 0}},
  };
  // The areas series grows the areas at a fixed number of headers.
  for (Workload& w : series[3]) std::swap(w.size, w.other);

  char pattern[] = "benchfloor-XXXXXX";
  const fs::path tmp = tmp_base / pattern;
  std::string tmp_text = tmp.string();
  if (mkdtemp(tmp_text.data()) == nullptr) {
    std::perror("benchfloor: mkdtemp");
    return 1;
  }
  const fs::path work = tmp_text;

  std::printf("%-14s %-38s %14s %10s %10s %7s %9s %7s\n", "program", "what grows", "size",
              "converter", "floor", "ratio", "peak MiB", "growth");
  bool all_ok = true;
  for (const auto& steps : series) {
    const bool asked = ("," + only + ",").find("," + steps[0].program + ",") != std::string::npos;
    if (only.empty() ? steps[0].program == "upgrade-ceiling" : !asked) continue;
    double previous = 0;
    for (const Workload& w : steps) {
      const Row row = Measure(w, bin, work, reps);
      const bool areas_series = w.label.rfind("areas (", 0) == 0;
      const int64_t shown = areas_series ? w.other : w.size;
      if (row.failed) {
        std::printf("%-14s %-38s %14s  FAILED (the program did not end with status 0)\n",
                    w.program.c_str(), w.label.c_str(), Thousands(shown).c_str());
        all_ok = false;
        continue;
      }
      const double ratio = row.converter / row.floor;
      std::string growth = "-";
      if (previous > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1fx", row.converter / previous);
        growth = text;
      }
      std::printf("%-14s %-38s %14s %9.3fs %9.3fs %6.2fx %9.1f %7s\n", w.program.c_str(),
                  w.label.c_str(), Thousands(shown).c_str(), row.converter, row.floor, ratio,
                  static_cast<double>(row.peak_kib) / 1024.0, growth.c_str());
      std::fflush(stdout);
      previous = row.converter;
    }
  }
  fs::remove_all(work);
  std::printf(
      "\nmedians of %d runs each, converter and floor alternating; the floor is cp of the "
      "bytes written, plus a read of the other inputs, then sync of the copies; for upgrade-run "
      "the three converters' own times added up, for upgrade-verify a read of the files it reads, "
      "for upgrade-ceiling a copy of the whole board.\n"
      "growth: the converter's time against the size before (the work is ten times as "
      "large).\n",
      reps);
  return all_ok ? 0 : 1;
}
