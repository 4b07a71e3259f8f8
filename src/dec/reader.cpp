#include "dec/reader.hpp"

#include <string_view>

#include "format/utf8.hpp"

namespace travix::read_error {

Error data(std::uint64_t p) { return Error::value("[DATA] Data corrupted at offset {}", p); }

Error depth(std::uint32_t limit) {
  return Error::value("[DEPTH] Nesting depth exceeded maximum of {}", limit);
}

Error tag(std::uint8_t b) { return Error::value("[TAG] Unknown tag {}", b); }

Error cache_index(std::uint8_t b, std::uint64_t q) {
  return Error::value(b == code(Variant::StringCacheRef)  ? "[CACHE] No string cache index at offset {}"
                      : b == code(Variant::FloatCacheRef) ? "[CACHE] No float cache index at offset {}"
                                                          : "[CACHE] No integer cache index at offset {}",
                      q);
}

Error cache_miss(std::uint8_t b, unsigned i) {
  return Error::value(
      b == code(Variant::StringCacheRef)  ? "[CACHE] Unexpected string cache fail: nothing at index {}"
      : b == code(Variant::FloatCacheRef) ? "[CACHE] Unexpected float cache fail: nothing at index {}"
                                          : "[CACHE] Unexpected integer cache fail: nothing at index {}",
      i);
}

Error float8(std::uint64_t left, std::uint64_t q) {
  return Error::value("[FLOAT] Not enough bytes, need {}, but have only {} bytes left at offset {}", 8, left,
                      q);
}

Error string(std::uint64_t need, std::uint64_t left, std::uint64_t s) {
  return Error::value("[STRING] Not enough bytes, need {}, but have only {} bytes left at offset {}", need,
                      left, s);
}

Error short_string(std::uint64_t need, std::uint64_t left) {
  return Error::value("[STRING] Not enough bytes, need {}, but have only {} bytes left", need, left);
}

Error bytes(std::uint64_t need, std::uint64_t left, std::uint64_t s) {
  return Error::value("[BYTES] Not enough bytes, need {}, but have only {} bytes left at offset {}", need,
                      left, s);
}

Error unparsed(std::uint64_t p, std::uint64_t n) {
  return Error::value(
      "[UNPARSED] Corrupt data, finished at offset {}, but still have {} bytes unparsed, total data length "
      "{}\n",
      p, n - p, n);
}

Error invalid_text(const std::uint8_t* p, std::size_t len) {
  const Utf8Check c = check_utf8(p, len);
  if (c.ok) return Error::internal("a text refused as UTF-8 passes the full check");
  return Error::unicode_decode(std::string_view(reinterpret_cast<const char*>(p), len), c.err_start,
                               c.err_end);
}

Error part(ValueKind date_time, unsigned part) { return Error::value(date_time_part_error(date_time, part)); }

}  // namespace travix::read_error
