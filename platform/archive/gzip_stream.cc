/*
 * Compresses data into a file descriptor as it arrives. Write hands the input over in chunks to
 * Drain, which runs deflate into one reused buffer and writes out what came of it; Finish runs the
 * same loop until the stream ends. A constructor cannot return a status, so a failed setup is kept
 * in init and returned by Write and Finish.
 */
#include "platform/archive/gzip_stream.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/core/fd.h"

namespace qelvar::archive {

struct GzipFileWriter::Impl {
  int fd = -1;
  z_stream zs{};
  gz_header header{};  // zlib reads it at the first deflate call, so it lives here
  // Kept apart from init: when only setting the header fails, init is an error but the deflate
  // state still has to be freed.
  bool ready = false;
  bool finished = false;
  core::Status init = core::Ok();
  std::vector<unsigned char> buf = std::vector<unsigned char>(64 * 1024);

  core::Status Drain(int flush) {
    for (;;) {
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      const int rc = deflate(&zs, flush);
      // Z_BUF_ERROR is let through: it only means there was nothing left to do, as when the
      // previous round filled the buffer exactly.
      if (rc == Z_STREAM_ERROR) return core::Fail("gzip: deflate failed");
      const size_t have = buf.size() - zs.avail_out;
      if (const int err = core::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(buf.data()), have));
          err != 0) {
        return core::Failf("gzip: write failed: {}", std::strerror(err));
      }
      // Without a flush, spare room in the buffer shows that deflate has taken all the input.
      // Finishing must go on until the trailer is out.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : zs.avail_out != 0) return core::Ok();
    }
  }
};

GzipFileWriter::GzipFileWriter(int fd, int level) : impl_(std::make_unique<Impl>()) {
  impl_->fd = fd;
  if (deflateInit2(&impl_->zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    impl_->init = core::Fail("gzip: deflateInit2 failed");
    return;
  }
  impl_->ready = true;
  impl_->header.time = 0;
  impl_->header.os = 255;
  if (deflateSetHeader(&impl_->zs, &impl_->header) != Z_OK) impl_->init = core::Fail("gzip: deflateSetHeader failed");
}

GzipFileWriter::~GzipFileWriter() {
  if (impl_->ready) deflateEnd(&impl_->zs);
}

core::Status GzipFileWriter::Write(std::string_view data) {
  if (!impl_->init) return impl_->init;
  if (impl_->finished) return core::Fail("gzip: write after finish");
  while (!data.empty()) {
    // Keeps the count within zlib's 32-bit avail_in, whatever the size of data.
    const size_t chunk = std::min<size_t>(data.size(), 1 << 20);
    impl_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    impl_->zs.avail_in = static_cast<uInt>(chunk);
    if (auto st = impl_->Drain(Z_NO_FLUSH); !st) return st;
    data.remove_prefix(chunk);
  }
  return core::Ok();
}

core::Status GzipFileWriter::Finish() {
  if (!impl_->init) return impl_->init;
  if (impl_->finished) return core::Fail("gzip: already finished");
  impl_->finished = true;
  impl_->zs.next_in = nullptr;
  impl_->zs.avail_in = 0;
  return impl_->Drain(Z_FINISH);
}

}  // namespace qelvar::archive
