// The container writer, for its entry points (read/TessarkGenRewrite.cpp).
#ifndef TESSARK_WRITE_CONTAINERWRITER_H
#define TESSARK_WRITE_CONTAINERWRITER_H

#include <tessark/TessarkObj.h>

namespace tessark {

// Saves data file `szId` of the container file `szOldFile`, as it stands
// there, into the file `szTempName`.
using SaveOldDataFile = int (*)(SignedDoc* pSigDoc, const char* szOldFile, const char* szTempName, const char* szId);

// Writes the container to the file `szSigDocFile` and/or the buffer
// `pMBufXML`. Data files whose name is a bare file name came from
// `szOldFile` (when it exists) and are first saved with `saveOldDataFile`.
int writeContainer(SignedDoc* pSigDoc, const char* szOldFile, const char* szSigDocFile, TessarkMemBuf* pMBufXML,
                   SaveOldDataFile saveOldDataFile);

// 0 for the formats the writer writes, else records 97 or 71.
int checkFormat(const SignedDoc* pSigDoc);

}  // namespace tessark

#endif  // TESSARK_WRITE_CONTAINERWRITER_H
