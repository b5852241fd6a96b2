#pragma once

// The body of a call or reply between processes: bytes read back in the order written, and
// the descriptors that travel beside them. Reads past the end, or of more than is there, fail
// and leave the parcel in error, so that a short or hostile message cannot overrun anything.

#include <stddef.h>
#include <stdint.h>
#include <utils/Errors.h>

#include <memory>
#include <string>
#include <vector>

namespace android::hardware {

namespace remote {
class Connection;
class ObjectTable;
}  // namespace remote

class Parcel {
 public:
  Parcel() = default;
  ~Parcel();
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;

  void writeBytes(const void* data, size_t size);
  // Fails (and marks the parcel in error) when fewer than size bytes remain.
  bool readBytes(void* data, size_t size);
  size_t dataAvail() const { return mData.size() - mReadPos; }

  // Sends a duplicate; the caller keeps fd.
  void writeFd(int fd);
  // The next descriptor received, owned by the caller from now on; -1 when none is left.
  int takeFd();

  bool hasError() const { return mError; }
  void setError() { mError = true; }

  // Where interfaces written into this parcel are exported (the server side of a connection),
  // and the connection interfaces read from it arrive on (the client side).
  void setObjectTable(remote::ObjectTable* table) { mObjects = table; }
  remote::ObjectTable* objectTable() const { return mObjects; }
  void setConnection(std::shared_ptr<remote::Connection> c) { mConnection = std::move(c); }
  const std::shared_ptr<remote::Connection>& connection() const { return mConnection; }

  // Raw access for the transport.
  const std::vector<uint8_t>& data() const { return mData; }
  const std::vector<int>& fds() const { return mFds; }
  void setData(std::vector<uint8_t> data, std::vector<int> ownedFds);

 private:
  void closeFds();

  std::vector<uint8_t> mData;
  size_t mReadPos = 0;
  std::vector<int> mFds;  // owned until taken
  size_t mFdReadPos = 0;
  bool mError = false;
  remote::ObjectTable* mObjects = nullptr;
  std::shared_ptr<remote::Connection> mConnection;
};

}  // namespace android::hardware
