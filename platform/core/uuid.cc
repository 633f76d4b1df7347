#include "platform/core/uuid.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <openssl/rand.h>
#include <pthread.h>

namespace qelvar::core {

namespace {

// The thread's random bytes for ids, drawn from OpenSSL's generator 4 KB at
// a time: a call of the generator cost more than the few bytes an id takes
// (its state cold in the cache of a thread that draws now and then). Ids are
// not secrets; crypto::RandomBytes draws those straight from the generator.
struct RandomBuffer {
  std::array<unsigned char, 4096> bytes;
  size_t used = bytes.size();
};
thread_local RandomBuffer tl_random;

// A child of fork draws afresh: its parent's thread may draw the same bytes.
void ForgetRandomInChild() { tl_random.used = tl_random.bytes.size(); }

bool DrawRandom(unsigned char* out, size_t n) {
  static std::once_flag at_fork;
  std::call_once(at_fork, [] { ::pthread_atfork(nullptr, nullptr, &ForgetRandomInChild); });
  RandomBuffer& buf = tl_random;
  while (n > 0) {
    if (buf.used == buf.bytes.size()) {
      if (RAND_bytes(buf.bytes.data(), static_cast<int>(buf.bytes.size())) != 1) return false;
      buf.used = 0;
    }
    const size_t take = std::min(n, buf.bytes.size() - buf.used);
    std::memcpy(out, buf.bytes.data() + buf.used, take);
    buf.used += take;
    out += take;
    n -= take;
  }
  return true;
}

}  // namespace

Result<std::string> NewUUID() {
  unsigned char b[16];
  if (!DrawRandom(b, sizeof b)) return Fail("failed to generate UUID: random source unavailable");
  return UUIDFromBytes(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

Result<std::vector<std::string>> NewClusteredUUIDs(size_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  std::string random(n * 16, '\0');
  if (!DrawRandom(reinterpret_cast<unsigned char*>(random.data()), random.size())) {
    return Fail("failed to generate UUID: random source unavailable");
  }
  {
    // The prefix of the ids made lately, and how many more it serves.
    static std::mutex mu;
    static std::array<char, 4> prefix;
    static size_t left = 0;
    std::lock_guard lk(mu);
    if (left < n) {
      std::copy_n(random.begin(), prefix.size(), prefix.begin());  // the first id's own bits
      left = std::max(kClusteredUUIDs, n);
    }
    left -= n;
    for (size_t k = 0; k < n; ++k) {
      std::copy(prefix.begin(), prefix.end(), random.begin() + static_cast<std::ptrdiff_t>(k * 16));
    }
  }
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) out.push_back(UUIDFromBytes(std::string_view(random).substr(k * 16, 16)));
  return out;
}

Status AssignUUID(std::string& id) {
  auto made = NewUUID();
  if (!made) return Fail(made.error());
  id = std::move(*made);
  return Ok();
}

Status FillUUID(std::string& id) { return id.empty() ? AssignUUID(id) : Ok(); }

std::string UUIDFromBytes(std::string_view random16) {
  if (random16.size() != 16) return {};
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(random16[i]);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

bool IsUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace qelvar::core
