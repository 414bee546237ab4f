// The MD5 message digest (RFC 1321), used by the secure-channel login and
// the redirector's challenge login. The digest itself comes from OpenSSL.
#pragma once

#include <cstddef>

#include "platform/win_types.h"

// One digest in progress. Owns an OpenSSL context; not copyable. A context
// is used by one thread at a time.
struct MD5_CTX {
  MD5_CTX();
  MD5_CTX(const MD5_CTX&) = delete;
  MD5_CTX& operator=(const MD5_CTX&) = delete;
  ~MD5_CTX();
  void* evp = nullptr;  // EVP_MD_CTX
};

// Starts (or restarts) a digest.
void MD5Init(MD5_CTX* ctx);
// Adds `count` bytes to the digest.
void MD5Update(MD5_CTX* ctx, const void* data, std::size_t count);
// Writes the 16-byte digest to `digest` and ends the digest.
void MD5Final(BYTE digest[16], MD5_CTX* ctx);

// Digests the bytes of the NUL-terminated `text` (without the NUL) into the
// 16 bytes at `digest`, using `ctx` as scratch.
void MD5String(MD5_CTX* ctx, const char* text, BYTE digest[16]);
