// Writing a container: the entry points of the container writer. A
// container read from a file can be written again over that file: the data
// files it took from there are first saved, as they stand, by the data file
// extractor, which is why these sit above the reader.
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkDfExtract.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkGen.h>

#include <new>

#include "internal/Errors.h"
#include "write/ContainerWriter.h"

namespace {

const char* orEmpty(const char* s) { return s ? s : ""; }

// Rewriting a container needs the content of the data files that came from
// the old container file: it is saved, as it stands there, with the data file
// extractor before the output is opened.
int saveOldDataFile(SignedDoc* pSigDoc, const char* szOldFile, const char* szTempName, const char* szId) {
    tsrkDebug(3, "createSignedXMLDoc", "Store DataFile: %s to: %s", orEmpty(szId), orEmpty(szTempName));
    return tsrkExtractDataFile(pSigDoc, szOldFile, szTempName, szId, "NO-CHANGE");
}

}  // namespace

int createSignedXMLDoc(SignedDoc* pSigDoc, const char* szOldFile, const char* szSigDocFile, TessarkMemBuf* pMBufXML) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(szSigDocFile || pMBufXML);
    try {
        return tessark::writeContainer(pSigDoc, szOldFile, szSigDocFile, pMBufXML, saveOldDataFile);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int createSignedDoc(SignedDoc* pSigDoc, const char* szOldFile, const char* szOutputFile) {
    clearErrors();
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(szOutputFile);
    TSRK_RETURN_IF_ERR(tessark::checkFormat(pSigDoc));
    int err = createSignedXMLDoc(pSigDoc, szOldFile, szOutputFile, nullptr);
    if (err) TSRK_RECORD(err, "(createSignedXMLDoc(pSigDoc, szOldFile, szOutputFile, NULL) == 0)");
    return err;
}

int createSignedDocInMemory(SignedDoc* pSigDoc, const char* szOldFile, TessarkMemBuf* pMBuf) {
    clearErrors();
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pMBuf);
    TSRK_RETURN_IF_ERR(tessark::checkFormat(pSigDoc));
    int err = createSignedXMLDoc(pSigDoc, szOldFile, nullptr, pMBuf);
    if (err) TSRK_RECORD(err, "(createSignedXMLDoc(pSigDoc, szOldFile, NULL, pMBuf) == 0)");
    return err;
}
