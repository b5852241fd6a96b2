// Heap allocations of one thread, counted while it is inside a measured call: the program's
// malloc family passes straight on to the C library's, counting on the way. Include it in one
// source file of a benchmark program (it defines malloc and its kin for the whole program).
#ifndef BENCH_HEAP_COUNTER_H_
#define BENCH_HEAP_COUNTER_H_

#include <stddef.h>
#include <stdint.h>

namespace kel_bench {
namespace heap_counter_internal {
inline thread_local bool counting = false;
inline thread_local uint64_t allocations = 0;
}  // namespace heap_counter_internal

// Counts this thread's allocations while it lives (not nested).
class HeapCounter {
 public:
  HeapCounter() {
    heap_counter_internal::allocations = 0;
    heap_counter_internal::counting = true;
  }
  ~HeapCounter() { heap_counter_internal::counting = false; }
  HeapCounter(const HeapCounter&) = delete;
  HeapCounter& operator=(const HeapCounter&) = delete;
  uint64_t allocations() const { return heap_counter_internal::allocations; }
};

}  // namespace kel_bench

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

#define KEL_BENCH_COUNT_ALLOCATION() \
  (kel_bench::heap_counter_internal::counting ? ++kel_bench::heap_counter_internal::allocations : 0)

void* malloc(size_t n) {
  KEL_BENCH_COUNT_ALLOCATION();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  KEL_BENCH_COUNT_ALLOCATION();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  KEL_BENCH_COUNT_ALLOCATION();
  return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n) {
  KEL_BENCH_COUNT_ALLOCATION();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  KEL_BENCH_COUNT_ALLOCATION();
  *out = __libc_memalign(alignment, n);
  return *out ? 0 : 12;  // ENOMEM
}
void* aligned_alloc(size_t alignment, size_t n) {
  KEL_BENCH_COUNT_ALLOCATION();
  return __libc_memalign(alignment, n);
}

#undef KEL_BENCH_COUNT_ALLOCATION
}

#endif  // BENCH_HEAP_COUNTER_H_
