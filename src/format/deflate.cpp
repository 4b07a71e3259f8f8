#include "format/deflate.hpp"

#include <zlib.h>

#include <climits>

#include "format/zlib_hooks.hpp"

namespace travix {

namespace {

Error deflate_error(const char* zmsg) { return zlib_error("deflate compression error", zmsg); }

}  // namespace

struct Deflater::State : MiAllocated {
  z_stream z{};
};

Deflater::~Deflater() {
  if (s_) {
    deflateEnd(&s_->z);
    delete s_;
  }
}

Result<bool> Deflater::compress_below(const std::uint8_t* p, std::size_t n, std::size_t below, String& out) {
  if (!s_) {
    auto* s = new State;
    zlib_use_module_allocator(s->z);
    if (deflateInit2(&s->z, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      Error e = deflate_error(s->z.msg);
      delete s;
      return e;
    }
    s_ = s;
  } else if (deflateReset(&s_->z) != Z_OK) {
    return deflate_error(s_->z.msg);
  }
  z_stream& z = s_->z;
  // One byte of room beyond the last acceptable size: a stream that ends inside it ends with
  // avail_out > 0, so zlib reports the end at once instead of asking for another call.
  std::size_t room = below;
  std::size_t bound = deflateBound(&z, static_cast<uLong>(n));
  if (room > bound) room = bound;
  out.resize(room);
  z.next_in = const_cast<Bytef*>(p);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = 0;
  std::size_t in_left = n, out_left = room;
  for (;;) {
    uInt in_chunk = in_left > UINT_MAX ? UINT_MAX : static_cast<uInt>(in_left);
    uInt out_chunk = out_left > UINT_MAX ? UINT_MAX : static_cast<uInt>(out_left);
    z.avail_in = in_chunk;
    z.avail_out = out_chunk;
    int rc = deflate(&z, in_left == in_chunk ? Z_FINISH : Z_NO_FLUSH);
    in_left -= in_chunk - z.avail_in;
    out_left -= out_chunk - z.avail_out;
    if (rc == Z_STREAM_END) {
      std::size_t c = room - out_left;
      if (c >= below) return false;
      out.resize(c);
      return true;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return deflate_error(z.msg);
    if (out_left == 0) return false;  // the stream needs at least `below` bytes
    if (rc == Z_BUF_ERROR && in_left == 0) return deflate_error(z.msg);
  }
}

Status deflate_zlib(const std::uint8_t* p, std::size_t n, String& out) {
  Deflater d;
  // deflateBound is an upper bound for the whole stream, so the first attempt always fits.
  std::size_t below = n + n / 1000 + 64;
  for (;;) {
    bool fit = TRAVIX_TRY(d.compress_below(p, n, below, out));
    if (fit) return {};
    below *= 2;
  }
}

}  // namespace travix
