// What the compressor (format/deflate.cpp) and the inflater (format/inflate.cpp) both hand to zlib:
// allocation hooks, so that zlib's own allocations go through the module's allocator like everything
// else it owns, and the error text made from zlib's message.
#pragma once

#include <zlib.h>

#include "format/alloc.hpp"
#include "format/error.hpp"

namespace travix {

inline voidpf zlib_alloc(voidpf, uInt items, uInt size) { return mem_alloc_n(items, size); }
inline void zlib_free(voidpf, voidpf p) { mem_free(p); }

// Points a stream's allocations at the hooks; called before the stream's init.
inline void zlib_use_module_allocator(z_stream& z) noexcept {
  z.zalloc = zlib_alloc;
  z.zfree = zlib_free;
  z.opaque = nullptr;
}

// An OSError "{what}", followed by ": {zlib's message}" when zlib left one.
[[gnu::cold]] inline Error zlib_error(const char* what, const char* zmsg) {
  String m(what);
  if (zmsg && *zmsg) {
    m += ": ";
    m += zmsg;
  }
  return Error::os_text(OsKind::Other, m);
}

}  // namespace travix
