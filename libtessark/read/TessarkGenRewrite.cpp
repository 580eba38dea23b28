// Writing a container: the entry points of the container writer. A
// container read from a file can be written again over that file: the data
// files it took from there are copied, as they stand, by the data file
// extractor, which is why these sit above the reader.
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkDfExtract.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkGen.h>

#include <cstring>
#include <new>

#include "internal/ConfigAccess.h"
#include "internal/Errors.h"
#include "read/SaxShared.h"
#include "write/ContainerWriter.h"

namespace {

const char* orEmpty(const char* s) { return s ? s : ""; }

// Rewriting a container copies the content of the data files that came from
// the old container file, as it stands there, with the data file extractor
// (what a loaded container caches for a Base64 body is that text).
int copyOldBody(SignedDoc* pSigDoc, const char* szOldFile, const char* szId, BIO* out) {
    tsrkDebug(3, "createSignedXMLDoc", "Copy DataFile: %s from: %s", orEmpty(szId), orEmpty(szOldFile));
    const DataFile* pDf = getDataFileWithId(pSigDoc, szId);
    if (pDf && pDf->mbufContent.pMem && pDf->mbufContent.nLen > 0 && pDf->szContentType &&
        std::strcmp(pDf->szContentType, CONTENT_EMBEDDED_BASE64) == 0) {
        if (BIO_write(out, pDf->mbufContent.pMem, static_cast<int>(pDf->mbufContent.nLen)) !=
            static_cast<int>(pDf->mbufContent.nLen))
            TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(BIO_write(cached DataFile))");
        return ERR_OK;
    }
    tessark::sax::t_debugLevel = tessark::configLookupInt("DEBUG_LEVEL", 1);
    return tessark::sax::extractFromContainer(szOldFile, szId, 1, nullptr, out);
}

}  // namespace

int createSignedXMLDoc(SignedDoc* pSigDoc, const char* szOldFile, const char* szSigDocFile, TessarkMemBuf* pMBufXML) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(szSigDocFile || pMBufXML);
    try {
        return tessark::writeContainer(pSigDoc, szOldFile, szSigDocFile, pMBufXML, copyOldBody);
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
