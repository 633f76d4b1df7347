// Test helpers for comparing our archives with the system's tar and gzip:
// a private temporary directory per test, file I/O and running a command.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qelvar::archive::test_util {

// A fresh directory under TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelvar-archive-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `content` to `path`, making its directories, with the given mode.
inline void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// Runs a shell command; true when it exits with status 0.
inline bool RunShell(const std::string& command) {
  int rc = std::system(command.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Quotes a text for the shell.
inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The bytes inside one gzip member, or nullopt when it does not inflate.
inline std::optional<std::string> Gunzip(const std::string& gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

struct TarEntry {
  std::string name;  // prefix/name, or the pax "path" record
  unsigned mode = 0;
  char type = 0;
  std::string content;
};

// Lists a ustar stream that must end with exactly two NUL blocks and nothing
// after them; nullopt when it is malformed. Pax "path" records rename the
// next entry and are not listed themselves.
inline std::optional<std::vector<TarEntry>> ListTar(const std::string& tar) {
  auto octal = [](const std::string& field) {
    unsigned long long v = 0;
    for (char c : field) {
      if (c < '0' || c > '7') break;
      v = v * 8 + static_cast<unsigned>(c - '0');
    }
    return v;
  };
  auto text = [&](size_t off, size_t len, size_t at) {
    std::string s = tar.substr(at + off, len);
    return s.substr(0, s.find('\0'));
  };
  std::vector<TarEntry> entries;
  std::optional<std::string> pax_path;
  size_t at = 0;
  while (true) {
    if (at + 512 > tar.size()) return std::nullopt;
    if (tar.compare(at, 512, std::string(512, '\0')) == 0) {
      if (tar.size() != at + 1024 || tar.compare(at + 512, 512, std::string(512, '\0')) != 0) return std::nullopt;
      return entries;
    }
    TarEntry e;
    std::string prefix = text(345, 155, at);
    e.name = text(0, 100, at);
    if (!prefix.empty()) e.name = prefix + "/" + e.name;
    e.mode = static_cast<unsigned>(octal(tar.substr(at + 100, 8)));
    e.type = tar[at + 156];
    size_t size = octal(tar.substr(at + 124, 12));
    if (at + 512 + size > tar.size()) return std::nullopt;
    e.content = tar.substr(at + 512, size);
    at += 512 + (size + 511) / 512 * 512;
    if (e.type == 'x') {
      size_t p = e.content.find(" path=");
      if (p == std::string::npos || e.content.back() != '\n') return std::nullopt;
      pax_path = e.content.substr(p + 6, e.content.size() - p - 7);
      continue;
    }
    if (pax_path) e.name = *pax_path;
    pax_path.reset();
    entries.push_back(std::move(e));
  }
}

}  // namespace qelvar::archive::test_util
