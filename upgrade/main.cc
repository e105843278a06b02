// stormhold-upgrade: the sysop's one command for taking a board from .12 to
// .13 with the converters, and back.
#include <CLI/CLI.hpp>

#include "upgrade/owner.h"
#include "upgrade/upgrade.h"

using namespace upgrade;

namespace {

// Both the app and each subcommand print this as their footer, so help at either level ends with
// it. The numbers are written out by hand: a status constant that changes must be changed here
// too.
const char* kStatuses =
    "\nExit status:\n"
    "  0  done: the board is complete and verified (check: the run can go ahead)\n"
    "  1  check found a problem; run refused and changed nothing\n"
    "  2  the command line was wrong\n"
    "  3  a converter did not end cleanly; the run stopped (undo, or fix and run again)\n"
    "  4  the run was interrupted by ESC, Ctrl-C or a stop signal\n"
    "  5  undo refused or could not finish\n"
    "  6  verify found differences\n"
    "  7  another run or undo is at work on the board; nothing was changed\n"
    "\nLogs and backups are in the board's data directory, folder upgrade/.\n";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Upgrades a Stormhold board's data files from .12 to .13 with QUORIN, VESTOR and "
      "PELLAM, proves the result, and can put the board back.",
      "stormhold-upgrade"};
  app.footer(kStatuses);
  app.set_version_flag(
      "--version", std::string("stormhold-upgrade (Stormhold upgrade suite) ") + STORMHOLD_VERSION);
  // Exactly one subcommand must be given. The dispatch at the end of main relies on it: when the
  // first three were not parsed, it can only be undo.
  app.require_subcommand(1);

  // The parser keeps references to these fields and fills them during parse, so the struct has to
  // outlive it. All four subcommands share it; a flag not registered for a subcommand keeps its
  // default.
  Options options;
  const char* board_help = "the directory that holds bbs/, or bbs/sys_use/data itself (default: .)";
  CLI::App* check = app.add_subcommand(
      "check",
      "Change nothing: say which state the board is in, run every check that would make a "
      "converter refuse, fail or do damage, and tell what the run will do.");
  CLI::App* run = app.add_subcommand(
      "run",
      "Check, back up what the converters overwrite, then run QUORIN, VESTOR and PELLAM, "
      "verify, and sum up.");
  CLI::App* verify = app.add_subcommand(
      "verify",
      "Read only: compare the converted board with its .old files and name every difference.");
  CLI::App* undo = app.add_subcommand(
      "undo", "Put the board back as it was before `run`, byte for byte and name for name.");
  // BOARD is not marked as required: left out, options.board keeps the value it started with.
  for (CLI::App* sub : {check, run, verify, undo}) {
    sub->add_option("BOARD", options.board, board_help);
    sub->footer(kStatuses);
  }
  for (CLI::App* sub : {check, run, verify})
    sub->add_flag("--json", options.json, "print one JSON document");
  undo->add_flag("--json", options.json, "print one JSON document");
  // verify gets no --live, so giving it one is a usage error.
  check->add_flag("--live", options.live,
                  "other processes holding the board's files are no problem");
  run->add_flag("--live", options.live,
                "convert while other processes (the board's nodes) hold the board's files");
  undo->add_flag("--live", options.live, "undo while other processes hold the board's files");
  undo->add_flag(
      "--discard", options.discard,
      "undo although the converters' files changed since the run (posted headers, edited areas "
      "and groups): those changes are lost");
  undo->add_flag("--dry-run", options.dry_run,
                 "change nothing: list what undo would put back, remove, and lose");

  // --help and --version arrive as a ParseError too. app.exit prints what is due and returns 0 for
  // those two; a real mistake gives a code of the library's own, such as 106 for a missing
  // subcommand, which is folded into kStatusUsage.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kStatusUsage;
  }
  // Needs the parsed options and comes before any command starts; when it fails, no command runs.
  if (!WorkAsBoardOwner(options)) return kStatusProblem;
  if (check->parsed()) return CheckCommand(options);
  if (run->parsed()) return RunCommand(options);
  if (verify->parsed()) return VerifyCommand(options);
  return UndoCommand(options);
}
