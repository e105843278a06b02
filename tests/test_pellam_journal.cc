// PELLAM's journal in process: how it reads (torn sections, bad counts and
// sums, what names a board, names PELLAM never writes), and the put-back of
// one area file cut short at each of its steps, with a node posting after.
#include "pellam/journal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "lib/fileaccess.h"
#include "tests/support/board.h"
#include "tests/support/pellam_texts.h"

namespace {

using pellam::JournalRead;
using pellam_texts::Header;

// An earlier version's identity: the board by device and inode.
pellam::BoardIdentity SomeBoard() {
  pellam::BoardIdentity id;
  id.by_place = true;
  id.dir_device = 2049;
  id.dir_inode = 77;
  id.hdr_device = 2049;
  id.hdr_inode = 4242;
  id.length = 408;
  id.first_print = 0x0123456789abcdefULL;
  id.last_print = 0xfedcba9876543210ULL;
  return id;
}

// The section that names the board. A journal has to begin with it: the cases below that start
// with area files instead are refused.
const std::string kBoard = pellam::IdentitySection(SomeBoard());
// Three different states: a file that held 136 bytes, one that did not exist, and one that existed
// but was empty. The last two share size 0, so only the existed flag tells them apart. The third
// name has a space inside it, so its line cannot be split at the first space.
const std::string kFiles = pellam::EntrySection(
    {{"msgs0003.hdr", true, 136}, {"msgs0007.hdr", false, 0}, {"msgs 5##.hdr", true, 0}});

// The kept bytes contain a line that looks like a section's end, and then 100 NULs. A reader that
// searched for the next end line, or treated the bytes as a C string, would stop early; it has to
// go by their length. They are 134 bytes, fewer than the 408 between from and to, because a cut
// keeps only part of its range.
pellam::JournalCut SomeCut() {
  pellam::JournalCut c;
  c.name = "msgs0003.hdr";
  c.from = 136;
  c.to = 544;
  c.old_print = 99;
  c.kept = "bytes with\nend 1 00000000\n in them" + std::string(100, '\0');
  return c;
}

TEST(PellamJournalRead, WhatAWholeJournalHolds) {
  const std::string text = kBoard + kFiles + pellam::CutSection(SomeCut());
  const pellam::JournalParse p = pellam::ParseJournal(text);
  ASSERT_EQ(p.result, JournalRead::kWhole) << p.problem;
  EXPECT_EQ(p.journal.identity, SomeBoard());
  // An assertion rather than an expectation, since the lines after it index the entries and would
  // read past the vector if some were absent.
  ASSERT_EQ(p.journal.entries.size(), 3u);
  EXPECT_EQ(p.journal.entries[0].name, "msgs0003.hdr");
  EXPECT_TRUE(p.journal.entries[0].existed);
  EXPECT_EQ(p.journal.entries[0].size, 136);
  EXPECT_FALSE(p.journal.entries[1].existed);
  EXPECT_EQ(p.journal.entries[2].name, "msgs 5##.hdr");
  ASSERT_EQ(p.journal.cuts.size(), 1u);
  EXPECT_EQ(p.journal.cuts[0].kept, SomeCut().kept);
  EXPECT_EQ(p.journal.cuts[0].from, 136);
  EXPECT_EQ(p.journal.cuts[0].to, 544);
  EXPECT_EQ(p.journal.cuts[0].old_print, 99u);
  // whole_bytes is where the last whole section ends, so with nothing torn it equals the length of
  // the text.
  EXPECT_EQ(p.whole_bytes, text.size());
}

// One journal text and what reading it must give. For kBad only the problem text is compared, and
// the zeros given for entries and whole_bytes are fillers.
struct ReadCase {
  const char* name;
  std::string text;
  JournalRead result;
  size_t entries;       // whole entries read
  size_t whole_bytes;   // for kWhole and kNothingWhole
  const char* problem;  // for kBad, part of the problem
};

// Found by googletest through argument-dependent lookup, so that a failure shows the case's name
// and not a dump of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class PellamJournalReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PellamJournalReads, AsAPowerCutOrAForgerLeftIt) {
  const ReadCase& c = GetParam();
  const pellam::JournalParse p = pellam::ParseJournal(c.text);
  EXPECT_EQ(p.result, c.result) << p.problem;
  if (c.result == JournalRead::kBad) {
    EXPECT_NE(p.problem.find(c.problem), std::string::npos) << p.problem;
  } else {
    EXPECT_EQ(p.journal.entries.size(), c.entries);
    EXPECT_EQ(p.whole_bytes, c.whole_bytes);
  }
}

