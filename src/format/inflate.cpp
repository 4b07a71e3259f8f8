#include "format/inflate.hpp"

#include <zlib.h>

#include <climits>

#include "format/fault.hpp"
#include "format/zlib_hooks.hpp"

namespace travix {

namespace {

Error inflate_error(const char* zmsg) {
  String detail;
  if (zmsg && *zmsg) {
    detail = ": ";
    detail += zmsg;
  }
  return deflate_fault(Fault::DeflateFailed, detail);
}

// Grows `s` to n bytes without filling the new part: zlib writes it.
void grow(String& s, std::size_t n) {
  s.resize_and_overwrite(n, [](char*, std::size_t k) { return k; });
}

}  // namespace

struct Inflater::State : MiAllocated {
  z_stream z{};
  bool live = false;
};

Inflater::~Inflater() {
  if (state_) {
    if (state_->live) inflateEnd(&state_->z);
    delete state_;
  }
}

Status Inflater::inflate(const std::uint8_t* p, std::size_t c, String& out) {
  out.clear();
  if (c == 0) return {};  // an empty stream stands for the empty text
  if (!state_) state_ = new State;
  z_stream& z = state_->z;
  if (!state_->live) {
    zlib_use_module_allocator(z);
    if (inflateInit2(&z, 15) != Z_OK) return inflate_error(z.msg);
    state_->live = true;
  } else if (inflateReset(&z) != Z_OK) {
    return inflate_error(z.msg);
  }
  z.next_in = const_cast<Bytef*>(p);
  std::size_t in_left = c;
  std::size_t have = 0;
  // Start from a typical text ratio; growth is geometric past it.
  grow(out, c < 64 ? 256 : c * 3);
  for (;;) {
    if (have == out.size()) grow(out, out.size() * 2);
    uInt chunk_in = in_left > UINT_MAX ? UINT_MAX : static_cast<uInt>(in_left);
    std::size_t room = out.size() - have;
    uInt chunk_out = room > UINT_MAX ? UINT_MAX : static_cast<uInt>(room);
    z.avail_in = chunk_in;
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = chunk_out;
    int rc = ::inflate(&z, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    in_left -= chunk_in - z.avail_in;
    have += chunk_out - z.avail_out;
    switch (rc) {
      case Z_STREAM_END:
        out.resize(have);
        if (in_left != 0) return deflate_fault(Fault::DeflateLeftover);
        return {};
      case Z_OK:
        continue;
      case Z_BUF_ERROR:
        if (in_left == 0 && have < out.size()) {
          // No input left, room to spare, and no end of stream: the stream was cut short. What was
          // inflated so far is not passed on as if it were the whole text.
          out.clear();
          return deflate_fault(Fault::DeflateCut);
        }
        continue;
      case Z_DATA_ERROR:
      case Z_NEED_DICT:
        out.clear();
        return deflate_fault(Fault::DeflateCorrupt);
      default:
        out.clear();
        return inflate_error(z.msg);
    }
  }
}

Status inflate_zlib(const std::uint8_t* p, std::size_t c, String& out) {
  Inflater inflater;
  return inflater.inflate(p, c, out);
}

}  // namespace travix
