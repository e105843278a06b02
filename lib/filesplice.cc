#include "lib/filesplice.h"

#include "lib/fileaccess.h"

namespace stormhold {

void InsertBytes(int16_t handle, int32_t position, const std::string& text) {
  const int32_t n = static_cast<int32_t>(text.size());
  if (n == 0) return;
  const int32_t size = FileLength(handle, 1);
  // Outside the file and its end there is nothing sensible to shift, and a
  // file that would grow past 32-bit offsets could not be addressed after;
  // leave both alone.
  if (position < 1 || position - 1 > size || size > INT32_MAX - n) return;
  int32_t end = size;
  FileAppendText(handle, text);
  std::string buffer;
  if (size - position > kSpliceBlock) BlankBuffer(buffer, kSpliceBlock);
  // From the end back towards the position, so every block lands above the
  // place it came from before anything below it is written.
  while (end - position > kSpliceBlock) {
    end -= kSpliceBlock;
    FileReadText(handle, end, buffer);
    FileWriteText(handle, end + n, buffer);
  }
  const int32_t rest = end - position + 1;
  if (rest >= 1) {
    BlankBuffer(buffer, static_cast<int16_t>(rest));
    FileReadText(handle, position - 1, buffer);
    FileWriteText(handle, position - 1 + n, buffer);
  }
  FileWriteText(handle, position - 1, text);
}

void RemoveBytes(int16_t handle, int32_t start, int32_t count) {
  if (count <= 0 || start <= 0) return;
  const int32_t size = FileLength(handle, 1);
  // A run that reaches past the end is refused whole rather than guessed at.
  if (static_cast<int64_t>(start) - 1 + count > size) return;
  int32_t destination = start - 1;
  int32_t source = destination + count;
  std::string buffer;
  if (size - source > kSpliceBlock) BlankBuffer(buffer, kSpliceBlock);
  // From the run towards the end, so every block lands below its old place.
  while (size - source > kSpliceBlock) {
    FileReadText(handle, source, buffer);
    FileWriteText(handle, destination, buffer);
    source += kSpliceBlock;
    destination += kSpliceBlock;
  }
  const int32_t rest = size - source;
  if (rest >= 1) {
    BlankBuffer(buffer, static_cast<int16_t>(rest));
    FileReadText(handle, source, buffer);
    FileWriteText(handle, destination, buffer);
  }
  // A write of length 0 sets the end of the file there.
  FileWriteBlock(handle, destination + rest, 0, buffer.data());
}

void BlankBuffer(std::string& text, int16_t n) {
  text.clear();
  if (n >= 1) text.assign(static_cast<size_t>(n), ' ');
}

void BlankBufferLong(std::string& text, int32_t& n) {
  text.clear();
  if (n < 1) return;
  if (n > 32767) n = 32767;
  text.assign(static_cast<size_t>(n), ' ');
}

}  // namespace stormhold
