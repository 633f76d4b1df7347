// Error values and Result<T>: every operation that can fail returns one.
//
// An Error carries its own message, an optional kind (a sentinel that callers
// test with Is) and an optional wrapped cause. Wrap(err, "failed to load device")
// reads "failed to load device: <cause>". Errors are cheap to copy (the cause is
// shared) and safe to pass between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace qelvar::core {

// A sentinel error kind. Compared by identity, so define each one once:
//   inline constexpr ErrorKind kRecordNotFound{"record not found"};
struct ErrorKind {
  std::string_view text;
};

inline constexpr ErrorKind kRecordNotFound{"record not found"};
inline constexpr ErrorKind kInvalidArgument{"invalid argument"};
// The record is in a state that forbids the change asked for.
inline constexpr ErrorKind kConflict{"conflict"};
inline constexpr ErrorKind kTimeout{"timeout"};
inline constexpr ErrorKind kCanceled{"canceled"};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  explicit Error(const ErrorKind& kind) : kind_(&kind), message_(kind.text) {}
  Error(const ErrorKind& kind, std::string message) : kind_(&kind), message_(std::move(message)) {}

  // The whole text: this error's message followed by ": <cause>" for each wrapped cause.
  std::string What() const {
    if (!cause_) return message_;
    if (message_.empty()) return cause_->What();
    return message_ + ": " + cause_->What();
  }
  // Only this error's own message, without its causes.
  const std::string& Message() const { return message_; }
  const ErrorKind* Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  friend Error Wrap(Error cause, std::string message);

 private:
  const ErrorKind* kind_ = nullptr;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Wraps `cause` under a short context: What() gives "<message>: <cause>".
inline Error Wrap(Error cause, std::string message) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

// True when `err` or any error it wraps is of `kind`.
inline bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == &kind) return true;
  }
  return false;
}

// Builds an error from a fmt format string: Errorf("device {} not found", uuid).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <typename T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

using Unexpected = tl::unexpected<Error>;

// `return Fail(err);` from a function returning Result<T>.
inline Unexpected Fail(Error err) { return Unexpected(std::move(err)); }
inline Unexpected Fail(std::string message) { return Unexpected(Error(std::move(message))); }
inline Unexpected Fail(const ErrorKind& kind) { return Unexpected(Error(kind)); }
template <typename... Args>
Unexpected Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Unexpected(Errorf(format, std::forward<Args>(args)...));
}
// Wraps the error of a failed result: `return WrapFail(r, "failed to open");`.
template <typename T>
Unexpected WrapFail(const Result<T>& failed, std::string message) {
  return Unexpected(Wrap(failed.error(), std::move(message)));
}

inline Status Ok() { return {}; }

}  // namespace qelvar::core

template <>
struct fmt::formatter<qelvar::core::Error> : fmt::formatter<std::string> {
  auto format(const qelvar::core::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.What(), ctx);
  }
};
