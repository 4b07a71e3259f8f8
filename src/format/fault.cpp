/*
 * Builds the Error for a fault from its row in the table, then tags it so callers can compare
 * faults rather than wordings.
 */
#include "format/fault.hpp"

namespace travix {

Error decoder_fault(Fault f, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return Error::make(words(f).kind, words(f).decoder, a, b, c).for_fault(f);
}

Error explainer_fault(Fault f, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return Error::make(words(f).kind, words(f).explainer, a, b, c).for_fault(f);
}

Error invalid_text_fault(std::string_view text, std::uint64_t start, std::uint64_t end) {
  // start and end become facts 0 and 1.
  return Error::unicode_decode(text, start, end).for_fault(Fault::InvalidText);
}

Error deflate_fault(Fault f, std::string_view detail) {
  String text(words(f).decoder);
  // Nothing is put between the two, so a detail must bring its own ": ".
  text += detail;
  return Error::os_text(OsKind::Other, text).for_fault(f);
}

}  // namespace travix
