#include "format/error.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace travix {

struct Error::Data : MiAllocated {
  ErrorKind kind;
  OsKind os_kind = OsKind::Other;
  Fault fault{};
  int os_code = 0;
  const char* fmt = nullptr;  // template, or null when `text` holds the message
  std::uint64_t args[3] = {0, 0, 0};
  String text;  // own message, or the offending bytes of a UnicodeDecode error
  void* py = nullptr;
  void* cause = nullptr;
  bool callers = false;
  std::source_location where;
};

namespace {
// Every module exec stores the same hook again, in a sub-interpreter's import while other threads
// drop errors (in parallel on a free-threaded build): relaxed is enough for one pointer that never
// changes its value once set.
std::atomic<Error::DropFn> g_drop{nullptr};

void drop_python(void* p) noexcept {
  if (!p) return;
  if (Error::DropFn drop = g_drop.load(std::memory_order_relaxed)) drop(p);
}

// strerror is not thread-safe. strerror_r comes in two shapes: the GNU one returns the text (which
// may or may not be in `buf`), the XSI one fills `buf` and returns 0 or an error number.
[[maybe_unused]] const char* strerror_text(char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_text(int rc, const char* buf) {
  return rc == 0 ? buf : "Unknown error";
}
}  // namespace

void Error::Deleter::operator()(Data* d) const noexcept {
  drop_python(d->py);
  drop_python(d->cause);
  delete d;
}

void Error::set_python_drop(DropFn fn) noexcept { g_drop.store(fn, std::memory_order_relaxed); }

Error Error::make(ErrorKind kind, const char* fmt, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  auto* d = new Data{};
  d->kind = kind;
  d->fmt = fmt;
  d->args[0] = a;
  d->args[1] = b;
  d->args[2] = c;
  return Error(d);
}

Error Error::text(ErrorKind kind, std::string_view message) {
  auto* d = new Data{};
  d->kind = kind;
  d->text.assign(message);
  return Error(d);
}

Error Error::os_system(int code) {
  auto* d = new Data{};
  d->kind = ErrorKind::Os;
  d->os_kind = os_kind_of_errno(code);
  d->os_code = code;
  return Error(d);
}

Error Error::os_text(OsKind kind, std::string_view text) {
  auto* d = new Data{};
  d->kind = ErrorKind::Os;
  d->os_kind = kind;
  d->text.assign(text);
  return Error(d);
}

Error Error::unicode_decode(std::string_view bytes, std::uint64_t start, std::uint64_t end) {
  auto* d = new Data{};
  d->kind = ErrorKind::UnicodeDecode;
  d->text.assign(bytes);
  d->args[0] = start;
  d->args[1] = end;
  return Error(d);
}

Error Error::internal(std::string_view message, std::source_location where) {
  auto* d = new Data{};
  d->kind = ErrorKind::Internal;
  d->text.assign(message);
  d->where = where;
  return Error(d);
}

Error Error::python(void* exception) {
  Data* d;
  try {
    d = new Data{};
  } catch (...) {
    // The exception is ours from the call on: let go of it before running out of memory unwinds.
    drop_python(exception);
    throw;
  }
  d->kind = ErrorKind::Python;
  d->py = exception;
  return Error(d);
}

ErrorKind Error::kind() const noexcept { return d_->kind; }
OsKind Error::os_kind() const noexcept { return d_->os_kind; }
int Error::os_code() const noexcept { return d_->os_code; }
std::uint64_t Error::start() const noexcept { return d_->args[0]; }
std::uint64_t Error::end() const noexcept { return d_->args[1]; }
std::string_view Error::bytes() const noexcept { return d_->text; }
const std::source_location& Error::where() const noexcept { return d_->where; }
Fault Error::fault() const noexcept { return d_->fault; }
std::uint64_t Error::fact(unsigned i) const noexcept { return i < 3 ? d_->args[i] : 0; }

Error&& Error::for_fault(Fault f) && noexcept {
  d_->fault = f;
  return std::move(*this);
}
void* Error::python_exception() const noexcept { return d_->py; }

void* Error::release_python_exception() noexcept {
  void* p = d_->py;
  d_->py = nullptr;
  return p;
}

Error&& Error::callers() && noexcept {
  d_->callers = true;
  return std::move(*this);
}

bool Error::is_callers() const noexcept { return d_->callers; }

Error&& Error::caused_by(void* exception) && noexcept {
  drop_python(d_->cause);
  d_->cause = exception;
  return std::move(*this);
}

void* Error::release_cause() noexcept {
  void* p = d_->cause;
  d_->cause = nullptr;
  return p;
}

String Error::message() const {
  const Data& d = *d_;
  if (d.kind == ErrorKind::UnicodeDecode) return String("invalid utf-8");
  if (d.kind == ErrorKind::Os && d.os_code != 0) {
    char buf[256];
    String s(strerror_text(strerror_r(d.os_code, buf, sizeof buf), buf));
    char num[16];
    auto r = std::to_chars(num, num + sizeof num, d.os_code);
    s += " (os error ";
    s.append(num, r.ptr);
    s += ')';
    return s;
  }
  if (!d.fmt) return d.text;
  String s;
  unsigned next = 0;
  for (const char* p = d.fmt; *p; ++p) {
    const bool in_order = p[0] == '{' && p[1] == '}' && next < 3;
    const bool placed = p[0] == '{' && p[1] >= '0' && p[1] <= '2' && p[2] == '}';
    if (in_order || placed) {
      char num[24];
      auto r = std::to_chars(num, num + sizeof num, d.args[placed ? p[1] - '0' : next++]);
      s.append(num, r.ptr);
      p += placed ? 2 : 1;
    } else {
      s += *p;
    }
  }
  return s;
}

OsKind os_kind_of_errno(int code) noexcept {
  switch (code) {
    case ENOENT:
      return OsKind::NotFound;
    case EACCES:
    case EPERM:
      return OsKind::PermissionDenied;
    case ECONNREFUSED:
      return OsKind::ConnectionRefused;
    case ECONNRESET:
      return OsKind::ConnectionReset;
    case ECONNABORTED:
      return OsKind::ConnectionAborted;
    case EPIPE:
      return OsKind::BrokenPipe;
    case EEXIST:
      return OsKind::AlreadyExists;
    case EAGAIN:
      return OsKind::WouldBlock;
    case ENOTDIR:
      return OsKind::NotADirectory;
    case EISDIR:
      return OsKind::IsADirectory;
    case ETIMEDOUT:
      return OsKind::TimedOut;
    case EINTR:
      return OsKind::Interrupted;
    case ENOMEM:
      return OsKind::OutOfMemory;
    default:
      return OsKind::Other;
  }
}

}  // namespace travix
