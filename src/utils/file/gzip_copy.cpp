/*
 * Compresses everything readable from one descriptor into a single gzip member written to another,
 * 64 KiB at a time. GzipCopy reads a chunk, hands it to deflate and writes out each block deflate
 * produces. A zero-length read switches the flush mode to Z_FINISH, which ends the member and then
 * the outer loop. Deflater ties deflateEnd to scope, so every return releases zlib's state once
 * Init succeeded.
 */
#include "utils/file/gzip_copy.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "utils/os/io.h"

namespace ndfs::file {
namespace {

constexpr std::size_t kChunk = 1 << 16;

ndfs::Error zlibError(const z_stream& zs, int code) {
  return ndfs::NewError(std::string("gzip: ") + (zs.msg ? zs.msg : zError(code)));
}

// Owns the deflate state for one copy.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&zs_);
  }
  int Init() {
    // 15 window bits plus 16 selects the gzip wrapper instead of zlib's own.
    const int code = deflateInit2(&zs_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    ready_ = code == Z_OK;
    return code;
  }
  z_stream& Stream() { return zs_; }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

}  // namespace

ndfs::Error GzipCopy(int in, int out) {
  Deflater deflater;
  z_stream& zs = deflater.Stream();
  if (int code = deflater.Init(); code != Z_OK) return zlibError(zs, code);
  std::vector<unsigned char> input(kChunk), output(kChunk);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    ssize_t n = ::read(in, input.data(), input.size());
    if (n < 0) {
      // An interrupted read is simply retried; the stream has not been touched yet.
      if (errno == EINTR) continue;
      return ndfs::ErrnoError(errno, "read");
    }
    zs.next_in = input.data();
    zs.avail_in = static_cast<uInt>(n);
    if (n == 0) flush = Z_FINISH;
    // A completely filled output buffer may leave output pending inside zlib, so deflate runs
    // again until it leaves room.
    do {
      zs.next_out = output.data();
      zs.avail_out = static_cast<uInt>(output.size());
      const int code = deflate(&zs, flush);
      // Only Z_STREAM_ERROR is fatal; Z_BUF_ERROR just means no progress was possible this round.
      if (code == Z_STREAM_ERROR) return zlibError(zs, code);
      const std::size_t produced = output.size() - zs.avail_out;
      std::string_view chunk(reinterpret_cast<const char*>(output.data()), produced);
      if (ndfs::Error err = ndfs::os::WriteAll(out, chunk, "write")) return err;
    } while (zs.avail_out == 0);
  }
  return {};
}

}  // namespace ndfs::file
