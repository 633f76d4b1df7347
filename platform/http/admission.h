// What the server decides about a request or a connection before any handler
// sees it: how a request body is framed, and how the process-wide bounds
// (connections, bodies being read) are shared out among client addresses so
// that no one client can take them from the others. Pure functions and one
// small lock-guarded table; no network type.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qelvar::http {

// The framing of a request body by its Transfer-Encoding (RFC 9112 6.1 and
// 6.3): 0 when sound, else the status to answer before closing the
// connection. 400 when the last coding is not "chunked" (an empty value
// included), "chunked" comes twice, a Content-Length stands beside it, the
// request is HTTP/1.0, or the HTTP parser did not take the body as chunked
// (`parser_chunked`), so the two can never disagree on where the body ends;
// 501 for a coding before "chunked", which this server does not decode.
// `transfer_encoding` holds the value of each Transfer-Encoding field.
int FramingRefusal(unsigned version, const std::vector<std::string_view>& transfer_encoding, bool content_length,
                   bool parser_chunked);

// The part of a process-wide bound of `total` places one client address may
// hold: `setting` when given (at most `total`), else an eighth of `total`
// (at least one), so that at least eight clients can hold their whole share
// at once and one client alone never holds the bound.
size_t ClientShare(size_t total, size_t setting);

// Places held per client address, each client at most `share` at once. Any
// thread.
class ClientShares {
 public:
  explicit ClientShares(size_t share) : share_(share) {}
  // False when `client` already holds its share.
  bool Take(const std::string& client);
  // Gives back a place that Take gave.
  void Give(const std::string& client);
  size_t Held(const std::string& client) const;
  size_t Share() const { return share_; }

 private:
  const size_t share_;
  mutable std::mutex mu_;                         // guards held_
  std::unordered_map<std::string, size_t> held_;  // only clients holding a place
};

}  // namespace qelvar::http
