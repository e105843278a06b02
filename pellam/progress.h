// PELLAM's progress line: the offset of the header in hand and the size of
// messages.hdr, as console numbers. A log gets every header's line; a
// terminal gets it redrawn a few times a second.
#pragma once

#include <cstdint>
#include <string>

namespace pellam {

struct Progress {
  bool terminal = false;
  std::string pending;   // lines not yet written (not a terminal)
  std::string suffix;    // " of " and the size as console numbers
  std::string line_end;  // the suffix and LF, for a log's lines
  int32_t shown_size = -1;
  int32_t latest = -1;  // the offset of the last header met (terminal)
  int32_t drawn = -1;   // the offset last drawn (terminal)
  int64_t drawn_at = 0;
};

// A blank or a minus sign, then the digits without leading zeros.
void AppendDecimal(std::string& text, int32_t n);
// A number as the console shows it: its decimal text and one blank.
void AppendConsoleNumber(std::string& text, int32_t n);

// The size shown after " of ".
void ProgressSize(Progress& p, int32_t size);
// The header at `offset` is in hand.
void ProgressAt(Progress& p, int32_t offset);
// Puts out what is owed, so that the screen shows the last header met.
void ProgressShow(Progress& p);

}  // namespace pellam
