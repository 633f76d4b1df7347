/*
 * Writes whole lines to the two streams of a Console and offers small byte-wise text helpers; both
 * writers assemble the line with its newline first, pass it on in one fwrite and flush at once.
 */
#include "internal/database/console.h"

#include <cctype>

#include "platform/core/time.h"

namespace qelvar::database {

void Console::Line(std::string_view text) const {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void Console::StdLog(std::string_view text) const {
  std::string line = core::FormatTime(core::Now(), "2006/01/02 15:04:05");
  line.push_back(' ');
  line.append(text);
  // Text that already ends in a newline gets no second one, whereas Line appends one regardless.
  if (line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
}

std::string_view Prefix(std::string_view text, size_t n) { return text.substr(0, std::min(n, text.size())); }

// The result points into the caller's buffer and must not outlive it. Text of white space alone
// gives an empty view.
std::string_view Trim(std::string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters for bytes above 0x7f, which toupper must not receive as
  // negative values.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace qelvar::database
