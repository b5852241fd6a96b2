/*
 * A Parcel holds a byte buffer read front to back and a list of owned descriptors taken in order.
 * Any failed read or descriptor operation sets a sticky error, which fails every later read.
 */
#include <hwbinder/Parcel.h>
#include <string.h>
#include <unistd.h>

namespace android::hardware {

Parcel::~Parcel() { closeFds(); }

void Parcel::writeBytes(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  mData.insert(mData.end(), bytes, bytes + size);
}

bool Parcel::readBytes(void* data, size_t size) {
  if (mError || size > dataAvail()) {
    mError = true;
    return false;
  }
  // memcpy is skipped for zero bytes, when the buffer may be empty.
  if (size != 0) memcpy(data, mData.data() + mReadPos, size);
  mReadPos += size;
  return true;
}

void Parcel::writeFd(int fd) {
  // The parcel keeps its own duplicate; the caller's descriptor stays the caller's to close.
  const int copy = fd >= 0 ? dup(fd) : -1;
  if (copy < 0) {
    mError = true;
    return;
  }
  mFds.push_back(copy);
}

int Parcel::takeFd() {
  if (mFdReadPos >= mFds.size()) {
    mError = true;
    return -1;
  }
  const int fd = mFds[mFdReadPos];
  // Ownership passes to the caller; the -1 stops closeFds from closing this descriptor.
  mFds[mFdReadPos++] = -1;
  return fd;
}

void Parcel::setData(std::vector<uint8_t> data, std::vector<int> ownedFds) {
  closeFds();
  mData = std::move(data);
  mFds = std::move(ownedFds);
  mReadPos = 0;
  mFdReadPos = 0;
  mError = false;
}

void Parcel::closeFds() {
  for (int fd : mFds) {
    if (fd >= 0) close(fd);
  }
  mFds.clear();
}

}  // namespace android::hardware
