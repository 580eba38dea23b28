// The digests every way of signing computes before the value is made.
#ifndef TESSARK_WRITE_SIGNEDPARTS_H
#define TESSARK_WRITE_SIGNEDPARTS_H

#include <tessark/TessarkObj.h>

#include "internal/Owners.h"

namespace tessark {

// Digests the signature's canonical SignedProperties (stored as its
// signed-properties digest, declared and computed) and then its SignedInfo
// (stored as the computed SignedInfo digest). `signedInfo` receives the
// SignedInfo text and `siDigest` (20 bytes) its SHA-1: a key file signs the
// text, a card the DigestInfo of the digest.
int digestSignedParts(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, MallocPtr& signedInfo,
                      unsigned char* siDigest);

}  // namespace tessark

#endif  // TESSARK_WRITE_SIGNEDPARTS_H
