// Handing a certificate reference to a record. The setters that keep a
// certificate take the caller's reference on success, except when the record
// already holds that very object (a per-thread cache gives the same object
// for the same bytes): then the record keeps the reference it has and the
// caller's stays the caller's. Whether a setter took the reference is
// therefore told by what the record held before and after the call, never by
// comparing the pointer afterwards alone.
#ifndef TESSARK_INTERNAL_CERTHANDOVER_H
#define TESSARK_INTERNAL_CERTHANDOVER_H

#include <openssl/x509.h>

namespace tessark {

// Whether the record took the caller's reference to `cert`: it holds `cert`
// now (`after`) and did not hold it before (`before`).
inline bool recordTookCert(const X509* before, const X509* after, const X509* cert) {
    return cert && after == cert && before != cert;
}

}  // namespace tessark

#endif
