// Checks of OCSP responses shared by the confirmation verification and the
// OCSP modules above it.
#ifndef TESSARK_VERIFY_NOTARYCHECK_H
#define TESSARK_VERIFY_NOTARYCHECK_H

#include <openssl/ocsp.h>

namespace tessark {

// Checks that `basic` was signed by `notCert` alone (certificates the
// response carries are not considered), with the chain taken from
// `CApath`/`caCerts`. A signature that does not verify records `failCode`.
int verifyBasicSignedBy(OCSP_BASICRESP* basic, X509* notCert, const char* CApath, X509** caCerts, int failCode);

}  // namespace tessark

#endif  // TESSARK_VERIFY_NOTARYCHECK_H
