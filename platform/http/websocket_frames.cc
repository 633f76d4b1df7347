#include "platform/http/websocket_frames.h"

#include <algorithm>

namespace qelvar::http {

bool FrameLengthCheck::Scan(unsigned char* data, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (refused_) {
      // Clear the six high bytes of the refused length, wherever the reads
      // split it; the rest of the stream is the library's to refuse.
      while (i < n && zeroed_ < 6) {
        data[i++] = 0;
        ++zeroed_;
      }
      return false;
    }
    switch (step_) {
      case Step::kFirst:
        ++i;  // FIN, reserved bits and opcode: the library checks them
        step_ = Step::kSecond;
        break;
      case Step::kSecond: {
        const unsigned char b = data[i++];
        masked_ = (b & 0x80) != 0;
        const unsigned len7 = b & 0x7F;
        length_ = 0;
        mask_bytes_ = masked_ ? 4 : 0;
        if (len7 == 126 || len7 == 127) {
          length_size_ = len7 == 126 ? 2 : 8;
          length_bytes_ = length_size_;
          step_ = Step::kLength;
        } else {
          length_ = len7;
          step_ = mask_bytes_ > 0 ? Step::kMask : Step::kPayload;
          payload_left_ = length_;
        }
        break;
      }
      case Step::kLength:
        if (length_size_ == 8 && length_bytes_ == 8 && (data[i] & 0x80) != 0) {
          refused_ = true;
          continue;  // the loop clears it
        }
        length_ = (length_ << 8) | data[i++];
        if (--length_bytes_ == 0) {
          step_ = mask_bytes_ > 0 ? Step::kMask : Step::kPayload;
          payload_left_ = length_;
        }
        break;
      case Step::kMask:
        ++i;
        if (--mask_bytes_ == 0) step_ = Step::kPayload;
        break;
      case Step::kPayload: {
        const uint64_t skip = std::min<uint64_t>(payload_left_, n - i);
        i += static_cast<size_t>(skip);
        payload_left_ -= skip;
        break;
      }
    }
    if (step_ == Step::kPayload && payload_left_ == 0) step_ = Step::kFirst;
  }
  return !refused_;
}

}  // namespace qelvar::http
