// REPLACES' two pieces of work, kept apart from the run so that tests and
// fuzzers can drive them on their own: reading the command line, and the
// windowed replacement of one text by another of the same length.
//
// Driving them without a file, as a fuzzer would:
//
//   std::string tail = ReplacesCommandTail(args);        // any bytes
//   ReplacesCommand c = ReplacesReadLine(tail, 3);       // drive D
//   if (c.line_too_long || c.nothing_to_do) return;
//   ReplacesSearch s = ReplacesPrepare(c.old_text, c.new_text);
//   std::string a = content, b = content;
//   ReplacesWindowed(a, s, window);                      // any window >= 1
//   ReplacesOnePass(b, c.old_text, c.new_text);
//   assert(a == b);                                      // and the counts
//
// The program runs ReplacesWindowed's loop over the file with windows of
// kReplacesWindow bytes; the result is the same for every window size, and
// the same as one pass over the whole file as one text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace stormhold {

// The longest text, and so the longest command line.
constexpr int32_t kReplacesTextLimit = 32767;

// The program's window: one DOS transfer, so that each window reaches the
// file in one write and every occurrence it replaces with it.
constexpr int32_t kReplacesWindow = 65535;

// The command tail as DOS hands it over: the arguments (without the
// program's name) joined by single blanks, leading blanks removed, cut at
// the first carriage return or zero byte, a to z made capitals.
std::string ReplacesCommandTail(const std::vector<std::string>& args);

struct ReplacesCommand {
  bool line_too_long = false;  // longer than kReplacesTextLimit: nothing else is set
  std::string file_name;       // word 1, as it stands in the line ("" when none)
  // The texts as searched for and written: words 2 and 3, or the defaults,
  // padded with blanks to one length, underscores made blanks. Never empty
  // unless nothing_to_do.
  std::string old_text;
  std::string new_text;
  bool defaults = false;       // both texts were omitted: the install path
  bool nothing_to_do = false;  // the defaults on drive C: the two texts are equal
  // The blanks added to the old text because the new text as given was
  // longer: the old one is searched for with them after it, and they are
  // written over. 0 when the new text is not longer.
  size_t old_padding = 0;
};

// Splits a command tail into the file name and the two texts. `drive` is
// the current drive (0 = A), for the default new text.
ReplacesCommand ReplacesReadLine(const std::string& tail, int16_t drive);

// A search prepared once for a run: the old text in the board's capitals,
// each byte's capital, the bytes whose capital is the first one (its two
// cases, and a third where the capitals table maps one there), and the
// fallbacks that keep the scan linear in the bytes whatever the text.
// Candidates are found by the text's least common byte (the anchor: a
// sign such as ':' before a digit, before a letter, before a blank).
struct ReplacesSearch {
  std::string search;
  std::string replacement;
  std::array<uint8_t, 256> capital{};
  std::array<uint8_t, 4> firsts{};
  int first_count = 0;
  size_t anchor = 0;  // position in `search`
  std::array<uint8_t, 4> anchors{};
  int anchor_count = 0;
  std::vector<int32_t> fallback;  // longest proper border of search[0..i]
};

// `old_text` and `new_text` of one length, as ReplacesReadLine gives them.
ReplacesSearch ReplacesPrepare(const std::string& old_text, const std::string& new_text);

// Occurrences replaced in one window, and where the last one ended.
struct ReplacesWindowResult {
  int64_t count = 0;
  size_t after_last = 0;  // 0 when none was replaced
  // For putting the window back: where each replaced occurrence starts, and
  // its bytes as they were, one after another.
  std::vector<size_t> starts;
  std::string was;
};

// Replaces, from the first byte on, every occurrence that lies wholly in
// data[0, size): case-blind through the capitals, leftmost first, going on
// after the end of each one, so occurrences never overlap. With `keep` the
// result also holds what was overwritten (ReplacesPutBack restores it).
ReplacesWindowResult ReplacesInWindow(const ReplacesSearch& s, char* data, size_t size, bool keep);
void ReplacesPutBack(const ReplacesWindowResult& r, char* data, size_t length);

// Where the window after data[start, start + size) starts: at the last
// length - 1 bytes of this one, so that an occurrence across the edge is
// seen whole, but never before the end of the last occurrence replaced,
// so that occurrences never overlap across windows either.
int64_t ReplacesNextWindow(int64_t start, int64_t size, size_t after_last, size_t length);

// The program's loop over a buffer instead of a file: windows of `window`
// bytes (at least the text's length is taken). Returns the count replaced.
int64_t ReplacesWindowed(std::string& content, const ReplacesSearch& s, size_t window);

// The reference: the whole content as one text, searched over a copy in
// the board's capitals position by position, with no window and no
// shortcut. Returns the count replaced.
int64_t ReplacesOnePass(std::string& content, const std::string& old_text,
                        const std::string& new_text);

}  // namespace stormhold
