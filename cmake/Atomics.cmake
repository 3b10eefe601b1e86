# 64-bit atomics (counters, frame times) compile to instructions on amd64,
# arm64 and ARMv7, but some targets (ARMv6, and wider or odd-sized types
# anywhere) call into libatomic: link it when a small program using them
# does not link without it.
include(CheckCXXSourceCompiles)
set(LYRD_ATOMICS_PROGRAM "
#include <atomic>
#include <cstdint>
std::atomic<uint64_t> a{0};
std::atomic<double> d{0.0};
int main() { a.fetch_add(1); d.store(d.load() + 1.0); return int(a.load() + uint64_t(d.load())); }")
check_cxx_source_compiles("${LYRD_ATOMICS_PROGRAM}" LYRD_ATOMICS_BUILTIN)
set(LYRD_ATOMIC_LIBS "")
if(NOT LYRD_ATOMICS_BUILTIN)
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${LYRD_ATOMICS_PROGRAM}" LYRD_ATOMICS_WITH_LIBATOMIC)
  unset(CMAKE_REQUIRED_LIBRARIES)
  if(NOT LYRD_ATOMICS_WITH_LIBATOMIC)
    message(FATAL_ERROR "64-bit atomics link neither alone nor with libatomic")
  endif()
  set(LYRD_ATOMIC_LIBS atomic)
endif()
