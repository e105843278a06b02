// The run's side of messages.jnl: the sections written before the area
// files they name are touched, a run cut short put back from the journal
// before this one splits, and the journal's end once the split counts.
#pragma once

#include <cstdint>
#include <vector>

#include "pellam/run.h"

namespace pellam {

// Journals the area files `indices` (of run.files), flushed before any of
// them is touched; the first section begins with the board's identity.
void WriteJournalSection(Run& run, const std::vector<int32_t>& indices);

// Puts back a run that was cut short, as its journal records it, or
// removes a finished run's journal; refuses one that is not this board's.
void RecoverFromJournal(Run& run);

// The split is done: the journal is emptied, then removed.
void FinishJournal(Run& run);

}  // namespace pellam
