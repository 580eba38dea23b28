#ifndef TESSARK_DFEXTRACT_H
#define TESSARK_DFEXTRACT_H

/* Extracting one data file's body from a container file into a file with a
 * single-pass scanner, in constant memory. */

#include <tessark/TessarkExport.h>
#include <tessark/TessarkObj.h>

TESSARK_BEGIN_DECLS

/* Writes the body of the data file szDocId of the container szFileName to
 * szDataFileName. szCharset "NO-CHANGE" copies the body as it stands in the
 * container (a Base64 body stays Base64); any other value decodes Base64
 * bodies. Content a loaded container (pSigDoc, may be NULL) has cached is
 * used first. */
TESSARK_API int tsrkExtractDataFile(SignedDoc* pSigDoc, const char* szFileName, const char* szDataFileName, const char* szDocId, const char* szCharset);
TESSARK_API int tsrkSaxExtractDataFile(SignedDoc* pSigDoc, const char* szFileName, const char* szDataFileName, const char* szDocId, const char* szCharset);

/* Why tsrkExtractDataFileChecked refused a data file that it found in a
 * container read without a fault (TessarkExtractInfo.nRefused). */
#define TSRK_EXTRACT_NO_BODY 1       /* 105: DETATCHED or HASHCODE */
#define TSRK_EXTRACT_SIZE_MISMATCH 2 /* 16: decoded length is not Size */

/* What tsrkExtractDataFileChecked learnt about the data file it was asked
 * for. */
typedef struct TessarkExtractInfo_st {
    int bFound;             /* 1: the container has a data file with the Id */
    char szContentType[32]; /* its ContentType; "" when not found */
    long nSize;             /* its Size: the length of its decoded body */
    long nWritten;          /* the length of its body as extracted (decoded,
                             * or as it stands with "NO-CHANGE"): what the
                             * output holds on success */
    int nRefused;           /* 0, or TSRK_EXTRACT_NO_BODY or
                             * TSRK_EXTRACT_SIZE_MISMATCH */
} TessarkExtractInfo;

/* Extracts as tsrkExtractDataFile does (the same arguments, the same one
 * reading of the whole container, the same bytes written), fills *pInfo
 * (may be NULL) and refuses what that function would write regardless:
 * - 43: the container has no data file szDocId (bFound 0);
 * - 105 with nRefused TSRK_EXTRACT_NO_BODY: its contents are not in the
 *   container (DETATCHED, HASHCODE): there is no body to extract;
 * - 16 with nRefused TSRK_EXTRACT_SIZE_MISMATCH: decoding (szCharset other
 *   than "NO-CHANGE"), the body's length differs from the data file's Size
 *   (nWritten and nSize tell both).
 * A fault anywhere in the container is reported before these (nRefused 0),
 * a Base64 body of another data file that does not decode included (130),
 * as a reader of the container reports it.
 * On any failure szDataFileName is left as it was when it names a regular
 * file or nothing yet (a device, a pipe or what a symbolic link names is
 * written as the body streams), and the fields say what was learnt before
 * the failure. */
TESSARK_API int tsrkExtractDataFileChecked(SignedDoc* pSigDoc, const char* szFileName, const char* szDataFileName, const char* szDocId, const char* szCharset, TessarkExtractInfo* pInfo);

TESSARK_END_DECLS

#endif /* TESSARK_DFEXTRACT_H */
