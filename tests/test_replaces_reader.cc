// REPLACES itself, its main renamed, behind a system-call table whose k-th
// read of a regular file fails with a device error (REPLACES_READ_FAULT_AT
// = k), for the read fault tests. Not a test by itself.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/syscalls.h"

int ReplacesMain(int argc, char** argv);

namespace {

long g_fail_at = 0;
long g_reads = 0;
ssize_t (*g_read)(int, void*, size_t) = nullptr;

ssize_t FailingRead(int fd, void* buffer, size_t count) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ++g_reads == g_fail_at) {
    errno = EIO;
    return -1;
  }
  return g_read(fd, buffer, count);
}

}  // namespace

int main(int argc, char** argv) {
  const char* at = std::getenv("REPLACES_READ_FAULT_AT");
  g_fail_at = at == nullptr ? 0 : std::atol(at);
  g_read = stormhold::Sys().read;
  stormhold::Sys().read = FailingRead;
  return ReplacesMain(argc, argv);
}
