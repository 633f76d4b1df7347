// Plain output of the database bring-up: the "[DATABASE]" marker lines on
// standard output (flushed as written, so they survive a fatal exit) and the
// process's standard log on standard error ("2006/01/02 15:04:05 text").
// Internal to internal/database.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qelvar::database {

struct Console {
  FILE* out = stdout;
  FILE* err = stderr;

  // One line on `out`, flushed.
  void Line(std::string_view text) const;
  template <typename... Args>
  void Linef(fmt::format_string<Args...> format, Args&&... args) const {
    Line(fmt::format(format, std::forward<Args>(args)...));
  }
  // One line on `err` behind the local date and time.
  void StdLog(std::string_view text) const;
};

// The first `n` bytes of `text`.
std::string_view Prefix(std::string_view text, size_t n);
// `text` without leading and trailing white space.
std::string_view Trim(std::string_view text);
std::string ToUpper(std::string_view text);
bool Contains(std::string_view text, std::string_view part);

}  // namespace qelvar::database
