// ESC and SIGTERM in the middle of one large file: the backup's copy and
// hash, check's reading, undo's hash. The crash interposer runs the stop
// (a signal, or ESC written into the command's input) before one chosen
// read of that file and counts the reads after it: the command answers at
// the next piece, not at the file's end, leaves the board as it was
// before that phase, and the same command given again finishes the job.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/crash/driver.h"
#include "tests/support/upgrade.h"

namespace {

namespace fs = std::filesystem;
using namespace upgrade_test;

constexpr int64_t kPiece = 1 << 20;  // the command reads and copies in pieces of this size

// The sample board with one large file: usergrps.dat (which the backup
// copies), msgbases.dat (which the backup hashes before VESTOR renames it)
// or messages.hdr (which check reads and undo hashes), made of the
// sample's own records over and over.
int64_t BuildLargeBoard(const std::string& root, const std::string& large) {
  CopySample(root);
  const int64_t want = (crash::Sanitized() ? 8 : 16) * kPiece;
  const std::string path = Data(root) + "/" + large;
  std::string unit = large == "usergrps.dat" ? std::string(4096, 'g') : board::ReadFile(path);
  if (unit.empty()) unit = std::string(136, '\0');
  std::string bytes;
  while (static_cast<int64_t>(bytes.size()) < want) bytes += unit;
  board::WriteFile(path, bytes);
  return static_cast<int64_t>(bytes.size());
}

int64_t Pieces(int64_t size) { return (size + kPiece - 1) / kPiece; }

struct Case {
  const char* name;
  const char* command;
  bool converted_first;  // a run before, so that there is something to undo
  const char* large;     // the large file of the board
  const char* read;      // the name it is read under (after the run: messages.old)
  // The read of it that the stop comes before: the third piece of the
  // phase, after the reads of the phases before it.
  int64_t (*stop_before)(int64_t pieces);
  const char* how_far;  // what the summary says of the phase
  // The stop comes while the converters before PELLAM work: the board is
  // partly converted, and the run's backup is kept for undo.
  bool converting = false;
};

// clang-format off
const Case kCases[] = {
    // Hashed first (every piece), then copied.
    {"the backup's copy", "run", false, "usergrps.dat", "usergrps.dat",
     [](int64_t p) { return p + 3; }, "0 of 1 copy done"},
    // Check only looks at it.
    {"the backup's hash", "run", false, "msgbases.dat", "msgbases.dat",
     [](int64_t) -> int64_t { return 3; }, "files hashed"},
    // Check reads it to its end first; it is hashed beside QUORIN and VESTOR.
    {"the hash beside the converters", "run", false, "messages.hdr", "messages.hdr",
     [](int64_t p) { return p + 1 + 3; }, "", true},
    {"check's reading", "check", false, "messages.hdr", "messages.hdr",
     [](int64_t) -> int64_t { return 3; }, "the check is not complete"},
    {"undo's hash", "undo", true, "messages.hdr", "messages.old",
     [](int64_t) -> int64_t { return 3; }, "Undo stopped by"},
};
// clang-format on

struct Stop {
  const char* name;
  bool key;  // ESC in the command's input, else SIGTERM
};
const Stop kStops[] = {{"SIGTERM", false}, {"ESC", true}};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
void PrintTo(const Stop& s, std::ostream* os) { *os << s.name; }

// The command's standard input is a FIFO that it holds open for writing
// too, so that it never ends; the hook writes ESC into it.
struct Fifo {
  std::string path;
};
bool InputFromFifo(const void* arg) {
  const int fd = open(static_cast<const Fifo*>(arg)->path.c_str(), O_RDWR);
  return fd >= 0 && dup2(fd, 0) == 0;
}

class LongStops : public ::testing::TestWithParam<std::tuple<Case, Stop>> {};

TEST_P(LongStops, AnsweredAtTheNextPieceAndTheCommandGivenAgainFinishes) {
  const Case& c = std::get<0>(GetParam());
  const Stop& s = std::get<1>(GetParam());
  board::TempDir dir, scratch;
  const std::string root = dir.path;
  const int64_t size = BuildLargeBoard(root, c.large);
  const int64_t pieces = Pieces(size);
  if (c.converted_first) {
    ASSERT_EQ(Upgrade({"run", root}).status, 0);
  }
  const Tree before = BoardTree(root);
  const std::vector<std::string> backups_before = Backups(root);

  Fifo fifo{scratch.path + "/keys"};
  ASSERT_EQ(mkfifo(fifo.path.c_str(), 0600), 0);
  crash::Plan plan;
  plan.self_only = true;
  plan.hook_read = std::string("/") + c.read;
  plan.hook_at = static_cast<uint64_t>(c.stop_before(pieces));
  // ESC is read by another thread of the command: the reading one waits a
  // moment here, so that a busy machine cannot let it reach the file's end
  // before the key is seen.
  plan.hook =
      s.key ? "printf '\\033' > '" + fifo.path + "'; sleep 1" : std::string("kill -TERM $PPID");
  board::RunOptions options;
  options.args = {c.command, root};
  options.in_child = InputFromFifo;
  options.in_child_arg = &fifo;
  options.timeout_seconds = 300;
  const crash::Outcome o = crash::RunUnder(UPGRADE_PATH, options, root, plan);

  EXPECT_EQ(o.run.status, 4) << o.run.out << o.run.err;
  EXPECT_NE(o.run.out.find(std::string("Stopping: ") + s.name), std::string::npos) << o.run.out;
  EXPECT_NE(o.run.out.find(c.how_far), std::string::npos) << o.run.out;
  // SIGTERM is seen at the end of the piece in hand; ESC is read by the
  // command's first thread, which may be a few pieces away from the one
  // reading the file, but never at its end.
  // A run stopped once it converts records its end, which reads the
  // file whole once more.
  const int64_t after = c.converting ? pieces + 1 : 0;
  const int64_t end = c.stop_before(pieces) - 3 + pieces + after;
  EXPECT_GE(static_cast<int64_t>(o.hooked_reads), c.stop_before(pieces));
  if (s.key) {
    EXPECT_LT(static_cast<int64_t>(o.hooked_reads), end);
  } else {
    EXPECT_LE(static_cast<int64_t>(o.hooked_reads), c.stop_before(pieces) + 1 + after);
  }
  // The board as the phase found it; a stopped backup is not kept.
  if (c.converting) {
    EXPECT_EQ(Backups(root).size(), backups_before.size() + 1) << o.run.out;
  } else {
    EXPECT_EQ(TreeDiff(before, BoardTree(root)), "");
    EXPECT_EQ(Backups(root), backups_before);
  }

  // Given again, the command does what an uninterrupted one does.
  const board::RunResult again = Upgrade({c.command, root});
  EXPECT_EQ(again.status, 0) << again.out;
  board::TempDir reference;
  BuildLargeBoard(reference.path, c.large);
  if (c.converted_first) {
    ASSERT_EQ(Upgrade({"run", reference.path}).status, 0);
  }
  EXPECT_EQ(Upgrade({c.command, reference.path}).status, 0);
  EXPECT_EQ(TreeDiff(BoardTree(reference.path), BoardTree(root)), "");
}

INSTANTIATE_TEST_SUITE_P(Phases, LongStops,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::ValuesIn(kStops)),
                         [](const ::testing::TestParamInfo<LongStops::ParamType>& info) {
                           std::string name = std::string(std::get<0>(info.param).name) + "_" +
                                              std::get<1>(info.param).name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
