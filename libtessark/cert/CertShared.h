// Certificate helpers used by the layers above (get_authority_key is the
// exported form).
#ifndef TESSARK_CERT_CERTSHARED_H
#define TESSARK_CERT_CERTSHARED_H

#include <openssl/x509v3.h>

namespace tessark {

// A copy (malloc) of the key identifier of the authority key identifier
// extension among `exts`, with its length in *pLen; NULL when there is none.
unsigned char* authorityKeyId(const STACK_OF(X509_EXTENSION) * exts, int* pLen);

}  // namespace tessark

#endif  // TESSARK_CERT_CERTSHARED_H
