// REPLACES' command line and its windowed replacement on any input: the
// first bytes pick the window size and the drive, the next three texts are
// the arguments (split at blanks, as the shell would), the rest is the
// file. The windowed loop the program runs must give exactly the bytes and
// the count of one pass over the whole file as one text, the file keeps
// its length, and the command line's two texts come out of one length.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "replaces/replacing.h"
#include "tests/fuzz/fuzz_input.h"

using namespace stormhold;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in{data, size};
  const size_t window = 1 + fuzz::TakeByte(in) % 64 + fuzz::TakeByte(in) % 4 * 256;
  const int16_t drive = static_cast<int16_t>(fuzz::TakeByte(in) % 26);
  std::vector<std::string> args;
  std::istringstream words(fuzz::TakeText(in));
  for (std::string word; words >> word;) args.push_back(word);
  const std::string content = fuzz::TakeRest(in);

  const std::string tail = ReplacesCommandTail(args);
  const ReplacesCommand command = ReplacesReadLine(tail, drive);
  if (command.line_too_long) return 0;
  if (command.nothing_to_do) {
    FUZZ_CHECK(command.defaults && drive == 2, "nothing to do only for the defaults on drive C");
    return 0;
  }
  FUZZ_CHECK(!command.old_text.empty(), tail);
  FUZZ_CHECK(command.old_text.size() == command.new_text.size(), tail);

  const ReplacesSearch search = ReplacesPrepare(command.old_text, command.new_text);
  std::string windowed = content;
  std::string whole = content;
  const int64_t windowed_count = ReplacesWindowed(windowed, search, window);
  const int64_t whole_count = ReplacesOnePass(whole, command.old_text, command.new_text);
  FUZZ_CHECK(windowed.size() == content.size(), "length changed");
  FUZZ_CHECK(windowed == whole, "window " + std::to_string(window) + ", tail " + tail);
  FUZZ_CHECK(windowed_count == whole_count,
             std::to_string(windowed_count) + " vs " + std::to_string(whole_count));
  return 0;
}
