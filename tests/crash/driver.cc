/*
 * Starts converters, either under the preloaded interposer or with a signal sent after a delay,
 * and compares the boards they leave. RunUnder turns a Plan into environment variables and reads
 * the counts and the trace back from scratch files, which outlast a killed process. Snapshot
 * reduces a directory tree to a sorted map of strings, so that Diff can compare two boards entry
 * by entry. StopPoints chooses which calls to interrupt, and ParallelFor spreads jobs over
 * threads.
 */
#include "tests/crash/driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <thread>

extern char** environ;

namespace crash {

bool Sanitized() {
#ifdef CRASH_SANITIZED
  return true;
#else
  return false;
#endif
}

namespace {

// An ASan program refuses to start when a library is preloaded before the
// sanitizer's runtime; set before any test starts a process.
const bool asan_order_relaxed = [] {
  if (!Sanitized()) return false;
  // Options already set are kept and ours goes after them: "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0".
  const char* old = std::getenv("ASAN_OPTIONS");
  std::string v = old && *old ? std::string(old) + ":" : "";
  setenv("ASAN_OPTIONS", (v + "verify_asan_link_order=0").c_str(), 1);
  return true;
}();

}  // namespace

// The options come by value, so the variables added here do not reach the caller's copy. A zero
// stop_at, fault_at, fail_at or hook_at leaves its group of variables unset, which the interposer
// takes as no such event.
Outcome RunUnder(const std::string& exe, board::RunOptions options, const std::string& board_dir,
                 const Plan& plan) {
  board::TempDir scratch;  // outside the board, so its files never count
  const std::string count_file = scratch.path + "/count";
  const std::string trace_file = scratch.path + "/trace";
  auto& env = options.env;
  env.push_back({"LD_PRELOAD", CRASH_INTERPOSER_PATH});
  env.push_back({"CRASH_BOARD", board_dir});
  env.push_back({"CRASH_COUNT", count_file});
  if (plan.trace) env.push_back({"CRASH_TRACE", trace_file});
  if (plan.stop_at) {
    env.push_back({"CRASH_STOP_AT", std::to_string(plan.stop_at)});
    env.push_back({"CRASH_STOP_MODE", plan.stop_mode.empty() ? "kill" : plan.stop_mode});
  }
  if (plan.fault_at) {
    env.push_back({"CRASH_FAULT_AT", std::to_string(plan.fault_at)});
    env.push_back({"CRASH_FAULT", plan.fault});
    if (plan.sticky) env.push_back({"CRASH_FAULT_STICKY", "1"});
  }
  if (plan.fail_at) {
    env.push_back({"CRASH_FAIL_CALL", plan.fail_call});
    env.push_back({"CRASH_FAIL_AT", std::to_string(plan.fail_at)});
    env.push_back({"CRASH_FAIL_ERRNO", plan.fail_errno});
    if (plan.fail_sticky) env.push_back({"CRASH_FAIL_STICKY", "1"});
    if (!plan.fail_file.empty()) env.push_back({"CRASH_FAIL_FILE", plan.fail_file});
  }
  // The power settings matter only with stop mode "power"; in the other modes the interposer plays
  // no power cut.
  if (!plan.power_data.empty()) env.push_back({"CRASH_POWER_DATA", plan.power_data});
  if (!plan.power_meta.empty()) env.push_back({"CRASH_POWER_META", plan.power_meta});
  if (plan.self_only) env.push_back({"CRASH_SELF_ONLY", "1"});
  if (plan.power_seed) env.push_back({"CRASH_POWER_SEED", std::to_string(plan.power_seed)});
  if (!plan.power_lose.empty()) env.push_back({"CRASH_POWER_LOSE", plan.power_lose});
  if (plan.hook_at) {
    env.push_back({"CRASH_HOOK_AT", std::to_string(plan.hook_at)});
    env.push_back({"CRASH_HOOK", plan.hook});
    if (!plan.hook_read.empty()) env.push_back({"CRASH_HOOK_READ", plan.hook_read});
  }
  Outcome o;
  o.run = board::Run(exe, options);
  const std::string counts = board::ReadFile(count_file);
  // This is the interposer's slot order: calls, writes, the kinds in the order of its CallKind,
  // then the hooked reads. Reordering one side alone would put counts into the wrong fields.
  uint64_t* slots[] = {&o.calls, &o.writes, &o.flushes,     &o.reads,
                       &o.locks, &o.opens,  &o.hooked_reads};
  // Slots past the end of the file keep their zero: 16 bytes fill calls and writes alone.
  for (size_t i = 0; i < std::size(slots) && (i + 1) * sizeof(uint64_t) <= counts.size(); ++i) {
    std::memcpy(slots[i], counts.data() + i * sizeof(uint64_t), sizeof(uint64_t));
  }
  if (plan.trace) o.trace = board::ReadFile(trace_file);
  return o;
}

board::RunResult RunAndSignal(const std::string& exe, const board::RunOptions& options, int signal,
                              long micros) {
  board::TempDir scratch;  // the output goes to files: no pipe to drain
  const std::string out = scratch.path + "/out", err = scratch.path + "/err";
  std::vector<std::string> env_strings;
  // The child gets this process's environment without its STORMHOLD_ variables, so a setting in
  // the tester's shell cannot change the run; those from the options are added below.
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "STORMHOLD_", 10) != 0) env_strings.emplace_back(*e);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into env_strings, which must not grow from here on. Everything is built
  // before the fork because the child of a process with several threads may call only
  // async-signal-safe functions until execve.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{exe};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Status 126 marks a failed setup and 127 a failed exec, as in a shell. _exit leaves alone the
    // exit handlers and buffered output copied from the parent.
    if (in < 0 || o < 0 || e < 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    // A relative exe is looked up from the new directory, since execve comes after this.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  board::RunResult r;
  if (pid < 0) return r;
  // The delay runs from the fork, so a very short one can strike before execve. A child that has
  // already ended stays a zombie until waitpid, so its pid cannot have passed to another process.
  usleep(static_cast<useconds_t>(micros));
  kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is reported as a shell does it: SIGKILL, signal 9, gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = board::ReadFile(out);
  r.err = board::ReadFile(err);
  return r;
}

