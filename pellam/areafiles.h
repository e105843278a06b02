// The area files of a run: each met once, by its name in ma, with its size
// before the run journaled; kept open for the run as far as descriptors
// allow; made when its first header comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pellam/run.h"

namespace pellam {

// An open of an area file (a missing one is created), giving back some of
// the files kept open when the descriptors have run out.
int16_t OpenAreaFile(Run& run, const std::string& name, bool missing = false);
void CloseAreaFile(Run& run, AreaFile& file);

// The area file of an area's headers, by name only until it is met.
int32_t FileOfArea(Run& run, int16_t area);
// Meets the area files from `first_new` on and journals them.
void MeetAreaFiles(Run& run, size_t first_new);
// The first header of a block for this file: stops the run if it cannot
// take headers, and makes a file the run found missing.
void ReadyAreaFile(Run& run, AreaFile& file);

// Every area file closed and on the disk, with its name in ma.
void CommitAreaFiles(Run& run);

}  // namespace pellam
