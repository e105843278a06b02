// A recording disk for crash tests on real file systems: serves one file,
// "disk", over an image, and logs in order every write, every zeroing
// (fallocate: discard, punched holes, zeroed ranges) and every flush that
// reaches it. A loop device over that file is the disk a kernel file system
// writes; replaying a prefix of the log, or what was flushed plus any part
// of what was not, gives the disk as a power cut leaves it.
//
//   blocklog IMAGE LOG MOUNTPOINT   (stays in the foreground, one thread)
//
// The log is records of a type byte ('W' write, 'Z' zeros, 'F' flush), the
// offset and the length (8 bytes each, little-endian), and for a write its
// bytes.
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int image = -1;
FILE* log_file = nullptr;
off_t image_size = 0;
const char kDisk[] = "/disk";

void Put64(uint64_t v, char* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
}

// A record that cannot be logged ends the disk: a log with a hole would
// replay states no disk could be in.
bool Log(char type, uint64_t offset, uint64_t length, const char* bytes) {
  char head[17];
  head[0] = type;
  Put64(offset, head + 1);
  Put64(length, head + 9);
  if (std::fwrite(head, 1, sizeof head, log_file) != sizeof head) return false;
  if (bytes != nullptr && std::fwrite(bytes, 1, length, log_file) != length) return false;
  return std::fflush(log_file) == 0;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, kDisk) != 0) return -ENOENT;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = image_size;
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, kDisk + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  if (std::strcmp(path, kDisk) != 0) return -ENOENT;
  fi->direct_io = 1;  // every write reaches the log when the loop device makes it
  return 0;
}

int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info*) {
  const ssize_t n = pread(image, buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info*) {
  if (offset < 0 || static_cast<uint64_t>(offset) + size > static_cast<uint64_t>(image_size)) {
    return -ENOSPC;
  }
  if (!Log('W', static_cast<uint64_t>(offset), size, buf)) return -EIO;
  const ssize_t n = pwrite(image, buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Zero(uint64_t offset, uint64_t length) {
  if (!Log('Z', offset, length, nullptr)) return -EIO;
  std::vector<char> zeros(1 << 20, 0);
  for (uint64_t at = 0; at < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), length - at));
    if (pwrite(image, zeros.data(), n, static_cast<off_t>(offset + at)) < 0) return -errno;
    at += n;
  }
  return 0;
}

int Fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info*) {
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0) return 0;  // space only
  return Zero(static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
}

int Fsync(const char*, int, fuse_file_info*) { return Log('F', 0, 0, nullptr) ? 0 : -EIO; }

int Truncate(const char*, off_t size, fuse_file_info*) { return size == image_size ? 0 : -EPERM; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: blocklog IMAGE LOG MOUNTPOINT\n");
    return 2;
  }
  image = open(argv[1], O_RDWR);
  log_file = std::fopen(argv[2], "wb");
  if (image < 0 || log_file == nullptr) {
    std::perror("blocklog");
    return 1;
  }
  struct stat st;
  if (fstat(image, &st) != 0) return 1;
  image_size = st.st_size;

  fuse_operations ops = {};
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.fallocate = Fallocate;
  ops.fsync = Fsync;
  ops.truncate = Truncate;
  std::string program = argv[0];
  std::string mountpoint = argv[3];
  std::vector<char*> args = {program.data(), const_cast<char*>("-f"), const_cast<char*>("-s"),
                             mountpoint.data()};
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
