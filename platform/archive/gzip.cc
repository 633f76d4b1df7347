#include "platform/archive/gzip.h"

#include <zlib.h>

#include <cstdint>
#include <map>
#include <memory>

namespace qelvar::archive {
namespace {

// One deflate state per thread and level, reset between uses: a fresh state
// costs a quarter megabyte of allocation and clearing on every archive, while
// deflateReset gives the same bytes at a fraction of that.
class Deflater {
 public:
  ~Deflater() {
    if (ready_) deflateEnd(&zs_);
  }

  core::Status Begin(int level) {
    int rc;
    if (!ready_) {
      // windowBits 15 + 16 asks zlib for a gzip wrapper instead of a zlib one.
      rc = deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
      if (rc != Z_OK) return core::Failf("gzip: deflateInit2 failed ({})", rc);
      ready_ = true;
    } else if (rc = deflateReset(&zs_); rc != Z_OK) {
      return core::Failf("gzip: deflateReset failed ({})", rc);
    }
    gz_header header{};
    header.time = 0;
    header.os = 255;  // unknown: the bytes must not depend on the host
    if (rc = deflateSetHeader(&zs_, &header); rc != Z_OK) return core::Failf("gzip: deflateSetHeader failed ({})", rc);
    return core::Ok();
  }

  z_stream& Stream() { return zs_; }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

// Scratch space above this is given back after use.
constexpr size_t kKeptScratch = 1 << 20;

Deflater& ForLevel(int level) {
  thread_local std::map<int, std::unique_ptr<Deflater>> deflaters;
  auto& d = deflaters[level];
  if (!d) d = std::make_unique<Deflater>();
  return *d;
}

}  // namespace

core::Result<std::string> GzipCompress(std::string_view data, int level) {
  if (data.size() > UINT32_MAX) return core::Fail("gzip: input too large");
  Deflater& d = ForLevel(level);
  if (auto st = d.Begin(level); !st) return core::Fail(st.error());
  z_stream& zs = d.Stream();
  // Deflate into the thread's scratch space and copy out what was written:
  // the bound is several times the usual output, and a string of that size
  // would be allocated and cleared for every archive.
  thread_local std::string scratch;
  const size_t bound = deflateBound(&zs, data.size());
  if (scratch.size() < bound) scratch.resize(bound);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(scratch.data());
  zs.avail_out = static_cast<uInt>(bound);
  const int rc = deflate(&zs, Z_FINISH);
  std::string out = rc == Z_STREAM_END ? scratch.substr(0, zs.total_out) : std::string();
  // One large input should not pin its scratch space to the thread for good.
  if (scratch.size() > kKeptScratch) std::string().swap(scratch);
  if (rc != Z_STREAM_END) return core::Failf("gzip: deflate failed ({})", rc);
  return out;
}

}  // namespace qelvar::archive
