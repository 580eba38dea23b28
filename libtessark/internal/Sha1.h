// The SHA-1 algorithm, looked up once for the whole process.
#ifndef TESSARK_INTERNAL_SHA1_H
#define TESSARK_INTERNAL_SHA1_H

#include <openssl/evp.h>

namespace tessark {

// SHA-1 fetched from the default provider on first use and kept for the life
// of the process: digests made with it skip OpenSSL's algorithm look-up (and
// its locks) on every call. Falls back to EVP_sha1() if the fetch fails.
const EVP_MD* sha1Md();

}  // namespace tessark

#endif  // TESSARK_INTERNAL_SHA1_H
