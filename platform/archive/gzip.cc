#include "platform/archive/gzip.h"

#include <cstdint>

#include <zlib.h>

namespace qelvar::archive {

core::Result<std::string> GzipCompress(std::string_view data, int level) {
  if (data.size() > UINT32_MAX) return core::Fail("gzip: input too large");
  z_stream zs{};
  // windowBits 15 + 16 asks zlib for a gzip wrapper instead of a zlib one.
  if (int rc = deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    return core::Failf("gzip: deflateInit2 failed ({})", rc);
  }
  gz_header header{};
  header.time = 0;
  header.os = 255;  // unknown: the bytes must not depend on the host
  if (int rc = deflateSetHeader(&zs, &header); rc != Z_OK) {
    deflateEnd(&zs);
    return core::Failf("gzip: deflateSetHeader failed ({})", rc);
  }
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return core::Failf("gzip: deflate failed ({})", rc);
  out.resize(written);
  return out;
}

}  // namespace qelvar::archive
