/*
 * Masks query strings and personal data before they are written to a log. The request helpers take
 * the masker from the logger and pass the raw query to the query masker, which walks it pair by
 * pair and replaces only values. The email and IP masks keep a little structure when the input has
 * the expected shape and otherwise fall back to the short-text mask.
 */
#include "internal/utils/log_masking.h"

#include <fmt/format.h>

#include "platform/http/codec.h"
#include "platform/http/context.h"

namespace qelvar::utils {

std::string MaskQuery(std::string_view raw_query, const logger::Masker& masker) {
  std::string out;
  out.reserve(raw_query.size());
  size_t start = 0;
  // The bound is inclusive so that an empty last pair is visited too: "a=1&" gives "a=1" and then
  // "", which keeps the trailing '&'.
  while (start <= raw_query.size()) {
    size_t amp = raw_query.find('&', start);
    if (amp == std::string_view::npos) amp = raw_query.size();
    const std::string_view pair = raw_query.substr(start, amp - start);
    const size_t eq = pair.find('=');
    const std::string_view raw_name = pair.substr(0, eq);
    std::string name;
    // A name that cannot be decoded is judged by its raw spelling.
    if (!http::PercentDecode(raw_name, true, name)) name = std::string(raw_name);
    if (start > 0) out.push_back('&');
    // Testing the decoded name catches "%74oken", which is "token". A parameter without '=' has no
    // value to hide and is copied.
    if (eq != std::string_view::npos && (masker.IsSensitiveField(name) || masker.IsSensitiveField(raw_name))) {
      out.append(raw_name);
      out.append("=[REDACTED]");
    } else {
      out.append(pair);
    }
    start = amp + 1;
  }
  return out;
}

const logger::Masker& MaskerOf(const logger::Logger& log) {
  const auto& m = log.GetMasker();
  return m ? *m : *logger::ServiceMasker();
}

std::string MaskedQuery(const http::Context& c, const logger::Logger& log) {
  return MaskQuery(c.RawQuery(), MaskerOf(log));
}

std::string MaskedRequestURI(const http::Context& c, const logger::Logger& log) {
  std::string uri = c.Path();
  if (const std::string& raw = c.RawQuery(); !raw.empty()) {
    uri.push_back('?');
    uri.append(MaskQuery(raw, MaskerOf(log)));
  }
  return uri;
}

std::string maskText(std::string_view text) {
  if (text.size() <= 2) return "***";
  if (text.size() <= 6) return fmt::format("{}***{}", text.front(), text.back());
  return fmt::format("{}***{}", text.substr(0, 2), text.substr(text.size() - 2));
}

std::string maskEmail(std::string_view email) {
  if (email.empty()) return "";
  const size_t at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return maskText(email);
  const std::string_view local = email.substr(0, at);
  const std::string_view domain = email.substr(at + 1);
  // One or two bytes would be shown whole by the first-and-last form, so they are hidden
  // completely.
  if (local.size() <= 2) return fmt::format("***@{}", domain);
  return fmt::format("{}***{}@{}", local.front(), local.back(), domain);
}

std::string maskIP(std::string_view ip) {
  if (ip.empty()) return "";
  std::string_view pieces[4];
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = ip.find('.', start);
    // Checked before the store, so a fifth piece goes to the short-text mask instead of past the
    // array: "1.2.3.4.5" becomes "1.***.5".
    if (count == 4) return maskText(ip);
    pieces[count++] = ip.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 4) return maskText(ip);
  return fmt::format("{}.{}.***.{}", pieces[0], pieces[1], pieces[3]);
}

}  // namespace qelvar::utils
