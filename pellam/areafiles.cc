#include "pellam/areafiles.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "lib/converter.h"
#include "lib/fileaccess.h"
#include "lib/textprims.h"
#include "pellam/runjournal.h"
#include "pellam/stops.h"
#include "platform/files.h"
#include "platform/process.h"

using namespace stormhold;

namespace pellam {

namespace {

// Where "####" starts in "X:\bbs\sys_use\data\ma\msgs####.hdr", from 1.
constexpr int16_t kAreaDigitsAt = 28;
// Handles given back at once when an open fails for want of descriptors,
// leaving room for the flushes of directories; only when this many or more
// are held does a failed open look like that.
constexpr int kHandlesGivenBack = 8;
constexpr int kManyHandles = 2 * kHandlesGivenBack;

// Writes the area's part over the "####" of `name`: the last four characters
// of the decimal text of area + 10000, wrapped to 16 bits. Numbers outside
// 0..22767 may give fewer than four characters (the rest of "####" stays) or
// a blank or minus sign; those names are kept, Linux takes them.
std::string AreaFileName(const std::string& name_template, int16_t area) {
  std::string name = name_template;
  PutText(name, kAreaDigitsAt, pellam::AreaNamePart(area));
  return name;
}

void KeepOrClose(Run& run, AreaFile& file, int16_t handle) {
  if (run.kept_open < run.keep_most) {
    file.handle = handle;
    ++run.kept_open;
  } else {
    FileClose(handle);
  }
}

}  // namespace

void CloseAreaFile(Run& run, AreaFile& file) {
  if (file.handle < 1) return;
  FileClose(file.handle);
  file.handle = -1;
  --run.kept_open;
}

// An open that fails while many area files are held may be for want of
// descriptors: some are given back and the open is tried once more. A file
// the run found missing is created straight away.
int16_t OpenAreaFile(Run& run, const std::string& name, bool missing) {
  auto open = [&] { return missing ? FileOpenNew(name) : FileOpen(name, kOpenSharedReadWrite); };
  int16_t handle = open();
  if (handle >= 1 || run.kept_open < kManyHandles) return handle;
  run.keep_most = std::max(run.kept_open - kHandlesGivenBack, 0);
  for (size_t i = run.files.size(); i-- > 0 && run.kept_open > run.keep_most;) {
    CloseAreaFile(run, run.files[i]);
  }
  return open();
}

// The area file of an area's headers. An area the run has not met yet gets
// its file here, by name only: MeetAreaFiles looks at the file itself.
int32_t FileOfArea(Run& run, int16_t area) {
  int32_t& known = run.file_of_area[static_cast<uint16_t>(area)];
  if (known >= 0) return known;
  std::string name = AreaFileName(run.area_template, area);
  auto [it, added] = run.file_of_name.emplace(name, static_cast<int32_t>(run.files.size()));
  if (added) {
    AreaFile file;
    file.name = std::move(name);
    run.files.push_back(std::move(file));
  }
  known = it->second;
  return known;
}

// Meets the area files from `first_new` on, those the block in hand named
// first, in the order of their first headers: two files of one name but for
// case stop the run; an existing file is opened and its size kept. Then the
// sizes go into the journal, before anything of the block is appended.
void MeetAreaFiles(Run& run, size_t first_new) {
  std::vector<int32_t> journal;
  for (size_t i = first_new; i < run.files.size(); ++i) {
    AreaFile& file = run.files[i];
    file.existed = FileExists(file.name) != 0;
    if (!file.existed) {
      journal.push_back(static_cast<int32_t>(i));
      continue;
    }
    if (const std::string twins = FileCaseTwins(file.name); !twins.empty()) {
      StopWithError(run, kErrorFileExists, "PELLAM, two files for " + file.name + ": " + twins);
    }
    const int16_t handle = OpenAreaFile(run, file.name);
    if (handle < 1) {
      // Stops the run when its first header comes, as the open would.
      file.refused = true;
      file.reason = FileFailureReason();
      continue;
    }
    file.too_long = FileBeyondOffsets(handle) != 0;
    file.before = file.end = FileLength(handle, 1);
    KeepOrClose(run, file, handle);
    // Its length reads as 0: in the journal it would be cut to nothing. It
    // stops the run before it is written.
    if (!file.too_long) journal.push_back(static_cast<int32_t>(i));
  }
  WriteJournalSection(run, journal);
}

// The first header of a block for this file: a file the run has not made
// yet is made now (the journal already says it is new).
void ReadyAreaFile(Run& run, AreaFile& file) {
  if (file.refused) {
    if (!file.reason.empty()) TellLine(file.reason);
    StopWithError(run, kErrorFileAccess, "PELLAM, opening " + file.name);
  }
  if (file.too_long) {
    StopWithError(run, kErrorOverflow,
                  "PELLAM, appending to " + file.name + ": it would pass 32-bit offsets");
  }
  if (file.existed || file.created) return;
  const int16_t handle = OpenAreaFile(run, file.name, true);
  if (handle < 1) {
    TellFailureReason();
    StopWithError(run, kErrorFileAccess, "PELLAM, opening " + file.name);
  }
  file.created = true;
  KeepOrClose(run, file, handle);
}

// The flush of the whole file system takes the names in ma with it.
void CommitAreaFiles(Run& run) {
  run.write_out.Finish();
  for (AreaFile& file : run.files) CloseAreaFile(run, file);
  if (run.journal > 0) DriveCommit(run.area_dir);
  if (const int16_t fault = FileWriteFault(); fault != 0) {
    StopWithError(run, fault, "PELLAM, flushing the area files in " + run.area_dir);
  }
}

}  // namespace pellam
