// Preloaded into QUORIN by the read-fault tests: the read that
// QUORIN_READ_FAULT_AT counts (from 1) among the reads of the file whose
// name ends in QUORIN_READ_FAULT_FILE, and every later read of that file,
// fails with EIO, as a failing disk would. Built without the sanitizers,
// since it is loaded ahead of their runtime.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using ReadCall = ssize_t (*)(int, void*, size_t);

long g_reads = 0;

bool IsFaultyFile(int fd) {
  const char* name = getenv("QUORIN_READ_FAULT_FILE");
  if (name == nullptr || *name == '\0') return false;
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const size_t length = strlen(name);
  return static_cast<size_t>(n) >= length && strcmp(path + n - length, name) == 0;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static ReadCall real = reinterpret_cast<ReadCall>(dlsym(RTLD_NEXT, "read"));
  if (IsFaultyFile(fd)) {
    const char* at = getenv("QUORIN_READ_FAULT_AT");
    if (++g_reads >= (at != nullptr ? atol(at) : 1)) {
      errno = EIO;
      return -1;
    }
  }
  return real(fd, buffer, count);
}
