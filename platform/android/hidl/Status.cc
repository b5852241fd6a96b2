/*
 * Builds Status values from an exception code or from a status_t and renders them as text; a
 * status_t other than OK becomes EX_TRANSACTION_FAILED carrying that code.
 */
#include <hidl/Status.h>

namespace android::hardware {

Status Status::fromExceptionCode(int32_t exceptionCode, const char* message) {
  Status s;
  s.mException = exceptionCode;
  // No specific status is given here, so a transaction failure gets UNKNOWN_ERROR as its error
  // code.
  if (exceptionCode == EX_TRANSACTION_FAILED) s.mErrorCode = UNKNOWN_ERROR;
  if (message != nullptr) s.mMessage = message;
  return s;
}

Status Status::fromStatusT(status_t status) {
  Status s;
  if (status != OK) {
    s.mException = EX_TRANSACTION_FAILED;
    s.mErrorCode = status;
  }
  return s;
}

std::string Status::description() const {
  if (mException == EX_NONE) return "No error";
  std::string text = "Status(" + std::to_string(mException) + ", ";
  // Only transaction failures print an error code, for example Status(code, error text,
  // 'message').
  if (mException == EX_TRANSACTION_FAILED) text += statusToString(mErrorCode) + ", ";
  return text + "'" + mMessage + "')";
}

std::ostream& operator<<(std::ostream& stream, const Status& s) {
  return stream << s.description();
}

}  // namespace android::hardware