// The walk ends quietly at the first error, so a root that cannot be opened gives an empty map.
// Links to directories are recorded but not entered.
Tree Snapshot(const std::string& root) {
  Tree t;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    // The root must come without a trailing slash: with "/t/b", the path "/t/b/ma/x" gives "ma/x".
    const std::string rel = path.substr(root.size() + 1);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_size > (int64_t{16} << 20)) {
      // A large (sparse) input is not read: any write to it changes its
      // size, its modification or its change time.
      t[rel] = "big:" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
               std::to_string(st.st_ctim.tv_nsec);
    } else if (S_ISREG(st.st_mode)) {
      t[rel] = "file:" + board::ReadFile(path);
    } else if (S_ISDIR(st.st_mode)) {
      t[rel] = "dir";
    } else if (S_ISLNK(st.st_mode)) {
      t[rel] = "link:" + fs::read_symlink(path, ec).string();
    } else if (S_ISFIFO(st.st_mode)) {
      t[rel] = "fifo";
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      t[rel] = "device:" + std::to_string(st.st_rdev);
    } else {
      t[rel] = "other";
    }
  }
  return t;
}

namespace {

std::string Describe(const std::string& entry) {
  if (entry.rfind("file:", 0) != 0) return entry;
  const std::string bytes = entry.substr(5);
  std::string s = "file of " + std::to_string(bytes.size()) + " bytes";
  if (bytes.size() <= 48) s += " \"" + board::Visible(bytes) + "\"";
  return s;
}

std::string FirstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return "first difference at byte " + std::to_string(i < 5 ? 0 : i - 5);
}

}  // namespace

// The first pass finds missing and changed entries, the second the extra ones. Each difference is
// counted but six are printed: nine give six lines and "and 3 more".
std::string Diff(const Tree& want, const Tree& got) {
  std::string out;
  int shown = 0;
  auto note = [&](const std::string& line) {
    if (++shown <= 6) out += "  " + line + "\n";
  };
  for (const auto& [name, entry] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      note(name + ": missing (want " + Describe(entry) + ")");
    } else if (it->second != entry) {
      std::string line = name + ": " + Describe(it->second) + ", want " + Describe(entry);
      if (entry.rfind("file:", 0) == 0 && it->second.rfind("file:", 0) == 0) {
        line += ", " + FirstDifference(entry.substr(5), it->second.substr(5));
      }
      note(line);
    }
  }
  for (const auto& [name, entry] : got) {
    if (!want.count(name)) note(name + ": extra (" + Describe(entry) + ")");
  }
  if (shown > 6) out += "  and " + std::to_string(shown - 6) + " more\n";
  return out;
}

// The key ends in a space and is compared only at line starts, so call 1 does not match the line
// of call 12 or a number inside a path.
std::string TraceLine(const std::string& trace, uint64_t k) {
  const std::string key = std::to_string(k) + " ";
  size_t at = 0;
  while (at < trace.size()) {
    size_t end = trace.find('\n', at);
    if (end == std::string::npos) end = trace.size();
    if (trace.compare(at, key.size(), key) == 0) return trace.substr(at, end - at);
    at = end + 1;
  }
  return "";
}

// The threads draw indexes from one shared counter, so each index is run once, in no fixed order
// across threads. An unknown processor count is taken as 2. An exception that leaves fn ends the
// whole program.
void ParallelFor(int n, const std::function<void(int)>& fn, int threads) {
  if (threads <= 0) {
    unsigned hw = std::thread::hardware_concurrency();
    threads = static_cast<int>(std::clamp(hw == 0 ? 2u : hw, 2u, 8u));
  }
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < n; i = next++) fn(i);
    });
  }
  for (auto& th : pool) th.join();
}

// A kind not listed here, "call" among them, gives the total of state-changing calls.
uint64_t CallsOfKind(const Outcome& o, const std::string& kind) {
  if (kind == "flush") return o.flushes;
  if (kind == "read") return o.reads;
  if (kind == "lock") return o.locks;
  if (kind == "open") return o.opens;
  if (kind == "write") return o.writes;
  return o.calls;
}

std::vector<uint64_t> StopPoints(uint64_t last) {
  std::vector<uint64_t> ks;
  const uint64_t stride = Sanitized() ? 5 : 1;
  // last + 1 is the exit, after the last call.
  for (uint64_t k = 1; k <= last + 1; ++k) {
    // With stride 1 both remainders are 0 and every point is taken. With stride 5 and last = 20
    // the points are 1, 6, 11, 16, 19, 20 and 21.
    if (k % stride == 1 % stride || k + 3 > last + 1) ks.push_back(k);
  }
  return ks;
}

}  // namespace crash
