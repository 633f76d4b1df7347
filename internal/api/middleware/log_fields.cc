/*
 * Writes log entries from a run-time span of fields to a logger that is called with a braced list.
 * LogFields checks the level, caps the count and jumps through a table built at compile time,
 * whose entry N expands N array elements into such a list. Beside it stand a lookup that turns
 * request-context values into log values and prefix tests over path lists. Nothing here keeps
 * state between calls.
 */
#include "internal/api/middleware/log_fields.h"

#include <array>
#include <chrono>
#include <utility>

#include "platform/http/context.h"

namespace qelvar::middleware {
namespace {

using Emit = void (*)(const logger::Logger&, logger::Level, std::string_view, const logger::Field*,
                      const std::source_location&);

// For three fields the pack expands to {f[0], f[1], f[2]}. With none it is empty and f goes
// unused, hence the cast to void.
template <size_t... I>
void EmitN(const logger::Logger& log, logger::Level level, std::string_view msg, const logger::Field* f,
           const std::source_location& loc, std::index_sequence<I...>) {
  (void)f;
  const logger::Logger::Fields fields = {f[I]...};
  switch (level) {
    case logger::Level::kAudit:
      log.Audit(msg, fields, loc);
      break;
    case logger::Level::kDebug:
      log.Debug(msg, fields, loc);
      break;
    case logger::Level::kError:
      log.Error(msg, fields, loc);
      break;
    case logger::Level::kWarn:
      log.Warn(msg, fields, loc);
      break;
    // Info, and a level not named above, end up here.
    default:
      log.Info(msg, fields, loc);
      break;
  }
}

template <size_t N>
void EmitCount(const logger::Logger& log, logger::Level level, std::string_view msg, const logger::Field* f,
               const std::source_location& loc) {
  EmitN(log, level, msg, f, loc, std::make_index_sequence<N>{});
}

template <size_t... N>
constexpr std::array<Emit, sizeof...(N)> MakeTable(std::index_sequence<N...>) {
  return {&EmitCount<N>...};
}

// One entry more than kMaxFields, because a count of 0 is a valid index: 0 to 24 makes 25
// functions.
constexpr auto kEmitters = MakeTable(std::make_index_sequence<kMaxFields + 1>{});

}  // namespace

logger::Value ContextValue(const http::Context& c, std::string_view key) {
  const std::any* v = c.Get(key);
  if (v == nullptr) return {};
  // any_cast on a pointer gives null for another type instead of throwing, so the types can be
  // tried in turn. A signed int matches none of them and is logged as null.
  if (const auto* s = std::any_cast<std::string>(v)) return logger::Value(std::string_view(*s));
  if (const auto* u = std::any_cast<uint64_t>(v)) return logger::Value(*u);
  if (const auto* u = std::any_cast<unsigned>(v)) return logger::Value(*u);
  return {};
}

void LogFields(const logger::Logger& log, logger::Level level, std::string_view msg,
               std::span<const logger::Field> fields, std::source_location loc) {
  if (!log.IsLevelEnabled(level)) return;
  // Fields past the limit are dropped, which also keeps the index inside the table: 30 fields use
  // entry 24.
  const size_t n = fields.size() < kMaxFields ? fields.size() : kMaxFields;
  kEmitters[n](log, level, msg, fields.data(), loc);
}

bool PathMatches(std::string_view path, std::span<const std::string> list) {
  for (const std::string& entry : list) {
    if (path.starts_with(entry)) return true;
  }
  return false;
}

bool PathMatches(std::string_view path, std::span<const std::string_view> list) {
  for (std::string_view entry : list) {
    if (path.starts_with(entry)) return true;
  }
  return false;
}

}  // namespace qelvar::middleware
