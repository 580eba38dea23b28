// The container writer, for its entry points (read/TessarkGenRewrite.cpp).
#ifndef TESSARK_WRITE_CONTAINERWRITER_H
#define TESSARK_WRITE_CONTAINERWRITER_H

#include <tessark/TessarkObj.h>

#include <openssl/bio.h>

namespace tessark {

// Writes the content of data file `szId` of the container file `szOldFile`,
// as it stands there, to `out` as it is read (the whole container is read,
// and a fault anywhere in it is the error returned).
using CopyOldBody = int (*)(SignedDoc* pSigDoc, const char* szOldFile, const char* szId, BIO* out);

// Writes the container to the file `szSigDocFile` and/or the buffer
// `pMBufXML`. Data files whose name is a bare file name came from
// `szOldFile` (when it exists): their content is copied from there by
// `copyOldBody`, straight into the new container (which replaces its
// target only when everything was written), and its failure ends the
// writing with its error.
int writeContainer(SignedDoc* pSigDoc, const char* szOldFile, const char* szSigDocFile, TessarkMemBuf* pMBufXML,
                   CopyOldBody copyOldBody);

// 0 for the formats the writer writes, else records 97 or 71.
int checkFormat(const SignedDoc* pSigDoc);

}  // namespace tessark

#endif  // TESSARK_WRITE_CONTAINERWRITER_H
