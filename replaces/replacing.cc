#include "replaces/replacing.h"

#include <algorithm>
#include <cstring>

#include "lib/textprims.h"

namespace stormhold {

namespace {

// Word n of the command line, or an empty text when it has no such word.
std::string CommandWord(const std::string& line, int16_t n) {
  int16_t start = 0;
  int16_t length = 0;
  WordBounds(line, n, start, length);
  if (length > 0) return line.substr(static_cast<size_t>(start - 1), static_cast<size_t>(length));
  return "";
}

// The next byte at or after `from` that is one of `set`, or `size`. One
// memchr per byte of the set, each answer kept until the scan passes it,
// so the window is looked through once per byte of the set.
struct ByteScan {
  std::array<size_t, 4> next{};
  std::array<bool, 4> known{};
};

size_t NextOf(const std::array<uint8_t, 4>& set, int count, const char* data, size_t from,
              size_t size, ByteScan& scan) {
  size_t best = size;
  for (int k = 0; k < count; ++k) {
    if (!scan.known[k] || scan.next[k] < from) {
      const void* hit = from < size ? std::memchr(data + from, set[k], size - from) : nullptr;
      scan.next[k] =
          hit == nullptr ? size : static_cast<size_t>(static_cast<const char*>(hit) - data);
      scan.known[k] = true;
    }
    best = std::min(best, scan.next[k]);
  }
  return best;
}

void ReplaceAt(const ReplacesSearch& s, char* data, size_t at, bool keep, ReplacesWindowResult& r) {
  const size_t length = s.search.size();
  if (keep) {
    r.starts.push_back(at);
    r.was.append(data + at, length);
  }
  std::memcpy(data + at, s.replacement.data(), length);
  ++r.count;
  r.after_last = at + length;
}

// From `from` on, with the border table: never looks at a byte twice more
// than the table allows, whatever the text and the content.
void ScanWithBorders(const ReplacesSearch& s, char* data, size_t size, size_t from, bool keep,
                     ReplacesWindowResult& r) {
  const size_t length = s.search.size();
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  const auto* search = reinterpret_cast<const uint8_t*>(s.search.data());
  ByteScan scan;
  size_t matched = 0;  // bytes of the text matched so far, ending before i
  size_t i = from;
  while (i < size) {
    if (matched == 0) {
      // Nothing under way: skip to the next byte that can begin the text.
      i = NextOf(s.firsts, s.first_count, data, i, size, scan);
      if (i == size) break;
      matched = 1;
    } else {
      const uint8_t c = s.capital[bytes[i]];
      while (matched > 0 && c != search[matched]) {
        matched = static_cast<size_t>(s.fallback[matched - 1]);
      }
      if (c == search[matched]) ++matched;
    }
    ++i;
    if (matched == length) {
      ReplaceAt(s, data, i - length, keep, r);
      matched = 0;  // the search goes on after the occurrence
    }
  }
}

// Which byte of the text to look for first: fewest spellings, then signs
// before digits before letters before blanks and controls.
int AnchorRank(uint8_t capital, int spellings) {
  int kind = 0;
  if (capital <= ' ') kind = 3;
  else if ((capital >= 'A' && capital <= 'Z') || capital >= 0x80) kind = 2;
  else if (capital >= '0' && capital <= '9') kind = 1;
  return spellings * 4 + kind;
}

}  // namespace

std::string ReplacesCommandTail(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += args[i];
  }
  line.erase(0, std::min(line.find_first_not_of(' '), line.size()));
  line.erase(std::min(line.find_first_of(std::string("\r\0", 2)), line.size()));
  for (char& c : line) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return line;
}

ReplacesCommand ReplacesReadLine(const std::string& tail, int16_t drive) {
  ReplacesCommand c;
  if (tail.size() > static_cast<size_t>(kReplacesTextLimit)) {
    c.line_too_long = true;
    return c;
  }
  c.file_name = CommandWord(tail, 1);
  c.old_text = CommandWord(tail, 2);
  c.new_text = CommandWord(tail, 3);
  if (c.old_text.empty() && c.new_text.empty()) {
    c.defaults = true;
    c.old_text = "C:\\BBS";
    c.new_text = std::string(1, static_cast<char>('A' + drive)) + ":\\BBS";
    if (c.old_text == c.new_text) {
      c.nothing_to_do = true;
      return c;
    }
  }
  if (c.new_text.size() > c.old_text.size()) c.old_padding = c.new_text.size() - c.old_text.size();
  const size_t length = std::max(c.old_text.size(), c.new_text.size());
  c.old_text.resize(length, ' ');
  c.new_text.resize(length, ' ');
  ReplaceChar(c.old_text, '_', ' ');
  ReplaceChar(c.new_text, '_', ' ');
  return c;
}

