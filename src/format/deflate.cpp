#include "format/deflate.hpp"

#include <zlib.h>

namespace travix {

namespace {

struct Deflater {
  z_stream z{};
  bool live = false;
  ~Deflater() {
    if (live) deflateEnd(&z);
  }
};

Error deflate_error(const char* zmsg) {
  String m("deflate compression error");
  if (zmsg && *zmsg) {
    m += ": ";
    m += zmsg;
  }
  return Error::os_text(OsKind::Other, m);
}

}  // namespace

Status deflate_zlib(const std::uint8_t* p, std::size_t n, String& out) {
  out.clear();
  Deflater def;
  if (deflateInit2(&def.z, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return deflate_error(def.z.msg);
  def.live = true;
  out.resize(deflateBound(&def.z, static_cast<uLong>(n)));
  def.z.next_in = const_cast<Bytef*>(p);
  def.z.avail_in = static_cast<uInt>(n);
  def.z.next_out = reinterpret_cast<Bytef*>(out.data());
  def.z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&def.z, Z_FINISH);
  if (rc != Z_STREAM_END) return deflate_error(def.z.msg);
  out.resize(out.size() - def.z.avail_out);
  return {};
}

}  // namespace travix
