// What the C++ tests and the fuzz targets read out of an Error: its message as a std::string, and the
// fault of the stream with its facts (format/fault.hpp). A test that expects a reader to refuse a stream
// names the fault and the facts, not the words: the words live in the catalogue alone, and a wrong fact
// shows as plainly as a wrong fault.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

#include "format/error.hpp"
#include "format/fault.hpp"

namespace travix::test {

inline std::string message_of(const Error& e) {
  String m = e.message();
  return std::string(m.data(), m.size());
}

// A fault with its three facts; the facts that a fault's words do not name are still compared (the
// decoder, for one, gives a depth fault the level and offset that only the explainer words).
struct FaultFacts {
  Fault fault = Fault::None;
  std::array<std::uint64_t, 3> facts{};
  bool operator==(const FaultFacts&) const = default;
};

inline FaultFacts fault_of(const Error& e) { return {e.fault(), {e.fact(0), e.fact(1), e.fact(2)}}; }

// The error that each reader makes for the fault: its kind and its words with the facts put in.
inline Error decoder_error(const FaultFacts& f) {
  return decoder_fault(f.fault, f.facts[0], f.facts[1], f.facts[2]);
}
inline Error explainer_error(const FaultFacts& f) {
  return explainer_fault(f.fault, f.facts[0], f.facts[1], f.facts[2]);
}

// "StringCut {5, 4, 3}", for the report of a failed check.
inline std::string to_string(const FaultFacts& f) {
  return std::string(words(f.fault).name) + " {" + std::to_string(f.facts[0]) + ", " +
         std::to_string(f.facts[1]) + ", " + std::to_string(f.facts[2]) + "}";
}
inline std::ostream& operator<<(std::ostream& os, const FaultFacts& f) { return os << to_string(f); }

}  // namespace travix::test
