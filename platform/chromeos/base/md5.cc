/*
 * Computes MD5 digests through OpenSSL's EVP interface, either step by step with MD5Init,
 * MD5Update and MD5Final on an MD5Context, or in one call through MD5Sum and MD5String. Every
 * OpenSSL failure goes through CHECK.
 */
#include <base/md5.h>

#include <base/logging.h>

#include <openssl/evp.h>

#include <cstdio>

namespace base {

struct MD5Context::Impl {
  // A null context from a failed allocation is caught by the CHECK in MD5Init.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

// The context is initialised at construction, so updates can start at once.
MD5Context::MD5Context() : impl(std::make_unique<Impl>()) { MD5Init(this); }
MD5Context::~MD5Context() = default;

void MD5Init(MD5Context* context) {
  CHECK(context->impl->ctx && EVP_DigestInit_ex(context->impl->ctx, EVP_md5(), nullptr) == 1);
}

void MD5Update(MD5Context* context, std::string_view data) {
  CHECK(EVP_DigestUpdate(context->impl->ctx, data.data(), data.size()) == 1);
}

void MD5Final(MD5Digest* digest, MD5Context* context) {
  unsigned int length = 0;
  // After finalising, the context needs MD5Init before it can be fed again.
  CHECK(EVP_DigestFinal_ex(context->impl->ctx, digest->a, &length) == 1 && length == 16);
}

std::string MD5DigestToBase16(const MD5Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    // High nibble first, in lowercase: the byte 0x3c becomes "3c", and 16 bytes give 32
    // characters.
    out[2 * i] = kHex[digest.a[i] >> 4];
    out[2 * i + 1] = kHex[digest.a[i] & 0xf];
  }
  return out;
}

void MD5Sum(const void* data, size_t length, MD5Digest* digest) {
  MD5Context context;
  MD5Update(&context, std::string_view(static_cast<const char*>(data), length));
  MD5Final(digest, &context);
}

std::string MD5String(std::string_view data) {
  MD5Digest digest;
  MD5Sum(data.data(), data.size(), &digest);
  return MD5DigestToBase16(digest);
}

}  // namespace base
