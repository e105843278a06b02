// Uses one operation of each kind the library ships (colour codes, numbers, dates,
// the DOS drive), so that a missing header or object shows as a build or
// link failure, and prints what they give for the caller to compare.
#include <cstdio>

#include "lib/colourcodes.h"
#include "lib/fileaccess.h"
#include "lib/numtext.h"

using namespace stormhold;

int main() {
  std::printf("%d %s %s %d %c\n", VisibleWidth("|04red|00"), HexText(255).c_str(),
              DateText(PackedDateFromText("12-25-2026")).c_str(), LongValue("area 42"),
              static_cast<char>('A' + CurrentDrive()));
  return 0;
}
