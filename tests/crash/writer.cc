// Test-only program for checking the crash interposer itself: a few
// state-changing calls in a known order, each result on standard output.
// Run in the board directory; "sync" flushes a.tmp before its rename,
// "nosync" does not, "at" makes the *at and other variants of the calls,
// "io" reads, locks, flushes and opens; the second argument is a file
// outside the board.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void Say(const char* what, long result) {
  if (result < 0) {
    std::printf("%s -1 %d\n", what, errno);
  } else {
    std::printf("%s %ld\n", what, result);
  }
  std::fflush(stdout);
}

}  // namespace

// The other names of the calls, as the file layer may use them.
int AtCalls(const std::string& outside) {
  int dir = open(".", O_RDONLY | O_DIRECTORY);
  int x = openat(dir, "x.tmp", O_CREAT | O_WRONLY, 0644);
  Say("pwrite", pwrite(x, "xy", 2, 0));
  Say("fsync", fsync(x));
  close(x);
  Say("renameat2", renameat2(dir, "x.tmp", dir, "x.dat", RENAME_NOREPLACE));
  Say("linkat", linkat(dir, "x.dat", dir, "y.dat", 0));
  Say("unlinkat", unlinkat(dir, "y.dat", 0));
  Say("mkdirat", mkdirat(dir, "e", 0755));
  int z = creat("e/z.dat", 0644);
  Say("syncfs", syncfs(z));
  close(z);
  Say("syscall",
      syscall(SYS_renameat2, AT_FDCWD, "e/z.dat", AT_FDCWD, "e/w.dat", RENAME_NOREPLACE));
  Say("outside", rename(outside.c_str(), (outside + ".2").c_str()));
  close(dir);
  return 0;
}

// The calls that change nothing but can fail all the same.
int IoCalls() {
  int b = open("b.dat", O_RDWR);
  Say("open", b < 0 ? -1 : 0);
  char buf[8];
  Say("read", read(b, buf, 4));
  Say("pread", pread(b, buf, 4, 2));
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_len = 1;
  Say("lock", fcntl(b, F_OFD_SETLK, &l));
  l.l_type = F_UNLCK;
  Say("unlock", fcntl(b, F_OFD_SETLK, &l));
  Say("fsync", fsync(b));
  int old = open("old.txt", O_RDONLY);
  Say("open", old < 0 ? -1 : 0);
  Say("read", read(old, buf, 3));
  close(old);
  close(b);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (std::strcmp(argv[1], "at") == 0) return AtCalls(argv[2]);
  if (std::strcmp(argv[1], "io") == 0) return IoCalls();
  const bool sync = std::strcmp(argv[1], "sync") == 0;
  int a = open("a.tmp", O_CREAT | O_TRUNC | O_WRONLY, 0644);
  Say("open", a);
  Say("write", write(a, "hello", 5));
  Say("write", write(a, " world", 6));
  if (sync) Say("fsync", fsync(a));
  close(a);
  int b = open("b.dat", O_RDWR);
  Say("pwrite", pwrite(b, "XY", 2, 1));
  Say("ftruncate", ftruncate(b, 3));
  close(b);
  // Neither a file outside the board nor standard output counts.
  int outside = open(argv[2], O_CREAT | O_TRUNC | O_WRONLY, 0644);
  Say("outside", write(outside, "x", 1));
  close(outside);
  Say("rename", rename("a.tmp", "a.dat"));
  Say("mkdir", mkdir("d", 0755));
  Say("unlink", unlink("old.txt"));
  int c = open("d/c.dat", O_CREAT | O_WRONLY, 0644);
  Say("write", write(c, "c", 1));
  Say("fdatasync", fdatasync(c));
  close(c);
  return 0;
}
