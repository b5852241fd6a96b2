#pragma once

// Calls to a service in another process. A service registered while KEL_HIDL_SOCKET_DIR names
// a directory is also served on the Unix socket "<dir>/<descriptor>#<name>"; getService() in
// another process connects there and hands back a proxy that implements the interface by
// sending each call (method name, arguments, descriptors) and reading the reply. Interfaces
// returned by a call travel as handles into the serving connection's object table and arrive
// as proxies of their own; the server lets an object go when the proxy goes or the connection
// ends. A call on a connection whose server is gone fails with DEAD_OBJECT.
//
// An interface becomes callable across processes when its library registers, by descriptor, a
// proxy maker and a table of its methods (registerInterface); the marshalling helpers below
// turn the methods' arguments and results into parcel contents.

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/MQDescriptor.h>
#include <hidl/Status.h>
#include <hwbinder/Parcel.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace android::hardware::remote {

using ::android::hidl::base::V1_0::IBase;

// The client's end of one connection to a service process.
class Connection {
 public:
  explicit Connection(int fd) : mFd(fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One call on the object behind handle: OK with the reply in *reply, DEAD_OBJECT once the
  // server is gone, another error when the call could not be sent or its reply was malformed.
  status_t transact(uint64_t handle, const std::string& method, const Parcel& args, Parcel* reply);
  // Tells the server the proxy of handle is gone (no reply).
  void release(uint64_t handle);

 private:
  std::mutex mMutex;
  int mFd;
  bool mDead = false;
};

// The objects a server connection has handed out, by handle; 0 is the registered service.
class ObjectTable {
 public:
  uint64_t add(const sp<IBase>& object);
  sp<IBase> get(uint64_t handle) const;
  void remove(uint64_t handle);
  void clear();

 private:
  mutable std::mutex mMutex;
  std::map<uint64_t, sp<IBase>> mObjects;
  uint64_t mNext = 1;
};

// The server side of one method: reads the arguments from args, calls object, writes the
// results into reply. An error when the arguments could not be read.
using StubMethod = status_t (*)(IBase* object, Parcel& args, Parcel& reply);
using MethodTable = std::map<std::string, StubMethod>;
using ProxyMaker = sp<IBase> (*)(std::shared_ptr<Connection> connection, uint64_t handle);

void registerInterface(const char* descriptor, ProxyMaker maker, MethodTable methods);

// An interface reference: exported into the parcel's object table (server side) or read back as
// a proxy on the parcel's connection (client side). Null travels as null.
void writeInterface(Parcel& parcel, const sp<IBase>& object);
sp<IBase> readInterface(Parcel& parcel);

// What every proxy holds: its connection and its handle there.
class ProxyBase {
 public:
  ProxyBase(std::shared_ptr<Connection> connection, uint64_t handle)
      : mConnection(std::move(connection)), mHandle(handle) {}
  ~ProxyBase();
  ProxyBase(const ProxyBase&) = delete;
  ProxyBase& operator=(const ProxyBase&) = delete;

 protected:
  status_t transact(const std::string& method, Parcel& args, Parcel* reply);

  template <class R, class... Args>
  Return<R> callValue(const char* method, const Args&... args);
  template <class... Args>
  Return<void> callVoid(const char* method, const Args&... args);
  template <class... Results, class... Args>
  Return<void> callWithCallback(const char* method, const std::function<void(Results...)>& cb,
                                const Args&... args);

 private:
  std::shared_ptr<Connection> mConnection;
  uint64_t mHandle;
};

}  // namespace android::hardware::remote

namespace android::hardware {

// Marshalling of values, found by argument-dependent lookup: plain values byte for byte,
// strings, vectors, handles, queue descriptors and interfaces here; an interface's own
// structures with members of those kinds next to their types.
template <class T>
requires(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>) void writeValue(Parcel& p,
                                                                                   const T& v) {
  p.writeBytes(&v, sizeof(v));
}
template <class T>
requires(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>) bool readValue(Parcel& p, T* v) {
  return p.readBytes(v, sizeof(*v));
}

void writeValue(Parcel& p, const hidl_string& s);
bool readValue(Parcel& p, hidl_string* s);
void writeValue(Parcel& p, const hidl_handle& h);
bool readValue(Parcel& p, hidl_handle* h);
// A native handle (descriptors and integers); *h owned by the caller.
void writeNativeHandle(Parcel& p, const native_handle_t* h);
bool readNativeHandle(Parcel& p, native_handle_t** h);

template <class T>
void writeValue(Parcel& p, const hidl_vec<T>& v) {
  writeValue(p, static_cast<uint64_t>(v.size()));
  for (const T& e : v) writeValue(p, e);
}
template <class T>
bool readValue(Parcel& p, hidl_vec<T>* v) {
  uint64_t size = 0;
  // Every element takes at least a byte: a count beyond what is left is a lie.
  if (!readValue(p, &size) || size > p.dataAvail()) {
    p.setError();
    return false;
  }
  v->resize(size);
  for (T& e : *v) {
    if (!readValue(p, &e)) return false;
  }
  return true;
}

template <class T, MQFlavor flavor>
void writeValue(Parcel& p, const MQDescriptor<T, flavor>& d) {
  writeValue(p, d.grantors());
  writeNativeHandle(p, d.handle());
  writeValue(p, static_cast<uint64_t>(d.getSize()));
}
template <class T, MQFlavor flavor>
bool readValue(Parcel& p, MQDescriptor<T, flavor>* d) {
  hidl_vec<GrantorDescriptor> grantors;
  native_handle_t* handle = nullptr;
  uint64_t size = 0;
  if (!readValue(p, &grantors) || !readNativeHandle(p, &handle)) return false;
  // The descriptor owns the handle from here, whatever follows.
  MQDescriptor<T, flavor> read(grantors, handle, 0);
  if (!readValue(p, &size)) return false;
  *d = MQDescriptor<T, flavor>(grantors, handle != nullptr ? native_handle_clone(handle) : nullptr,
                               size);
  return true;
}

template <class I>
requires std::is_base_of_v<::android::hidl::base::V1_0::IBase, I>
void writeValue(Parcel& p, const sp<I>& object) { remote::writeInterface(p, object); }
template <class I>
requires std::is_base_of_v<::android::hidl::base::V1_0::IBase, I>
bool readValue(Parcel& p, sp<I>* object) {
  sp<::android::hidl::base::V1_0::IBase> base = remote::readInterface(p);
  *object = sp<I>(dynamic_cast<I*>(base.get()));
  if (base != nullptr && *object == nullptr) p.setError();
  return !p.hasError();
}

}  // namespace android::hardware

