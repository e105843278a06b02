// How a PELLAM run stops short: every area file put back as it was before
// the run (or, failing that, left for the journal), then a numbered report,
// the stop signal's line, or the end of an ESC during a wait.
#pragma once

#include <string>

#include "pellam/run.h"

namespace pellam {

// A start that cannot go ahead: nothing was changed, and a script that
// runs the converters in turn must not take it for a success.
[[noreturn]] void EndRefused();

// Takes out of every area file what the run wrote there; false when some
// file could not be put back, and the journal stays for the next run.
bool PutBackAreaFiles(Run& run);

// Stops the run with a numbered report, area files put back first.
[[noreturn]] void StopWithError(Run& run, int number, const std::string& where);
[[noreturn]] void StopOnSignal(Run& run);
// ESC while another node's lock was waited for on `file_name`.
[[noreturn]] void StopOnWaitEsc(Run& run, const std::string& file_name);
// What ended a lock wait, if anything: the write was not made.
void CheckWaitStopped(Run& run, const std::string& file_name);
void CheckSignal(Run& run);

}  // namespace pellam
