#include "foundation/md5.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

EVP_MD_CTX* Evp(MD5_CTX* ctx) { return static_cast<EVP_MD_CTX*>(ctx->evp); }

}  // namespace

MD5_CTX::MD5_CTX() : evp(EVP_MD_CTX_new()) {}

MD5_CTX::~MD5_CTX() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(evp)); }

BOOL MD5Init(MD5_CTX* ctx) {
  ctx->started = Evp(ctx) != nullptr && EVP_DigestInit_ex(Evp(ctx), EVP_md5(), nullptr) == 1;
  return ctx->started ? TRUE : FALSE;
}

BOOL MD5Update(MD5_CTX* ctx, const void* data, std::size_t count) {
  // The library must not be given a context whose start failed: it has no
  // digest to add to.
  if (!ctx->started) return FALSE;
  if (count != 0 && EVP_DigestUpdate(Evp(ctx), data, count) != 1) ctx->started = false;
  return ctx->started ? TRUE : FALSE;
}

BOOL MD5Final(BYTE digest[16], MD5_CTX* ctx) {
  if (!ctx->started) return FALSE;
  ctx->started = false;
  BYTE out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(Evp(ctx), out, &length) != 1 || length != 16) return FALSE;
  std::memcpy(digest, out, 16);
  return TRUE;
}

BOOL MD5String(MD5_CTX* ctx, const char* text, BYTE digest[16]) {
  return MD5Init(ctx) && MD5Update(ctx, text, text != nullptr ? std::strlen(text) : 0) &&
                 MD5Final(digest, ctx)
             ? TRUE
             : FALSE;
}
