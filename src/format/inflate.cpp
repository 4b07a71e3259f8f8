#include "format/inflate.hpp"

#include <zlib.h>

#include <climits>

namespace travix {

namespace {

Error deflate_error(const char* what, const char* zmsg) {
  String m(what);
  if (zmsg && *zmsg) {
    m += ": ";
    m += zmsg;
  }
  return Error::os_text(OsKind::Other, m);
}

struct Inflater {
  z_stream z{};
  bool live = false;
  ~Inflater() {
    if (live) inflateEnd(&z);
  }
};

}  // namespace

Status inflate_zlib(const std::uint8_t* p, std::size_t c, String& out) {
  out.clear();
  if (c == 0) return {};  // an empty stream stands for the empty text
  Inflater inf;
  if (inflateInit2(&inf.z, 15) != Z_OK) return deflate_error("deflate decompression error", inf.z.msg);
  inf.live = true;
  inf.z.next_in = const_cast<Bytef*>(p);
  std::size_t in_left = c;
  std::size_t have = 0;
  // Start from a typical text ratio; growth is geometric past it.
  out.resize(c < 64 ? 256 : c * 3);
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    uInt chunk_in = in_left > UINT_MAX ? UINT_MAX : static_cast<uInt>(in_left);
    std::size_t room = out.size() - have;
    uInt chunk_out = room > UINT_MAX ? UINT_MAX : static_cast<uInt>(room);
    inf.z.avail_in = chunk_in;
    inf.z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    inf.z.avail_out = chunk_out;
    int rc = inflate(&inf.z, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    in_left -= chunk_in - inf.z.avail_in;
    have += chunk_out - inf.z.avail_out;
    switch (rc) {
      case Z_STREAM_END:
        out.resize(have);
        if (in_left != 0) return Error::os_text(OsKind::Other, "failed to write whole buffer");
        return {};
      case Z_OK:
        continue;
      case Z_BUF_ERROR:
        if (in_left == 0 && have < out.size()) {
          // No input left, room to spare, and no end of stream: the stream was cut short. What was
          // inflated so far is not passed on as if it were the whole text.
          return Error::os_text(OsKind::Other, "deflate decompression error: stream ends before its final block");
        }
        continue;
      case Z_DATA_ERROR:
      case Z_NEED_DICT:
        return Error::os_text(OsKind::Other, "corrupt deflate stream");
      default:
        return deflate_error("deflate decompression error", inf.z.msg);
    }
  }
}

}  // namespace travix
