// The four subcommands and what they share: the log, the check's findings,
// the verification, the exit statuses.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "upgrade/board.h"
#include "upgrade/progress.h"

namespace upgrade {

// Exit statuses, the same for every subcommand.
constexpr int kStatusComplete = 0;     // done, and (run, verify) the board agrees
constexpr int kStatusProblem = 1;      // check found a problem; run refused, wrote nothing
constexpr int kStatusUsage = 2;        // the command line was wrong
constexpr int kStatusConverter = 3;    // a converter did not end cleanly; the run stopped
constexpr int kStatusInterrupted = 4;  // ESC, Ctrl-C or a stop signal ended the run
constexpr int kStatusUndo = 5;         // undo refused or could not finish
constexpr int kStatusDifferent = 6;    // verify found differences
constexpr int kStatusBusy = 7;         // another run or undo holds the board

struct Options {
  std::string board = ".";
  bool json = false;
  bool quiet = false;    // only errors and the last line
  bool verbose = false;  // the log's steps on the screen too
  bool live = false;
  int nodes_wait_seconds = 600;  // run --live: how long the switch waits for the .12 nodes
  bool discard = false;          // undo: lose what changed since the run
  bool keep_posts = false;       // undo: headers posted since the run back into messages.hdr
  bool dry_run = false;          // undo: say what would be done, change nothing
};

// One log file per command in the board's data directory, written as it goes.
struct Log {
  std::string path;     // "" when it could not be made
  std::string problem;  // why not
};
Log LogStart(const Board& board, const std::string& command);
void LogLine(const Log& log, const std::string& line);  // with the time in front
// The log as the output names it: its path, with "(incomplete: <why>)" once
// a write to it failed (a full disk), or "not written: <why>".
std::string LogShown(const Log& log);
void LogText(const Log& log, const std::string& label, const std::string& text);  // indented
// Another process's output, as it wrote it: its backslashes escaped too.
void LogOutput(const Log& log, const std::string& label, const std::string& text);

// --- one command at a time -------------------------------------------------

// The board's lock, in the command's folder: `run` and `undo` hold it for
// their whole life, and the kernel lets go of it when they die.
struct BoardLock {
  int fd = -1;          // held while not -1
  bool busy = false;    // another command holds it
  std::string holder;   // who: "process 123 (run, started ...)"
  std::string problem;  // why it could not be taken, when not busy
};
BoardLock TakeBoardLock(const Board& board, const std::string& command);
// "" when no run or undo holds the board, else who does.
std::string CommandInProgress(const Board& board);
// Says why `command` refuses on a lock it could not take; the exit status.
int LockRefusal(const std::string& command, const Board& board, const BoardLock& lock, bool json,
                int failure_status);

// --- check ------------------------------------------------------------------

struct CheckItem {
  std::string name;
  bool ok = true;
  std::string detail;  // what was found
  std::string advice;  // what to do, for a problem
};

struct AreaPlan {
  std::string file;             // msgs0005.hdr
  int64_t headers = 0;          // that go there
  int64_t existing_bytes = -1;  // -1 when the file is new
};

struct Plan {
  int64_t users = 0;
  int old_groups = 0;
  int level_groups = 0;
  int groups = 0;  // with group 1
  int64_t areas = 0;
  int64_t echo_records = 0;
  int echo_names_matching = 0;
  int64_t headers = 0;
  std::vector<AreaPlan> area_files;  // largest first
  int64_t existing_area_files = 0;
  int64_t bytes_to_write = 0;
  int64_t backup_bytes = 0;
  int64_t free_bytes = -1;
};

struct CheckReport {
  Board board;
  StepState quorin, vestor, pellam;
  std::string state;
  std::vector<CheckItem> items;
  std::vector<Holder> holders;
  Plan plan;
  bool can_run = false;
  bool nothing_to_do = false;
  bool stopped = false;  // ESC or a stop signal ended its reading part way
};

// `locked`: the caller holds the board's lock (run), so no other command is at work.
CheckReport CheckBoard(const std::string& given, bool live, bool locked = false);
void PrintCheck(const CheckReport& report, const Log& log);
std::string CheckText(const CheckReport& report);  // the same lines, for the log
nlohmann::json CheckJson(const CheckReport& report);

// --- verify -----------------------------------------------------------------

struct Difference {
  std::string file;
  std::string what;
};

struct VerifyReport {
  std::string state;
  std::vector<std::string> verified;    // one line per converter that was checked
  std::vector<Difference> differences;  // about 100 named, then counts per file
  int64_t difference_count = 0;         // named or not
  bool stopped = false;                 // ESC, Ctrl-C or a stop signal ended it early
  StopPoint stop;                       // and how far it had read then
  // What was posted since the run, beyond its record, in good form: per
  // file, how many records.
  struct Posted {
    std::string file;
    int64_t records = 0;
    std::string unit;  // "headers", "areas", "users": a plural ending in s
  };
  std::vector<Posted> posted;
};

// The sizes the area files had before the split (lower-case names), when a
// run's backup knows them.
struct AreaSizes {
  bool known = false;
  std::map<std::string, int64_t> sizes;
  // The newest run's record of the files the converters wrote, as it left
  // them ("msgbases.dat", "ma/msgs0001.hdr", lower case): what lies beyond
  // is posted since the run.
  bool after_known = false;
  std::map<std::string, int64_t> after;
  std::map<std::string, std::string> after_hashes;  // of those bytes
};

// Reads only.
VerifyReport VerifyBoard(const Board& board, const AreaSizes& before);

// verify in the converters' order, one converter's files at a time, so
// that a run may read one converter's files while the next converter
// works on its own. The parts, each given the board as it is once its
// converter is done, and then VerifyEnd, make the report VerifyBoard makes.
enum class VerifyPart { kGroups, kAreas, kHeaders };
struct VerifyTally {
  int named = 0;  // difference lines so far
  int counted_files = 0;
  int64_t more_files = 0, more_differences = 0;
  int64_t bytes = 0;  // read so far
  int64_t next_look = 0;
  bool quiet = false;  // no progress shown (a converter's is on the screen)
};
void VerifyBoardPart(const Board& board, const AreaSizes& before, VerifyPart part,
                     VerifyReport* report, VerifyTally* tally);
void VerifyStart(const Board& board, VerifyReport* report);  // the state, the phase shown
void VerifyEnd(VerifyReport* report, const VerifyTally& tally);
nlohmann::json VerifyJson(const VerifyReport& report);
std::string VerifyText(const VerifyReport& report);

// The area-file sizes before the newest run, from its manifest.
AreaSizes AreaSizesBeforeRun(const Board& board);

// --- the subcommands ----------------------------------------------------------

int CheckCommand(const Options& options);
int RunCommand(const Options& options);
int VerifyCommand(const Options& options);
int UndoCommand(const Options& options);

// Where the run's backups lie: data/upgrade/run-<n>, oldest first.
std::vector<std::string> BackupFolders(const Board& board);
std::string OwnFolder(const Board& board);

}  // namespace upgrade
