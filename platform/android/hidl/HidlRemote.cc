/*
 * Carries HIDL calls between processes over Unix sequenced-packet sockets: one packet per call or
 * reply, with file descriptors passed as SCM_RIGHTS. Interfaces register a proxy maker and a
 * method table by descriptor. exportService binds a socket named after descriptor and instance
 * under KEL_HIDL_SOCKET_DIR, and an Export runs an accepting thread plus one serving thread per
 * client, each with its own ObjectTable. connectService wraps a connected socket in a Connection
 * and hands it to the registered proxy maker with handle 0, which handlePacket reads as the
 * service itself. Objects a service returns go into the client's ObjectTable and travel as
 * handles, and a kRelease packet drops them when the proxy is destroyed.
 */
#include <hidl/HidlRemote.h>
#include <hidl/HidlRemoteService.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <thread>

namespace android::hardware::remote {
namespace {

// One call or reply is one packet: a bound on what a peer can make us allocate.
constexpr size_t kMaxMessage = 128 * 1024;
// This also sizes ReceiveMessage's control buffer. A packet carrying more descriptors sets
// MSG_CTRUNC and is rejected.
constexpr size_t kMaxFds = 64;

// The first u32 of every packet. kCall expects a reply, while kRelease gets none.
enum Kind : uint32_t { kCall = 1, kRelease = 2 };

// maker builds the client-side proxy from a connection and a handle. methods maps a method name to
// the function that reads arguments from one parcel and writes results to another on the serving
// side.
struct Interface {
  ProxyMaker maker = nullptr;
  MethodTable methods;
};

struct Interfaces {
  std::mutex mutex;
  std::map<std::string, Interface> byDescriptor;
};

Interfaces& GetInterfaces() {
  // Never destroyed: libraries register from their static initialisers, in any order.
  static Interfaces* interfaces = new Interfaces;
  return *interfaces;
}

// The entry is copied out under the lock, so a dispatch runs without holding the registry lock.
bool FindInterface(const std::string& descriptor, Interface* out) {
  Interfaces& all = GetInterfaces();
  std::lock_guard<std::mutex> lock(all.mutex);
  auto it = all.byDescriptor.find(descriptor);
  if (it == all.byDescriptor.end()) return false;
  *out = it->second;
  return true;
}

std::string DescriptorOf(const sp<IBase>& object) {
  std::string descriptor;
  object->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; });
  return descriptor;
}

// It returns false without sending when either limit is exceeded, and transact relies on that to
// report BAD_VALUE instead of a dead peer. MSG_NOSIGNAL turns a closed peer into an EPIPE error
// instead of SIGPIPE. A sequenced packet is sent whole or not at all, so anything but the full
// size counts as failure.
bool SendMessage(int fd, const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
  if (bytes.size() > kMaxMessage || fds.size() > kMaxFds) return false;
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control;
  if (!fds.empty()) {
    // CMSG_SPACE includes trailing alignment padding for the buffer, while cmsg_len gets the exact
    // CMSG_LEN. For two descriptors the payload is 8 bytes.
    control.resize(CMSG_SPACE(fds.size() * sizeof(int)));
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  }
  ssize_t n;
  do {
    n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(bytes.size());
}

// False when the peer is gone or sent something that is not a whole packet.
bool ReceiveMessage(int fd, std::vector<uint8_t>* bytes, std::vector<int>* fds) {
  // The buffer is grown to the maximum so any packet up to kMaxMessage fits. A longer one sets
  // MSG_TRUNC and is refused below. MSG_CMSG_CLOEXEC marks received descriptors close-on-exec.
  bytes->resize(kMaxMessage);
  fds->clear();
  iovec iov{bytes->data(), bytes->size()};
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxFds * sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // Descriptors are gathered before the result is checked, so a failed or truncated receive still
  // closes the ones that arrived instead of leaking them.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // The count comes from the header length. For example, cmsg_len equal to CMSG_LEN(12) gives
      // 12 / sizeof(int) = 3 descriptors.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const size_t first = fds->size();
      fds->resize(first + count);
      memcpy(fds->data() + first, CMSG_DATA(c), count * sizeof(int));
    }
  }
  // A result of 0, which is what an orderly close gives, counts as the peer being gone, just like
  // an error or a truncated packet.
  if (n <= 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    for (int f : *fds) close(f);
    fds->clear();
    return false;
  }
  bytes->resize(static_cast<size_t>(n));
  return true;
}

