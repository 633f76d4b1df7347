/*
 * Judges how a request body is framed from its raw Transfer-Encoding values, and counts the places
 * each client address holds. FramingRefusal keeps no state; ClientShares keeps one count per
 * client, which Take raises and Give lowers under the same lock. A successful Take must be matched
 * by one Give, or the place stays counted against that client.
 */
#include "platform/http/admission.h"

#include <algorithm>

#include "platform/http/headers.h"

namespace qelvar::http {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

int FramingRefusal(unsigned version, const std::vector<std::string_view>& transfer_encoding, bool content_length,
                   bool parser_chunked) {
  if (transfer_encoding.empty()) return parser_chunked ? 400 : 0;
  // An HTTP/1.0 message with a Transfer-Encoding has faulty framing, and so
  // has one that also gives a length.
  if (version < 11 || content_length) return 400;
  // All fields feed one list in order, so the fields "gzip" and "chunked" are judged just like
  // "gzip, chunked".
  std::vector<std::string_view> codings;
  for (std::string_view value : transfer_encoding) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      size_t end = comma == std::string_view::npos ? value.size() : comma;
      // Empty list elements are allowed and mean nothing.
      if (std::string_view coding = TrimBlanks(value.substr(start, end - start)); !coding.empty()) {
        codings.push_back(coding);
      }
      start = end + 1;
    }
  }
  if (codings.empty() || !EqualFold(codings.back(), "chunked")) return 400;
  const auto chunked =
      std::count_if(codings.begin(), codings.end(), [](std::string_view c) { return EqualFold(c, "chunked"); });
  if (chunked > 1 || !parser_chunked) return 400;
  // Here "chunked" is last and single, so a second entry can only be a coding applied before it.
  return codings.size() > 1 ? 501 : 0;
}

size_t ClientShare(size_t total, size_t setting) {
  if (setting > 0) return std::min(setting, total);
  return std::max<size_t>(1, total / 8);
}

bool ClientShares::Take(const std::string& client) {
  std::lock_guard lock(mu_);
  size_t& held = held_[client];
  if (held >= share_) {
    // operator[] has just added a zero entry if the share is 0; without this, refused clients
    // would pile up in the table.
    if (held == 0) held_.erase(client);
    return false;
  }
  ++held;
  return true;
}

void ClientShares::Give(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = held_.find(client);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

size_t ClientShares::Held(const std::string& client) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(client);
  return it == held_.end() ? 0 : it->second;
}

}  // namespace qelvar::http
