// The decoded form of a confirmation's stored OCSP response, shared by the
// model's accessors and verification.
#ifndef TESSARK_INTERNAL_NOTARYDECODED_H
#define TESSARK_INTERNAL_NOTARYDECODED_H

#include <openssl/ocsp.h>
#include <tessark/TessarkObj.h>

namespace tessark {

// The basic response inside the confirmation's stored OCSP response. Each
// thread keeps the last response it decoded, so asking again for the same
// bytes costs a comparison instead of a decoding. The object is borrowed:
// use it at once, before any other confirmation is looked at, and never
// change or free it. NULL when there is no response or it does not decode.
OCSP_BASICRESP* borrowedBasicResponse(const NotaryInfo* pNotary);

// Hands the basic response just decoded from the confirmation's stored
// response (the same bytes) to the thread's memory of it, so that the next
// look at this confirmation does not decode it again.
void keepBasicResponse(const NotaryInfo* pNotary, OCSP_BASICRESP* basic);

}  // namespace tessark

#endif  // TESSARK_INTERNAL_NOTARYDECODED_H
