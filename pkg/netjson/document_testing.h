// Test helper: generated JSON documents for differential tests of the
// document readers and writers. Header only; tests use it, nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qelvar::netjson::test_util {

// Compact JSON texts of nested objects and arrays at most four deep. Leaves
// are drawn from `leaves` and object keys from `keys` (both JSON tokens as
// written); an object holds a random subset of the keys, in the order given.
// The same seed gives the same documents.
class DocumentGenerator {
 public:
  DocumentGenerator(std::vector<std::string> leaves, std::vector<std::string> keys, uint32_t seed)
      : leaves_(std::move(leaves)), keys_(std::move(keys)), state_(seed) {}

  std::string Next() { return Value(0); }

 private:
  size_t Pick(size_t n) {
    state_ = state_ * 1103515245u + 12345u;
    return (state_ >> 16) % n;
  }

  std::string Value(int depth) {
    const size_t kind = depth >= 4 ? 2 : Pick(4);
    if (kind == 0) {
      std::string out = "{";
      for (const std::string& key : keys_) {
        if (Pick(2) == 0) continue;
        if (out.size() > 1) out += ',';
        out += key;
        out += ':';
        out += Value(depth + 1);
      }
      return out + "}";
    }
    if (kind == 1) {
      std::string out = "[";
      for (size_t i = 0, n = Pick(4); i < n; ++i) {
        if (i > 0) out += ',';
        out += Value(depth + 1);
      }
      return out + "]";
    }
    return leaves_[Pick(leaves_.size())];
  }

  std::vector<std::string> leaves_, keys_;
  uint32_t state_;
};

}  // namespace qelvar::netjson::test_util
