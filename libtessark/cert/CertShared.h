// Certificate helpers used by the layers above (get_authority_key is the
// exported form).
#ifndef TESSARK_CERT_CERTSHARED_H
#define TESSARK_CERT_CERTSHARED_H

#include <openssl/x509v3.h>

namespace tessark {

// A copy (malloc) of the key identifier of the authority key identifier
// extension among `exts`, with its length in *pLen; NULL when there is none.
unsigned char* authorityKeyId(const STACK_OF(X509_EXTENSION) * exts, int* pLen);

// The certificate whose whole DER encoding is the `len` bytes at `der` (a new
// reference), or NULL. A thread that decodes the same bytes again gets
// another reference to the certificate it decoded before.
X509* decodeCertDer(const unsigned char* der, long len);

}  // namespace tessark

#endif  // TESSARK_CERT_CERTSHARED_H
