// Test helpers: a temporary file standing in for stdout/stderr, and a clock
// that tests move by hand.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "pkg/logger/logger.h"

namespace qelvar::logger::testing {

// An unlinked temporary file; Text() reads back everything written to Fd().
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  int Fd() const { return fileno(file_); }
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(Fd(), buf, sizeof(buf), off);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string text = Text();
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }

 private:
  std::FILE* file_;
};

class FakeClock {
 public:
  explicit FakeClock(core::TimePoint start) : ns_(start.time_since_epoch().count()) {}
  core::TimePoint Now() const { return core::TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  void Set(core::TimePoint t) { ns_ = t.time_since_epoch().count(); }
  NowFn Fn() const {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ns_;
};

// 2024-03-05T06:07:08.12345Z
inline core::TimePoint FixedTime() {
  return core::TimePoint(std::chrono::seconds(1709618828) + std::chrono::nanoseconds(123450000));
}

// Options that write into `out`/`err` and never start a periodic task.
inline LoggerOptions CaptureOptions(const Capture& out, const Capture& err, bool text_form, const NowFn& now) {
  LoggerOptions o;
  o.stdout_fd = out.Fd();
  o.stderr_fd = err.Fd();
  o.text_form = text_form;
  o.packaged = false;
  o.now = now;
  o.limiter.now = now;
  o.limiter.notice_fd = err.Fd();
  o.limiter.packaged = false;
  o.limiter.start_task = false;
  return o;
}

}  // namespace qelvar::logger::testing
