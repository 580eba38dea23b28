// Signature checks of certificates, OCSP responses and RSA signature values
// that give OpenSSL's answers without its per-call algorithm look-ups.
//
// Each OpenSSL verification call (X509_verify, OCSP_BASICRESP_verify,
// EVP_PKEY_CTX_new + *_init) looks its digest and signature algorithms up
// again, under a read-write lock of the library context, and takes and
// drops references on the shared algorithm objects: some forty lock and
// counter operations on cache lines that every verifying thread writes.
// Here a thread keeps, per public key, a context set up once, and per
// digest a digest context: a repeated check touches nothing another thread
// uses. RSA PKCS#1 v1.5 signatures with SHA-1 or SHA-2 take this path; any
// other algorithm or key is left to OpenSSL's own call.
#ifndef TESSARK_CERT_SIGCHECK_H
#define TESSARK_CERT_SIGCHECK_H

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cstddef>

namespace tessark {

// X509_verify(cert, key): 1 when `key` signed `cert`, 0 or less when not.
int certSignedByKey(X509* cert, EVP_PKEY* key);

// Whether `key` signed the response `basic`, as OCSP_basic_verify checks
// the signer's signature: 1 when it did, 0 when not, -1 when the algorithm
// or the key is not one taken here (OpenSSL's own call must decide).
int basicResponseSignedByKey(OCSP_BASICRESP* basic, EVP_PKEY* key);

// The block an RSA signature value `sig` holds under the public key `key`
// with PKCS#1 v1.5 padding (EVP_PKEY_verify_recover), into `out` of
// *outLen bytes; *outLen is set to its length. False when the value does
// not open.
bool rsaRecoverPkcs1(EVP_PKEY* key, const unsigned char* sig, size_t sigLen, unsigned char* out, size_t* outLen);

}  // namespace tessark

#endif  // TESSARK_CERT_SIGCHECK_H
