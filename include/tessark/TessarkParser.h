#ifndef TESSARK_PARSER_H
#define TESSARK_PARSER_H

/* Reading containers with libxml2's pull interface (xmlTextReader): the
 * document is walked node by node, the open elements are kept on the
 * element stack, and the container model is built exactly as the SAX reader
 * builds it (the same checks, the same digests, the same error codes), so
 * that either reader may be used for any container.
 *
 * Input is hostile: the reader never loads a DTD or an external entity,
 * never substitutes entities and never touches the network. A container
 * begins with its XML declaration (only a UTF-8 byte-order mark may stand
 * before it). The Base64 body of a data file is digested as it streams; a
 * long run of it never reaches libxml2, so memory stays bounded whatever
 * the body's size. */

#include <stdio.h>

#include <libxml/xmlreader.h>
#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>
#include <tessark/TessarkObj.h>
#include <tessark/TessarkStack.h>

TESSARK_BEGIN_DECLS

/* tsrkExtractProcessNode: the wanted body is complete (never an error
 * code, which is always positive). */
#define TSRK_XRDR_DONE (-1)

/* Operations of tsrkExtractProcessNode. */
#define TSRK_XRDR_OP_WHOLE 1   /* to a file, Base64 as text, the DataFile's own tags too */
#define TSRK_XRDR_OP_COPY 2    /* to a file, Base64 as text */
#define TSRK_XRDR_OP_EXTRACT 3 /* to a file, Base64 decoded */
#define TSRK_XRDR_OP_MEMORY 4  /* to memory, Base64 decoded, text as delivered */

/* ---- Reading ----
 * *pSigDoc receives the container built (also when errors were found: the
 * caller frees it with SignedDoc_free; NULL when no SignedDoc element was
 * met). Data files whose declared Size is below lMaxDFLen are cached.
 * Returns 0 or the error that ended the read: the SAX reader's code for
 * the same input; 16 for a document libxml2 finds not well-formed. */
TESSARK_API int tsrkXRdrReadSignedDocFromFile(const char* szFileName, SignedDoc** pSigDoc, long lMaxDFLen);
TESSARK_API int tsrkXRdrReadSignedDocFromMemory(const char* szXml, int xmlLen, SignedDoc** pSigDoc, long lMaxDFLen);

/* Handles the node on which reader stands: the element stack, the two
 * recording buffers (1: the DataFile, SignedInfo or SignedProperties being
 * digested; 2: the current Signature) and the model. Returns 0 or an error
 * code. Used by the reading operations; a caller's own loop over a reader
 * gets the same model. */
TESSARK_API int tsrkParseProcessNode(xmlTextReaderPtr reader, SignedDoc** ppSigDoc, ElementEntry* pStack,
                                     TessarkMemBuf* pBuf1, TessarkMemBuf* pBuf2, long lMaxDFLen);

/* ---- Recording ----
 * A buffer records while its pMem is set. Recorded text is the element's
 * qualified name and its attributes (namespace declarations first, as the
 * reader reports them), text and attribute values escaped as canonical XML
 * escapes them. */
TESSARK_API int tsrkXRdrStartCollecting(TessarkMemBuf* pBuf, const char* szTag);
/* Canonicalizes the recorded text and stores its SHA-1: *pDigestBuf
 * receives a malloc'ed block of 20 bytes (and a terminating 0), *pDigestLen
 * 20. A text that cannot be canonicalized is error 38 and nothing is
 * stored. The recording is released in every case. */
TESSARK_API int tsrkXRdrStopCollectingAndCalcDigest(TessarkMemBuf* pBuf, const char* szTag, char** pDigestBuf,
                                                    int* pDigestLen);
TESSARK_API int tsrkXRdrStopCollectingAndAssignDigest(TessarkMemBuf* pBuf, const char* szTag,
                                                      TessarkMemBuf* pDigestBuf);
TESSARK_API int tsrkXRdrRecordElementStart(xmlTextReaderPtr reader, ElementEntry* pCurrElem, TessarkMemBuf* pBuf);
TESSARK_API int tsrkXRdrRecordElementEnd(ElementEntry* pCurrElem, TessarkMemBuf* pBuf);
TESSARK_API int tsrkXRdrRecordElementContent(const xmlChar* value, TessarkMemBuf* pBuf);

/* ---- Extraction ----
 * The body of data file szDocId of container szFileName: the container is
 * read in full as tsrkXRdrReadSignedDocFromFile reads it, and the body is
 * handed out only when the read succeeds (a file is written under a
 * temporary name and renamed; nothing is left behind on failure). Content
 * that pSigDoc (may be NULL) has cached is used first. A container without
 * such a data file is error 43. szCharset is checked but not used. */
TESSARK_API int tsrkXRdrExtractDataFile(SignedDoc* pSigDoc, const char* szFileName, const char* szDataFileName,
                                        const char* szDocId, const char* szCharset);
TESSARK_API int tsrkXRdrCopyDataFile(SignedDoc* pSigDoc, const char* szFileName, const char* szDataFileName,
                                     const char* szDocId, const char* szCharset);
/* Into pBuf (emptied first; the caller releases it). */
TESSARK_API int tsrkXRdrGetDataFile(SignedDoc* pSigDoc, const char* szFileName, const char* szDocId,
                                    TessarkMemBuf* pBuf);
/* Handles one node of an extraction: writes what belongs to the body of
 * data file szDocId to *phFile (opened here from szDataFile, closed at the
 * body's end) or, for operation 4, to pBuf. pszContentType (50 bytes)
 * receives the content type of the data file last started. Returns
 * TSRK_XRDR_DONE when the body is complete, else 0 or an error code. */
TESSARK_API int tsrkExtractProcessNode(xmlTextReaderPtr reader, FILE** phFile, const char* szDocId,
                                       const char* szDataFile, int operation, char* pszContentType,
                                       TessarkMemBuf* pBuf);

TESSARK_END_DECLS

#endif /* TESSARK_PARSER_H */
