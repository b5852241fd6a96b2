#pragma once

// MD5 digests (through OpenSSL's EVP interface).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace base {

struct MD5Digest {
  uint8_t a[16];
};

// Holds a running digest; MD5Init starts (or restarts) it.
class MD5Context {
 public:
  MD5Context();
  ~MD5Context();
  MD5Context(const MD5Context&) = delete;
  MD5Context& operator=(const MD5Context&) = delete;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, std::string_view data);
void MD5Final(MD5Digest* digest, MD5Context* context);
// 32 lowercase hexadecimal characters.
std::string MD5DigestToBase16(const MD5Digest& digest);
void MD5Sum(const void* data, size_t length, MD5Digest* digest);
std::string MD5String(std::string_view data);

}  // namespace base
