// Helpers shared by the OCSP request, response and confirmation code.
#ifndef TESSARK_INTERNAL_OCSPSHARED_H
#define TESSARK_INTERNAL_OCSPSHARED_H

#include <openssl/ocsp.h>

#include <tessark/TessarkObj.h>

#include "internal/Owners.h"

namespace tessark {

// Opens a DER file for reading ("rb") or writing ("wb") into `bio`.
// A name that does not fit, or a file that cannot be opened, records and
// returns 2 (reading) or 3 (writing).
int openDerFile(const char* szFileName, bool forWrite, BioPtr& bio);

// Flushes a DER file written with `encoded` (the result of the i2d call):
// a failed write or flush records and returns 3.
int finishDerFile(BIO* bio, int encoded);

// Removes a signature's confirmation together with the responder
// certificate value and reference that came with it.
int dropConfirmation(SignatureInfo* pSigInfo);

}  // namespace tessark

#endif
