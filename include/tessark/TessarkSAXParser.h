#ifndef TESSARK_SAXPARSER_H
#define TESSARK_SAXPARSER_H

/* Reading containers with libxml2's SAX1 push parser: the parse state, the
 * handler tables, the reading operations, the data file and signature
 * element handlers, and the SAX data file extractor.
 *
 * Input is hostile: the parser never loads a DTD or an external entity,
 * never substitutes entities (a reference to a declared entity is an error)
 * and never touches the network; nesting is bounded by libxml2's default
 * depth and attribute values by TSRK_SAX_MAX_ATTR_LEN. Texts longer than the
 * fixed fields below are cut to fit; a cut identifier that would address
 * another object is an error. */

#include <time.h>

#include <libxml/parser.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>
#include <tessark/TessarkObj.h>

TESSARK_BEGIN_DECLS

/* Longest attribute value the readers accept (bytes); a longer one is
 * error 16. */
#define TSRK_SAX_MAX_ATTR_LEN (1024L * 1024L)

/* Most attributes (namespace declarations included) that one element of a
 * container may carry; a start tag with more is error 16, found in the
 * bytes before the XML parser is given the tag (libxml2 compares each
 * attribute with all before it, so its work grows with the square of their
 * number). The library writes at most a dozen on any element; the rest of
 * the room is for the caller's own data file attributes and the elements of
 * XML documents held in a container. */
#define TSRK_SAX_MAX_ATTRS 1000

/* The state of one SAX read or extraction, handed to every callback as the
 * user data. Zero-filled before a parse, released by tsrkSAXCleanup. The
 * decoding and digest states are OpenSSL objects created on use. */
typedef struct SigDocParse_st {
    SignedDoc* pSigDoc;
    char tag[300];
    char ctx1[300];
    char ctx2[300];
    char ctx3[300];
    char ctx4[300];
    char ctx5[300];
    BIO* bDataFile;
    EVP_ENCODE_CTX* ectx;
    EVP_MD_CTX* sctx;
    int errcode;
    char* szInputFileName; /* not owned */
    int checkFileDigest;
    int nIgnoreDataFile;
    TessarkMemBuf mbufElemData;
    char bCollectElemData;
    char bNoXMLElemData;
    int checkUTF8;
    TessarkMemBuf mbufSigData;
    char bCollectSigData;
    TessarkMemBuf mbufSigPartData;
    char bCollectSigPartData;
    long lMaxDFLen;
    time_t tStartParse;
    long lSize;
    signed char bCollectDFData;
    TessarkMemBuf* pMemBufDF; /* not owned */
    int bKeepBase64;
    char b64line[66];
    int b64pos;
} SigDocParse;

/* The handler tables of the reader and of the SAX extractor. */
TESSARK_API extern xmlSAXHandler debugSAXHandlerStruct;
TESSARK_API extern xmlSAXHandlerPtr debugSAXHandler;
TESSARK_API extern xmlSAXHandler extractSAXHandlerStruct;
TESSARK_API extern xmlSAXHandlerPtr extractSAXHandler;

/* Synthetic end and start tags fed to the parser around a bypass. */
TESSARK_API extern const char g_szDataFileFlush1[];
TESSARK_API extern const char g_szDataFileFlush2[];

/* ---- Reading ---- */
/* *ppSigDoc receives the container built (also when errors were found; the
 * caller frees it with SignedDoc_free). Data files whose declared Size is
 * below lMaxDFLen are cached in memory. Returns the last error recorded
 * during the read, 0 when none. */
TESSARK_API int tsrkSaxReadSignedDocFromFile(SignedDoc** ppSigDoc, const char* szFileName, int checkFileDigest, long lMaxDFLen);
TESSARK_API int tsrkSaxReadSignedDocFromMemory(SignedDoc** ppSigDoc, const char* pData, int len, long lMaxDFLen);
/* Moves the signatures that the container file has beyond pSigDoc's count
 * into pSigDoc. */
TESSARK_API int tsrkReadNewSignaturesFromTsrk(SignedDoc* pSigDoc, const char* szFileName);
TESSARK_API void tsrkSAXCleanup(SigDocParse* pctx);

/* ---- Text collection ---- */
/* nFlag 1: element data, 2: signature text, 3: signed-part text. */
TESSARK_API int tsrkSaxParseStartCollecting(SigDocParse* pctx, int nFlag, int bNoXml);
TESSARK_API int tsrkSaxParseEndCollecting(SigDocParse* pctx, int nFlag, int bNoXml);
TESSARK_API const char* tsrkSaxParseFindAttrib(const char** atts, const char* name, const char* defval);
TESSARK_API int tsrkSaxParseCollectStartTag(SigDocParse* pctx, const char* name, const char** atts, char* pcFlag, TessarkMemBuf* pMBuf);
TESSARK_API int tsrkSaxParseCollectEndElement(SigDocParse* pctx, const char* name, char* pcFlag, TessarkMemBuf* pMBuf);

