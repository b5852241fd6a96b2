/*
 * Turns a status_t into readable text: a named constant gives its name, a negated errno in the
 * range -4095 to -1 gives strerror's text, and anything else gives "status " followed by the
 * number.
 */
#include <string.h>
#include <utils/Errors.h>

namespace android {

std::string statusToString(status_t status) {
  switch (status) {
    case OK:
      return "OK";
    case UNKNOWN_ERROR:
      return "UNKNOWN_ERROR";
    case NO_MEMORY:
      return "NO_MEMORY";
    case INVALID_OPERATION:
      return "INVALID_OPERATION";
    case BAD_VALUE:
      return "BAD_VALUE";
    case BAD_TYPE:
      return "BAD_TYPE";
    case NAME_NOT_FOUND:
      return "NAME_NOT_FOUND";
    case PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case NO_INIT:
      return "NO_INIT";
    case ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case DEAD_OBJECT:
      return "DEAD_OBJECT";
    case FAILED_TRANSACTION:
      return "FAILED_TRANSACTION";
    case BAD_INDEX:
      return "BAD_INDEX";
    case NOT_ENOUGH_DATA:
      return "NOT_ENOUGH_DATA";
    case WOULD_BLOCK:
      return "WOULD_BLOCK";
    case TIMED_OUT:
      return "TIMED_OUT";
    case UNKNOWN_TRANSACTION:
      return "UNKNOWN_TRANSACTION";
    case FDS_NOT_ALLOWED:
      return "FDS_NOT_ALLOWED";
    case UNEXPECTED_NULL:
      return "UNEXPECTED_NULL";
  }
  // Named codes are matched first, so a named value that is also a negated errno keeps its name;
  // positive unmatched values and those at or below -4096 fall through to the numeric form.
  if (status < 0 && status > -4096) return strerror(-status);
  return "status " + std::to_string(status);
}

}  // namespace android
