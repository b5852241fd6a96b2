#pragma once

// The outcome of a HIDL call: Status carries the transport-level result, Return<T> the value of a
// call together with its Status.

#include <utils/Errors.h>

#include <ostream>
#include <string>
#include <utility>

namespace android::hardware {

class Status final {
 public:
  enum Exception {
    EX_NONE = 0,
    EX_SECURITY = -1,
    EX_BAD_PARCELABLE = -2,
    EX_ILLEGAL_ARGUMENT = -3,
    EX_NULL_POINTER = -4,
    EX_ILLEGAL_STATE = -5,
    EX_NETWORK_MAIN_THREAD = -6,
    EX_UNSUPPORTED_OPERATION = -7,
    EX_HAS_REPLY_HEADER = -128,
    EX_TRANSACTION_FAILED = -129,
  };

  Status() = default;
  static Status ok() { return Status(); }
  static Status fromExceptionCode(int32_t exceptionCode, const char* message = nullptr);
  // OK maps to an ok Status, anything else to a failed transaction carrying the status.
  static Status fromStatusT(status_t status);

  bool isOk() const { return mException == EX_NONE; }
  int32_t exceptionCode() const { return mException; }
  status_t transactionError() const {
    return mException == EX_TRANSACTION_FAILED ? mErrorCode : OK;
  }
  const std::string& exceptionMessage() const { return mMessage; }
  std::string description() const;

 private:
  int32_t mException = EX_NONE;
  status_t mErrorCode = OK;
  std::string mMessage;
};

std::ostream& operator<<(std::ostream& stream, const Status& s);

namespace details {

class return_status {
 public:
  return_status() = default;
  explicit return_status(const Status& s) : mStatus(s) {}
  bool isOk() const { return mStatus.isOk(); }
  bool isDeadObject() const {
    return !mStatus.isOk() && mStatus.exceptionCode() == Status::EX_TRANSACTION_FAILED &&
           mStatus.transactionError() == DEAD_OBJECT;
  }
  std::string description() const { return mStatus.description(); }
  const Status& getStatus() const { return mStatus; }

 protected:
  Status mStatus;
};

}  // namespace details

template <typename T>
class Return : public details::return_status {
 public:
  Return(T value) : mVal(std::move(value)) {}  // NOLINT: implicit, as generated code expects
  Return(const Status& s) : details::return_status(s), mVal{} {}  // NOLINT

  // The value of a failed call is value-initialised; callers check isOk() first.
  operator T() const { return mVal; }  // NOLINT
  T withDefault(T t) const { return isOk() ? mVal : std::move(t); }

 private:
  T mVal;
};

template <>
class Return<void> : public details::return_status {
 public:
  Return() = default;
  Return(const Status& s) : details::return_status(s) {}  // NOLINT
};

inline Return<void> Void() { return Return<void>(); }

}  // namespace android::hardware