std::string SocketPath(const std::string& dir, const std::string& descriptor,
                       const std::string& name) {
  return dir + "/" + descriptor + "#" + name;
}

// The path must be shorter than sun_path, so that the zeroed last byte stays as the terminator.
bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

// The method table is found by the object's own descriptor, not the one it was exported under. A
// null object, as from an unknown handle, gives BAD_VALUE, and an unknown descriptor or method
// gives UNKNOWN_TRANSACTION.
status_t Dispatch(const sp<IBase>& object, const std::string& method, Parcel& in, Parcel& out) {
  if (object == nullptr) return BAD_VALUE;
  Interface iface;
  if (!FindInterface(DescriptorOf(object), &iface)) return UNKNOWN_TRANSACTION;
  auto it = iface.methods.find(method);
  if (it == iface.methods.end()) return UNKNOWN_TRANSACTION;
  return it->second(object.get(), in, out);
}

}  // namespace

// A packet is a u32 kind and a u64 handle; a call adds a u32 name length, the name, then the
// arguments. The reply always starts with the int32 status, and the method's output and
// descriptors follow only when the status is OK. kBroken tells serve to drop the client.
PacketOutcome handlePacket(const sp<IBase>& service, ObjectTable& objects, Parcel& in,
                           Parcel* reply) {
  uint32_t kind = 0, nameSize = 0;
  uint64_t handle = 0;
  if (!readValue(in, &kind) || !readValue(in, &handle)) return PacketOutcome::kBroken;
  if (kind == kRelease) {
    // Release gets no reply. An unknown handle is ignored by remove.
    objects.remove(handle);
    return PacketOutcome::kNoReply;
  }
  // The name length is checked against the bytes left before the string is allocated, so a bogus
  // length cannot allocate more than the packet holds.
  if (kind != kCall || !readValue(in, &nameSize) || nameSize > in.dataAvail()) {
    return PacketOutcome::kBroken;
  }
  std::string method(nameSize, '\0');
  if (!in.readBytes(method.data(), nameSize)) return PacketOutcome::kBroken;
  Parcel out;
  // The client's table is attached, so writeInterface, called inside a method, exports any
  // returned object into this client's handles.
  out.setObjectTable(&objects);
  // Handle 0 addresses the service. Any other handle is looked up in this client's table, and a
  // missing one comes back null.
  const status_t status = Dispatch(handle == 0 ? service : objects.get(handle), method, in, out);
  writeValue(*reply, static_cast<int32_t>(status));
  if (status == OK) {
    reply->writeBytes(out.data().data(), out.data().size());
    for (int fd : out.fds()) reply->writeFd(fd);
  }
  return PacketOutcome::kReply;
}

namespace {

// One registered service served on its socket: an accepting thread and a thread per client.
class Export {
 public:
  // The thread is started in the body, after every member is built, because acceptLoop uses mMutex
  // and mClients, which are declared after mAcceptThread.
  Export(const sp<IBase>& service, int listenFd, std::string path)
      : mService(service), mListenFd(listenFd), mPath(std::move(path)) {
    mAcceptThread = std::thread([this] { acceptLoop(); });
  }
  // The order matters. Shutting down the listening socket makes accept fail so acceptLoop returns,
  // and joining it stops new clients from being added. Shutting down each client socket then makes
  // its receive end so serve exits, and only then are the threads joined and the descriptors
  // closed.
  ~Export() {
    shutdown(mListenFd, SHUT_RDWR);
    mAcceptThread.join();
    {
      std::lock_guard<std::mutex> lock(mMutex);
      for (Client& c : mClients) shutdown(c.fd, SHUT_RDWR);
    }
    for (Client& c : mClients) {
      c.thread.join();
      close(c.fd);
    }
    close(mListenFd);
    unlink(mPath.c_str());
  }

 private:
  struct Client {
    int fd;
    std::thread thread;
    bool done = false;
  };

  void acceptLoop() {
    for (;;) {
      const int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // These two errors are transient. Any other error, including the one the destructor's
        // shutdown causes, ends the loop.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      std::lock_guard<std::mutex> lock(mMutex);
      reapLocked();
      // std::list keeps the Client that the thread captures by reference in place while other
      // entries are added or erased.
      Client& c = mClients.emplace_back();
      c.fd = fd;
      // The thread is stored while mMutex is held. serve sets done under the same lock, so
      // reapLocked never joins a Client whose thread is still unset.
      c.thread = std::thread([this, &c] { serve(c); });
    }
  }

