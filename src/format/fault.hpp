// The fault catalogue: every way a stream can be wrong, once, with the words of both readers side by
// side. The decoder's words are the message of the exception that unpack raises; the explainer's are the
// error of its walk, which the trace's closing line shows ("[ERROR] Parsing stopped: ..."), except
// where it says how the explainer reports the fault otherwise.
//
// A fault is located by up to three facts (numbers), and both wordings are made from the same facts:
// "{0}" in a wording stands for the first fact, "{1}" for the second, "{2}" for the third. So the two
// readers, fed the same stream, report the same fault with the same facts, and the tests compare faults
// and facts instead of translating one wording into the other. Python tests read this table from this
// header (tests/faults.py): keep one X(...) line per fault.
#pragma once

#include <cstdint>
#include <string_view>

#include "format/error.hpp"

namespace travix {

// How the explainer reports a fault.
enum class Told : std::uint8_t {
  Closing,  // its walk fails with the words, shown in the closing line
  Line,     // also written as a line of their own where the walk meets the fault
  Trailer,  // not a failure of the walk: the words are a closing line after "Parsing stopped at ..."
  Same,     // both readers fail with one error made by code they share
};

// Whether more bytes could mend the stream: Cut faults are met only where the buffer ends before the
// stream does (a reader of records that arrive in pieces waits for more on them), Bad faults are
// wrong whatever follows.
enum class Cause : std::uint8_t { Bad, Cut };

// clang-format off
// X(fault, error kind, how the explainer tells it, cause, the decoder's words, the explainer's words)
#define TRAVIX_FAULTS(X)                                                                                              \
  X(Depth, Value, Line, Bad, "[DEPTH] Nesting depth exceeded maximum of {0}",                                                 \
    "Nesting depth {1} exceeded maximum of {0} at offset {2}\n") /* limit, level of the first item, its offset */      \
  X(NoItem, Value, Line, Cut, "[DATA] Data corrupted at offset {0}", "No data at offset {0}\n")                            \
  X(UnknownTag, Value, Line, Bad, "[TAG] Unknown tag {0}", "Unknown tag {0}\n") /* the byte, its offset */                 \
  X(VarIntCut, Value, Closing, Cut, "[END] Nothing to read at offset: {0}",                                                \
    "While parsing var_int - no data to read at offset {0}\n")                                                         \
  X(VarIntTooLong, Value, Closing, Bad, "[END] Int is too long or data corrupted, offset: {0}",                            \
    "While parsing var_int - int is too long or data corrupted at offset: {0}\n")                                      \
  X(FloatCut, Value, Closing, Cut, "[FLOAT] Not enough bytes, need {0}, but have only {1} bytes left at offset {2}",       \
    "Not enough bytes, need {0}, but have only {1} bytes left at offset {2}\n")                                        \
  X(StringCut, Value, Closing, Cut, "[STRING] Not enough bytes, need {0}, but have only {1} bytes left at offset {2}",     \
    "Not enough bytes, need {0}, but have only {1} bytes left at offset {2}\n")                                        \
  X(ShortStringCut, Value, Closing, Cut, "[STRING] Not enough bytes, need {0}, but have only {1} bytes left",              \
    "Not enough bytes, need {0}, but have only {1} bytes left\n")                                                      \
  X(BytesCut, Value, Closing, Cut, "[BYTES] Not enough bytes, need {0}, but have only {1} bytes left at offset {2}",       \
    "Not enough bytes, need {0}, but have only {1} bytes left at offset {2}\n")                                        \
  X(IntCacheIndexMissing, Value, Closing, Cut, "[CACHE] No integer cache index at offset {0}",                             \
    "Expect integer cache index, but nothing to read at offset {0}\n")                                                 \
  X(FloatCacheIndexMissing, Value, Closing, Cut, "[CACHE] No float cache index at offset {0}",                             \
    "Expect float cache index, but nothing to read at offset {0}\n")                                                   \
  X(StringCacheIndexMissing, Value, Closing, Cut, "[CACHE] No string cache index at offset {0}",                           \
    "No string cache index at offset {0}\n")                                                                           \
  X(IntCacheMiss, Value, Closing, Bad, "[CACHE] Unexpected integer cache fail: nothing at index {0}",                      \
    "Unexpected integer cache failure - no data at index {0}\n")                                                       \
  X(FloatCacheMiss, Value, Closing, Bad, "[CACHE] Unexpected float cache fail: nothing at index {0}",                      \
    "Unexpected float cache failure - no data at index {0}\n")                                                         \
  X(StringCacheMiss, Value, Closing, Bad, "[CACHE] Unexpected string cache fail: nothing at index {0}",                    \
    "Unexpected string cache failure - no data at index {0}\n")                                                        \
  X(TimestampNotFloat, Value, Closing, Bad, "Unexpected type while parsing DateTime, expected Float",                      \
    "Unexpected type while parsing DateTime, expected Float\n")                                                        \
  X(OffsetNotInt, Value, Closing, Bad, "Unexpected type while parsing DateTime, expected Int",                             \
    "Unexpected type while parsing DateTime, expected Int\n")                                                          \
  X(ZoneNotString, Value, Closing, Bad, "Unexpected type while parsing DateTimeIana, expected String",                     \
    "Unexpected type while parsing DateTimeIana, expected String\n")                                                   \
  X(Unparsed, Value, Trailer, Bad,                                                                                          \
    "[UNPARSED] Corrupt data, finished at offset {0}, but still have {1} bytes unparsed, total data length {2}\n",     \
    "[ERROR] Corrupt data, finished at offset {0}, but still have {1} bytes unparsed, total data length {2}\n")       \
  X(InvalidText, UnicodeDecode, Same, Bad, "invalid utf-8", "invalid utf-8") /* the text's bytes, start, end */           \
  X(DeflateCorrupt, Os, Same, Bad, "corrupt deflate stream", "corrupt deflate stream")                                     \
  X(DeflateLeftover, Os, Same, Bad, "failed to write whole buffer", "failed to write whole buffer")                        \
  X(DeflateCut, Os, Same, Bad, "deflate decompression error: stream ends before its final block",                          \
    "deflate decompression error: stream ends before its final block")                                                 \
  X(DeflateFailed, Os, Same, Bad, "deflate decompression error", "deflate decompression error") /* + ": " zlib's words */
// clang-format on

enum class Fault : std::uint8_t {
  None,  // not a fault of the stream
#define TRAVIX_FAULT_ENUM(f, kind, told, cause, decoder, explainer) f,
  TRAVIX_FAULTS(TRAVIX_FAULT_ENUM)
#undef TRAVIX_FAULT_ENUM
};

struct FaultWords {
  std::string_view name;
  ErrorKind kind;
  Told told;
  Cause cause;
  const char* decoder;
  const char* explainer;
};

inline constexpr FaultWords kFaultWords[] = {{"None", ErrorKind::Internal, Told::Same, Cause::Bad, "", ""},
#define TRAVIX_FAULT_WORDS(f, kind, told, cause, decoder, explainer) \
  {#f, ErrorKind::kind, Told::told, Cause::cause, decoder, explainer},
                                             TRAVIX_FAULTS(TRAVIX_FAULT_WORDS)
#undef TRAVIX_FAULT_WORDS
};

constexpr const FaultWords& words(Fault f) noexcept { return kFaultWords[static_cast<std::uint8_t>(f)]; }

// Whether the fault says that the bytes end before the stream does (more bytes may mend it).
constexpr bool ends_early(Fault f) noexcept { return words(f).cause == Cause::Cut; }

// The decoder's error for a fault with its facts (made out of line: faults are the cold path).
[[gnu::cold]] Error decoder_fault(Fault f, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0);
// The explainer's.
[[gnu::cold]] Error explainer_fault(Fault f, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0);
// The faults that both readers meet in code they share.
[[gnu::cold]] Error invalid_text_fault(std::string_view text, std::uint64_t start, std::uint64_t end);
[[gnu::cold]] Error deflate_fault(Fault f, std::string_view detail = {});

}  // namespace travix
