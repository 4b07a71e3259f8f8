// The one C++ runtime entry point that the modules would otherwise need from a newer libstdc++ than
// manylinux_2_34 systems have (CXXABI_1.3.15, GCC 14): the compiler calls __cxa_call_terminate where
// an exception reaches a noexcept boundary. A private copy of it keeps the wheel at the glibc 2.34 that
// the bundled mimalloc needs anyway. It does what the runtime's own does: the exception counts as
// caught while the terminate handler runs.
#include <cxxabi.h>

#include <exception>

// <cxxabi.h> declares the function with default visibility; the copy must stay inside each module
// (neither exported nor bound to another library's), which the assembler's directive ensures.
__asm__(".hidden __cxa_call_terminate");

extern "C" void __cxa_call_terminate(void* exception) noexcept {
  if (exception != nullptr) __cxxabiv1::__cxa_begin_catch(exception);
  std::terminate();
}
