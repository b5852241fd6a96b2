/*
 * Keeps a process-wide registry, guarded by one mutex, from an event-flag word's address to its
 * wake sequences, and provides helpers that create, map, size and unmap memfd-backed queue memory
 * and read the monotonic clock. A lookup finds a word only between its register and unregister
 * calls.
 */
#include <errno.h>
#include <fmq/MessageQueue.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace android::hardware::details {

namespace {

std::mutex gSequencesLock;
std::map<const std::atomic<uint32_t>*, std::atomic<uint32_t>*>& Sequences() {
  // The map is allocated on the heap and never freed, so lookups made during static destruction
  // still find it.
  static auto* sequences = new std::map<const std::atomic<uint32_t>*, std::atomic<uint32_t>*>;
  return *sequences;
}

}  // namespace

void registerWakeSequences(const std::atomic<uint32_t>* word, std::atomic<uint32_t>* sequences) {
  std::lock_guard<std::mutex> lock(gSequencesLock);
  // Registering the same word again replaces the earlier pointer.
  Sequences()[word] = sequences;
}

void unregisterWakeSequences(const std::atomic<uint32_t>* word) {
  std::lock_guard<std::mutex> lock(gSequencesLock);
  Sequences().erase(word);
}

std::atomic<uint32_t>* findWakeSequences(const std::atomic<uint32_t>* word) {
  std::lock_guard<std::mutex> lock(gSequencesLock);
  auto it = Sequences().find(word);
  return it == Sequences().end() ? nullptr : it->second;
}

int createQueueMemory(size_t size, QueueMemory* memory) {
  int fd = memfd_create("fmq", MFD_CLOEXEC);
  if (fd < 0) return -1;
  // On either failure the fd is closed and -1 is returned.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 || !mapQueueMemory(fd, size, memory)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool mapQueueMemory(int fd, size_t size, QueueMemory* memory) {
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return false;
  memory->base = base;
  memory->size = size;
  return true;
}

void unmapQueueMemory(QueueMemory* memory) {
  // Resets both fields, so a second call does nothing.
  if (memory->base != nullptr) munmap(memory->base, memory->size);
  memory->base = nullptr;
  memory->size = 0;
}

size_t memorySize(int fd) {
  struct stat st;
  // A failed fstat gives 0, which the bounds checks treat as no room for any region.
  if (fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<size_t>(st.st_size);
}

int64_t monotonicNanos() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // For example, 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace android::hardware::details
