// Implements UniqueFd's ownership transfers. Every path that gives up a held descriptor goes
// through InternalClose, and every copy goes through InternalDup, so moves and Release leave the
// source at -1.
#define LOG_TAG "kel_sync_fd"

#include "unique_fd.h"

#include <log/log.h>
#include <unistd.h>

namespace peloos {

UniqueFd::~UniqueFd() { InternalClose(); }

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) {
  // A self-move must skip this block, or InternalClose would close the very descriptor being kept.
  if (this != &other) {
    InternalClose();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void UniqueFd::Reset(int fd) {
  InternalClose();
  fd_ = fd;
}

UniqueFd UniqueFd::Dup() const { return UniqueFd(InternalDup()); }

int UniqueFd::GetUnowned() const { return InternalDup(); }

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::InternalClose() {
  if (fd_ >= 0 && close(fd_) != 0) ALOGE("Error closing UniqueFd");
  // The field is cleared even when close fails, so the same number is never closed twice.
  fd_ = -1;
}

int UniqueFd::InternalDup() const {
  if (fd_ < 0) return fd_;
  int fd = dup(fd_);
  if (fd < 0) ALOGE("Error duplicating UniqueFd");
  return fd;
}

}  // namespace peloos
