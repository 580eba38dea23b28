// SHA-1, the digest of the container formats: of bytes, of a file's bytes,
// of a certificate's DER form, and piece by piece. Nothing here records an
// error: each caller records the code its operation defines.
#ifndef TESSARK_INTERNAL_SHA1_H
#define TESSARK_INTERNAL_SHA1_H

#include <cstddef>
#include <cstdio>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/Owners.h"

namespace tessark {

constexpr size_t kSha1Len = 20;

// The algorithm, fetched from the default provider on first use and kept for
// the life of the process: digests made with it skip OpenSSL's algorithm
// look-up (and its locks) on every call. EVP_sha1() if the fetch fails.
const EVP_MD* sha1Md();

namespace detail {
// Gives a digest context back to the calling thread's spares (see Sha1).
void keepSha1Context(EVP_MD_CTX* ctx) noexcept;
struct KeepSha1Context {
    void operator()(EVP_MD_CTX* ctx) const noexcept { keepSha1Context(ctx); }
};
}  // namespace detail

// A digest made piece by piece: false from any step once one has failed.
// Its context comes from a few that the thread keeps between digests: a
// context started again with the algorithm it already holds takes no new
// reference on the algorithm object, a counter every thread would write.
class Sha1 {
public:
    Sha1();
    // False when no digest could be started.
    bool ok() const noexcept { return ok_; }
    bool update(const void* data, size_t len);
    // Writes the 20 bytes of the digest to `out`.
    bool finish(unsigned char* out);

private:
    std::unique_ptr<EVP_MD_CTX, detail::KeepSha1Context> ctx_;
    bool ok_;
};

// SHA-1 of `len` bytes into `out` (20 bytes).
bool sha1Bytes(const void* data, size_t len, unsigned char* out);

// SHA-1 of what is left to read of `f`, with the number of bytes read in
// *total. A read error sets *readError (and gives false).
bool sha1File(FILE* f, unsigned char* out, long* total, bool* readError);

// SHA-1 of the DER form of a certificate.
bool sha1Cert(const X509* cert, unsigned char* out);

// SHA-1 of the DER form of a name.
bool sha1Name(const X509_NAME* name, unsigned char* out);

}  // namespace tessark

#endif  // TESSARK_INTERNAL_SHA1_H