namespace android::hardware::remote {

template <class... Args>
void writeAll(Parcel& p, const Args&... args) {
  (writeValue(p, args), ...);
}

template <class R, class... Args>
Return<R> ProxyBase::callValue(const char* method, const Args&... args) {
  Parcel in, out;
  writeAll(in, args...);
  if (status_t s = transact(method, in, &out); s != OK) return Status::fromStatusT(s);
  R result{};
  if (!readValue(out, &result)) return Status::fromStatusT(BAD_VALUE);
  return result;
}

template <class... Args>
Return<void> ProxyBase::callVoid(const char* method, const Args&... args) {
  Parcel in, out;
  writeAll(in, args...);
  if (status_t s = transact(method, in, &out); s != OK) return Status::fromStatusT(s);
  return Void();
}

template <class... Results, class... Args>
Return<void> ProxyBase::callWithCallback(const char* method,
                                         const std::function<void(Results...)>& cb,
                                         const Args&... args) {
  Parcel in, out;
  writeAll(in, args...);
  if (status_t s = transact(method, in, &out); s != OK) return Status::fromStatusT(s);
  std::tuple<std::decay_t<Results>...> results;
  const bool read =
      std::apply([&](auto&... r) { return (readValue(out, &r) && ... && true); }, results);
  if (!read) return Status::fromStatusT(BAD_VALUE);
  std::apply(cb, results);
  return Void();
}

namespace details {

template <class T>
struct IsFunction : std::false_type {};
template <class... A>
struct IsFunction<std::function<void(A...)>> : std::true_type {
  using Results = std::tuple<std::decay_t<A>...>;
};

template <class C, class R, class... Args, size_t... I>
status_t callStub(C* object, Return<R> (C::*method)(Args...), Parcel& in, Parcel& out,
                  std::index_sequence<I...>) {
  using ArgTuple = std::tuple<std::decay_t<Args>...>;
  constexpr size_t kCount = sizeof...(Args);
  constexpr bool kHasCallback = [] {
    if constexpr (kCount == 0) {
      return false;
    } else {
      return IsFunction<std::tuple_element_t<kCount - 1, ArgTuple>>::value;
    }
  }();
  constexpr size_t kInputs = kHasCallback ? kCount - 1 : kCount;
  ArgTuple args;
  bool read = true;
  auto readOne = [&]<size_t K>(std::integral_constant<size_t, K>) {
    if constexpr (K < kInputs) read = read && readValue(in, &std::get<K>(args));
  };
  (readOne(std::integral_constant<size_t, I>{}), ...);
  (void)readOne;
  if (!read) return BAD_VALUE;
  if constexpr (kHasCallback) {
    std::get<kCount - 1>(args) = [&out](const auto&... results) { writeAll(out, results...); };
  }
  Return<R> r = (object->*method)(std::get<I>(args)...);
  if (!r.isOk()) {
    const status_t error = r.getStatus().transactionError();
    return error != OK ? error : UNKNOWN_ERROR;
  }
  if constexpr (!std::is_void_v<R>) writeValue(out, static_cast<R>(r));
  return OK;
}

}  // namespace details

// The table entry of one method, the method named by its member pointer.
template <auto Method>
status_t stubMethod(IBase* object, Parcel& in, Parcel& out) {
  return []<class C, class R, class... Args>(IBase* o, Parcel& i, Parcel& p,
                                             Return<R> (C::*m)(Args...)) {
    C* target = dynamic_cast<C*>(o);
    if (target == nullptr) return static_cast<status_t>(BAD_TYPE);
    return details::callStub(target, m, i, p, std::index_sequence_for<Args...>{});
  }(object, in, out, Method);
}

}  // namespace android::hardware::remote

// A table entry: the method's name and its stub.
#define HIDL_REMOTE_METHOD(Iface, name) \
  { #name, ::android::hardware::remote::stubMethod < &Iface::name> }
