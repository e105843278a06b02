/*
 * Reads, searches and overwrites bytes in texts by 1-based position. Positions are widened to
 * int32_t for checking, and a search or read that finds nothing returns 0. Writers keep the length
 * of the text, so positions a caller already holds stay valid. CapitalOf and SmallOf look up two
 * 256-entry tables built at compile time from one list of pairs, while CapitaliseWords handles
 * only A-Z and a-z. The functions share no changing state and need no order of calls.
 */
#include "lib/textprims.h"

#include <cstring>

#include "lib/boardfiles.h"

namespace stormhold {

namespace {

constexpr uint8_t kBlank = 32;

// A text never exceeds 32767 bytes, so its length and positions fit int16_t.
// Lengths are still taken as int32_t so that a caller's wide position can be
// compared without narrowing first.
int32_t Len(const std::string& text) { return static_cast<int32_t>(text.size()); }

// The unsigned result matters for bytes of 128 and up, which a signed char would turn negative in
// comparisons and table lookups. Callers check p before they come here.
uint8_t At(const std::string& text, int32_t p) {  // p is 1-based and inside
  return static_cast<uint8_t>(text[static_cast<size_t>(p - 1)]);
}

// Going through uint16_t keeps the low 16 bits, so 40000 would come out as -25536; results from 0
// to 32767 pass unchanged.
int16_t Narrow(int32_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

uint8_t Low8(int16_t c) { return static_cast<uint8_t>(static_cast<uint16_t>(c) & 0xFF); }

bool IsWordSeparator(uint8_t c) { return c == kBlank || c == 13 || c == 10; }

bool IsSequenceRunByte(uint8_t c) { return c == '[' || c == ';' || (c >= '0' && c <= '9'); }

// The code of the character minus 48, kept to one byte as the digit fields
// have always done it.
int32_t DigitByte(uint8_t c) { return (static_cast<int32_t>(c) - 48) & 0xFF; }

// a * 10 with its low byte replaced by the low byte of a * 10 + b.
int32_t TensAndUnits(int32_t a, int32_t b) {
  const int32_t tens = a * 10;
  // Two real digits never carry: "42" gives 40 and then 42. Other characters can, and the carry
  // out of the low byte is dropped: "/:" gives a = 255 and b = 10, so 2550 + 10 = 2560 (0xA00)
  // becomes 0x900, which is 2304.
  return (tens & 0xFF00) | ((tens + b) & 0xFF);
}

// Small letter -> capital for the accented letters of code page 850 and the
// three that lose their accent.
struct CasePair {
  uint8_t small;
  uint8_t capital;
};

constexpr CasePair kAccented[] = {
    {0x81, 0x9A}, {0x82, 0x90}, {0x83, 0xB6}, {0x84, 0x8E}, {0x85, 0xB7}, {0x86, 0x8F},
    {0x87, 0x80}, {0x88, 0xD2}, {0x89, 0xD3}, {0x8A, 0xD4}, {0x8B, 0xD8}, {0x8C, 0xD7},
    {0x8D, 0xDE}, {0x91, 0x92}, {0x93, 0xE2}, {0x94, 0x99}, {0x95, 0xE3}, {0x96, 0xEA},
    {0x97, 0xEB}, {0x98, 0x59}, {0x9B, 0x9D}, {0xA0, 0xB5}, {0xA1, 0xD6}, {0xA2, 0xE0},
    {0xA3, 0xE9}, {0xA4, 0xA5}, {0xA6, 0x41}, {0xA7, 0x4F}, {0xC6, 0xC7}, {0xE4, 0xE5},
    {0xE7, 0xE8}, {0xEC, 0xED},
};

struct CaseTables {
  uint8_t capital[256];
  uint8_t small[256];
};

constexpr CaseTables MakeCaseTables() {
  CaseTables t{};
  // Each byte first maps to itself, so the later loops only enter the exceptions.
  for (int c = 0; c < 256; ++c) {
    t.capital[c] = static_cast<uint8_t>(c);
    t.small[c] = static_cast<uint8_t>(c);
  }
  for (int c = 'a'; c <= 'z'; ++c) {
    t.capital[c] = static_cast<uint8_t>(c - 32);
    t.small[c - 32] = static_cast<uint8_t>(c);
  }
  for (const CasePair& pair : kAccented) {
    t.capital[pair.small] = pair.capital;
    // Y, A and O already go back to y, a and o; only true pairs reverse.
    if (pair.capital >= 0x80) t.small[pair.capital] = pair.small;
  }
  return t;
}

// Being constexpr, the tables are ready before any run-time initialiser could call CapitalOf.
constexpr CaseTables kCase = MakeCaseTables();

}  // namespace

int16_t ByteAt(const std::string& text, int16_t p) {
  if (p < 1 || p > Len(text)) return 0;
  return At(text, p);
}

int16_t WordAt(const std::string& text, int16_t p) {
  // A word needs two bytes, so the last position is refused as well: in a 4-byte text p = 3 is the
  // highest that reads.
  if (p < 1 || p >= Len(text)) return 0;
  return GetLe16(text.data() + (p - 1));
}

int16_t FirstCode(const std::string& text) { return text.empty() ? 0 : At(text, 1); }

int16_t LastCode(const std::string& text) { return text.empty() ? 0 : At(text, Len(text)); }

int16_t CharPos(const std::string& text, int16_t c) { return CharPosAfter(0, text, c); }

// start counts the bytes to skip, so 0 searches from the first byte, yet the result counts from
// the front of the whole text. Passing the last hit back as start finds the next one.
int16_t CharPosAfter(int16_t start, const std::string& text, int16_t c) {
  const int32_t length = Len(text);
  if (start < 0 || start >= length) return 0;
  const uint8_t wanted = Low8(c);
  for (int32_t i = start + 1; i <= length; ++i) {
    if (At(text, i) == wanted) return Narrow(i);
  }
  return 0;
}

int16_t LastCharPos(const std::string& text, int16_t c) {
  const uint8_t wanted = Low8(c);
  for (int32_t i = Len(text); i >= 1; --i) {
    if (At(text, i) == wanted) return Narrow(i);
  }
  return 0;
}

int16_t FindText(int16_t start, const std::string& text, const std::string& sub) {
  const int32_t length = Len(text);
  const int32_t sub_length = Len(sub);
  if (sub_length == 0 || start < 1 || start > length) return 0;
  const uint8_t first = static_cast<uint8_t>(sub[0]);
  for (int32_t i = start; i <= length; ++i) {
    if (At(text, i) != first) continue;
    // Once the rest is too short here, it is too short further on as well.
    if (length - i + 1 < sub_length) return 0;
    // The length check above guarantees sub_length bytes from i on, so memcmp stays inside the
    // text.
    if (std::memcmp(text.data() + (i - 1), sub.data(), static_cast<size_t>(sub_length)) == 0) {
      return Narrow(i);
    }
  }
  return 0;
}

int16_t CountChar(const std::string& text, int16_t c) {
  const uint8_t wanted = Low8(c);
  int32_t count = 0;
  for (char ch : text) {
    if (static_cast<uint8_t>(ch) == wanted) ++count;
  }
  return Narrow(count);
}

int16_t CountWords(const std::string& text) {
  int32_t count = 0;
  bool in_word = false;
  for (char ch : text) {
    const bool separator = IsWordSeparator(static_cast<uint8_t>(ch));
    // A word is counted where it begins, so leading, trailing and doubled separators add nothing.
    if (!separator && !in_word) ++count;
    in_word = !separator;
  }
  return Narrow(count);
}

// When there is no n-th word, start and length keep what the caller put there. In "ab  cd" the
// second word gives start 5 and length 2.
void WordBounds(const std::string& text, int16_t n, int16_t& start, int16_t& length) {
  if (n < 1) return;
  const int32_t size = Len(text);
  int32_t seen = 0;
  int32_t i = 1;
  while (i <= size) {
    if (IsWordSeparator(At(text, i))) {
      ++i;
      continue;
    }
    const int32_t word_start = i;
    while (i <= size && !IsWordSeparator(At(text, i))) ++i;
    if (++seen == n) {
      start = Narrow(word_start);
      length = Narrow(i - word_start);
      return;
    }
  }
}

// Unlike words, fields may be empty: neighbouring delimiters enclose one of length 0. In "a;b;c"
// field 2 gives start 3 and length 1. An empty text leaves both results untouched.
void FieldBounds(const std::string& text, int16_t n, int16_t& start, int16_t& length,
                 int16_t delimiter) {
  if (text.empty()) return;
  const uint8_t delim = Low8(delimiter);
  const int32_t size = Len(text);
  int32_t field = 1;
  int32_t field_start = 1;
  for (int32_t i = 1; i <= size; ++i) {
    if (At(text, i) != delim) continue;
    if (field == n) {
      start = Narrow(field_start);
      length = Narrow(i - field_start);
      return;
    }
    ++field;
    field_start = i + 1;
  }
  // Field n is the last one, or n is out of range and the last one is given.
  start = Narrow(field_start);
  // After a closing delimiter the last field is empty and start lies one past the text: "a;" gives
  // start 3 and length 0.
  length = Narrow(size + 1 - field_start);
}

// ESC "[1;31m" followed by "Hi" counts 2: the inner loop takes "[1;31" and the step after it takes
// the "m".
int16_t EscapeFreeLength(const std::string& text) {
  const int32_t size = Len(text);
  int32_t visible = 0;
  int32_t i = 1;
  while (i <= size) {
    if (At(text, i) != static_cast<uint8_t>(kEscByte)) {
      ++visible;
      ++i;
      continue;
    }
    ++i;
    while (i <= size && IsSequenceRunByte(At(text, i))) ++i;
    ++i;  // the byte that ends the run, whatever it is; past the end if cut short
  }
  return Narrow(visible);
}

int16_t TrimmedLength(const std::string& text) {
  int32_t length = Len(text);
  while (length > 0 && At(text, length) == kBlank) --length;
  return Narrow(length);
}

int16_t TwoDigits(const std::string& text, int16_t p) {
  if (p < 1 || p + 1 > Len(text)) return 0;
  return Narrow(TensAndUnits(DigitByte(At(text, p)), DigitByte(At(text, p + 1))));
}

int16_t ThreeDigits(const std::string& text, int16_t p) {
  if (p < 1 || p + 2 > Len(text)) return 0;
  const int32_t hundreds = DigitByte(At(text, p)) * 100;
  // Only the tens and units share a wrapped low byte; the hundreds are added whole. The largest
  // possible sum, 25500 + 2559 = 28059, still fits int16_t.
  return Narrow(hundreds + TensAndUnits(DigitByte(At(text, p + 1)), DigitByte(At(text, p + 2))));
}

void PutBlock(std::string& target, int16_t p, uint16_t count, const void* block) {
  if (count == 0 || p < 1 || target.empty()) return;
  // A block that would run past the end is dropped whole, never cut: with a 10-byte target and
  // count 2, p = 9 fits (8 + 2) and p = 10 writes nothing.
  if (p - 1 + static_cast<int32_t>(count) > Len(target)) return;
  std::memcpy(target.data() + (p - 1), block, count);
}

void PutText(std::string& target, int16_t p, const std::string& source) {
  // Without the size limit the cast would shorten the count: 65537 bytes would pass as 1.
  if (source.empty() || source.size() > 0xFFFF) return;
  PutBlock(target, p, static_cast<uint16_t>(source.size()), source.data());
}

void PutByte(std::string& text, int16_t p, int16_t byte) {
  if (p < 1 || p > Len(text)) return;
  text[static_cast<size_t>(p - 1)] = static_cast<char>(Low8(byte));
}

// When the range is not wholly inside the text, the block keeps its old contents, so a caller that
// needs a default sets it first.
void GetBlock(const std::string& text, int16_t p, uint16_t count, void* block) {
  if (count == 0 || p < 1 || text.empty()) return;
  if (p - 1 + static_cast<int32_t>(count) > Len(text)) return;
  std::memcpy(block, text.data() + (p - 1), count);
}

void ReplaceChar(std::string& text, int16_t old_char, int16_t new_char) {
  // Both codes become char, the type of the elements, so bytes of 128 and up compare equal whether
  // char is signed or not.
  const char from = static_cast<char>(Low8(old_char));
  const char to = static_cast<char>(Low8(new_char));
  for (char& ch : text) {
    if (ch == from) ch = to;
  }
}

void CapitaliseWords(std::string& text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  // The first pass made A-Z small, so this one need only raise the word starts. Only a blank opens
  // a new word: "JOHN O'NEIL" becomes "John O'neil".
  bool word_start = true;
  for (char& ch : text) {
    if (word_start && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    word_start = static_cast<uint8_t>(ch) == kBlank;
  }
}

uint8_t CapitalOf(uint8_t c) { return kCase.capital[c]; }

void ToCapitals(std::string& text) {
  for (char& ch : text) ch = static_cast<char>(CapitalOf(static_cast<uint8_t>(ch)));
}

void ToCapitals(void* block, uint16_t count) {
  uint8_t* bytes = static_cast<uint8_t*>(block);
  for (uint16_t i = 0; i < count; ++i) bytes[i] = CapitalOf(bytes[i]);
}

// Going to capitals and back can change a byte: 0x98 becomes Y, which returns as y.
uint8_t SmallOf(uint8_t c) { return kCase.small[c]; }

void ToSmallLetters(std::string& text) {
  for (char& ch : text) ch = static_cast<char>(SmallOf(static_cast<uint8_t>(ch)));
}

}  // namespace stormhold
