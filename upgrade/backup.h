// The backup a run makes before the first converter starts, and the manifest
// that lets `undo` put every name and byte back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "upgrade/upgrade.h"

namespace upgrade {

// How an entry that was there before the run comes back.
//   renamed: a converter only renames it; it comes back from `renamed_to`
//   copy:    a converter writes over it or erases it; a copy is in the backup
//   prefix:  PELLAM appends to it; it is cut back to `size`
//   kept:    a converter reads it only; it is checked, never written
//   other:   no converter touches it
struct ManifestEntry {
  std::string dir;   // "" for the data directory, "ma" for the area files
  std::string name;  // as on disk
  char kind = 'f';
  int64_t size = 0;
  uint32_t mode = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint64_t inode = 0;  // a file only renamed keeps it
  std::string hash;    // of the whole file, for renamed, copy, prefix and kept
  std::string restore;
  std::string renamed_to;  // lower case, for renamed
  std::string copy;        // path inside the backup folder, for copy
};

struct Manifest {
  std::string folder;  // data/upgrade/run-<n>
  std::string created;
  std::string state_before;
  bool split_planned = false;  // PELLAM was to run: the area sizes are the ones before the split
  // The identity PELLAM's journal of this run carries (given to PELLAM):
  // a journal with it, empty or not yet whole is PELLAM's own.
  std::string pellam_run;
  bool ma_existed = false;
  bool complete = false;  // every copy is in place
  std::string result;     // what the run came to, once it ended
  std::vector<ManifestEntry> entries;
  // What the converters' files were when the run ended (dir, name, size,
  // hash), so that undo knows what changed since; unknown for a run that
  // was killed.
  bool after_known = false;
  std::vector<ManifestEntry> after;
  // SHA-256 of each copy ("files/..." and its hash), for SHA256SUMS.
  std::vector<std::pair<std::string, std::string>> sums;
};

// Names a converter may write (lower case, "" or "ma" for the folder): the
// only names undo removes, and the ones the run records when it ends.
bool WrittenByConverters(const std::string& dir, const std::string& lower);
// Runs of earlier versions took any messages.<x> beside messages.hdr for
// PELLAM's journal and kept a copy of it (and recorded it after the run):
// such an entry is still read, but the file is a name no converter writes,
// so undo never removes it, and copies it back only when it is missing.
bool IsEarlierJournal(const ManifestEntry& e, const std::string& lower);
// PELLAM's journal as a cut may leave it for this run: empty, its first
// line torn, or naming the run identity the manifest gives.
bool PellamsOwnJournal(const std::string& text, const Manifest& manifest);
// Hashes taken for the record before the run's end, of a converter's
// files once it has ended, by "dir/name" as on disk: the record takes one
// while the file is still the same (inode, size, last write).
struct EarlyHash {
  uint64_t inode = 0;
  int64_t size = 0, mtime_sec = 0, mtime_nsec = 0;
  std::string hash;
};
using EarlyHashes = std::map<std::string, EarlyHash>;
// Hashes the files of the data directory named (lower case) as they are now.
void HashForRecord(const Board& board, const std::vector<std::string>& lower_names,
                   EarlyHashes* early);
// Records in `manifest` what the converters' files are now; the hashes of
// its entries stand for the inputs only renamed since, and `early` for
// the files hashed since their converter ended.
void RecordAfterRun(const Board& board, Manifest* manifest, const EarlyHashes* early = nullptr);
// What changed in those files since the run ended, one line each: headers
// posted, records added or edited, files made or removed.
std::vector<std::string> ChangedSinceRun(const Board& board, const Manifest& manifest);
// The headers posted to the area files since the run (beyond its record,
// the bytes before it unchanged; or an area file made since), whole
// headers only: the .12 board holds them in messages.hdr. Each file's in
// its order, the files by name.
struct PostedHeaders {
  std::vector<std::string> files;  // "ma/msgs0001.hdr", as on disk
  std::vector<int64_t> counts;     // headers of each
  std::string bytes;
};
PostedHeaders HeadersPostedSinceRun(const Board& board, const Manifest& manifest);

// The name a backup copy has while it is made: none of the board's.
inline const char* const kCopyInHand = "~copy.tmp";

// Undo's own record in a run's backup folder, written before undo changes
// anything of that run: an undo stopped half way is known by it, and the
// next undo finishes the job.
inline const char* const kUndoRecord = "undo.json";
bool UndoStarted(const std::string& folder);
std::string WriteUndoRecord(const std::string& folder);
// A run's folder, once its undo is done, is renamed undone-<n> in one step
// and then removed: a stop while it is removed leaves no half backup of a
// run for undo to trip over.
std::vector<std::string> UndoneFolders(const Board& board);
// `unflushed`: why the folder's new name may not be on the disk, or "".
std::string RetireBackup(const Board& board, const std::string& folder, std::string* unflushed);
void RemoveUndoneFolders(const Board& board, const Log& log);

// What the converters only read needs nothing but a hash: what PELLAM
// reads (messages.hdr, which it renames, and the area files it appends
// to) is left alone by the converters before it, and the inputs kept
// (users.hdr, sl.dat) by all. With `later`, those entries are hashed
// beside the converters before PELLAM, and the manifest holds them as no
// converter's ("other") until FinishBackup, before PELLAM starts.
struct LaterHashes {
  std::vector<size_t> entries;  // of the manifest
  std::vector<std::string> restore, renamed_to;
  std::vector<HashJob> jobs;
  std::thread thread;
};
std::string MakeBackup(const CheckReport& check, Manifest* manifest, LaterHashes* later = nullptr);
// "" once the hashes are in the manifest on the disk, else why not (a
// stop, as "stopped by ...", or a file that could not be read).
std::string FinishBackup(Manifest* manifest, LaterHashes* later);
// The hashing ended without its entries (the run stops before PELLAM).
void AbandonLaterHashes(LaterHashes* later);
std::string WriteManifest(const Manifest& manifest);
// Read piece by piece; false when unreadable, or (with *beyond saying why)
// larger than any manifest of the names the scan keeps can be: in bytes, in
// entries, in the length of a field.
bool ReadManifest(const std::string& folder, Manifest* manifest, std::string* beyond = nullptr);
// The manifest is read from the board's tree: "" when every entry is one
// this command writes (one name of the data directory or of ma/ that the
// converters use, its own copy, its converter's new name), else the first
// that is not.
std::string ManifestProblem(const Manifest& manifest);
std::string EntryPath(const Board& board, const ManifestEntry& e);

// Added, replaced, renamed and changed files since the manifest was made.
struct Changes {
  std::vector<std::string> added;
  std::vector<std::string> replaced;  // a new file under the name of one renamed to .old
  std::vector<std::string> renamed;
  std::vector<std::string> changed;
  int64_t bytes = 0;  // written by the run: added files and growth
};
Changes ChangesSince(const Board& board, const Manifest& manifest);

}  // namespace upgrade
