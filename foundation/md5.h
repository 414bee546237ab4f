// The MD5 message digest (RFC 1321), used by the secure-channel login and
// the redirector's challenge login. The digest itself comes from OpenSSL.
//
// Every step reports whether it worked. A digest can fail to come about:
// the context could not be allocated, or the crypto library refuses MD5 (a
// FIPS-only configuration does). A failed step is never a digest: once a
// step has failed, the later steps of that digest do nothing and fail too,
// and MD5Final writes nothing, until MD5Init succeeds again.
#pragma once

#include <cstddef>

#include "platform/os/win_types.h"

// One digest in progress. Owns an OpenSSL context; not copyable. A context
// is used by one thread at a time.
struct MD5_CTX {
  MD5_CTX();
  MD5_CTX(const MD5_CTX&) = delete;
  MD5_CTX& operator=(const MD5_CTX&) = delete;
  ~MD5_CTX();
  void* evp = nullptr;  // EVP_MD_CTX
  bool started = false;  // MD5Init succeeded and no step failed since
};

// Starts (or restarts) a digest. FALSE when it cannot be started.
BOOL MD5Init(MD5_CTX* ctx);
// Adds `count` bytes to the digest. FALSE when the digest has failed.
BOOL MD5Update(MD5_CTX* ctx, const void* data, std::size_t count);
// Writes the 16-byte digest to `digest` and ends the digest. FALSE, with
// `digest` untouched, when the digest has failed.
BOOL MD5Final(BYTE digest[16], MD5_CTX* ctx);

// Digests the bytes of the NUL-terminated `text` (without the NUL) into the
// 16 bytes at `digest`, using `ctx` as scratch. FALSE, with `digest`
// untouched, when no digest can be computed.
BOOL MD5String(MD5_CTX* ctx, const char* text, BYTE digest[16]);