/* ---- Data file handlers ---- */
TESSARK_API int handleStartDataFile(SigDocParse* pctx, const char* name, const char** atts);
TESSARK_API int handleDataFile(SigDocParse* pctx, const char* value, int len);
TESSARK_API int handleEndDataFile(SigDocParse* pctx, const char* name);

/* ---- Signature element handlers ---- */
TESSARK_API int handleStartSignedDoc(SigDocParse* pctx, const char* name, const char** atts);
TESSARK_API int handleStartSignature(SigDocParse* pctx, const char* name, const char** atts);
TESSARK_API int handleStartReference(SigDocParse* pctx, const char* name, const char** atts);
TESSARK_API int handleStartOCSPIdentifier(SigDocParse* pctx, const char* name, const char** atts);
TESSARK_API int handleStartSignatureMethod(SigDocParse* pctx, const char* name, const char** atts);
TESSARK_API int handleStartDigestMethod(SigDocParse* pctx, const char* name, const char** atts);
TESSARK_API int handleStartSignedProperties(SigDocParse* pctx, const char* name, const char** atts);
TESSARK_API int handleStartSignedInfo(SigDocParse* pctx, const char* name, const char** atts);
TESSARK_API int handleStartSigningCertificate(SigDocParse* pctx, const char* name, const char** atts);
TESSARK_API int handleStartCert(SigDocParse* pctx, const char* name, const char** atts);
TESSARK_API int handleStartUnsignedSignatureProperties(SigDocParse* pctx, const char* name, const char** atts);
TESSARK_API int handleStartCompleteCertificateRefs(SigDocParse* pctx, const char* name, const char** atts);
TESSARK_API int handleStartEncapsulatedX509Certificate(SigDocParse* pctx, const char* name, const char** atts);
TESSARK_API int handleEndSignedProperties(SigDocParse* pctx, const char* name);
TESSARK_API int handleEndSignedInfo(SigDocParse* pctx, const char* name);
TESSARK_API int handleEndSignatureValue(SigDocParse* pctx, const char* name);
TESSARK_API int handleEndDigestValue(SigDocParse* pctx, const char* name);
TESSARK_API int handleEndX509Certificate(SigDocParse* pctx, const char* name);
TESSARK_API int handleEndEncapsulatedX509Certificate(SigDocParse* pctx, const char* name);
TESSARK_API int handleEndEncapsulatedOCSPValue(SigDocParse* pctx, const char* name);
TESSARK_API int handleEndSigningTime(SigDocParse* pctx, const char* name);
/* nAdr: 1 City, 2 StateOrProvince, 3 CountryName, 4 PostalCode. */
TESSARK_API int handleAdrEntry(SigDocParse* pctx, int nAdr);
TESSARK_API int handleEndClaimedRole(SigDocParse* pctx, const char* name);
TESSARK_API int handleEndCertifiedRole(SigDocParse* pctx, const char* name);
TESSARK_API int handleEndIssuerSerial(SigDocParse* pctx, const char* name);
TESSARK_API int handleEndIssuerName(SigDocParse* pctx, const char* name);
TESSARK_API int handleEndResponderID(SigDocParse* pctx, const char* name);
TESSARK_API int handleEndByKey(SigDocParse* pctx, const char* name);
/* Splits a pseudo-URI such as #D0, #S0-SignedProperties or #D0@MimeType
 * into its id and address parts (nIdLen and nAdrLen bytes, both always
 * zero-terminated). Returns 0; 38 for a missing argument (nothing written);
 * 5 when a part did not fit and was cut (recorded). */
TESSARK_API int decodeURI(const char* uri, char* id, int nIdLen, char* adr, int nAdrLen);

/* ---- SAX data file extraction ---- */
/* Extracts the body of data file szDocId into pOutBuf (emptied first; the
 * caller releases it): decoded, or with bKeepBase64 the Base64 text. */
TESSARK_API int tsrkSAXGetDataFile(SignedDoc* pSigDoc, const char* szFileName, const char* szDocId, TessarkMemBuf* pOutBuf, int bKeepBase64);
TESSARK_API int extractBodyHandler(SigDocParse* pctx, const char* ch, int len);
TESSARK_API int extractDecodeB64(SigDocParse* pctx, const char* ch, int len, int lastBlock);
TESSARK_API int extractNoChangeHandler(SigDocParse* pctx, const char* ch, int len);

TESSARK_END_DECLS

#endif /* TESSARK_SAXPARSER_H */