// Lets a case carry a correct sum over lines PELLAM would not write, so that the reader gets past
// the checksum and has to refuse the contents. The sum is 32-bit FNV-1a. The count is passed in
// and not derived from the lines, which is how BadCount claims 2 for a single line.
std::string Entries(const std::string& lines, int count) {
  // Sections made by hand, with the sum over their lines as a run makes it.
  uint32_t h = 2166136261u;
  for (char ch : lines) {
    // Without the cast, a char above 127 would be sign-extended where char is signed, and would
    // change the upper bits of the sum.
    h ^= static_cast<uint8_t>(ch);
    h *= 16777619u;
  }
  char end[32];
  std::snprintf(end, sizeof end, "end %d %08x\n", count, h);
  return lines + end;
}

const std::string kCut = pellam::CutSection(SomeCut());

// A torn tail is no error: reading stops at the last whole section, so TornFiles is kWhole with 0
// entries and whole_bytes at the end of the board section. A section that is complete but wrong is
// kBad, even with a torn one behind it, as BadFirstThenTorn shows. Sections count from 1 with the
// board first, hence "section 2". In SumOfOtherLines, substr(17) drops the 17 bytes of
// "msgs0003.hdr 136\n" and leaves its end line, which is then put after a line saying 0.
// SizePastOffsets is one more than the largest int32_t.
INSTANTIATE_TEST_SUITE_P(
    Texts, PellamJournalReads,
    ::testing::Values(
        ReadCase{"Empty", "", JournalRead::kNothingWhole, 0, 0, ""},
        ReadCase{"TornBoard", kBoard.substr(0, 20), JournalRead::kNothingWhole, 0, 0, ""},
        ReadCase{"BoardWithoutItsEnd", kBoard.substr(0, kBoard.size() - 1),
                 JournalRead::kNothingWhole, 0, 0, ""},
        ReadCase{"TornFiles", kBoard + kFiles.substr(0, kFiles.size() - 3), JournalRead::kWhole, 0,
                 kBoard.size(), ""},
        ReadCase{"TornCutBytes", kBoard + kFiles + kCut.substr(0, 60), JournalRead::kWhole, 3,
                 kBoard.size() + kFiles.size(), ""},
        ReadCase{"TornCutEnd", kBoard + kFiles + kCut.substr(0, kCut.size() - 2),
                 JournalRead::kWhole, 3, kBoard.size() + kFiles.size(), ""},
        ReadCase{"BadCount", kBoard + Entries("msgs0003.hdr 136\n", 2), JournalRead::kBad, 0, 0,
                 "section 2: its count or checksum"},
        ReadCase{"BadSum", kBoard + "msgs0003.hdr 136\nend 1 00000000\n", JournalRead::kBad, 0, 0,
                 "section 2: its count or checksum"},
        ReadCase{"SumOfOtherLines",
                 kBoard + "msgs0003.hdr 0\n" + Entries("msgs0003.hdr 136\n", 1).substr(17),
                 JournalRead::kBad, 0, 0, "count or checksum"},
        ReadCase{"BadEndLine", kBoard + "msgs0003.hdr 136\nend 1\n", JournalRead::kBad, 0, 0,
                 "ends badly"},
        // An older journal, or one of another program: no board named.
        ReadCase{"NoBoard", Entries("msgs0003.hdr 136\n", 1), JournalRead::kBad, 0, 0,
                 "does not name a board"},
        ReadCase{"BoardTwice", kBoard + kBoard, JournalRead::kBad, 0, 0, "names no area file"},
        ReadCase{"BoardWithAFileBeside",
                 Entries("board 1 2 3 4 5 0000000000000000 0000000000000000\nmsgs0003.hdr 0\n", 2),
                 JournalRead::kBad, 0, 0, "does not name a board"},
        ReadCase{"BoardNumbersBad", Entries("board 1 2 3 4 -5 00 00\n", 1), JournalRead::kBad, 0, 0,
                 "does not name a board"},
        ReadCase{"UpperCase", kBoard + Entries("MSGS0003.HDR 136\n", 1), JournalRead::kBad, 0, 0,
                 "\"MSGS0003.HDR 136\" names no area file"},
        ReadCase{"Backslash", kBoard + Entries("eeeee\\passwd 0\n", 1), JournalRead::kBad, 0, 0,
                 "\"eeeee\\x5cpasswd 0\" names no area file"},
        ReadCase{"Below", kBoard + Entries("msgs0003.hdr/x 0\n", 1), JournalRead::kBad, 0, 0,
                 "names no area file"},
        ReadCase{"Hashes", kBoard + Entries("msgs####.hdr 0\n", 1), JournalRead::kBad, 0, 0,
                 "names no area file"},
        ReadCase{"Newline", kBoard + Entries("msgs0003.hdr\r 0\n", 1), JournalRead::kBad, 0, 0,
                 "\"msgs0003.hdr\\x0d 0\" names no area file"},
        ReadCase{"SizePastOffsets", kBoard + Entries("msgs0003.hdr 2147483648\n", 1),
                 JournalRead::kBad, 0, 0, "gives no size"},
        ReadCase{"SizeSigned", kBoard + Entries("msgs0003.hdr +5\n", 1), JournalRead::kBad, 0, 0,
                 "gives no size"},
        ReadCase{"BadFirstThenTorn", kBoard + Entries("../etc 0\n", 1) + "msgs00",
                 JournalRead::kBad, 0, 0, "\"../etc 0\" names no area file"},
        ReadCase{"CutOfAFileNotNamed", kBoard + kCut, JournalRead::kBad, 0, 0,
                 "is not a cut of an area file it names"}),
    [](const auto& info) { return std::string(info.param.name); });

