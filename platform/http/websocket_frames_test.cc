/*
 * Feeds hand-built client frames to FrameLengthCheck and checks both its verdict and what it did
 * to the bytes. Scan edits its buffer in place, so each run takes a fresh checker and its own copy
 * of the stream. Reading the same stream in several piece sizes shows that parsing state survives
 * between calls.
 */
#include "platform/http/websocket_frames.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qelvar::http {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A masked client frame of `payload` bytes with the given length form.
std::string Frame(size_t payload, int form) {
  std::string f = Bytes({0x82});
  if (form == 7) {
    // Holds only for payloads up to 125, since 126 and 127 in these seven bits announce an
    // extended length.
    f += static_cast<char>(0x80 | payload);
  } else if (form == 16) {
    // Big-endian: 300 becomes the bytes 1 and 44.
    f += Bytes({0x80 | 126, static_cast<int>(payload >> 8), static_cast<int>(payload & 0xFF)});
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((payload >> (8 * i)) & 0xFF);
  }
  // The masking key; the payload is not XORed with it, as Scan only counts payload bytes.
  f += Bytes({1, 2, 3, 4});
  // Payload bytes that would read as an illegal header if taken for one.
  return f + std::string(payload, '\xFF');
}

// 0xFF is the mask bit plus 127, so eight length bytes follow, and the first, 0x80, has the top
// bit set.
const std::string kIllegal = Bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0x12, 0x34, 1, 2, 3, 4});

TEST(FrameLengthCheckTest, FramesTable) {
  struct Case {
    std::string name;
    std::string stream;
    bool legal;
  };
  const std::vector<Case> cases = {
      {"short frame", Frame(5, 7), true},
      {"empty frame", Frame(0, 7), true},
      {"16-bit length", Frame(300, 16), true},
      {"64-bit length", Frame(70000, 64), true},
      {"frames back to back", Frame(5, 7) + Frame(300, 16) + Frame(0, 7) + Frame(70000, 64), true},
      {"a length with its top bit set", kIllegal, false},
      {"after legal frames", Frame(125, 7) + Frame(70000, 64) + kIllegal, false},
      {"top bit in a 16-bit length is legal", Frame(0x8000, 16), true},
  };
  for (const auto& tc : cases) {
    // Single-byte reads split every header, and the clearing of a refused length then spans six
    // calls.
    for (size_t step : {tc.stream.size(), size_t{1}, size_t{3}}) {
      SCOPED_TRACE(tc.name + ", reads of " + std::to_string(step));
      FrameLengthCheck check;
      std::string data = tc.stream;
      for (size_t i = 0; i < data.size(); i += step) {
        check.Scan(reinterpret_cast<unsigned char*>(data.data() + i), std::min(step, data.size() - i));
      }
      EXPECT_EQ(check.Refused(), !tc.legal);
      if (tc.legal) {
        EXPECT_EQ(data, tc.stream) << "a legal stream is left as it came";
      } else {
        // The refused length reads as a non-canonical one: its six high bytes are zero.
        const size_t at = data.size() - kIllegal.size() + 2;
        // The illegal frame ends its stream, so its length starts two bytes into the last 14.
        EXPECT_EQ(data.substr(at, 6), std::string(6, '\0'));
        EXPECT_EQ(data.substr(at + 6, 2), Bytes({0x12, 0x34}));
      }
    }
  }
}

}  // namespace
}  // namespace qelvar::http
