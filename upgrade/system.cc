/*
 * Works on a board's files by path, but reaches them from directory descriptors held open instead
 * of looking the whole path up again. HoldBoard comes first: it records the data directory in a
 * shared, mutex-guarded list, and HoldFolder and OpenOwnFolder add folders below it. A path
 * operation then calls Resolve to get a descriptor and a last name, hands both to a platform call,
 * and ends with Done. Renames and removals drop the list entries they make stale. Stoppable
 * copies, reads and hashes share one stop flag and one byte counter, which StopBetweenPieces
 * updates between pieces. Errors mostly come back as text, with "" for success.
 */
#include "upgrade/system.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/dirfiles.h"
#include "platform/process.h"
#include "platform/procinfo.h"

namespace upgrade {

namespace sh = stormhold;

namespace {

// The current directory for a path below no directory held.
constexpr int kFromHere = -100;  // AT_FDCWD

std::string Reason(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

// --- directories held -----------------------------------------------------

struct Held {
  std::string path;  // as the command spells it
  int fd = -1;
};

std::mutex g_held_mutex;
std::vector<Held> g_held;  // never closed while held elsewhere: a retired one is only forgotten

// The comparison is plain text with a slash required after the prefix: "/b/data/x" is below
// "/b/data", while "/b/data2" and "/b/data" itself are not.
bool Below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// Where a path is reached from: the directory held nearest to it and the
// rest of the path, or the current directory and the whole path. With
// `entry`, a held folder's own path is its entry in the folder above (to
// look at, rename or remove the name itself), else the folder it holds.
struct Place {
  int dir = kFromHere;
  std::string name;  // "" for the directory `dir` itself
  int opened = -1;   // a descriptor opened for this call, closed by Done
  int error = 0;     // the path cannot be reached below its directory
};

// With "/b/data" and "/b/data/ma" held, "/b/data/ma/x/y" takes the second, leaves "x/y", opens "x"
// as a descriptor of its own and returns the name "y". Each caller passes the result to Done, also
// after an error.
Place Resolve(const std::string& path, bool entry) {
  Place place;
  place.name = path;
  // This points into g_held, so the lock is kept until the return; an erase or push_back by
  // another thread would leave it dangling. The mutex is not recursive, so Resolve must not be
  // called by a thread that already holds it.
  const Held* best = nullptr;
  std::lock_guard<std::mutex> hold(g_held_mutex);
  for (const Held& h : g_held) {
    const bool fits = Below(path, h.path) || (!entry && path == h.path);
    // Several held directories can be prefixes of one path; the longest leaves the fewest names to
    // walk.
    if (fits && (!best || h.path.size() > best->path.size())) best = &h;
  }
  // The data directory's own entry lies in a folder not held: it is the
  // directory held itself.
  if (!best && entry) {
    // The name comes out as "" here, so the calls that follow act on the held descriptor itself.
    for (const Held& h : g_held) {
      if (path == h.path) best = &h;
    }
  }
  // Only the board is worked on: a path below no folder of it is never
  // looked up from the working directory.
  if (!best) {
    place.error = EXDEV;
    return place;
  }
  // The rest starts with the slash that Below tested, and may start with several; what is left
  // must be relative, or it would not be looked up from the held descriptor.
  std::string rest = path.substr(best->path.size());
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  place.dir = best->fd;
  place.name = rest;
  // Walks the names between slashes: in "a/../b" the second step covers positions 2 to 4 and is
  // refused. A name such as "a..b" passes, because only a whole name of two dots counts. The last
  // name sets `at` to one past the size, which ends the loop, also for an empty rest.
  for (size_t at = 0; at <= rest.size();) {
    size_t end = rest.find('/', at);
    if (end == std::string::npos) end = rest.size();
    if (rest.compare(at, end - at, "..") == 0 && end - at == 2) {
      place.error = EXDEV;
      return place;
    }
    at = end + 1;
  }
  const size_t slash = rest.rfind('/');
  // An entry directly in the held directory needs no descriptor of its own, so `opened` stays -1
  // and `dir` is the held one.
  if (slash == std::string::npos) return place;
  place.opened = sh::OpenDirectoryBelow(best->fd, rest.substr(0, slash));
  if (place.opened < 0) {
    place.error = errno;
    return place;
  }
  place.dir = place.opened;
  place.name = rest.substr(slash + 1);
  return place;
}

// Closes only what Resolve opened for this call; `dir` may be a held descriptor, which has to
// outlive it. The reset keeps a second call from closing a number that has since been given to
// another file.
void Done(Place* place) {
  sh::CloseDescriptor(place->opened);
  place->opened = -1;
}

// A held folder at `path` (or below it) renamed or removed is held no more.
void Forget(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_held_mutex);
  g_held.erase(std::remove_if(g_held.begin(), g_held.end(),
                              [&](const Held& h) { return h.path == path || Below(h.path, path); }),
               g_held.end());
}

// The list takes `fd` over, so the caller must not close it afterwards. Each path has one entry,
// and holding it again replaces the descriptor.
void Hold(const std::string& path, int fd) {
  std::lock_guard<std::mutex> hold(g_held_mutex);
  for (Held& h : g_held) {
    if (h.path == path) {
      h.fd = fd;
      return;
    }
  }
  g_held.push_back({path, fd});
}

// The held folder is still the one its path names: a folder removed (by
// another process too) stays a directory through its descriptor, and a new
// one made under its name must be opened again.
bool HeldStillThere(const std::string& path) {
  // The descriptor is copied out and the lock released before Resolve below, which locks the same
  // mutex and would otherwise deadlock.
  int fd = -1;
  {
    std::lock_guard<std::mutex> hold(g_held_mutex);
    for (const Held& h : g_held) {
      if (h.path == path) fd = h.fd;
    }
  }
  if (fd < 0) return false;
  const sh::EntryInfo held = sh::EntryAt(fd, "");
  // Looking up the entry goes through the folder above, so a folder replaced under the same name
  // shows another inode. A held directory with none held above it resolves to its own descriptor
  // and is compared with itself; for the data directory, DataDirectoryInPlace makes the real
  // check.
  Place place = Resolve(path, true);
  const sh::EntryInfo named = place.error ? sh::EntryInfo{} : sh::EntryAt(place.dir, place.name);
  Done(&place);
  return held.kind == 'd' && named.kind == 'd' && named.device == held.device &&
         named.inode == held.inode;
}

// --- stops in long work ---------------------------------------------------

bool (*g_asked)() = nullptr;
std::thread::id g_asking_thread;
// Once set it stays set: later stoppable work ends at its first check too. It is atomic because
// the hashing threads read and set it.
std::atomic<bool> g_stopped{false};
std::atomic<int64_t> g_long_bytes{0};

// Between two pieces: the thread that set the question asks it; others
// follow what it found, and the signal.
bool StopBetweenPieces(int64_t bytes) {
  // Counted before the stop is looked at, so the piece just finished is included. Callers that
  // only want to ask pass 0.
  g_long_bytes += bytes;
  if (g_stopped) return true;
  // The question is run on one thread only, so it need not be thread-safe. On that thread it
  // replaces the signal check, so it has to take stop signals into account itself.
  const bool asks = g_asked && std::this_thread::get_id() == g_asking_thread;
  const bool stop = asks ? g_asked() : sh::StopSignal() != 0;
  if (stop) g_stopped = true;
  return stop;
}

// Work that is not stoppable gets no check at all, so its bytes are missing from BytesOfLongWork
// as well.
sh::StopCheck StopCheckFor(bool stoppable) { return stoppable ? StopBetweenPieces : nullptr; }

// "ma/x" gives "ma", "/x" gives "/" and a bare "x" gives ".".
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace {

// The board as it was located: its folder, and the data directory's names
// below it as spelled on disk.
int g_board_folder = -1;
std::string g_data_below;
uint64_t g_data_device = 0, g_data_inode = 0;

}  // namespace

// Both descriptors are stored as they are, not duplicated, so they must stay open as long as the
// board is worked on. The identity is read from the descriptor, not from the name, so later
// comparisons are with the directory really opened.
void HoldBoard(int folder_fd, const std::string& data, const std::string& data_below, int data_fd) {
  g_board_folder = folder_fd;
  g_data_below = data_below;
  const sh::EntryInfo held = sh::EntryAt(data_fd, "");
  g_data_device = held.device;
  g_data_inode = held.inode;
  Hold(data, data_fd);
}

int BoardFolder() { return g_board_folder; }

// Walks the names down from the board's folder instead of using the held list, so it notices when
// the data directory was moved away or replaced. Before HoldBoard it gives false.
bool DataDirectoryInPlace() {
  if (g_board_folder < 0 || g_data_below.empty()) return false;
  const sh::EntryInfo named = sh::EntryReachedAt(g_board_folder, g_data_below);
  return named.kind == 'd' && named.device == g_data_device && named.inode == g_data_inode;
}

// May be called again for the same folder: one still in place is kept, a replaced one is opened
// anew. After a failure the path is not held, and paths below it go through the nearest held
// folder above.
bool HoldFolder(const std::string& path) {
  if (HeldStillThere(path)) return true;
  Forget(path);
  Place place = Resolve(path, true);
  int fd = -1;
  if (place.error == 0) fd = sh::OpenDirectoryBelow(place.dir, place.name);
  Done(&place);
  if (fd < 0) return false;
  Hold(path, fd);
  return true;
}

// Until HoldBoard is called again, Resolve answers EXDEV for each path, so HoldFolder fails too.
// The board's folder and the recorded identity of the data directory are kept.
void ForgetHeldDirectories() {
  std::lock_guard<std::mutex> hold(g_held_mutex);
  g_held.clear();
}

// The calling thread becomes the one that asks. Neither variable is atomic, so this belongs before
// any threads of long work are started.
void StopLongWorkWhen(bool (*asked)()) {
  g_asked = asked;
  g_asking_thread = std::this_thread::get_id();
}

bool LongWorkStopped() { return g_stopped; }

int64_t BytesOfLongWork() { return g_long_bytes; }

// A path that cannot be resolved gives a default FileInfo without a reason.
FileInfo Inspect(const std::string& path) {
  Place place = Resolve(path, true);
  FileInfo info;
  if (place.error == 0) info = sh::EntryAt(place.dir, place.name);
  Done(&place);
  return info;
}

std::string KindName(char kind) {
  // clang-format off
  switch (kind) {
    case 'f': return "a file";
    case 'd': return "a directory";
    case 'l': return "a symbolic link";
    case 'p': return "a FIFO";
    case 's': return "a socket";
    case 'c': return "a device";
    default: return "missing";
  }
  // clang-format on
}

namespace {

// The directory `dir` opened for a listing: -1 when it cannot be.
int OpenForListing(const std::string& dir, Place* place) {
  *place = Resolve(dir, false);
  // The caller owns `place` and calls Done on it even when -1 is returned.
  if (place->error != 0) return -1;
  return sh::OpenDirectoryBelow(place->dir, place->name);
}

}  // namespace

bool ReadNames(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  Place place;
  const int fd = OpenForListing(dir, &place);
  const bool read = fd >= 0 && sh::NamesIn(fd, names);
  sh::CloseDescriptor(fd);
  Done(&place);
  return read;
}

// `take` runs while the directory is still being read, so a false result can come after some names
// were already handed over.
bool EachName(const std::string& dir, void (*take)(const std::string& name, void* context),
              void* context) {
  Place place;
  const int fd = OpenForListing(dir, &place);
  const bool read = fd >= 0 && sh::EachNameIn(fd, take, context);
  sh::CloseDescriptor(fd);
  Done(&place);
  return read;
}

// The result of the read is dropped, so an unreadable directory looks like an empty one; ReadNames
// tells them apart.
std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  ReadNames(dir, &names);
  return names;
}

// Gives the bare reason without the path in front, unlike the functions that build their text with
// Reason.
std::string OpenProblem(const std::string& path, bool write) {
  Place place = Resolve(path, true);
  const std::string problem =
      place.error ? std::strerror(place.error) : sh::OpenProblemAt(place.dir, place.name, write);
  Done(&place);
  return problem;
}

namespace {

// The file system and the rights of the directory `path`.
template <typename Read>
auto OfDirectory(const std::string& path, Read read) {
  // `read` is called even when the directory could not be opened, then with -1, so each caller
  // picks its own answer for that case. It must return a plain value, since the descriptor is
  // closed right after.
  Place place = Resolve(path, false);
  const int fd = place.error ? -1 : sh::OpenDirectoryBelow(place.dir, place.name);
  auto result = read(fd);
  sh::CloseDescriptor(fd);
  Done(&place);
  return result;
}

}  // namespace

// Also false when the directory cannot be opened, so false alone does not show that it can be
// written.
bool ReadOnlyFileSystem(const std::string& path) {
  return OfDirectory(path, [](int fd) { return fd >= 0 && sh::SpaceOf(fd).read_only; });
}

int64_t FreeBytes(const std::string& path) {
  return OfDirectory(path,
                     [](int fd) { return fd < 0 ? int64_t{-1} : sh::SpaceOf(fd).free_bytes; });
}

int64_t FreeInodes(const std::string& path) {
  return OfDirectory(path,
                     [](int fd) { return fd < 0 ? int64_t{-1} : sh::SpaceOf(fd).free_inodes; });
}

int64_t BlockBytes(const std::string& path) {
  return OfDirectory(path,
                     [](int fd) { return fd < 0 ? int64_t{4096} : sh::SpaceOf(fd).block_bytes; });
}

bool MayWrite(const std::string& dir) {
  return OfDirectory(dir, [](int fd) { return fd >= 0 && sh::MayChange(fd, false); });
}

bool MayChangeDirectory(const std::string& dir) {
  return OfDirectory(dir, [](int fd) { return fd >= 0 && sh::MayChange(fd, true); });
}

bool MayRun(const std::string& program) { return sh::MayExecute(program); }

// Pieces may have reached `take` before a failure or a stop, so on false the caller has to discard
// what it gathered.
bool ReadInPieces(const std::string& path, int64_t limit,
                  void (*take)(const char* data, size_t size, void* context), void* context,
                  bool stoppable) {
  Place place = Resolve(path, true);
  const int r = place.error ? place.error
                            : sh::ReadPiecesAt(place.dir, place.name, limit, take, context,
                                               StopCheckFor(stoppable));
  Done(&place);
  return r == 0;
}

// On false, `bytes` may hold the beginning of the file. The read is not stoppable.
bool ReadBytes(const std::string& path, int64_t limit, std::string* bytes) {
  bytes->clear();
  return ReadInPieces(
      path, limit,
      [](const char* data, size_t size, void* context) {
        static_cast<std::string*>(context)->append(data, size);
      },
      bytes);
}

namespace {

struct HashState {
  HashKind kind = HashKind::kSha256;
  EVP_MD_CTX* sha = nullptr;
  uint64_t fnv = 1469598103934665603ull;  // the starting value earlier runs used
  // Bytes seen so far, with which FileHash notices a file shorter than the length asked for.
  int64_t count = 0;
};

void HashPiece(const char* data, size_t size, void* context) {
  auto* s = static_cast<HashState*>(context);
  s->count += static_cast<int64_t>(size);
  if (s->kind == HashKind::kSha256) {
    EVP_DigestUpdate(s->sha, data, size);
    return;
  }
  // In a register: through the pointer, every byte would also store it.
  uint64_t h = s->fnv;
  for (size_t i = 0; i < size; ++i) {
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and
    // flip the upper 56 bits as well.
    h ^= static_cast<uint8_t>(data[i]);
    // The xor comes before the multiplication, as FNV-1a defines it; the product is meant to wrap
    // at 64 bits.
    h *= 1099511628211ull;
  }
  // Stored back for the next piece, so the hash does not depend on how the file was cut into
  // pieces.
  s->fnv = h;
}

std::string Hex(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    // High half first: 0xa7 gives "a", then "7".
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

}  // namespace

// Any length other than 16 counts as SHA-256, even an empty text; IsFileHash is the check for a
// well-formed hash.
HashKind KindOfHash(const std::string& stored) {
  return stored.size() == 16 ? HashKind::kFnv1a : HashKind::kSha256;
}

bool IsFileHash(const std::string& text) {
  return (text.size() == 16 || text.size() == 64) &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string FileHash(const std::string& path, int64_t length, HashKind kind, bool stoppable) {
  HashState state;
  state.kind = kind;
  if (kind == HashKind::kSha256) {
    state.sha = EVP_MD_CTX_new();
    if (!state.sha || EVP_DigestInit_ex(state.sha, EVP_sha256(), nullptr) != 1) {
      // Freeing a null context does nothing, so this serves both a failed allocation and a failed
      // start.
      EVP_MD_CTX_free(state.sha);
      return "";
    }
  }
  // Reading up to a limit does not show that the file was that long: with a length of 100 and a
  // file of 60 bytes the count is 60, and the result is "".
  bool ok = ReadInPieces(path, length, HashPiece, &state, stoppable) &&
            (length < 0 || state.count == length);
  std::string text;
  if (kind == HashKind::kSha256) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The call stands before `&& ok` so that it runs after a failed read too. If it fails itself,
    // `size` is not relied on, because `ok` turns false.
    ok = EVP_DigestFinal_ex(state.sha, digest, &size) == 1 && ok;
    EVP_MD_CTX_free(state.sha);
    text = Hex(digest, size);
  } else {
    unsigned char bytes[8];
    // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0, so the text reads like the
    // number in hexadecimal.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(state.fnv >> (56 - 8 * i));
    text = Hex(bytes, sizeof bytes);
  }
  return ok ? text : "";
}

void HashFiles(std::vector<HashJob>* jobs, bool stoppable) {
  // One file's hash is one chain, slower than reading it from the page
  // cache: only more files in flight make the hashing faster.
  std::vector<size_t> order(jobs->size());
  // Indexes are sorted instead of the jobs, so the caller finds its vector in the order it gave.
  // Starting the largest first avoids a long file left running alone at the end.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return (*jobs)[a].size > (*jobs)[b].size; });
  // Each increment hands out a different index, so a job is written by one thread only and needs
  // no lock. The vector must not change size while the threads run.
  std::atomic<size_t> next{0};
  std::atomic<size_t> working{0};
  auto work = [&] {
    for (;;) {
      // Asked before a job is taken, so a job not yet started keeps `done` false.
      if (stoppable && StopBetweenPieces(0)) break;
      const size_t i = next++;
      if (i >= order.size()) break;
      HashJob& job = (*jobs)[order[i]];
      job.hash = FileHash(job.path, job.length, HashKind::kSha256, stoppable);
      job.ok = !job.hash.empty();
      // A file that fails while no stop was seen is done, with `ok` false. A failure once a stop
      // is set stays not done, since the stop may be its cause.
      job.done = job.ok || !stoppable || !LongWorkStopped();
    }
    --working;
  };
  // With 8 processors and 5 jobs this is the least of 3, 7 and 2: two helpers beside the calling
  // thread. hardware_concurrency may return 0, which the max turns into 1 and so into no helpers.
  const size_t helpers = std::min<size_t>(
      {3, std::max(1u, std::thread::hardware_concurrency()) - 1, jobs->size() / 2});
  // Set before any thread starts: a helper that finished early would otherwise take the unsigned
  // count below zero.
  working = helpers + 1;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
  // The calling thread hashes too, which also lets it ask the question when it is the one that set
  // it.
  work();
  // The helpers may still hash a large file: a stop is still looked for
  // here, so that they end at their next piece.
  while (stoppable && working > 0) {
    // Passing 0 asks without counting bytes; the helpers find the shared flag at their next check.
    StopBetweenPieces(0);
    SleepMillis(10);
  }
  // The threads use this function's locals by reference, so it must not return before they have
  // ended.
  for (std::thread& t : threads) t.join();
}

std::string MakeDir(const std::string& path, uint32_t mode) {
  Place place = Resolve(path, true);
  const int e = place.error ? place.error : sh::MakeDirAt(place.dir, place.name, mode);
  Done(&place);
  // An entry already there counts as success, so the call can be repeated; its mode is left as it
  // was.
  return e == 0 || e == EEXIST ? "" : Reason(path, e);
}

std::string CopyFile(const std::string& from, const std::string& to, bool stoppable) {
  Place in = Resolve(from, true);
  Place out = Resolve(to, true);
  // Decides which of the two paths the message names; CopyAt updates it when the copy itself
  // fails.
  bool source_failed = in.error != 0;
  int e = in.error ? in.error : out.error;
  if (e == 0)
    e = sh::CopyAt(in.dir, in.name, out.dir, out.name, StopCheckFor(stoppable), &source_failed);
  Done(&in);
  Done(&out);
  // A stop is told in words of its own, not as a system error. The caller deals with whatever `to`
  // holds by then, as CopyFileWhole does with its temporary name.
  if (e == ECANCELED) return to + ": stopped part way";
  return e == 0 ? "" : Reason(source_failed ? from : to, e);
}

std::string WriteNewFile(const std::string& path, const std::string& bytes) {
  Place place = Resolve(path, true);
  const int e = place.error ? place.error : sh::WriteNewAt(place.dir, place.name, bytes);
  Done(&place);
  return e == 0 ? "" : Reason(path, e);
}

std::string AppendToFile(const std::string& path, const std::string& bytes) {
  Place place = Resolve(path, true);
  const int e = place.error ? place.error : sh::AppendAt(place.dir, place.name, bytes);
  Done(&place);
  return e == 0 ? "" : Reason(path, e);
}

std::string CutFile(const std::string& path, int64_t size) {
  Place place = Resolve(path, true);
  const int e = place.error ? place.error : sh::CutAt(place.dir, place.name, size);
  Done(&place);
  return e == 0 ? "" : Reason(path, e);
}

namespace {

std::string Rename(const std::string& from, const std::string& to, bool replace) {
  Place a = Resolve(from, true);
  Place b = Resolve(to, true);
  const int e = a.error   ? a.error
                : b.error ? b.error
                          : sh::RenameAt(a.dir, a.name, b.dir, b.name, replace);
  Done(&a);
  Done(&b);
  if (e != 0) return Reason(from, e);
  // Only after success: a folder held under `from` now has another name, and what was held under
  // `to` is replaced. Neither is held again here; HoldFolder does that.
  Forget(from);
  Forget(to);
  return "";
}

}  // namespace

std::string RenameNoReplace(const std::string& from, const std::string& to) {
  return Rename(from, to, false);
}

std::string RenameReplacing(const std::string& from, const std::string& to) {
  return Rename(from, to, true);
}

std::string CopyFileWhole(const std::string& from, const std::string& to, const std::string& temp,
                          bool stoppable) {
  std::string problem = RemoveEntry(temp);  // left by a stopped copy
  if (problem.empty()) problem = CopyFile(from, temp, stoppable);
  // A file that appeared under `to` during the copy is kept, and the copy fails instead.
  if (problem.empty()) problem = RenameNoReplace(temp, to);
  // The result is ignored so that the caller gets the first reason, not that of the clean-up.
  if (!problem.empty()) RemoveEntry(temp);
  return problem;
}

std::string RemoveEntry(const std::string& path) {
  Place place = Resolve(path, true);
  const int e = place.error ? place.error : sh::RemoveAt(place.dir, place.name);
  Done(&place);
  if (e != 0) return Reason(path, e);
  Forget(path);
  return "";
}

std::string RemoveTree(const std::string& path) {
  // An empty path would name the working directory itself.
  if (path.empty()) return "no folder named to remove";
  Place place = Resolve(path, true);
  std::string problem;
  if (place.error) {
    problem = Reason(path, place.error);
  } else {
    problem = sh::RemoveTreeAt(place.dir, place.name);
    // The reason names the part below the parent folder: the whole path.
    if (!problem.empty()) problem = Parent(path) + "/" + problem;
  }
  Done(&place);
  // After a removal that failed part way the folder stays in the list, because its name may still
  // lead to it.
  if (problem.empty()) Forget(path);
  return problem;
}

std::string SetModeAndTime(const std::string& path, uint32_t mode, int64_t sec, int64_t nsec) {
  Place place = Resolve(path, true);
  // The mask drops bits above the plain ones: 04755 becomes 0755.
  const std::string problem =
      place.error ? std::strerror(place.error)
                  : sh::SetModeAndTimeAt(place.dir, place.name, mode & kPlainModeBits, sec, nsec);
  Done(&place);
  return problem.empty() ? "" : path + ": " + problem;
}

std::string SyncDir(const std::string& dir) {
  const int e = OfDirectory(dir, [](int fd) { return fd < 0 ? errno : sh::SyncDirectory(fd); });
  return e == 0 ? "" : Reason(dir, e);
}

// The descriptor returned belongs to the caller. The held list gets a separate one, so closing the
// first does not break later paths below this folder.
int OpenOwnFolder(const std::string& data, const std::string& name, bool create,
                  std::string* problem) {
  const std::string path = data + "/" + name;
  Place place = Resolve(path, true);
  if (place.error != 0) {
    *problem = Reason(data, place.error);
    Done(&place);
    return -1;
  }
  // The folder's name on the disk before anything undo relies on goes in it.
  if (create && sh::MakeDirAt(place.dir, place.name, 0700) == 0 &&
      sh::SyncDirectory(place.dir) != 0) {
    *problem = Reason(data, errno);
    Done(&place);
    return -1;
  }
  int fd = sh::OpenDirectoryBelow(place.dir, place.name);
  // Saved at once, because the calls that follow may overwrite errno before the message is built.
  const int open_error = errno;
  // Logs and backups are private, also in a folder made by an older version.
  if (fd >= 0 && create) sh::SetPrivate(fd);
  if (fd < 0) {
    const sh::EntryInfo st = sh::EntryAt(place.dir, place.name);
    if (st.exists && st.kind != 'd') {
      *problem = path + " is " +
                 KindName(st.kind == 'l'   ? 'l'
                          : st.kind == 'f' ? 'f'
                                           : 'c') +
                 ", not a directory";
    } else {
      *problem = Reason(path, open_error);
    }
  } else if (!HeldStillThere(path)) {
    Forget(path);
    // Opened from `fd` rather than by name, so both descriptors are the same directory even if the
    // name was changed in between.
    const int held = sh::OpenDirectoryBelow(fd, "");
    if (held >= 0) Hold(path, held);
  }
  Done(&place);
  return fd;
}

int TryLockFile(int dir_fd, const std::string& name, int* fd, std::string* problem) {
  std::string why;
  const int r = sh::TryLockAt(dir_fd, name, fd, &why);
  // Only a failure sets *problem; a lock held elsewhere returns 0 and leaves it untouched.
  if (r < 0) *problem = name + ": " + why;
  return r;
}

bool LockedByAnother(int dir_fd, const std::string& name) {
  return sh::LockedByAnotherAt(dir_fd, name);
}

std::string ReadSmallFileIn(int dir_fd, const std::string& name, int64_t limit) {
  return sh::ReadSmallAt(dir_fd, name, limit);
}

std::string RewriteOpenFile(int fd, const std::string& bytes) {
  return sh::RewriteOpenFile(fd, bytes);
}

void CloseFd(int fd) { sh::CloseDescriptor(fd); }

std::string ProgramDir() { return sh::ProgramDir(); }

std::string AbsolutePath(const std::string& path) { return sh::AbsolutePath(path); }

std::string LocalTimeText(const char* format) { return sh::LocalTimeText(format); }

std::vector<Holder> OtherHolders(const std::vector<std::string>& files) {
  // Files are matched by device and inode, so a process that opened one through another hard link
  // is found too. If two given paths are the same file, the later one is reported.
  std::map<sh::FileKey, std::string> wanted;
  for (const std::string& f : files) {
    const FileInfo info = Inspect(f);
    // Missing entries and anything but plain files are left out without a message.
    if (info.kind == 'f') wanted[{info.device, info.inode}] = f;
  }
  std::set<sh::FileKey> keys;
  for (const auto& [key, file] : wanted) keys.insert(key);
  std::vector<Holder> holders;
  for (const sh::OpenFile& o : sh::OthersWithOpen(keys)) {
    Holder h;
    h.pid = o.pid;
    h.command = o.command;
    h.file = wanted[o.file];
    h.access = o.access;
    h.locks = o.locks;
    holders.push_back(h);
  }
  return holders;
}

bool SeesOtherUsersProcesses() { return sh::SeesAllProcesses(); }

bool ProcessRuns(int pid) { return sh::ProcessRuns(pid); }

// "" also stands for a path that could not be resolved, not only for a file without a lock.
std::string LockOnFile(const std::string& path) {
  Place place = Resolve(path, true);
  const std::string text = place.error ? "" : sh::LockOnFileAt(place.dir, place.name);
  Done(&place);
  return text;
}

int64_t SizeUnderLock(const std::string& path, int wait_millis) {
  Place place = Resolve(path, true);
  const int64_t size = place.error ? -1 : sh::SizeUnderLockAt(place.dir, place.name, wait_millis);
  Done(&place);
  return size;
}

std::string ReadSmallFile(const std::string& path, int64_t limit) {
  Place place = Resolve(path, true);
  const std::string bytes = place.error ? "" : sh::ReadSmallAt(place.dir, place.name, limit);
  Done(&place);
  return bytes;
}

std::vector<std::string> ConverterEnvironment(const std::vector<std::string>& settings) {
  std::vector<std::string> all{"STORMHOLD_DRIVE=C"};
  all.insert(all.end(), settings.begin(), settings.end());
  return sh::ChildEnvironment(all);
}

void CatchStopSignals() { sh::StopSignalsOnlyRecorded(); }

int StopSignalSeen() { return sh::StopSignal(); }

bool OpenReader(const std::string& path, FileReader* reader) {
  // Lets a reader be used again without leaking its file. It must therefore be default-made or
  // already used, never uninitialised; after a failure it is left closed.
  CloseReader(reader);
  Place place = Resolve(path, true);
  sh::OpenReader open;
  const bool ok = place.error == 0 && sh::OpenReaderAt(place.dir, place.name, &open);
  Done(&place);
  if (!ok) return false;
  reader->fd = open.fd;
  reader->size = open.size;
  return true;
}

// The offset comes with each call and the reader is not changed, so no position is kept between
// calls. The temporary only carries the values over; the descriptor stays with `reader`.
int64_t ReadAt(const FileReader& reader, int64_t offset, char* into, size_t size) {
  sh::OpenReader open;
  open.fd = reader.fd;
  open.size = reader.size;
  return sh::ReadAtOffset(open, offset, into, size);
}

void CloseReader(FileReader* reader) {
  sh::OpenReader open;
  open.fd = reader->fd;
  sh::CloseReader(&open);
  // Reset so that closing again, or reusing the reader in OpenReader, does not touch a number now
  // belonging to another file.
  reader->fd = -1;
  reader->size = 0;
}

}  // namespace upgrade
