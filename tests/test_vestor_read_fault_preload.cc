// Preloaded into VESTOR by the read-fault tests: the n-th read(2) of the
// file named by VESTOR_READ_FAULT ("<name>:<n>", the name matched against
// the end of the descriptor's path) fails with EIO, as a failing disk
// would. Every other call goes through untouched.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

using ReadFunction = ssize_t (*)(int, void*, size_t);

int g_seen = 0;

bool ShouldFail(int fd) {
  const char* plan = getenv("VESTOR_READ_FAULT");
  if (plan == nullptr) return false;
  const char* colon = strrchr(plan, ':');
  if (colon == nullptr) return false;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const size_t name_length = static_cast<size_t>(colon - plan);
  const size_t path_length = static_cast<size_t>(n);
  if (path_length < name_length ||
      strncmp(path + path_length - name_length, plan, name_length) != 0) {
    return false;
  }
  return ++g_seen == atoi(colon + 1);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static ReadFunction real = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
  if (ShouldFail(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, count);
}
