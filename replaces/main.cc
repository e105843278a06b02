// REPLACES: replaces one text by another of the same length everywhere in
// one file, in place. Given only a file name, it moves the board's install
// path C:\BBS to the same path on the current drive.
//
//   replaces <file> [<old text> [<new text>]]     '_' in a text is a blank
//
// It prints nothing when it works or has nothing to do. It says one line on
// standard error, and ends with status 1, only when the named file cannot
// be rewritten: the name has wildcards or is longer than the library takes,
// the open for writing is refused, the file is too large for 32-bit
// offsets, or the write back fails.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/dirsearch.h"
#include "lib/fileaccess.h"
#include "lib/textprims.h"
#include "platform/process.h"

using namespace stormhold;

namespace {

// The longest text; files are read and rewritten in windows of this size.
constexpr int32_t kTextLimit = 32767;

// The command tail as DOS hands it over: the arguments joined by single
// blanks, leading blanks removed, cut at a carriage return or zero byte,
// a to z in capitals.
std::string CommandTail(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  line.erase(0, std::min(line.find_first_not_of(' '), line.size()));
  line.erase(std::min(line.find_first_of(std::string("\r\0", 2)), line.size()));
  for (char& c : line) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return line;
}

// Word n of the command line, or an empty text (and start 0) when the line
// has no such word.
std::string CommandWord(const std::string& line, int16_t n, int16_t& start) {
  int16_t length = 0;
  start = 0;
  WordBounds(line, n, start, length);
  if (length > 0) return line.substr(static_cast<size_t>(start - 1), static_cast<size_t>(length));
  start = 0;
  return "";
}

// Writes `replacement` over every occurrence of `search` (in capitals, the
// same length) in `content`. The search runs over a copy in capitals, so it
// is blind to case while the rest keeps its own, and it goes on after the
// end of each occurrence, so occurrences never overlap. Returns the
// position after the last occurrence replaced (1 when there was none).
int32_t ReplaceEveryMatch(std::string& content, const std::string& search,
                          const std::string& replacement) {
  std::string copy = content;
  ToCapitals(copy);
  const auto size = static_cast<int32_t>(copy.size());
  const auto length = static_cast<int32_t>(search.size());
  int32_t next = 1;
  while (next <= size) {
    const int16_t p = FindText(static_cast<int16_t>(next), copy, search);
    if (p == 0) break;
    PutText(content, p, replacement);
    next = p + length;
  }
  return next;
}

int Refuse(const std::string& message) {
  std::fprintf(stderr, "replaces: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ProgramStart();
  SharingRetry(3, 1);

  const std::string line = CommandTail(argc, argv);
  if (line.size() > static_cast<size_t>(kTextLimit)) {
    return Refuse("the command line is longer than 32767 bytes; nothing was changed");
  }
  int16_t start = 0;
  const std::string file_name = CommandWord(line, 1, start);
  std::string old_text = CommandWord(line, 2, start);
  std::string new_text = CommandWord(line, 3, start);

  if (old_text.empty() && new_text.empty()) {
    old_text = "C:\\BBS";
    new_text = std::string(1, static_cast<char>('A' + CurrentDrive())) + ":\\BBS";
    if (old_text == new_text) return 0;  // already on drive C: nothing to do
  }
  const size_t length = std::max(old_text.size(), new_text.size());
  old_text.resize(length, ' ');
  new_text.resize(length, ' ');
  ReplaceChar(old_text, '_', ' ');
  ReplaceChar(new_text, '_', ' ');

  if (file_name.empty()) return 0;
  // The open would take the name literally, whatever the search matched.
  if (file_name.find_first_of("*?") != std::string::npos) {
    return Refuse(file_name + ": a file name with wildcards is refused; name one file");
  }
  // The library takes 63 characters of a name; acting on a shorter name
  // than the one given could rewrite another file.
  if (file_name.size() > 63) {
    return Refuse(file_name + ": the file name is longer than 63 characters; nothing was changed");
  }
  uint8_t entry[12];
  if (FindName(file_name, entry) == 0) return 0;
  // The search takes NAME. and NAME for one another, as DOS does, but a
  // Linux directory can hold either one alone, and the open would create
  // the one that is missing. Only a file there as named is rewritten.
  if (FileExists(file_name) == 0) return 0;

  const int16_t handle = FileOpen(file_name, kOpenSharedReadWrite);
  if (handle == -1) {
    return Refuse(file_name + ": cannot be opened for writing (read-only or no permission); " +
                  "it is unchanged");
  }
  std::string search = old_text;
  ToCapitals(search);

  const int32_t file_size = FileLength(handle, 1);
  // Such a file has no length to the library (FileLength gives 0); it must
  // not be taken for an empty one.
  if (FileBeyondOffsets(handle) != 0) {
    FileClose(handle);
    return Refuse(file_name + ": the file is 2 GiB or larger, beyond what it can address; " +
                  "it is unchanged");
  }
  // A file longer than one text is done in windows that overlap by one byte
  // less than the search text, so an occurrence across a boundary is seen
  // whole. A window never starts before the end of the last occurrence
  // replaced, which keeps occurrences apart across windows as well. The
  // result is exactly what one text of the whole file would give.
  const auto overlap = static_cast<int32_t>(length) - 1;
  FileWriteFaultClear();
  int32_t window = 0;
  while (window < file_size) {
    const int32_t count = std::min(kTextLimit, file_size - window);
    std::string content(static_cast<size_t>(count), ' ');
    FileReadText(handle, window, content);
    const int32_t next_start = window - 1 + ReplaceEveryMatch(content, search, new_text);
    FileWriteText(handle, window, content);
    const int16_t fault = FileWriteFault();
    if (fault != 0) {
      FileClose(handle);
      return Refuse(file_name + ": writing it back failed (" +
                    (fault == 61 ? "the disk is full" : "device error") +
                    "); it may be partly rewritten");
    }
    if (window + count >= file_size) break;
    window = std::max(window + count - overlap, next_start);
  }
  FileClose(handle);
  return 0;
}
