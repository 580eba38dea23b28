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

TESSARK_END_DECLS

#endif /* TESSARK_DFEXTRACT_H */