  // Joins the threads of clients that left, so that a long-lived service does not pile them up.
  void reapLocked() {
    for (auto it = mClients.begin(); it != mClients.end();) {
      if (it->done) {
        // This join does not wait long: done is set only as the serving thread's last step.
        it->thread.join();
        close(it->fd);
        it = mClients.erase(it);
      } else {
        ++it;
      }
    }
  }

  void serve(Client& client) {
    // Handles are per connection: objects exported to one client live in its own table and die
    // with its session.
    ObjectTable objects;
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
    while (ReceiveMessage(client.fd, &bytes, &fds)) {
      Parcel in, reply;
      in.setData(std::move(bytes), std::move(fds));
      const PacketOutcome outcome = handlePacket(mService, objects, in, &reply);
      if (outcome == PacketOutcome::kBroken) break;
      // A reply that cannot be sent, because it is too large or the peer is gone, ends the
      // session.
      if (outcome == PacketOutcome::kReply && !SendMessage(client.fd, reply.data(), reply.fds())) {
        break;
      }
      // This gives bytes a defined state after the move. ReceiveMessage resizes it again anyway.
      bytes = {};
    }
    // The client is gone, or broke the protocol: everything it held goes with it, and it sees
    // the connection end now (the descriptor itself is closed when the thread is joined).
    shutdown(client.fd, SHUT_RDWR);
    // Dropping the objects here releases what this client held as soon as it leaves, not when its
    // thread is later joined.
    objects.clear();
    std::lock_guard<std::mutex> lock(mMutex);
    // done is set last, so a reaper that sees it joins a thread that has nothing left to do.
    client.done = true;
  }

  const sp<IBase> mService;
  const int mListenFd;
  const std::string mPath;
  std::thread mAcceptThread;
  std::mutex mMutex;
  std::list<Client> mClients;
};

// Keyed by descriptor and instance name, with at most one Export for each pair. Dropping an
// Export's pointer joins its threads and removes its socket file.
struct Exports {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Export>> byName;
};

Exports& GetExports() {
  // This registry is never destroyed, like the interface registry.
  static Exports* exports = new Exports;
  return *exports;
}

// It returns null when the variable is unset or empty, and null turns exporting and connecting
// into no-ops.
const char* SocketDir() {
  const char* dir = getenv("KEL_HIDL_SOCKET_DIR");
  return dir != nullptr && dir[0] != '\0' ? dir : nullptr;
}

}  // namespace

Connection::~Connection() { close(mFd); }

// The request is built before the lock is taken. The lock then covers both send and receive, so on
// a shared connection each reply pairs with its own request. A refused oversized request gives
// BAD_VALUE and leaves the connection usable, while any transport failure marks it dead, after
// which every call returns DEAD_OBJECT.
status_t Connection::transact(uint64_t handle, const std::string& method, const Parcel& args,
                              Parcel* reply) {
  Parcel request;
  writeValue(request, static_cast<uint32_t>(kCall));
  writeValue(request, handle);
  writeValue(request, static_cast<uint32_t>(method.size()));
  request.writeBytes(method.data(), method.size());
  request.writeBytes(args.data().data(), args.data().size());
  std::lock_guard<std::mutex> lock(mMutex);
  if (mDead) return DEAD_OBJECT;
  std::vector<uint8_t> bytes;
  std::vector<int> fds;
  if (!SendMessage(mFd, request.data(), args.fds())) {
    if (request.data().size() > kMaxMessage || args.fds().size() > kMaxFds) return BAD_VALUE;
    mDead = true;
    return DEAD_OBJECT;
  }
  if (!ReceiveMessage(mFd, &bytes, &fds)) {
    mDead = true;
    return DEAD_OBJECT;
  }
  reply->setData(std::move(bytes), std::move(fds));
  int32_t status = OK;
  // Only the status is read here. The rest of the reply stays in the parcel for the caller's proxy
  // code to read.
  if (!readValue(*reply, &status)) return BAD_VALUE;
  return status;
}

// No reply is awaited. A failed send marks the connection dead, just as a failed call does.
void Connection::release(uint64_t handle) {
  Parcel request;
  writeValue(request, static_cast<uint32_t>(kRelease));
  writeValue(request, handle);
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mDead && !SendMessage(mFd, request.data(), {})) mDead = true;
}

// Each call hands out a new handle, even for an object that is already in the table.
uint64_t ObjectTable::add(const sp<IBase>& object) {
  std::lock_guard<std::mutex> lock(mMutex);
  const uint64_t handle = mNext++;
  mObjects[handle] = object;
  return handle;
}

