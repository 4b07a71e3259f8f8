// The builder that builds nothing: with it, the reader only checks a stream. It serves validate_stream
// (dec/validate.hpp), which the module runs to find the first fault of a stream on which building
// failed, and the tests and fuzz targets of the core.
#pragma once

#include <cstdint>

#include "dec/reader.hpp"
#include "format/utf8.hpp"

namespace travix {

struct Validator {
  using Obj = const void*;
  static constexpr bool kReservesByCount = false;
  static constexpr bool kZonesAfterCheck = false;

  // Any non-null pointer other than the reader's markers.
  static Obj value() noexcept { return marker<Obj>(16); }

  Obj none() noexcept { return value(); }
  Obj boolean(bool) noexcept { return value(); }
  Obj integer(std::int64_t) noexcept { return value(); }
  Obj real(double) noexcept { return value(); }
  Obj bytes(const std::uint8_t*, std::size_t) noexcept { return value(); }
  Obj empty_text() noexcept { return value(); }
  Obj empty(ValueKind) noexcept { return value(); }
  Obj container(ValueKind, std::uint64_t) noexcept { return value(); }
  Obj text(const std::uint8_t* p, std::size_t n, int, bool) noexcept {
    return travix::valid_text(p, n) ? value() : marker<Obj>(kInvalidTextMarker);
  }
  Obj key_text(const std::uint8_t* p, std::size_t n, int slot, bool stable) noexcept {
    return text(p, n, slot, stable);
  }
  Obj cached_text(unsigned) noexcept { return value(); }
  void list_set(Obj, std::uint64_t, Obj) noexcept {}
  void tuple_set(Obj, std::uint64_t, Obj) noexcept {}
  bool set_add(Obj, Obj) noexcept { return true; }
  bool dict_set(Obj, Obj, Obj) noexcept { return true; }
  Obj date_time(ValueKind, double, std::int32_t, Obj) noexcept { return value(); }
  void release(Obj) noexcept {}
};

}  // namespace travix