// The board line of this version (four fields and "4": the hash in four
// lanes) and of the one before (four fields: one chain) read back as
// written; any other fifth field names no board.
TEST(PellamJournalRead, TheBoardByContentInFourLanesOrOneChain) {
  pellam::BoardIdentity id;
  id.run = "0123456789abcdef0123456789abcdef";
  id.length = 408;
  id.content = 0x0123456789abcdefULL;
  for (const bool four_lanes : {true, false}) {
    id.four_lanes = four_lanes;
    const std::string text = pellam::IdentitySection(id) + kFiles;
    EXPECT_EQ(text.find(" 4\n") != std::string::npos, four_lanes) << text;
    const pellam::JournalParse p = pellam::ParseJournal(text);
    ASSERT_EQ(p.result, JournalRead::kWhole) << p.problem;
    EXPECT_EQ(p.journal.identity, id);
  }
  for (const char* fifth : {"3", "44", "4 4", "x"}) {
    const pellam::JournalParse p = pellam::ParseJournal(
        Entries("board " + id.run + " 408 0123456789abcdef " + fifth + "\n", 1) + kFiles);
    EXPECT_EQ(p.result, JournalRead::kBad) << fifth;
    EXPECT_NE(p.problem.find("does not name a board"), std::string::npos) << p.problem;
  }
}

// The four-lane hash: the same bytes in pieces of whole 32 bytes give the
// same value; a byte changed in any lane, or in the odd bytes at the end,
// or zeros added, give another.
TEST(PellamJournalRead, TheFourLaneHashSeesEveryByte) {
  std::string bytes;
  for (int i = 0; i < 408 + 5; ++i) bytes.push_back(static_cast<char>(i * 7 + 1));
  auto hash = [](const std::string& b, size_t piece) {
    pellam::LaneHash h;
    for (size_t at = 0; at < b.size(); at += piece)
      h.Add(b.data() + at, std::min(piece, b.size() - at));
    return h.Value();
  };
  const uint64_t whole = hash(bytes, bytes.size());
  EXPECT_EQ(hash(bytes, 32), whole);
  EXPECT_EQ(hash(bytes, 96), whole);
  std::set<uint64_t> seen{whole};
  for (size_t at : {size_t{0}, size_t{8}, size_t{16}, size_t{24}, size_t{400}, bytes.size() - 1}) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 1);
    EXPECT_TRUE(seen.insert(hash(changed, changed.size())).second) << at;
  }
  EXPECT_TRUE(seen.insert(hash(bytes + std::string(3, '\0'), bytes.size() + 3)).second);
  EXPECT_TRUE(seen.insert(hash(bytes.substr(0, 408), 408)).second);
  EXPECT_TRUE(seen.insert(hash(bytes.substr(0, 408) + std::string(5, '\0'), 413)).second);
}

