#include "enc/scalar.hpp"

#include "format/float_text.hpp"

namespace travix {

unsigned decimal_count_slow(double m) noexcept {
  unsigned d = decimal_places(m);
  return d > 6 ? 7 : d;
}

Status write_long_str(const std::uint8_t* p, std::size_t n, Sink& sink, EncoderState& st) {
  if (n >= 16 && st.string_length_limit != 0 && n > st.string_length_limit) {
    // Only a stream shorter than n + 3 bytes is used; the compressor stops once it is past that.
    bool fits = TRAVIX_TRY(st.deflater.compress_below(p, n, n + 3, st.compressed));
    if (fits) {
      TRAVIX_TRY(write_coded_var_int(code(Variant::CompressedString), st.compressed.size(), sink));
      return sink.append(st.compressed.data(), st.compressed.size());
    }
  }
  TRAVIX_TRY(write_coded_var_int(code(Variant::String), n, sink));
  return sink.append(p, n);
}

}  // namespace travix
