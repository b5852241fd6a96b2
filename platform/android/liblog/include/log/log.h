#pragma once

// ALOGx macros over the Android log. Define LOG_TAG before including this header.

#include <android/log.h>

#ifndef LOG_TAG
#define LOG_TAG nullptr
#endif

#define ALOG(priority, tag, ...) __android_log_print(ANDROID_##priority, tag, __VA_ARGS__)
#define ALOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, LOG_TAG, __VA_ARGS__)
#define ALOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define ALOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define ALOGW(...) __android_log_print(ANDROID_LOG_WARN, LOG_TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

#define ALOGV_IF(cond, ...) ((cond) ? (void)ALOGV(__VA_ARGS__) : (void)0)
#define ALOGD_IF(cond, ...) ((cond) ? (void)ALOGD(__VA_ARGS__) : (void)0)
#define ALOGI_IF(cond, ...) ((cond) ? (void)ALOGI(__VA_ARGS__) : (void)0)
#define ALOGW_IF(cond, ...) ((cond) ? (void)ALOGW(__VA_ARGS__) : (void)0)
#define ALOGE_IF(cond, ...) ((cond) ? (void)ALOGE(__VA_ARGS__) : (void)0)

// Aborts when cond holds. The message is the given text, or the failed condition itself.
#define LOG_ALWAYS_FATAL_IF(cond, ...)                                                             \
  (__builtin_expect(!!(cond), 0) ? __android_log_assert(#cond, LOG_TAG __VA_OPT__(, ) __VA_ARGS__) \
                                 : (void)0)
#define LOG_ALWAYS_FATAL(...) __android_log_assert(nullptr, LOG_TAG __VA_OPT__(, ) __VA_ARGS__)

#ifdef __cplusplus
// Without a message the failed condition is the message.
[[noreturn]] inline void __android_log_assert(const char* cond, const char* tag) {
  __android_log_assert(cond, tag, "%s", cond != nullptr ? cond : "fatal error");
}
#endif
#define LOG_FATAL_IF(cond, ...) LOG_ALWAYS_FATAL_IF(cond __VA_OPT__(, ) __VA_ARGS__)
#define ALOG_ASSERT(cond, ...) LOG_ALWAYS_FATAL_IF(!(cond)__VA_OPT__(, ) __VA_ARGS__)
