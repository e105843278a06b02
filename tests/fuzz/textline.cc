// QUORIN's line reader over a file of any bytes: the loop the program runs
// (read a line, move on, stop at -1) always ends, every line is the file's
// own bytes at the position it was read from, no line is longer than one
// reading hands over, and the position only ever moves forward.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/fileaccess.h"
#include "quorin/groupfiles.h"
#include "tests/fuzz/fuzz_input.h"

using namespace stormhold;

namespace {

std::string dir_path;   // drive C, a fresh directory per run
std::string file_path;  // the Linux name of drive C's lines.txt

void RemoveDrive() {
  unlink(file_path.c_str());
  rmdir(dir_path.c_str());
}

void WriteWhole(const std::string& bytes) {
  const int fd = open(file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/stormhold-fuzz-textline.XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  setenv("STORMHOLD_DRIVE", "C", 1);
  setenv("STORMHOLD_DRIVE_C", dir, 1);
  dir_path = dir;
  file_path = dir_path + "/lines.txt";
  std::atexit(RemoveDrive);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  WriteWhole(bytes);
  int16_t handle = FileOpen("C:\\lines.txt", kOpenSharedReadWrite);
  FUZZ_CHECK(handle > 0, "open");
  const int16_t opened = handle;

  int32_t position = 0;
  size_t lines = 0;
  do {
    const int32_t start = position;
    const std::string line = ReadTextLine(handle, position);
    FUZZ_CHECK(handle == opened, "a positive handle is left alone");
    FUZZ_CHECK(line.size() <= static_cast<size_t>(kLongestGroupLine) + 2,
               std::to_string(line.size()));
    FUZZ_CHECK(bytes.compare(static_cast<size_t>(start), line.size(), line) == 0,
               "line at " + std::to_string(start) + " is not the file's bytes");
    if (position != -1) {
      FUZZ_CHECK(position > start, std::to_string(start) + " -> " + std::to_string(position));
      FUZZ_CHECK(static_cast<size_t>(position) >= start + line.size(), "next line inside this one");
      FUZZ_CHECK(static_cast<size_t>(position) < size, "next line past the end");
    }
    FUZZ_CHECK(++lines <= size + 1, "the loop does not end");
  } while (position != -1);

  FileClose(handle);
  return 0;
}