TEST(PellamJournalRead, TheNamesPellamWrites) {
  for (const char* name : {"msgs0000.hdr", "msgs9999.hdr", "msgs 5##.hdr", "msgs 42#.hdr",
                           "msgs-1##.hdr", "msgs-123.hdr"}) {
    EXPECT_TRUE(pellam::IsAreaFileName(name)) << name;
  }
  // msgs#### is refused because a number's text has at least a sign position and one digit, and
  // msgs-0## because zero is written with a space, not a minus.
  for (const char* name : {"msgs####.hdr", "msgs00003.hdr", "msgs003.hdr", "MSGS0003.HDR",
                           "msgs0003.hd", "../msgs0003.hdr", "", "msgs-0##.hdr"}) {
    EXPECT_FALSE(pellam::IsAreaFileName(name)) << name;
  }
  // Area 3 gives 10003, whose last four characters are 0003. Area -9995 gives 5, written as a
  // space and the digit, then filled with # to four characters. Area -10001 gives -1, so the minus
  // takes the place of the space.
  EXPECT_EQ(pellam::AreaNamePart(3), "0003");
  EXPECT_EQ(pellam::AreaNamePart(-9995), " 5##");
  EXPECT_EQ(pellam::AreaNamePart(-10001), "-1##");
  EXPECT_EQ(pellam::AreaNamePart(-10000), " 0##");
  // Every name PELLAM can make is one, and there are as many as said.
  std::set<std::string> made;
  // The counter is wider than the area number: an int16_t could never exceed INT16_MAX, and the
  // loop would not end.
  for (int32_t area = INT16_MIN; area <= INT16_MAX; ++area) {
    const std::string name = "msgs" + pellam::AreaNamePart(static_cast<int16_t>(area)) + ".hdr";
    made.insert(name);
    ASSERT_TRUE(pellam::IsAreaFileName(name)) << name;
  }
  // Many areas share a name, so the set is smaller than the 65536 areas. Four digits give 10000
  // names, a space with one to three digits 1000 (0 to 999), and a minus with one to three digits
  // 999: 11999 in all.
  EXPECT_EQ(made.size(), size_t{stormhold::kAreaFileNames});
}

// ---- A put-back of one area file, cut short at each of its steps ----

class PellamCut : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = board::WorkInAsDriveC(dir.path);
    ASSERT_NE(saved, "");
    std::filesystem::create_directory(dir.path + "/ma");
  }
  // Runs before the fixture's members are destroyed, so the process has left the temporary
  // directory by the time dir goes, and later tests start where this one did.
  void TearDown() override { ASSERT_EQ(chdir(saved.c_str()), 0); }

  board::TempDir dir;
  std::string saved;
};

// The board's identity of a messages.hdr of several of the hash's 1 MiB
// pieces: the same bytes match, the hash begun on a thread as well as the
// one taken at once; a byte changed in a later piece or at the end, or a
// journal of one chain over the same bytes read as four lanes, does not.
TEST_F(PellamCut, TheBoardsHashTakesEveryPieceOfMessagesHdr) {
  std::string bytes;
  for (int n = 0; n < 23200; ++n) bytes += Header(n % 50, n);
  const std::string path = dir.path + "/messages.hdr";
  board::WriteFile(path, bytes);
  const auto length = static_cast<int32_t>(bytes.size());
  const std::string run = "0123456789abcdef0123456789abcdef";
  auto identity = [&](bool on_a_thread) {
    const int16_t messages =
        stormhold::FileOpen("C:\\messages.hdr", stormhold::kOpenSharedReadWrite);
    EXPECT_GT(messages, 0);
    pellam::BoardIdentity id;
    pellam::BoardHashing hashing;
    if (on_a_thread) hashing.Start(messages, length);
    EXPECT_TRUE(hashing.Identity(messages, run, length, &id));
    stormhold::FileClose(messages);
    return id;
  };
  auto mismatch = [&](const pellam::BoardIdentity& id) {
    const int16_t messages =
        stormhold::FileOpen("C:\\messages.hdr", stormhold::kOpenSharedReadWrite);
    const std::string m = pellam::IdentityMismatch(id, messages, "C:\\");
    stormhold::FileClose(messages);
    return m;
  };
  const pellam::BoardIdentity id = identity(true);
  EXPECT_TRUE(id.four_lanes);
  EXPECT_EQ(identity(false), id);
  EXPECT_EQ(mismatch(id), "");
  for (const size_t at : {size_t{3} << 20, bytes.size() - 1}) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 1);
    board::WriteFile(path, changed);
    EXPECT_NE(mismatch(id), "") << at;
    EXPECT_NE(identity(true).content, id.content) << at;
  }
  board::WriteFile(path, bytes);
  pellam::ContentHash chain;
  chain.Add(bytes.data(), bytes.size());
  pellam::BoardIdentity one_chain = id;
  one_chain.four_lanes = false;
  one_chain.content = chain.Value();
  EXPECT_EQ(mismatch(one_chain), "");
  one_chain.four_lanes = true;
  EXPECT_NE(mismatch(one_chain), "");
}

