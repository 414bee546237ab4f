#include "foundation/md5.h"

#include <openssl/evp.h>

#include <cstring>

MD5_CTX::MD5_CTX() : evp(EVP_MD_CTX_new()) {}

MD5_CTX::~MD5_CTX() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(evp)); }

void MD5Init(MD5_CTX* ctx) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx->evp), EVP_md5(), nullptr);
}

void MD5Update(MD5_CTX* ctx, const void* data, std::size_t count) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx->evp), data, count);
}

void MD5Final(BYTE digest[16], MD5_CTX* ctx) {
  unsigned int length = 16;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx->evp), digest, &length);
}

void MD5String(MD5_CTX* ctx, const char* text, BYTE digest[16]) {
  MD5Init(ctx);
  MD5Update(ctx, text, text != nullptr ? std::strlen(text) : 0);
  MD5Final(digest, ctx);
}
