// Test-only program for the crash interposer's model of renames and full
// disks: a replacing rename, a rename from one folder to another, and
// writes until the disk refuses them. Run in the board directory.
//   replace <flush>  b.new (flushed) renamed over a.dat; <flush> "dir"
//                    flushes the directory after, "none" does not
//   across <flush>   one/f.dat renamed to two/f.dat; <flush> names the
//                    folders flushed after: none, one, two or both
//   fill <size>      writes of <size> bytes to x.dat until one fails, then
//                    one more to x.dat, a new y.dat and a pwrite past x.dat's end
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void FlushDir(const char* dir) {
  int d = open(dir, O_RDONLY | O_DIRECTORY);
  fsync(d);
  close(d);
}

// "ok", "short" or "err N" for a write of `want` bytes.
void Tell(const char* what, ssize_t got, size_t want) {
  if (got < 0) {
    std::printf("%s err %d\n", what, errno);
  } else {
    std::printf("%s %s\n", what, static_cast<size_t>(got) == want ? "ok" : "short");
  }
  std::fflush(stdout);
}

int Replace(const std::string& flush) {
  int n = open("b.new", O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (write(n, "new", 3) != 3 || fsync(n) != 0) return 1;
  close(n);
  if (rename("b.new", "a.dat") != 0) return 1;
  if (flush == "dir") FlushDir(".");
  return 0;
}

int Across(const std::string& flush) {
  if (rename("one/f.dat", "two/f.dat") != 0) return 1;
  if (flush == "one" || flush == "both") FlushDir("one");
  if (flush == "two" || flush == "both") FlushDir("two");
  return 0;
}

int Fill(size_t size) {
  std::string chunk(size, 'x');
  int x = open("x.dat", O_CREAT | O_WRONLY | O_APPEND, 0644);
  int written = 0;
  for (;;) {
    ssize_t r = write(x, chunk.data(), size);
    if (r != static_cast<ssize_t>(size)) {
      std::printf("full after %d\n", written);
      Tell("last", r, size);
      break;
    }
    if (++written > 100000) return 1;
  }
  Tell("again", write(x, chunk.data(), size), size);
  int y = open("y.dat", O_CREAT | O_WRONLY, 0644);
  Tell("other", write(y, chunk.data(), size), size);
  struct stat st;
  fstat(x, &st);
  Tell("pwrite", pwrite(x, chunk.data(), size, st.st_size + 65536), size);
  close(y);
  close(x);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (std::strcmp(argv[1], "replace") == 0) return Replace(argv[2]);
  if (std::strcmp(argv[1], "across") == 0) return Across(argv[2]);
  if (std::strcmp(argv[1], "fill") == 0) return Fill(std::strtoul(argv[2], nullptr, 10));
  return 2;
}
