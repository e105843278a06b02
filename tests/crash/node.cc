// Test-only program: another node of the board, changing one file under a
// lock as a node would. Never waits for a lock: when another holds the
// range it changes nothing and ends with status 3.
//
//   crash_node MARK FILE write N TEXT   TEXT over the file's last N bytes
//   crash_node MARK FILE cut N          the file N bytes shorter
//
// MARK, a file outside the board, gets the line "done" once the change is
// made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string mark = argv[1], file = argv[2], op = argv[3];
  const long n = std::atol(argv[4]);
  int fd = open(file.c_str(), O_RDWR);
  if (fd < 0) return 4;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < n) return 4;
  const off_t from = st.st_size - n;
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = from;
  l.l_len = 0;  // to the end, and whatever is behind it
  if (fcntl(fd, F_OFD_SETLK, &l) != 0) return 3;
  if (op == "write" && argc == 6) {
    const size_t size = std::strlen(argv[5]);
    if (pwrite(fd, argv[5], size, from) != static_cast<ssize_t>(size)) return 5;
  } else if (op == "cut") {
    if (ftruncate(fd, from) != 0) return 5;
  } else {
    return 2;
  }
  FILE* m = std::fopen(mark.c_str(), "a");
  if (!m) return 6;
  std::fputs("done\n", m);
  std::fclose(m);
  close(fd);
  return 0;
}
