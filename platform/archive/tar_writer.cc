/*
 * Builds a ustar stream in the caller's string. An entry starts in AppendFileHeader, which checks
 * name, mode and size, chooses between a plain name, a split name and a pax record, and has
 * AppendHeader lay out each 512-byte header; content and zero padding follow. WriteFile has its
 * content at hand, while WriteFileWith lets a callback produce it and fills in the header
 * afterwards. Both refuse to run after Close, which ends the stream.
 */
#include "platform/archive/tar_writer.h"

#include <array>
#include <cstring>

namespace qelvar::archive {
namespace {

using core::Fail;
using core::Failf;
using core::Ok;
using core::Status;

constexpr size_t kNameSize = 100;
constexpr size_t kPrefixSize = 155;
constexpr int64_t kMaxMode = 07777777;          // seven octal digits
constexpr uint64_t kMaxSize = 077777777777ULL;  // eleven octal digits

using Block = std::array<char, kTarBlockSize>;

// Zero-filled octal of `width - 1` digits followed by one NUL.
void PutOctal(Block& b, size_t offset, size_t width, uint64_t value) {
  size_t digits = width - 1;
  // Works from the last digit back, so 0644 in width 8 becomes "0000644" and a NUL. Digits that do
  // not fit are dropped silently: callers must check the range first.
  for (size_t i = digits; i-- > 0;) {
    b[offset + i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  b[offset + digits] = '\0';
}

// Does no bounds check, so the text must fit its field. Shorter text ends in the NULs the block
// was zeroed with; a 100-byte name fills its field with no NUL.
void PutText(Block& b, size_t offset, std::string_view text) {
  // An empty view may have no data pointer at all, which memcpy may not be given.
  if (!text.empty()) std::memcpy(b.data() + offset, text.data(), text.size());
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string ASCIIOnly(std::string_view s, size_t limit) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Splits a long name at the last "/" that leaves a prefix of at most 155 bytes;
// the rest must be 1 to 100 bytes. Returns the slash position, or npos.
size_t SplitPoint(std::string_view name) {
  size_t end = std::min(name.size() - 1, kPrefixSize);
  for (size_t i = end; i > 0; --i) {
    if (name[i] == '/') {
      size_t rest = name.size() - i - 1;
      // The search runs from the right, so the first slash found leaves the shortest rest. If that
      // is over 100 bytes, an earlier slash would only make it longer.
      if (rest == 0 || rest > kNameSize) return std::string_view::npos;
      return i;
    }
  }
  return std::string_view::npos;
}

void AppendHeader(std::string& out, std::string_view name, std::string_view prefix, int64_t mode, uint64_t size,
                  char typeflag, int64_t mtime = 0) {
  Block b{};
  PutText(b, 0, name);
  PutOctal(b, 100, 8, static_cast<uint64_t>(mode));
  PutOctal(b, 108, 8, 0);  // uid
  PutOctal(b, 116, 8, 0);  // gid
  PutOctal(b, 124, 12, size);
  PutOctal(b, 136, 12, static_cast<uint64_t>(mtime < 0 ? 0 : mtime));
  b[156] = typeflag;
  // The explicit length keeps the NUL inside the view, and splitting the literal stops "\0" and
  // "00" from being read as a single octal escape.
  PutText(b, 257,
          std::string_view("ustar\0"
                           "00",
                           8));
  PutOctal(b, 329, 8, 0);  // devmajor
  PutOctal(b, 337, 8, 0);  // devminor
  PutText(b, 345, prefix);
  // The checksum counts its own field as eight blanks.
  std::memset(b.data() + 148, ' ', 8);
  uint32_t sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  // Six digits are enough: 512 bytes of at most 255 add up to 130560, below the 262144 where a
  // seventh would be needed.
  PutOctal(b, 148, 7, sum);
  b[155] = ' ';
  out.append(b.data(), b.size());
}

void AppendContent(std::string& out, std::string_view content) {
  out.append(content);
  size_t rem = content.size() % kTarBlockSize;
  if (rem != 0) out.append(kTarBlockSize - rem, '\0');
}

// One pax record "<len> path=<value>\n", where <len> counts the whole record.
std::string PaxPathRecord(std::string_view value) {
  const size_t body = std::strlen(" path=") + value.size() + 1;
  // The length counts its own digits, so it is raised until it agrees with itself. A 91-byte value
  // gives a body of 98: 99 is tried, then 100, whose third digit makes it 101, which holds.
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return std::to_string(len) + " path=" + std::string(value) + "\n";
}

}  // namespace

Status AppendFileHeader(std::string& out, std::string_view name, uint64_t size, int64_t mode, int64_t mtime) {
  // The refusals come before the first append, so a refused entry leaves `out` unchanged.
  if (name.empty()) return Fail("tar: empty entry name");
  if (name.back() == '/') return Failf("tar: entry name {} ends in \"/\" and cannot be a regular file", name);
  if (name.find('\0') != std::string_view::npos) return Fail("tar: entry name holds a NUL byte");
  if (mode < 0 || mode > kMaxMode) return Failf("tar: mode {:o} of {} does not fit the header", mode, name);
  if (size > kMaxSize) return Failf("tar: {} is too large for the header", name);

  std::string_view short_name = name;
  std::string_view prefix;
  bool needs_pax = !IsASCII(name);
  if (!needs_pax && name.size() > kNameSize) {
    size_t split = SplitPoint(name);
    if (split == std::string_view::npos) {
      needs_pax = true;
    } else {
      prefix = name.substr(0, split);
      short_name = name.substr(split + 1);
    }
  }

  if (needs_pax) {
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string_view::npos ? "" : std::string(name.substr(0, slash + 1));
    std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
    std::string record = PaxPathRecord(name);
    // This name is a fallback for readers that ignore pax records; the others take the full path
    // from the record, so cutting it to 100 ASCII bytes costs them nothing.
    AppendHeader(out, ASCIIOnly(dir + "PaxHeaders.0/" + base, kNameSize), "", 0644, record.size(), 'x');
    AppendContent(out, record);
    AppendHeader(out, ASCIIOnly(name, kNameSize), "", mode, size, '0', mtime);
  } else {
    AppendHeader(out, short_name, prefix, mode, size, '0', mtime);
  }
  return Ok();
}

std::string TarPadding(uint64_t size) {
  const size_t rem = size % kTarBlockSize;
  return rem == 0 ? std::string() : std::string(kTarBlockSize - rem, '\0');
}

Status TarWriter::WriteFile(std::string_view name, std::string_view content, int64_t mode) {
  if (closed_) return Fail("tar: write after close");
  if (auto st = AppendFileHeader(out_, name, content.size(), mode, 0); !st) return st;
  AppendContent(out_, content);
  return Ok();
}

Status TarWriter::WriteFileWith(std::string_view name, int64_t mode, const std::function<void(std::string&)>& write) {
  if (closed_) return Fail("tar: write after close");
  // The header's length depends on the name alone (a pax record or not);
  // its size field is filled in once the content is there.
  std::string header;
  if (auto st = AppendFileHeader(header, name, 0, mode, 0); !st) return st;
  if (header.size() != kTarBlockSize) {
    std::string content;
    write(content);
    return WriteFile(name, content, mode);
  }
  const size_t at = out_.size();
  out_.append(kTarBlockSize, '\0');
  write(out_);
  // The size is how far the stream grew past the reserved block, so `write` may only append.
  const size_t size = out_.size() - at - kTarBlockSize;
  header.clear();
  if (auto st = AppendFileHeader(header, name, size, mode, 0); !st) {
    // Name and mode passed the first check, so only the size can fail here; the reserved block and
    // the content both go.
    out_.resize(at);
    return st;
  }
  std::memcpy(out_.data() + at, header.data(), kTarBlockSize);
  if (const size_t rem = size % kTarBlockSize; rem != 0) out_.append(kTarBlockSize - rem, '\0');
  return Ok();
}

Status TarWriter::Close() {
  if (closed_) return Fail("tar: writer already closed");
  closed_ = true;
  out_.append(2 * kTarBlockSize, '\0');
  return Ok();
}

}  // namespace qelvar::archive