ReplacesSearch ReplacesPrepare(const std::string& old_text, const std::string& new_text) {
  ReplacesSearch s;
  for (int b = 0; b < 256; ++b) s.capital[b] = CapitalOf(static_cast<uint8_t>(b));
  s.search = old_text;
  ToCapitals(s.search);
  s.replacement = new_text;
  if (s.search.empty()) return s;
  // The bytes of each capital, once.
  std::array<std::array<uint8_t, 4>, 256> spelled{};
  std::array<int, 256> spellings{};
  for (int b = 0; b < 256; ++b) {
    const uint8_t c = s.capital[b];
    if (spellings[c] < 4) spelled[c][spellings[c]++] = static_cast<uint8_t>(b);
  }
  const auto first = static_cast<uint8_t>(s.search[0]);
  s.firsts = spelled[first];
  s.first_count = spellings[first];
  int best = -1;
  for (size_t i = 0; i < s.search.size(); ++i) {
    const auto c = static_cast<uint8_t>(s.search[i]);
    const int rank = AnchorRank(c, spellings[c]);
    if (best == -1 || rank < best) {
      best = rank;
      s.anchor = i;
    }
  }
  const auto anchor = static_cast<uint8_t>(s.search[s.anchor]);
  s.anchors = spelled[anchor];
  s.anchor_count = spellings[anchor];
  const size_t length = s.search.size();
  s.fallback.assign(length, 0);
  for (size_t i = 1, k = 0; i < length; ++i) {
    while (k > 0 && s.search[i] != s.search[k]) k = static_cast<size_t>(s.fallback[k - 1]);
    if (s.search[i] == s.search[k]) ++k;
    s.fallback[i] = static_cast<int32_t>(k);
  }
  return s;
}

ReplacesWindowResult ReplacesInWindow(const ReplacesSearch& s, char* data, size_t size, bool keep) {
  ReplacesWindowResult r;
  const size_t length = s.search.size();
  if (length == 0 || size < length) return r;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  const auto* search = reinterpret_cast<const uint8_t*>(s.search.data());
  // Candidates by the anchor, each compared from its first byte, leftmost
  // first. Should comparing cost more than a few times the window (a text
  // that nearly matches everywhere), the border table takes over where
  // the candidates got to.
  const size_t budget = 4 * size + 2 * length;
  size_t spent = 0;
  ByteScan scan;
  size_t from = 0;  // no occurrence starts before it that is not replaced
  while (from + length <= size) {
    const size_t q = NextOf(s.anchors, s.anchor_count, data, from + s.anchor, size, scan);
    if (q + length > size + s.anchor) break;  // also when nothing was found
    const size_t at = q - s.anchor;
    size_t i = 0;
    while (i < length && s.capital[bytes[at + i]] == search[i]) ++i;
    spent += i + 1;
    if (i == length) {
      ReplaceAt(s, data, at, keep, r);
      from = at + length;
    } else {
      from = at + 1;
    }
    if (spent > budget) {
      ScanWithBorders(s, data, size, from, keep, r);
      break;
    }
  }
  return r;
}

void ReplacesPutBack(const ReplacesWindowResult& r, char* data, size_t length) {
  for (size_t n = 0; n < r.starts.size(); ++n) {
    std::memcpy(data + r.starts[n], r.was.data() + n * length, length);
  }
}

int64_t ReplacesNextWindow(int64_t start, int64_t size, size_t after_last, size_t length) {
  const int64_t overlap = static_cast<int64_t>(length) - 1;
  return std::max(start + size - overlap, start + static_cast<int64_t>(after_last));
}

int64_t ReplacesWindowed(std::string& content, const ReplacesSearch& s, size_t window) {
  const size_t length = s.search.size();
  if (length == 0) return 0;
  // A window shorter than the text could hold no occurrence and would
  // never move on.
  window = std::max(window, length);
  const auto total = static_cast<int64_t>(content.size());
  int64_t count = 0;
  int64_t start = 0;
  while (start < total) {
    const int64_t size = std::min(static_cast<int64_t>(window), total - start);
    const ReplacesWindowResult r =
        ReplacesInWindow(s, content.data() + start, static_cast<size_t>(size), false);
    count += r.count;
    if (start + size >= total) break;
    start = ReplacesNextWindow(start, size, r.after_last, length);
  }
  return count;
}

int64_t ReplacesOnePass(std::string& content, const std::string& old_text,
                        const std::string& new_text) {
  std::string search = old_text;
  ToCapitals(search);
  std::string copy = content;
  ToCapitals(copy);
  const size_t length = search.size();
  if (length == 0) return 0;
  int64_t count = 0;
  for (size_t i = 0; i + length <= copy.size();) {
    if (copy.compare(i, length, search) == 0) {
      content.replace(i, length, new_text);
      ++count;
      i += length;
    } else {
      ++i;
    }
  }
  return count;
}

}  // namespace stormhold