sp<IBase> ObjectTable::get(uint64_t handle) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mObjects.find(handle);
  return it == mObjects.end() ? nullptr : it->second;
}

void ObjectTable::remove(uint64_t handle) {
  // removed is declared before the guard, so it is destroyed after the lock has been let go.
  sp<IBase> removed;  // released after the lock: its destructor may take a while
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mObjects.find(handle);
  if (it == mObjects.end()) return;
  removed = std::move(it->second);
  mObjects.erase(it);
}

void ObjectTable::clear() {
  // Swapping the map into a local declared before the guard destroys every object after the
  // unlock.
  std::map<uint64_t, sp<IBase>> removed;
  std::lock_guard<std::mutex> lock(mMutex);
  removed.swap(mObjects);
}

// A later registration of the same descriptor replaces the earlier one.
void registerInterface(const char* descriptor, ProxyMaker maker, MethodTable methods) {
  Interfaces& all = GetInterfaces();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.byDescriptor[descriptor] = Interface{maker, std::move(methods)};
}

// The encoding is a u8 presence flag, followed, when 1, by the descriptor string and the handle
// the object got in this client's table.
void writeInterface(Parcel& parcel, const sp<IBase>& object) {
  if (object == nullptr) {
    writeValue(parcel, uint8_t{0});
    return;
  }
  // Only the serving side exports objects; a client's own objects do not travel.
  if (parcel.objectTable() == nullptr || object->isRemote()) {
    parcel.setError();
    return;
  }
  writeValue(parcel, uint8_t{1});
  writeValue(parcel, hidl_string(DescriptorOf(object)));
  writeValue(parcel, parcel.objectTable()->add(object));
}

// The parcel's connection, which ProxyBase::transact sets on every reply, is what the new proxy
// calls through. For a descriptor this process has not registered, the handle is released at once
// so that the server does not keep the object.
sp<IBase> readInterface(Parcel& parcel) {
  uint8_t present = 0;
  if (!readValue(parcel, &present) || present == 0) return nullptr;
  hidl_string descriptor;
  uint64_t handle = 0;
  if (!readValue(parcel, &descriptor) || !readValue(parcel, &handle) ||
      parcel.connection() == nullptr) {
    parcel.setError();
    return nullptr;
  }
  Interface iface;
  if (!FindInterface(descriptor, &iface)) {
    parcel.connection()->release(handle);
    parcel.setError();
    return nullptr;
  }
  return iface.maker(parcel.connection(), handle);
}

ProxyBase::~ProxyBase() {
  // Handle 0 is the service itself and is never released.
  if (mHandle != 0) mConnection->release(mHandle);
}

status_t ProxyBase::transact(const std::string& method, Parcel& args, Parcel* reply) {
  // A parcel whose writes failed, for example from writeInterface on the client side, is never
  // sent.
  if (args.hasError()) return INVALID_OPERATION;
  reply->setConnection(mConnection);
  return mConnection->transact(mHandle, method, args, reply);
}

// The call succeeds without doing anything when no socket directory is set or the descriptor has
// no registered methods. A failed socket, bind or listen returns the negated errno.
status_t exportService(const sp<IBase>& service, const std::string& descriptor,
                       const std::string& name) {
  const char* dir = SocketDir();
  if (dir == nullptr) return OK;
  Interface iface;
  if (!FindInterface(descriptor, &iface)) return OK;  // nothing to serve it with: local only
  const std::string path = SocketPath(dir, descriptor, name);
  sockaddr_un addr;
  if (!MakeAddress(path, &addr)) return BAD_VALUE;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  // Any socket file already at the path is removed first, because bind on an existing path fails.
  unlink(path.c_str());  // a socket left by a process that died
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
    const int error = errno;
    close(fd);
    return -error;
  }
  // The Export is built outside the registry lock. The entry it replaces is moved into replaced,
  // which is declared before the guard, so its threads are joined after the lock is let go.
  auto exported = std::make_unique<Export>(service, fd, path);
  std::unique_ptr<Export> replaced;
  Exports& all = GetExports();
  std::lock_guard<std::mutex> lock(all.mutex);
  replaced = std::move(all.byName[{descriptor, name}]);
  all.byName[{descriptor, name}] = std::move(exported);
  return OK;
}