// The run appended P1 P2 around a node's N1 after the file's 136 bytes;
// the put-back writes its cut (keep N1), then the file goes through its
// steps. Cut short after each, a node posts N2, and the put-back is
// finished from the journal: the file ends as before + N1 + N2, whatever
// step it was cut short at.
TEST_F(PellamCut, FinishedFromItsCutAtEveryStep) {
  const std::string before = Header(3, 1), p1 = Header(3, 10), p2 = Header(3, 11);
  const std::string n1 = Header(3, 20), n2 = Header(3, 21);
  // With 136-byte headers the tail fills offsets 136 to 544: P1 up to 272, N1 up to 408, P2 up to
  // 544.
  const std::string tail = p1 + n1 + p2;
  pellam::JournalCut cut;
  cut.name = "msgs0003.hdr";
  cut.from = 136;
  cut.to = 136 + static_cast<int32_t>(tail.size());
  cut.kept = n1;
  // Covers offsets 272 to 544, the part of the range that writing the kept bytes does not touch.
  // The print therefore fits the file in each of the first three steps; once the file is cut,
  // those offsets hold N2 instead.
  cut.old_print = pellam::Print(tail.data() + n1.size(), tail.size() - n1.size());
  const std::string journal_text = pellam::IdentitySection(SomeBoard()) +
                                   pellam::EntrySection({{"msgs0003.hdr", true, 136}}) +
                                   pellam::CutSection(cut);
  const pellam::JournalParse parse = pellam::ParseJournal(journal_text);
  ASSERT_EQ(parse.result, JournalRead::kWhole) << parse.problem;

  struct Step {
    const char* name;
    std::string file;  // as the cut-short put-back left it
  };
  // N1 now overwrites P1, so the file reads before, N1, N1, P2 until it is cut at 272. The length
  // is unchanged.
  std::string written = before + tail;
  written.replace(136, n1.size(), n1);
  const std::vector<Step> steps = {
      {"nothing written yet", before + tail},
      {"part of the kept bytes written", before + n1.substr(0, 50) + tail.substr(50)},
      {"kept bytes written, not yet cut", written},
      {"done", before + n1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // N2 lands at the file's end at that moment: at offset 544 in the first three steps, at 272
    // when the cut was done. It must end up at 272 in every case, though the journal knows nothing
    // of it.
    board::WriteFile(dir.path + "/ma/msgs0003.hdr", step.file + n2);
    board::WriteFile(dir.path + "/messages.hdr", p1 + p2);
    board::WriteFile(dir.path + "/messages.jnl", journal_text);
    const int16_t messages =
        stormhold::FileOpen("C:\\messages.hdr", stormhold::kOpenSharedReadWrite);
    pellam::JournalFile journal{
        "C:\\messages.jnl",
        stormhold::FileOpen("C:\\messages.jnl", stormhold::kOpenSharedReadWrite),
        static_cast<int32_t>(journal_text.size())};
    ASSERT_GT(messages, 0);
    ASSERT_GT(journal.handle, 0);
    stormhold::FileWriteFaultClear();
    const pellam::Recovery r =
        pellam::PutBackFromJournal(parse.journal, journal, messages, "C:\\ma\\");
    stormhold::FileClose(messages);
    stormhold::FileClose(journal.handle);
    EXPECT_TRUE(r.all) << r.failure;
    EXPECT_EQ(board::Visible(board::ReadFile(dir.path + "/ma/msgs0003.hdr")),
              board::Visible(before + n1 + n2));
    // A second put-back from the journal as it now stands changes nothing.
    const pellam::JournalParse again =
        pellam::ParseJournal(board::ReadFile(dir.path + "/messages.jnl"));
    ASSERT_EQ(again.result, JournalRead::kWhole) << again.problem;
    const int16_t m2 = stormhold::FileOpen("C:\\messages.hdr", stormhold::kOpenSharedReadWrite);
    // The length is measured again from the disk, because the first put-back was given this
    // journal and may have changed it.
    pellam::JournalFile j2{"C:\\messages.jnl",
                           stormhold::FileOpen("C:\\messages.jnl", stormhold::kOpenSharedReadWrite),
                           static_cast<int32_t>(board::FileSize(dir.path + "/messages.jnl"))};
    // The entry still says 136 bytes, yet cutting back to that now would lose N1 and N2. The
    // result is not looked at; the file's bytes decide.
    pellam::PutBackFromJournal(again.journal, j2, m2, "C:\\ma\\");
    stormhold::FileClose(m2);
    stormhold::FileClose(j2.handle);
    EXPECT_EQ(board::Visible(board::ReadFile(dir.path + "/ma/msgs0003.hdr")),
              board::Visible(before + n1 + n2));
  }
}

}  // namespace
