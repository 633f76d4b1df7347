#include "internal/utils/log_masking.h"

#include "platform/http/codec.h"
#include "platform/http/context.h"

namespace qelvar::utils {

std::string MaskQuery(std::string_view raw_query, const logger::Masker& masker) {
  std::string out;
  out.reserve(raw_query.size());
  size_t start = 0;
  while (start <= raw_query.size()) {
    size_t amp = raw_query.find('&', start);
    if (amp == std::string_view::npos) amp = raw_query.size();
    const std::string_view pair = raw_query.substr(start, amp - start);
    const size_t eq = pair.find('=');
    const std::string_view raw_name = pair.substr(0, eq);
    std::string name;
    if (!http::PercentDecode(raw_name, true, name)) name = std::string(raw_name);
    if (start > 0) out.push_back('&');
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

}  // namespace qelvar::utils