void unexportService(const std::string& descriptor, const std::string& name) {
  // The same pattern as in exportService: the Export removed here is destroyed after the guard has
  // unlocked.
  std::unique_ptr<Export> removed;
  Exports& all = GetExports();
  std::lock_guard<std::mutex> lock(all.mutex);
  auto it = all.byName.find({descriptor, name});
  if (it == all.byName.end()) return;
  removed = std::move(it->second);
  all.byName.erase(it);
}

void stopExports() {
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Export>> removed;
  {
    Exports& all = GetExports();
    std::lock_guard<std::mutex> lock(all.mutex);
    removed.swap(all.byName);
  }
  // Joined here, outside the lock.
}

// Returns null when remoting is off, when the descriptor is not registered, or when the path is
// too long.
sp<IBase> connectService(const std::string& descriptor, const std::string& name,
                         std::chrono::milliseconds wait) {
  const char* dir = SocketDir();
  Interface iface;
  if (dir == nullptr || !FindInterface(descriptor, &iface)) return nullptr;
  sockaddr_un addr;
  if (!MakeAddress(SocketPath(dir, descriptor, name), &addr)) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      return iface.maker(std::make_shared<Connection>(fd), 0);
    }
    const int error = errno;
    close(fd);
    // Not there yet (or a dead server's socket file): retried until the registration's wait.
    if ((error != ENOENT && error != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline)
      return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace android::hardware::remote

namespace android::hardware {

// A u64 length followed by the bytes, with no terminator. The empty string is just a zero length.
void writeValue(Parcel& p, const hidl_string& s) {
  writeValue(p, static_cast<uint64_t>(s.size()));
  p.writeBytes(s.c_str(), s.size());
}

bool readValue(Parcel& p, hidl_string* s) {
  uint64_t size = 0;
  // The length is checked against the bytes left before the allocation, so a bogus length cannot
  // allocate more than the parcel holds.
  if (!readValue(p, &size) || size > p.dataAvail()) {
    p.setError();
    return false;
  }
  std::string text(size, '\0');
  if (!p.readBytes(text.data(), size)) return false;
  *s = text;
  return true;
}

// A count of -1 stands for a null handle. Descriptors travel out of band through writeFd, and the
// ints travel as raw bytes after the two counts.
void writeNativeHandle(Parcel& p, const native_handle_t* h) {
  if (h == nullptr) {
    writeValue(p, int32_t{-1});
    return;
  }
  writeValue(p, static_cast<int32_t>(h->numFds));
  writeValue(p, static_cast<int32_t>(h->numInts));
  for (int i = 0; i < h->numFds; ++i) p.writeFd(h->data[i]);
  p.writeBytes(h->data + h->numFds, sizeof(int) * h->numInts);
}

bool readNativeHandle(Parcel& p, native_handle_t** out) {
  *out = nullptr;
  int32_t numFds = 0, numInts = 0;
  if (!readValue(p, &numFds)) return false;
  if (numFds == -1) return true;
  // Both counts are bounded before native_handle_create, so the handle's size stays within the
  // native-handle limits.
  if (!readValue(p, &numInts) || numFds < 0 || numInts < 0 || numFds > NATIVE_HANDLE_MAX_FDS ||
      numInts > NATIVE_HANDLE_MAX_INTS) {
    p.setError();
    return false;
  }
  native_handle_t* h = native_handle_create(numFds, numInts);
  if (h == nullptr) {
    p.setError();
    return false;
  }
  bool ok = true;
  for (int i = 0; i < numFds; ++i) {
    h->data[i] = p.takeFd();
    // A negative result from takeFd fails the read, and the loop still fills every slot so the
    // cleanup below can tell taken descriptors from missing ones.
    ok = ok && h->data[i] >= 0;
  }
  ok = ok && p.readBytes(h->data + numFds, sizeof(int) * numInts);
  if (!ok) {
    // On failure, the descriptors already taken are closed and the handle is deleted, so nothing
    // is left open.
    for (int i = 0; i < numFds; ++i) {
      if (h->data[i] >= 0) close(h->data[i]);
    }
    native_handle_delete(h);
    return false;
  }
  *out = h;
  return true;
}

void writeValue(Parcel& p, const hidl_handle& h) { writeNativeHandle(p, h.getNativeHandle()); }

bool readValue(Parcel& p, hidl_handle* h) {
  native_handle_t* handle = nullptr;
  if (!readNativeHandle(p, &handle)) return false;
  // setTo with true gives h ownership of the handle that readNativeHandle created.
  h->setTo(handle, true);
  return true;
}

}  // namespace android::hardware
