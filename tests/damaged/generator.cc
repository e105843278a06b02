/*
 * Holds a table of broken boards together with the functions that produce them on demand. Cases()
 * touches no disk: a caller picks an entry and calls its make with a directory, which builds the
 * sound board there, damages it and gives back "" or the reason it could not. The status, stderr
 * texts and surviving files listed beside the maker are what the converter's run is to be held
 * against. Some damage outlasts that run (a mount, missing write bits, an immutable flag), so
 * Release has to come before the directory is deleted.
 */
#include "tests/damaged/generator.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include "tests/crash/boards.h"
#include "tests/support/board.h"

namespace damaged {

namespace {

namespace fs = std::filesystem;

// Relative to the board's root and ending in a slash, so a path is root + "/" + kData + name. It
// lives at namespace scope because the makers in Cases() may not capture anything.
const std::string kData = "bbs/sys_use/data/";

// The sound board of program `p`, as the crash tests build it.
void Sound(const std::string& root, Program p) {
  // The enum's number is the index: kPellam is 2 and takes the third converter. The order of
  // Program and of the list from Converters must therefore stay the same.
  crash::Converters("", "", "", "")[static_cast<size_t>(p)].build(root, false);
}

// Puts a fifo, a directory or a device at `path`, whatever was there before. Gives "" on success,
// else a reason that ends up as the answer of make.
std::string Replace(const std::string& path, const std::string& with) {
  std::error_code ec;
  // mkfifo and mknod refuse a name that exists, so the old entry goes first. A path that is not
  // there is no error for remove_all.
  fs::remove_all(path, ec);
  if (with == "fifo") return mkfifo(path.c_str(), 0644) == 0 ? "" : "mkfifo refused";
  if (with == "dir") {
    // One call makes both levels. The nested file keeps the directory from being empty, so a plain
    // rmdir or remove cannot take it away.
    fs::create_directories(path + "/inside");
    board::WriteFile(path + "/inside/keep", "keep");
    return "";
  }
  if (with == "device") {
    // The same device as /dev/zero: endless zeros for whoever reads it.
    if (!board::IsRoot()) return "making a device needs root";
    // Root in a container may still be denied device nodes, so the result is checked and turned
    // into a reason to skip.
    return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0 ? "" : "mknod refused";
  }
  // By now the old entry is already removed. A new kind of damage needs its own branch above, or
  // its case counts as one that cannot be built.
  return "unknown damage";
}

// The order matters: building after the damage could write over it. `file` is relative to the
// root, as in kData + "sl.dat".
template <Program P>
std::string Odd(const std::string& root, const std::string& file, const std::string& with) {
  Sound(root, P);
  return Replace(root + "/" + file, with);
}

// `at` is relative to the root, but `to` is stored in the link as given and resolved from the
// link's own directory: "../messages.hdr" in ma/ names the messages.hdr one level up.
std::string Link(const std::string& root, const std::string& at, const std::string& to) {
  std::error_code ec;
  fs::remove(root + "/" + at, ec);
  // This call overwrites the `ec` left by remove, so the answer depends on the link alone. The
  // target need not exist.
  fs::create_directory_symlink(to, root + "/" + at, ec);  // any target kind
  return ec ? "symlink refused" : "";
}

// A sparse file of 2 GiB where an input belongs.
std::string Huge(const std::string& root, Program p, const std::string& file) {
  Sound(root, p);
  const std::string path = root + "/" + file;
  // Without O_TRUNC the sound content stays at the front and the file is merely extended.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return "cannot create " + file;
  // 1 << 31 is 2147483648, one more than a signed 32-bit offset can hold. The 64-bit operand keeps
  // the shift itself from overflowing. The added part is a hole and takes up almost no disk space.
  const bool ok = ftruncate(fd, int64_t{1} << 31) == 0;
  close(fd);
  return ok ? "" : "no sparse file of 2 GiB here";
}

// Reads the flags, changes the one bit and writes them back, so other attributes of the file
// survive. Gives false when the file is missing, the file system has no such flags or the process
// lacks the privilege. A read-only descriptor is enough, and an immutable file could not be opened
// for writing anyway.
bool SetImmutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

// Read-only: a read-only tmpfs as root (permission bits do not stop root),
// else the write bits taken away.
std::string ReadOnly(const std::string& root, Program p) {
  if (board::IsRoot()) {
    // Mount, build, then remount: a board built before the mount would be hidden under it, and one
    // built after the remount could not be written. If a later step fails the mount stays until
    // Release.
    if (!board::MountTmpfs(root, 64 << 20)) return "no tmpfs can be mounted";
    Sound(root, p);
    return board::RemountTmpfs(root, true) ? "" : "the tmpfs cannot be made read-only";
  }
  Sound(root, p);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    fs::permissions(e.path(),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  // The iterator visits what is under the root but not the root itself. Without this, files could
  // still be created, renamed or deleted directly in it.
  fs::permissions(root, fs::perms::owner_write, fs::perm_options::remove);
  return "";
}

// Must choose by the same test as ReadOnly: a read-only mount fails with EROFS, missing write bits
// with EACCES, and these are their system texts.
std::string ReadOnlyReason() {
  return board::IsRoot() ? "Read-only file system" : "Permission denied";
}

}  // namespace

// Unmounting comes first, since modes cannot be changed on a read-only mount. The root gets its
// bits back before the walk, which has to open it.
void Release(const std::string& root) {
  std::error_code ec;
  board::Unmount(root);
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  // permissions() below shares `ec`, but increment clears it on success, so one refused entry does
  // not end the walk. Increment is also what descends into a directory, after the body has given
  // it read and execute rights.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // permissions() follows links, so it would change the target instead of the link, or fail on a
    // dangling one.
    if (it->is_symlink()) continue;
    fs::permissions(it->path(),
                    fs::perms::owner_write | fs::perms::owner_read |
                        (it->is_directory() ? fs::perms::owner_exec : fs::perms::none),
                    fs::perm_options::add, ec);
    // On an immutable file the chmod above is refused, and clearing the flag here is what makes it
    // removable: deleting needs write access to the directory, not to the file. Fifos and devices
    // are not opened.
    if (it->is_regular_file()) SetImmutable(it->path().string(), false);
  }
}

// `make` is a plain function pointer, so the lambdas must stay without captures and use kData,
// while `d` serves the expectation lists. A case that stops after err_has keeps the default
// unchanged = true.
std::vector<Case> Cases() {
  const std::string d = kData;
  std::vector<Case> c;
  // clang-format off
  // Something else where an input belongs: refused, nothing changed. For
  // VESTOR's and PELLAM's main input this is their described start-up
  // failure, a normal end.
  c.push_back({"fifo as groupusr.dat", kQuorin,
               [](const std::string& r) { return Odd<kQuorin>(r, kData + "groupusr.dat", "fifo"); },
               kNonZero, {d + "groupusr.dat"}});
  c.push_back({"directory as users.hdr", kQuorin,
               [](const std::string& r) { return Odd<kQuorin>(r, kData + "users.hdr", "dir"); },
               kNonZero, {d + "users.hdr"}});
  c.push_back({"device as sl.dat", kQuorin,
               [](const std::string& r) { return Odd<kQuorin>(r, kData + "sl.dat", "device"); },
               kNonZero, {d + "sl.dat"}});
  c.push_back({"fifo as msgbases.dat", kVestor,
               [](const std::string& r) { return Odd<kVestor>(r, kData + "msgbases.dat", "fifo"); },
               1, {d + "msgbases.dat"}});
  c.push_back({"directory as msgbases.dat", kVestor,
               [](const std::string& r) { return Odd<kVestor>(r, kData + "msgbases.dat", "dir"); },
               1, {d + "msgbases.dat"}});
  // Not the main input, so any failing status will do here, where msgbases.dat demands exactly 1.
  c.push_back({"fifo as echos.dat", kVestor,
               [](const std::string& r) { return Odd<kVestor>(r, kData + "echos.dat", "fifo"); },
               kNonZero, {d + "echos.dat"}});
  c.push_back({"device as echos.dat", kVestor,
               [](const std::string& r) { return Odd<kVestor>(r, kData + "echos.dat", "device"); },
               kNonZero, {d + "echos.dat"}});
  c.push_back({"fifo as messages.hdr", kPellam,
               [](const std::string& r) { return Odd<kPellam>(r, kData + "messages.hdr", "fifo"); },
               1, {d + "messages.hdr"}});
  c.push_back({"device as messages.hdr", kPellam,
               [](const std::string& r) { return Odd<kPellam>(r, kData + "messages.hdr", "device"); },
               1, {d + "messages.hdr"}});
  c.push_back({"directory as messages.hdr", kPellam,
               [](const std::string& r) { return Odd<kPellam>(r, kData + "messages.hdr", "dir"); },
               1, {d + "messages.hdr"}});
  c.push_back({"directory as an area file", kPellam,
               [](const std::string& r) { return Odd<kPellam>(r, kData + "ma/msgs0007.hdr", "dir"); },
               kNonZero, {d + "ma/msgs0007.hdr"}});
  // REPLACES takes only a normal file: anything else is no such file.
  c.push_back({"fifo named to REPLACES", kReplaces,
               [](const std::string& r) { return Odd<kReplaces>(r, "bbs/config.dat", "fifo"); },
               kAnyStatus, {}});
  // With any status and no texts asked for, what remains to be checked is the default: the board
  // keeps its bytes.
  c.push_back({"device named to REPLACES", kReplaces,
               [](const std::string& r) { return Odd<kReplaces>(r, "bbs/config.dat", "device"); },
               kAnyStatus, {}});
  c.push_back({"directory named to REPLACES", kReplaces,
               [](const std::string& r) { return Odd<kReplaces>(r, "bbs/config.dat", "dir"); },
               kAnyStatus, {}});

  // A symbolic link where a converter writes is never written through.
  c.push_back({"msgbases.new -> msgbases.dat", kVestor,
               [](const std::string& r) {
                 // The link sits beside its target, so a write through msgbases.new would land in
                 // the converter's own input and show up as changed bytes.
                 Sound(r, kVestor);
                 return Link(r, kData + "msgbases.new", "msgbases.dat");
               },
               kNonZero, {d + "msgbases.new"}});
  c.push_back({"msgbases.new -> echos.dat", kVestor,
               [](const std::string& r) {
                 Sound(r, kVestor);
                 return Link(r, kData + "msgbases.new", "echos.dat");
               },
               kNonZero, {d + "msgbases.new"}});
  c.push_back({"ma/msgs0003.hdr -> ../messages.hdr", kPellam,
               [](const std::string& r) {
                 Sound(r, kPellam);
                 return Link(r, kData + "ma/msgs0003.hdr", "../messages.hdr");
               },
               kNonZero, {d + "ma/msgs0003.hdr"}});
  c.push_back({"ma/msgs0007.hdr -> ../users.hdr (a new area)", kPellam,
               [](const std::string& r) {
                 Sound(r, kPellam);
                 // Gives the link a target with known content, so that writing through it would
                 // show.
                 board::WriteFile(r + "/" + kData + "users.hdr", "not headers");
                 return Link(r, kData + "ma/msgs0007.hdr", "../users.hdr");
               },
               kNonZero, {d + "ma/msgs0007.hdr"}});
  // QUORIN erases its outputs first: the link goes, what it named stays.
  c.push_back({"usergrps -> users.hdr", kQuorin,
               [](const std::string& r) {
                 Sound(r, kQuorin);
                 return Link(r, kData + "usergrps", "users.hdr");
               },
               kAnyStatus, {}, false, {d + "users.hdr", d + "sl.dat"}});

  // Case twins: which one is meant cannot be known; both are named.
  c.push_back({"MSGBASES.DAT beside msgbases.dat", kVestor,
               [](const std::string& r) {
                 Sound(r, kVestor);
                 // The twin has the length of one whole record, so its size gives no ground for
                 // refusal and the clash of names is left as the cause.
                 board::WriteFile(r + "/" + kData + "MSGBASES.DAT", std::string(stormhold::kAreaRecord12Length, 'M'));
                 return std::string();
               },
               kNonZero, {"MSGBASES.DAT", "msgbases.dat"}});
  c.push_back({"ECHOS.DAT beside echos.dat", kVestor,
               [](const std::string& r) {
                 Sound(r, kVestor);
                 board::WriteFile(r + "/" + kData + "ECHOS.DAT", std::string(32, 'E'));
                 return std::string();
               },
               kNonZero, {"ECHOS.DAT", "echos.dat"}});
  c.push_back({"Messages.Hdr beside messages.hdr", kPellam,
               [](const std::string& r) {
                 Sound(r, kPellam);
                 board::WriteFile(r + "/" + kData + "Messages.Hdr", std::string(stormhold::kMsgHeaderLength, 'H'));
                 return std::string();
               },
               kNonZero, {"Messages.Hdr", "messages.hdr"}});
  c.push_back({"MSGS0003.HDR beside ma/msgs0003.hdr", kPellam,
               [](const std::string& r) {
                 Sound(r, kPellam);
                 board::WriteFile(r + "/" + kData + "ma/MSGS0003.HDR", std::string(stormhold::kMsgHeaderLength, 'A'));
                 return std::string();
               },
               kNonZero, {"MSGS0003.HDR", "msgs0003.hdr"}});
  c.push_back({"USERS.HDR beside users.hdr", kQuorin,
               [](const std::string& r) {
                 Sound(r, kQuorin);
                 board::WriteFile(r + "/" + kData + "USERS.HDR", std::string(stormhold::kUserHeaderLength, 'U'));
                 return std::string();
               },
               kNonZero, {"USERS.HDR", "users.hdr"}});
  c.push_back({"FILE.TXT beside file.txt", kReplaces,
               [](const std::string& r) {
                 Sound(r, kReplaces);
                 board::WriteFile(r + "/bbs/file.txt", "path C:\\BBS\\FILES\r\n");
                 // The argument bbs\file.txt fits both names when case is ignored. `true, {}`
                 // below repeats the defaults just to reach args, the last field.
                 board::WriteFile(r + "/bbs/FILE.TXT", "path C:\\BBS\\OTHER\r\n");
                 return std::string();
               },
               kNonZero, {"FILE.TXT", "file.txt"}, true, {}, {"bbs\\file.txt"}});

  // A leftover QUORIN cannot erase: it stops before writing anything. The
  // other, stale output may be gone (it is erased first, as always); the
  // inputs and the leftover itself stay.
  const std::vector<std::string> inputs = {d + "groupusr.dat", d + "users.hdr", d + "sl.dat"};
  // Works on a copy, so `inputs` stays at three paths for the next case and the result has four.
  // Capturing is fine here, as the lambda is called at once and not stored in a Case.
  auto with = [&](const std::string& name) {
    std::vector<std::string> v = inputs;
    v.push_back(name);
    return v;
  };
  c.push_back({"directory as usergrps.dat", kQuorin,
               [](const std::string& r) { return Odd<kQuorin>(r, kData + "usergrps.dat", "dir"); },
               kNonZero, {d + "usergrps.dat"}, false, with(d + "usergrps.dat/inside/keep")});
  c.push_back({"directory as usergrps", kQuorin,
               [](const std::string& r) { return Odd<kQuorin>(r, kData + "usergrps", "dir"); },
               kNonZero, {d + "usergrps"}, false, with(d + "usergrps/inside/keep")});
  c.push_back({"immutable usergrps.dat", kQuorin,
               [](const std::string& r) {
                 Sound(r, kQuorin);
                 // SetImmutable does not create the file: the sound board must already hold
                 // usergrps.dat, or the case is skipped. The flag stops even root from unlinking
                 // it.
                 return SetImmutable(r + "/" + kData + "usergrps.dat", true)
                            ? std::string()
                            : std::string("no immutable files here");
               },
               kNonZero, {d + "usergrps.dat"}, false, with(d + "usergrps.dat")});

  // Inputs of 2 GiB or more: past 32-bit offsets, refused before any write.
  c.push_back({"users.hdr of 2 GiB", kQuorin,
               [](const std::string& r) { return Huge(r, kQuorin, kData + "users.hdr"); },
               kNonZero, {"users.hdr"}});
  c.push_back({"groupusr.dat of 2 GiB", kQuorin,
               [](const std::string& r) { return Huge(r, kQuorin, kData + "groupusr.dat"); },
               kNonZero, {"groupusr.dat"}});
  c.push_back({"sl.dat of 2 GiB", kQuorin,
               [](const std::string& r) { return Huge(r, kQuorin, kData + "sl.dat"); },
               kNonZero, {"sl.dat"}});
  // A main input, yet the status is not pinned to 1 as it is for a fifo or directory in its place.
  c.push_back({"msgbases.dat of 2 GiB", kVestor,
               [](const std::string& r) { return Huge(r, kVestor, kData + "msgbases.dat"); },
               kNonZero, {"msgbases.dat"}});
  c.push_back({"messages.hdr of 2 GiB", kPellam,
               [](const std::string& r) { return Huge(r, kPellam, kData + "messages.hdr"); },
               kNonZero, {"messages.hdr"}});
  c.push_back({"file of 2 GiB named to REPLACES", kReplaces,
               [](const std::string& r) { return Huge(r, kReplaces, "bbs/config.dat"); },
               kAnyStatus, {}});

  // A read-only board: the described texts, and the real cause on stderr
  // (for whichever file the converter meets first).
  c.push_back({"read-only board", kQuorin,
               [](const std::string& r) { return ReadOnly(r, kQuorin); },
               kNonZero, {d, ReadOnlyReason()}});
  c.push_back({"read-only board", kVestor,
               [](const std::string& r) { return ReadOnly(r, kVestor); },
               1, {d + "msgbases.dat", ReadOnlyReason()}});
  c.push_back({"read-only board", kPellam,
               [](const std::string& r) { return ReadOnly(r, kPellam); },
               1, {d, ReadOnlyReason()}});
  c.push_back({"read-only board", kReplaces,
               [](const std::string& r) { return ReadOnly(r, kReplaces); },
               kAnyStatus, {}});

  // Records of odd sizes: not a file of whole records, refused.
  c.push_back({"msgbases.dat ending in a 1-byte record", kVestor,
               [](const std::string& r) {
                 Sound(r, kVestor);
                 const std::string p = r + "/" + kData + "msgbases.dat";
                 // One byte after k records of length L gives k * L + 1, no multiple of L for any
                 // L above 1.
                 board::WriteFile(p, board::ReadFile(p) + "x");
                 return std::string();
               },
               kNonZero, {"msgbases.dat"}});
  c.push_back({"messages.hdr ending in a 135-byte header", kPellam,
               [](const std::string& r) {
                 Sound(r, kPellam);
                 const std::string p = r + "/" + kData + "messages.hdr";
                 // The sound headers stay in front, so the fault lies at the very end of the file.
                 board::WriteFile(p, board::ReadFile(p) + std::string(135, 'h'));
                 return std::string();
               },
               kNonZero, {"messages.hdr"}});
  // clang-format on
  return c;
}

}  // namespace damaged
