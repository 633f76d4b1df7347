// Follows the frames of the bytes a WebSocket client sends, as they arrive,
// to refuse what the protocol library lets through: a 64-bit payload length
// with its most significant bit set, which RFC 6455 (5.2) forbids. Such a
// length is turned, in the bytes themselves and before the library reads
// them, into a zero in the 8-byte form, which the library refuses as a
// non-canonical length: the connection then fails with close code 1002 by
// the library's own close handshake. One per connection, on its I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvar::http {

class FrameLengthCheck {
 public:
  // Looks at the next `n` bytes from the client (and may change them as
  // above). False once an illegal length has been seen.
  bool Scan(unsigned char* data, size_t n);
  bool Refused() const { return refused_; }

 private:
  enum class Step { kFirst, kSecond, kLength, kMask, kPayload };
  Step step_ = Step::kFirst;
  bool masked_ = false;
  int length_bytes_ = 0;  // of the extended length still to come
  int length_size_ = 0;   // 2 or 8
  int mask_bytes_ = 0;    // of the masking key still to come
  uint64_t length_ = 0;
  uint64_t payload_left_ = 0;
  bool refused_ = false;
  int zeroed_ = 0;  // bytes of a refused 8-byte length cleared so far
};

}  // namespace qelvar::http
