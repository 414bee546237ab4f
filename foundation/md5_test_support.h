// Test support for the digest: while a Md5Unavailable lives, the crypto
// library refuses MD5 as a FIPS-only configuration does (every digest of
// the process asks for FIPS implementations, and none is loaded). Header
// only; one at a time, on a test's own thread.
#pragma once

#include <openssl/evp.h>

namespace md5test {

class Md5Unavailable {
 public:
  Md5Unavailable() { EVP_set_default_properties(nullptr, "fips=yes"); }
  ~Md5Unavailable() { EVP_set_default_properties(nullptr, ""); }
  Md5Unavailable(const Md5Unavailable&) = delete;
  Md5Unavailable& operator=(const Md5Unavailable&) = delete;
};

}  // namespace md5test
