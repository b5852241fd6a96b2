/*
 * Declares a printf-style formatter that returns a std::string, with format checking by the
 * compiler.
 */
#pragma once

#include <string>

namespace base {

std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace base
