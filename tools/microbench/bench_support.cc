/*
 * Builds and reads the boards' files, and runs the benchmarked programs through a forked launcher
 * that is reached over two pipes. Main starts the launcher before the benchmarks and stops it
 * after them. In between, each RunProgram call writes one request and blocks for one RunResult, so
 * the two sides stay in step. TimedRun wraps such a call in the benchmark's timer and adds its
 * cost to a Usage, which Report turns into counters. The pipe ends and the launcher's pid are
 * file-wide state set by StartLauncher.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bench {

std::string Field(const std::string& text, size_t width) {
  std::string s = text.substr(0, width);
  s.resize(width, ' ');
  return s;
}

// Keeps the low 16 bits, so values above 32767 wrap instead of failing: 40000 goes in as -25536,
// which has the same two bytes.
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

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "bench: cannot write %s\n", path.c_str());
    std::abort();
  }
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

fs::path MakeBoardRoot(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp overwrites the X's in this buffer, so the string must be writable and holds the real
  // directory name afterwards.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path root = pattern;
  fs::create_directories(DataDir(root));
  return root;
}

fs::path DataDir(const fs::path& root) { return root / "bbs" / "sys_use" / "data"; }

std::string ProgramPath(const char* variable, const char* built) {
  const char* chosen = std::getenv(variable);
  // A variable that is set but empty counts as unset.
  return chosen && *chosen ? chosen : built;
}

namespace {

// The launcher's ends of its two pipes, as seen from this process.
int to_launcher = -1;
int from_launcher = -1;
// Stays at -1 when the pipes or the fork fail; RunProgram and StopLauncher take any value not
// above 0 as no launcher.
pid_t launcher = -1;

// A pipe may accept only part of the bytes, so this loops until all are written, and retries when
// a signal interrupts the call.
bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the other end is closed. That ends the launcher's loop, and in RunProgram
    // it counts as a failed run.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A request is a count of texts, then each text as its length and bytes:
// the program, the working directory, the drive letter, the arguments.
bool WriteTexts(int fd, const std::vector<std::string>& texts) {
  const auto count = static_cast<uint32_t>(texts.size());
  if (!WriteAll(fd, &count, sizeof count)) return false;
  for (const std::string& text : texts) {
    const auto length = static_cast<uint32_t>(text.size());
    if (!WriteAll(fd, &length, sizeof length) || !WriteAll(fd, text.data(), text.size())) {
      return false;
    }
  }
  return true;
}

bool ReadTexts(int fd, std::vector<std::string>& texts) {
  uint32_t count = 0;
  if (!ReadAll(fd, &count, sizeof count)) return false;
  texts.assign(count, std::string());
  for (std::string& text : texts) {
    uint32_t length = 0;
    if (!ReadAll(fd, &length, sizeof length)) return false;
    text.resize(length);
    if (!ReadAll(fd, text.data(), length)) return false;
  }
  return true;
}

// In the launcher's child: becomes the program, or ends with 127.
[[noreturn]] void Exec(const std::vector<std::string>& request) {
  const std::string& program = request[0];
  const int null = open("/dev/null", O_RDWR);
  if (null < 0 || chdir(request[1].c_str()) != 0) _exit(127);
  // Standard input is at its end at once and standard output is discarded; standard error stays as
  // inherited.
  dup2(null, 0);
  dup2(null, 1);
  setenv("STORMHOLD_DRIVE", request[2].c_str(), 1);
  unsetenv(("STORMHOLD_DRIVE_" + request[2]).c_str());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  // Arguments start at index 3, after program, directory and drive. The pointers borrow from
  // `request`, which outlives the execv call.
  for (size_t i = 3; i < request.size(); ++i) argv.push_back(const_cast<char*>(request[i].c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  // _exit, not exit: this forked copy must not run the benchmark process's exit handlers or flush
  // its copied stdio buffers.
  _exit(127);
}

// The launcher: one run per request, answered with its RunResult, until
// this process closes the pipe.
[[noreturn]] void Launch(int requests, int replies) {
  std::vector<std::string> request;
  while (ReadTexts(requests, request)) {
    RunResult result;
    if (request.size() >= 3) {
      const pid_t child = fork();
      if (child == 0) Exec(request);
      // The child's own usage, not RUSAGE_CHILDREN: that would give the
      // largest peak of every run so far.
      int status = 0;
      rusage usage{};
      if (child > 0 && wait4(child, &status, 0, &usage) == child) {
        // A program killed by signal 9 gives 137.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        const auto seconds = [](const timeval& t) {
          return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        result.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
        result.peak_bytes = static_cast<int64_t>(usage.ru_maxrss) * 1024;  // counted in KiB
      }
    }
    // Sent even when nothing ran, with status still -1, because the caller is waiting for a reply.
    // Raw bytes suffice since both ends are the same forked program.
    if (!WriteAll(replies, &result, sizeof result)) break;
  }
  _exit(0);
}

void StartLauncher() {
  int requests[2];
  int replies[2];
  // Close-on-exec keeps the pipe ends out of the programs being timed.
  if (pipe2(requests, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0) return;
  launcher = fork();
  if (launcher == 0) {
    // While the launcher held its own copy of this write end, it would never see the pipe close,
    // and StopLauncher would wait forever.
    close(requests[1]);
    close(replies[0]);
    Launch(requests[0], replies[1]);
  }
  close(requests[0]);
  close(replies[1]);
  to_launcher = requests[1];
  from_launcher = replies[0];
}

void StopLauncher() {
  if (launcher <= 0) return;
  // Must come before waitpid: closing the request pipe is what tells the launcher to exit.
  close(to_launcher);
  close(from_launcher);
  waitpid(launcher, nullptr, 0);
}

}  // namespace

RunResult RunProgram(const std::string& program, const fs::path& root,
                     const std::vector<std::string>& args, char drive) {
  std::vector<std::string> request = {program, root.string(), std::string(1, drive)};
  request.insert(request.end(), args.begin(), args.end());
  RunResult result;
  if (launcher <= 0 || !WriteTexts(to_launcher, request) ||
      !ReadAll(from_launcher, &result, sizeof result)) {
    // Drops a partly read reply, so a failed exchange reports status -1 and no usage.
    result = RunResult{};
  }
  return result;
}

void Add(Usage& usage, const RunResult& run) {
  usage.cpu_seconds += run.cpu_seconds;
  // Time adds up but memory takes the larger value: peaks of 5 and 8 MiB give 8, not 13.
  usage.peak_bytes = std::max(usage.peak_bytes, run.peak_bytes);
}

bool TimedRun(benchmark::State& state, const std::string& name, const std::string& program,
              const fs::path& root, Usage& usage, const std::vector<std::string>& args,
              char drive) {
  const RunResult run = RunProgram(program, root, args, drive);
  // Runs before the status check, so the timer is paused on failure too.
  state.PauseTiming();
  Add(usage, run);
  if (run.status == 0) return true;
  state.SkipWithError((name + " did not end with status 0").c_str());
  return false;
}

void Report(benchmark::State& state, const std::string& name, const Usage& usage) {
  // kAvgIterations divides the summed time by the iteration count, which gives the time per run.
  state.counters[name + "_cpu_s"] =
      benchmark::Counter(usage.cpu_seconds, benchmark::Counter::kAvgIterations);
  state.counters["peak_rss"] =
      benchmark::Counter(static_cast<double>(usage.peak_bytes), benchmark::Counter::kDefaults,
                         benchmark::Counter::kIs1024);
}

int Main(int argc, char** argv) {
  StartLauncher();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopLauncher();
  return 0;
}

}  // namespace bench
