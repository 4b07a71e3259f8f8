/*
 * Checks a refused text again, because the builder's marker says only that it failed, not where.
 */
#include "dec/reader.hpp"

#include <string_view>

#include "format/utf8.hpp"

namespace travix::reader_detail {

Error invalid_text(const std::uint8_t* p, std::size_t len) {
  const Utf8Check c = check_utf8(p, len);
  // Here the two checks disagree, so there is no bad range to report.
  if (c.ok) return Error::internal("a text refused as UTF-8 passes the full check");
  return invalid_text_fault(std::string_view(reinterpret_cast<const char*>(p), len), c.err_start, c.err_end);
}

}  // namespace travix::reader_detail
