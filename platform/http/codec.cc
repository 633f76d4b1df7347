/*
 * Turns the text forms of HTTP into values and back: percent-encoded queries, media types,
 * multipart bodies, attachment headers and dates. Bad input shows as false or a failed Result,
 * while a bad query pair is simply left out. Multipart parsing builds on the other helpers: it
 * reads each part's disposition as a media type, looks up its parameters and percent-decodes
 * extended file names. No state is kept between calls.
 */
#include "platform/http/codec.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace qelvar::http {

using core::Fail;
using core::Result;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// On false, out holds only what was decoded before the bad escape, so callers must not use it
// then.
bool PercentDecode(std::string_view in, bool plus_as_space, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist: for %4 the size is 2 and i + 2 reaches it, so decoding fails; for
      // %41 the size is 3 and it goes on.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Adds to out without clearing it, so the values of several calls accumulate.
void ParseQueryString(std::string_view raw, ValueMap& out) {
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view pair = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
    // A pair with a semicolon or, below, a broken escape is dropped without ending the parse.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key;
    std::string value;
    if (!PercentDecode(pair.substr(0, eq), true, key)) continue;
    if (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), true, value)) continue;
    out.Add(std::move(key), std::move(value));
  }
}

// Counts non-empty pieces without decoding them, so pairs that ParseQueryString drops are
// included. It ends at stop_after + 1 at most, which is enough to tell that the limit was passed.
size_t CountQueryFields(std::string_view raw, size_t stop_after) {
  size_t n = 0;
  size_t start = 0;
  while (start <= raw.size() && n <= stop_after) {
    size_t amp = raw.find('&', start);
    size_t end = amp == std::string_view::npos ? raw.size() : amp;
    if (end > start) ++n;
    start = end + 1;
  }
  return n;
}

bool ParseMediaType(std::string_view value, std::string& type, MediaParams& params) {
  params.clear();
  size_t semi = value.find(';');
  type = Lower(Trim(value.substr(0, semi)));
  if (type.empty()) return false;
  size_t i = semi == std::string_view::npos ? value.size() : semi + 1;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name = Lower(Trim(value.substr(i, eq - i)));
    i = eq + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        // The character after a backslash is taken literally, so an escaped quote does not end the
        // value.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v.push_back(value[i++]);
      }
      // If the closing quote is missing, i ends up past the size; the loop conditions use
      // less-than, so parsing just ends.
      ++i;  // closing quote
    } else {
      size_t end = value.find(';', i);
      v = std::string(Trim(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end == std::string_view::npos ? value.size() : end;
    }
    if (!name.empty()) params.emplace_back(std::move(name), std::move(v));
  }
  return true;
}

// The first of several equal names wins. The result points into params, which must outlive it, and
// name must be in lower case because ParseMediaType stores names that way.
std::string_view MediaParam(const MediaParams& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

namespace {

// The file name of a part: "filename*" (RFC 5987, UTF-8) wins over "filename";
// any directory part is dropped so the name is never a path.
std::string PartFileName(const MediaParams& params) {
  std::string name;
  std::string_view ext = MediaParam(params, "filename*");
  if (size_t q = ext.find("''"); q != std::string_view::npos && EqualFold(ext.substr(0, q), "utf-8")) {
    // A plus sign stays a plus here. A failed decode clears the partial name so that the plain
    // filename is used instead.
    if (!PercentDecode(ext.substr(q + 2), false, name)) name.clear();
  }
  if (name.empty()) name = std::string(MediaParam(params, "filename"));
  // Cutting after decoding catches escaped separators too: a%2Fb.bin becomes b.bin.
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  return name;
}

}  // namespace

Result<std::vector<MultipartPart>> ParseMultipart(std::string_view body, std::string_view boundary, size_t max_parts) {
  if (boundary.empty() || boundary.size() > 200) return Fail("multipart: invalid boundary");
  const std::string delim = "--" + std::string(boundary);
  std::vector<MultipartPart> parts;
  // The first delimiter opens the body; anything before it is preamble.
  size_t pos;
  if (body.substr(0, delim.size()) == delim) {
    pos = 0;
  } else {
    pos = body.find("\n" + delim);
    if (pos == std::string_view::npos) return Fail("multipart: boundary not found");
    ++pos;
  }
  // Each round starts with pos on the first dash of a delimiter that stands at the start of the
  // body or of a line.
  while (true) {
    pos += delim.size();
    // Tested before the part limit, so exactly max_parts parts are accepted and one more fails.
    // Text after the closing delimiter is not read.
    if (body.substr(pos, 2) == "--") return parts;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (body.substr(pos, 1) == "\n") {
      pos += 1;
    } else {
      return Fail("multipart: malformed boundary line");
    }
    if (parts.size() >= max_parts) return Fail(core::Error(kTooManyParts));
    MultipartPart part;
    // Header lines up to an empty line.
    while (true) {
      size_t eol = body.find('\n', pos);
      if (eol == std::string_view::npos) return Fail("multipart: unexpected end of part headers");
      std::string_view line = body.substr(pos, eol - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = eol + 1;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Fail("multipart: malformed part header");
      part.headers.Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
    }
    // The line break before a delimiter belongs to the delimiter, so a carriage return in front of
    // it is cut as well. Comparing with pos keeps that cut from reaching back into the headers
    // when the part is empty.
    size_t next = body.find("\n" + delim, pos);
    if (next == std::string_view::npos) return Fail("multipart: unexpected end of body");
    size_t data_end = next;
    if (data_end > pos && body[data_end - 1] == '\r') --data_end;
    part.data = body.substr(pos, data_end - pos);
    std::string disposition;
    MediaParams params;
    // A part with another disposition, or none, is still returned; its name and filename are just
    // not filled in.
    if (ParseMediaType(part.headers.Get("Content-Disposition"), disposition, params) && disposition == "form-data") {
      part.name = std::string(MediaParam(params, "name"));
      part.filename = PartFileName(params);
    }
    parts.push_back(std::move(part));
    pos = next + 1;
  }
}

std::string AttachmentDisposition(std::string_view filename) {
  std::string out = "attachment; filename=\"";
  for (char c : filename) {
    // Where char is signed, UTF-8 bytes are negative and would be dropped as control bytes without
    // this conversion.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace qelvar::http

namespace qelvar::http {

std::string FormatHttpDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  // Fixed tables keep the names English in any locale; tm_wday counts from Sunday as 0 and tm_mon
  // from January as 0.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return buf;
}

bool ParseHttpDate(std::string_view text, int64_t& unix_seconds) {
  std::string s(text);
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each layout, since a failed attempt may have filled some fields.
    tm parts{};
    const char* end = strptime(s.c_str(), layout, &parts);
    // The whole text must be used up, so trailing characters reject a layout. timegm reads the
    // fields as UTC, and unix_seconds changes only on success.
    if (end != nullptr && *end == '\0') {
      unix_seconds = static_cast<int64_t>(timegm(&parts));
      return true;
    }
  }
  return false;
}

}  // namespace qelvar::http
