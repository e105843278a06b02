// stormhold-upgrade: the sysop's one command for taking a board from .12 to
// .13 with the converters, and back.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "upgrade/output.h"
#include "upgrade/owner.h"
#include "upgrade/terminal.h"
#include "upgrade/upgrade.h"

using namespace upgrade;

namespace {

const char* kName = "stormhold-upgrade";

// Shown under the main help; each subcommand's own footer repeats the part that concerns it, so a
// changed status has to be changed here and in kSubcommands.
const char* kStatuses =
    "\nExit status:\n"
    "  0  done: the board is complete and verified (check: the run can go ahead; undo: the board "
    "is back)\n"
    "  1  check found a problem; run refused and changed nothing\n"
    "  2  the command line was wrong\n"
    "  3  a converter did not end cleanly; the run stopped (undo, or fix and run again)\n"
    "  4  the run was interrupted by ESC, Ctrl-C or a stop signal\n"
    "  5  undo refused or could not finish\n"
    "  6  verify found differences\n"
    "  7  another run or undo is at work on the board; nothing was changed\n"
    "\nLogs and backups are in the board's data directory, folder upgrade/.\n"
    "`stormhold-upgrade help SUBCOMMAND` tells more of each.\n";

// One row drives three things: whether a word is accepted, which suggestions are offered, and what
// main registers with the parser. `help` has no row because it does no work on a board, so the
// functions below add it by hand.
struct Subcommand {
  const char* name;
  const char* description;
  const char* statuses;  // the exit statuses it gives
};

const Subcommand kSubcommands[] = {
    {"check",
     "Change nothing: say which state the board is in, run every check that would make a "
     "converter refuse, fail or do damage, and tell what the run will do.",
     "0 the run can go ahead, 1 a problem, 4 stopped"},
    {"run",
     "Check, back up what the converters overwrite, then run QUORIN, VESTOR and PELLAM, verify, "
     "and sum up.",
     "0 complete and verified, 1 refused, 3 a converter failed, 4 stopped, 6 differences, 7 busy"},
    {"verify",
     "Read only: compare the converted board with its .old files and name every difference.",
     "0 everything agrees, 1 no board, 4 stopped, 6 differences"},
    {"undo", "Put the board back as it was before `run`, byte for byte and name for name.",
     "0 the board is back (or nothing to undo), 4 stopped, 5 refused or failed, 7 busy"},
};

// The match is exact, case included: `Check` is refused here and then comes back from Nearest as
// the suggestion `check`.
bool IsSubcommand(const std::string& word) {
  if (word == "help") return true;
  for (const Subcommand& s : kSubcommands)
    if (word == s.name) return true;
  return false;
}

// The subcommand a mistyped word most likely meant: the same but for case,
// or at most two edits away; "" when none is that near.
std::string Nearest(const std::string& word) {
  std::vector<std::string> candidates;
  for (const Subcommand& s : kSubcommands) candidates.push_back(s.name);
  candidates.push_back("help");
  std::string best;
  // With the strict comparison below, 3 admits at most two edits. `rnu` is two edits from `run`
  // and is suggested. On a tie the earlier candidate stays.
  size_t best_distance = 3;
  for (const std::string& c : candidates) {
    // The candidates are lower case, so a word that differs in case alone is answered at once,
    // without measuring distances.
    if (LowerCase(word) == c) return c;
    const size_t d = EditDistance(LowerCase(word), c);
    if (d < best_distance && d < c.size()) {
      best_distance = d;
      best = c;
    }
  }
  return best;
}

// Writes to stderr, so a script reading standard output gets no stray text there, and hands back
// the status so that callers can return the call itself.
int UsageError(const std::string& line) {
  std::fprintf(stderr,
               "%s: %s\nUsage: %s [-q | -v] [--json] SUBCOMMAND [OPTIONS] [BOARD]; "
               "`%s help` lists the subcommands.\n",
               kName, line.c_str(), kName, kName);
  return kStatusUsage;
}

// Asked at the moment of printing, so the help follows the terminal's present width.
int HelpWidth() { return TerminalColumns(); }

int PrintHelp(const CLI::App* app) {
  // The formatter itself: App::help() would give the parsed subcommand's.
  const std::string text = app->get_formatter()->make_help(
      app, app->get_parent() == nullptr ? kName : std::string(kName) + " " + app->get_name(),
      CLI::AppFormatMode::Normal);
  std::fputs(WrappedText(text, HelpWidth()).c_str(), stdout);
  // Output to a file or pipe is buffered, so a full disk may show up no earlier than at the flush.
  // Help that could not be written must not end with status 0.
  return std::fflush(stdout) == 0 ? kStatusComplete : kStatusProblem;
}

// The first word that is not an option: what the sysop gave as the subcommand.
std::string FirstWord(int argc, char** argv) {
  // Words with a dash can be skipped because the options accepted before a subcommand are flags
  // without a value; a global option that took a value would have that value mistaken for the
  // subcommand.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // After `--` the next word counts as the subcommand even if it begins with a dash.
    if (a == "--") return i + 1 < argc ? argv[i + 1] : "";
    // An empty argument is returned as it is; main then sees no word and leaves the complaint to
    // the parser.
    if (a.empty() || a[0] != '-') return a;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // Looked at before the parser runs, so that a mistyped subcommand gets a suggestion instead of
  // the parser's general message. It also means that `-h` followed by an unknown word is a usage
  // error, not a help page.
  const std::string first = FirstWord(argc, argv);
  if (!first.empty() && !IsSubcommand(first)) {
    const std::string near = Nearest(first);
    return UsageError("`" + Harmless(first) + "` is no subcommand" +
                      (near.empty() ? "." : "; did you mean `" + near + "`?"));
  }

  CLI::App app{
      "Upgrades a Stormhold board's data files from .12 to .13 with QUORIN, VESTOR and "
      "PELLAM, proves the result, and can put the board back.",
      kName};
  app.footer(kStatuses);
  app.fallthrough();  // the global options after the subcommand too
  app.set_help_flag("-h,--help", "print this help and end");
  const std::string version = std::string(kName) + " (Stormhold upgrade suite) " STORMHOLD_VERSION;
  app.set_version_flag("-V,--version", version, "print the version and end");

  // The parser keeps references to these fields and fills them during parse, so this object has to
  // be declared before the options are bound and live as long as `app` is used.
  Options options;
  app.add_flag("--json", options.json, "print one JSON document, nothing else on standard output");
  app.add_flag("-q,--quiet", options.quiet, "print only errors and the last line");
  app.add_flag("-v,--verbose", options.verbose,
               "also print each step the log records, as it is recorded");

  const char* board_help = "the directory that holds bbs/, or bbs/sys_use/data itself (default: .)";
  std::map<std::string, CLI::App*> subs;
  for (const Subcommand& s : kSubcommands) {
    CLI::App* sub = app.add_subcommand(s.name, s.description);
    // The subcommands share one board field. The check returns an error text to refuse a value and
    // an empty string to accept it, so a quoted but unset shell variable is a usage error, not a
    // board.
    sub->add_option("BOARD", options.board, board_help)->check([](const std::string& value) {
      return value.empty() ? std::string(
                                 "the board may not be an empty word (give . for the "
                                 "working directory)")
                           : std::string();
    });
    sub->footer(std::string("\nExit status: ") + s.statuses +
                "; 2 the command line was wrong. `stormhold-upgrade --help` has them all.\n"
                "-q, -v and --json may come before or after the subcommand.\n");
    sub->set_version_flag("-V,--version", version, "print the version and end");
    subs[s.name] = sub;
  }
  CLI::App* help = app.add_subcommand("help", "Print the help of the command or of a subcommand.");
  std::string help_on;
  help->add_option("SUBCOMMAND", help_on, "check, run, verify or undo");

  subs["check"]->add_flag("--live", options.live,
                          "other processes holding the board's files are no problem");
  subs["run"]->add_flag("--live", options.live,
                        "convert while other processes (the board's nodes) hold the board's files");
  // The range runs from one second to one day; 0 is refused as a usage error.
  subs["run"]
      ->add_option("--nodes-wait", options.nodes_wait_seconds,
                   "with --live: seconds the switch to .13 waits for the .12 nodes to end (600)")
      ->check(CLI::Range(1, 86400));
  subs["undo"]->add_flag("--live", options.live,
                         "undo while other processes hold the board's files");
  subs["undo"]->add_flag("--keep-posts", options.keep_posts,
                         "put the headers posted since the run back at the end of messages.hdr "
                         "(areas and groups, which .12 cannot hold, still need --discard)");
  subs["undo"]->add_flag(
      "--discard", options.discard,
      "undo although the converters' files changed since the run (posted headers, edited areas "
      "and groups): those changes are lost");
  subs["undo"]->add_flag("--dry-run", options.dry_run,
                         "change nothing: list what undo would put back, remove, and lose, and "
                         "end with the status undo would give");

  // Order matters among the handlers: the help and version exceptions derive from ParseError, so
  // the general handler placed first would swallow them.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The loop returns in its first pass: `run --help` prints the page for `run`, and with no
    // subcommand parsed the main page follows.
    for (CLI::App* sub : app.get_subcommands()) return PrintHelp(sub);
    return PrintHelp(&app);
  } catch (const CLI::CallForVersion&) {
    std::printf("%s\n", version.c_str());
    return std::fflush(stdout) == 0 ? kStatusComplete : kStatusProblem;
  } catch (const CLI::ParseError& e) {
    // Some parser exceptions stand for success; those are left to the library. The others become
    // status 2 in place of the library's own exit codes, which the status table does not list.
    if (e.get_exit_code() == 0) return app.exit(e);
    return UsageError(e.what());
  }
  // The parser is not told that a subcommand is required, so `-q` alone gets through it and is
  // caught here.
  if (app.get_subcommands().empty()) return UsageError("a subcommand is required.");
  if (options.quiet && options.verbose) return UsageError("-q and -v exclude each other.");
  // Help is answered before the board is touched. The parsed subcommands come first because `help
  // undo` marks `undo` as parsed and may leave help_on empty.
  if (help->parsed()) {
    // `help undo`: the word is taken for the subcommand it names.
    for (const auto& [name, sub] : subs)
      if (sub->parsed()) return PrintHelp(sub);
    if (help_on.empty()) return PrintHelp(&app);
    if (help_on == "help") return PrintHelp(help);
    if (subs.count(help_on) == 0) {
      const std::string near = Nearest(help_on);
      return UsageError("`" + Harmless(help_on) + "` is no subcommand" +
                        (near.empty() || near == "help" ? "." : "; did you mean `" + near + "`?"));
    }
    return PrintHelp(subs[help_on]);
  }
  // Set before the work starts, so that the first message already obeys -q or -v.
  ScreenVerbosity(options.quiet     ? Verbosity::kQuiet
                  : options.verbose ? Verbosity::kVerbose
                                    : Verbosity::kNormal);
  if (!WorkAsBoardOwner(options)) return kStatusProblem;
  // One of the four must be parsed by now: `help` and a missing subcommand have returned above.
  // That is why undo can be the last branch without a test.
  const int status = subs["check"]->parsed()    ? CheckCommand(options)
                     : subs["run"]->parsed()    ? RunCommand(options)
                     : subs["verify"]->parsed() ? VerifyCommand(options)
                                                : UndoCommand(options);
  // With --json standard output has to stay one document, so the closing line is left out.
  if (!options.json) ScreenLastLine();
  return status;
}
