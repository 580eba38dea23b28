// SHA-1, the digest of the container formats: of bytes, of a file's bytes,
// of a certificate's DER form, and piece by piece. Nothing here records an
// error: each caller records the code its operation defines.
#ifndef TESSARK_INTERNAL_SHA1_H
#define TESSARK_INTERNAL_SHA1_H

#include <cstddef>
#include <cstdio>

#include <openssl/x509.h>

#include "internal/Owners.h"

namespace tessark {

constexpr size_t kSha1Len = 20;

// A digest made piece by piece: false from any step once one has failed.
class Sha1 {
public:
    Sha1();
    // False when no digest could be started.
    bool ok() const noexcept { return ok_; }
    bool update(const void* data, size_t len);
    // Writes the 20 bytes of the digest to `out`.
    bool finish(unsigned char* out);

private:
    EvpMdCtxPtr ctx_;
    bool ok_;
};

// SHA-1 of `len` bytes into `out` (20 bytes).
bool sha1Bytes(const void* data, size_t len, unsigned char* out);

// SHA-1 of what is left to read of `f`, with the number of bytes read in
// *total. A read error sets *readError (and gives false).
bool sha1File(FILE* f, unsigned char* out, long* total, bool* readError);

// SHA-1 of the DER form of a certificate.
bool sha1Cert(const X509* cert, unsigned char* out);

}  // namespace tessark

#endif  // TESSARK_INTERNAL_SHA1_H
