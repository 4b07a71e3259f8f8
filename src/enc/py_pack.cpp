#include "enc/py_pack.hpp"

#include <cstring>

#include "enc/py_encoder.hpp"
#include "enc/scalar.hpp"
#include "fileio/py_file_writer.hpp"
#include "format/grammar.hpp"

namespace travix {

namespace {

EncoderState state_for(const PackOptions& o) {
  return EncoderState(normalise_float_limit(o.float_limit),
                      normalise_string_length_limit(o.string_length_limit), depth_limit(o.max_depth));
}

// pack's buffer starts on the stack: a small result (most messages) is copied once into a bytes
// object of its exact size, which costs less than making a large bytes object and cutting it down.
// A stream that outgrows it moves to the bytes object that is returned: from there the stream is
// built in place and grown by reallocation, so a large result is never copied as a whole.
//
// At the end a small result is cut to its length, and so is a very large one. A result in between
// keeps its slack (less than half): cutting it would hand the allocator back a block smaller than
// the one the next call of the same size grows to, and glibc, which serves blocks up to the size
// last freed from its heap and larger ones by mapping fresh pages (up to 32 MiB), would map and
// fault in the whole buffer on every call. Kept whole, the block returns to the heap and the next
// call reuses it. Beyond 32 MiB blocks are always mapped, and cutting one costs nothing more.
class BytesOut final : public FlatOut {
 public:
  static constexpr std::size_t kInline = 1024;
  static constexpr std::size_t kFirstObject = 4096;
  static constexpr std::size_t kExactUpTo = std::size_t{256} << 10;
  static constexpr std::size_t kExactFrom = std::size_t{32} << 20;

  BytesOut() : FlatOut(&BytesOut::grow) {
    base_ = cur_ = inline_;
    end_ = inline_ + kInline;
  }
  ~BytesOut() { Py_XDECREF(obj_); }

  // The finished stream; the buffer is handed over.
  Result<Ref> finish() {
    auto n = static_cast<Py_ssize_t>(size());
    if (!obj_) return created(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(inline_), n), "bytes");
    auto cap = static_cast<std::size_t>(end_ - base_);
    if (cap <= kExactUpTo || cap > kExactFrom) {
      if (_PyBytes_Resize(&obj_, n) != 0) return py_error();
    } else {
      Py_SET_SIZE(reinterpret_cast<PyVarObject*>(obj_), n);
      PyBytes_AS_STRING(obj_)[n] = '\0';
    }
    return Ref::steal(std::exchange(obj_, nullptr));
  }

 private:
  void point_at(std::size_t used, std::size_t cap) {
    base_ = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(obj_));
    cur_ = base_ + used;
    end_ = base_ + cap;
  }

  [[gnu::noinline]] static bool grow(FlatOut& self, std::size_t need) {
    auto& b = static_cast<BytesOut&>(self);
    std::size_t used = b.size();
    std::size_t cap = static_cast<std::size_t>(b.end_ - b.base_);
    std::size_t want = cap * 2 > used + need ? cap * 2 : used + need;
    if (!b.obj_) {
      if (want < kFirstObject) want = kFirstObject;
      if (want <= static_cast<std::size_t>(PY_SSIZE_T_MAX))
        b.obj_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(want));
      if (!b.obj_) return b.failed();
      std::memcpy(PyBytes_AS_STRING(b.obj_), b.inline_, used);
    } else if (want > static_cast<std::size_t>(PY_SSIZE_T_MAX) ||
               _PyBytes_Resize(&b.obj_, static_cast<Py_ssize_t>(want)) != 0) {
      return b.failed();
    }
    b.point_at(used, want);
    return true;
  }

  [[gnu::cold]] bool failed() {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    error.emplace(py_error());
    base_ = cur_ = end_ = nullptr;
    return false;
  }

  PyObject* obj_ = nullptr;
  std::uint8_t inline_[kInline];
};

}  // namespace

Result<Ref> pack(PyObject* data, const PackOptions& options, EncoderHooks* hooks) {
  EncoderTypes types = TRAVIX_TRY(EncoderTypes::fetch());
  BytesOut out;
  out.put(options.protocol_version);
  EncoderState state = state_for(options);
  TRAVIX_TRY(encode_value(data, out, state, types, hooks));
  return out.finish();
}

Result<Ref> pack_with(PyObject* data, std::uint8_t protocol_version, EncoderState& state,
                      const EncoderTypes& types, EncoderHooks* hooks) {
  BytesOut out;
  out.put(protocol_version);
  TRAVIX_TRY(encode_value(data, out, state, types, hooks));
  return out.finish();
}

Status packf(PyObject* file, PyObject* data, const PackOptions& options) {
  // The writer is checked before anything else, so an object without write() costs no encoding.
  FileObjectWriter writer;
  TRAVIX_TRY(writer.open(file));
  EncoderTypes types = TRAVIX_TRY(EncoderTypes::fetch());
  TRAVIX_TRY(writer.append_byte(options.protocol_version));
  EncoderState state = state_for(options);
  TRAVIX_TRY(encode_value(data, writer, state, types));
  return writer.finish();
}

Status dump_to_file(PyObject* file, PyObject* data, const PackOptions& options, EncoderHooks& hooks) {
  FileObjectWriter writer;
  // The file's failures are the caller's, whichever step meets them.
  auto callers = [](Error&& e) { return std::move(e).callers(); };
  if (Status opened = writer.open(file, WriterConventions::Companion); !opened)
    return callers(std::move(opened).error());
  EncoderTypes types = TRAVIX_TRY(EncoderTypes::fetch());
  if (Status first = writer.append_byte(options.protocol_version); !first)
    return callers(std::move(first).error());
  EncoderState state = state_for(options);
  TRAVIX_TRY(encode_value(data, writer, state, types, &hooks));
  if (Status done = writer.finish(); !done) return callers(std::move(done).error());
  return {};
}

Result<Ref> encode_float(double value) {
  EncoderState state(268435455.0, 100, 1000);
  MemorySink sink(16);
  TRAVIX_TRY(write_float(value, sink, state));
  return created(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(sink.data()),
                                           static_cast<Py_ssize_t>(sink.size())),
                 "bytes");
}

}  // namespace travix
