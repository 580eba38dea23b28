#ifndef TESSARK_GEN_H
#define TESSARK_GEN_H

#include <stdio.h>
#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>
#include <tessark/TessarkObj.h>

TESSARK_BEGIN_DECLS

/* ---- Timestamp: a broken-down container time ---- */

/* Full year, month 1-12, day, hour, minute, second, and the zone offset in
 * whole hours (0 for UTC texts). */
typedef struct Timestamp_st {
    int year;
    int mon;
    int day;
    int hour;
    int min;
    int sec;
    int tz;
} Timestamp;

TESSARK_API int Timestamp_new(Timestamp** ppTimestamp, int year, int month, int day, int hour, int minute, int second, int timezone);
TESSARK_API void Timestamp_free(Timestamp* pTimestamp);
TESSARK_API int convertStringToTimestamp(const SignedDoc* pSigDoc, const char* szTimestamp, Timestamp* pTimestamp);
/* Returns 0, or records and returns 5 when the text does not fit into len
 * bytes (it is then cut, still zero-terminated). */
TESSARK_API int convertTimestampToString(const SignedDoc* pSigDoc, const Timestamp* pTimestamp, char* szTimestamp, int len);
/* Writes the current time as container time text; returns its length, or 0
 * when buf is missing (error 38) or too short (error 5). */
TESSARK_API int createTimestamp(const SignedDoc* pSigDoc, char* buf, int len);

/* ---- Identifiers written into containers ---- */

/* The container format's own namespace (root and data files of "1.3"). */
#define TSRK_NAMESPACE_1_3 "http://www.tessark.example/Tessark/v1.3.0#"
/* The transform of a reference to a "DETATCHED" data file ("1.1", "1.2"). */
#define TSRK_TRANSFORM_DETATCHED "http://www.tessark.example/2002/10/tessark#detatched-document-signature"
#define TSRK_NAMESPACE_XMLDSIG "http://www.w3.org/2000/09/xmldsig#"
#define TSRK_NAMESPACE_XADES "http://uri.etsi.org/01903/v1.1.1#"
#define TSRK_C14N_METHOD "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
#define TSRK_SIGNATURE_METHOD_RSA_SHA1 "http://www.w3.org/2000/09/xmldsig#rsa-sha1"
#define TSRK_DIGEST_METHOD_SHA1 "http://www.w3.org/2000/09/xmldsig#sha1"
#define TSRK_TRANSFORM_ENVELOPED "http://www.w3.org/2000/09/xmldsig#enveloped-signature"
#define TSRK_SIGPROP_REFERENCE_TYPE "http://uri.etsi.org/01903/v1.1.1#SignedProperties"

/* ---- Text building ---- */

/* Each appends to pBuf: "<" NAME; ">"; "<" NAME ">"; "</" NAME ">"; and
 * " " NAME "=\"" VALUE "\"" (the value unchanged). */
TESSARK_API int tsrkGen_startElemBegin(TessarkMemBuf* pBuf, const char* elemName);
TESSARK_API int tsrkGen_startElemEnd(TessarkMemBuf* pBuf);
TESSARK_API int tsrkGen_startElem(TessarkMemBuf* pBuf, const char* elemName);
TESSARK_API int tsrkGen_endElem(TessarkMemBuf* pBuf, const char* elemName);
TESSARK_API int tsrkGen_addAtribute(TessarkMemBuf* pBuf, const char* name, const char* value);

/* *dest receives a new copy of srclen bytes of src (the whole text when
 * srclen is negative) with CR, '"', '&', '\'', '<' and '>' written as XML
 * references; the caller frees it. */
TESSARK_API int escapeXMLSymbols(const char* src, int srclen, char** dest);
/* Inclusive C14N 1.0 (without comments) of len bytes of an XML document:
 * a new zero-terminated text the caller frees, or NULL when the text is not
 * well-formed. The parser never loads DTDs or external entities, never
 * substitutes entities and never touches the network. */
TESSARK_API char* canonicalizeXML(const char* source, int len);
/* Removes every carriage return from the text, in place. */
TESSARK_API int tsrkCanonicalizePCDATA(char* src);

/* ---- Writing containers ---- */

/* Writes the container to szOutputFile. szOldFile names the file the
 * container was read from (or is NULL); it may be the output file itself.
 * Every data file written gets digest type "sha1" and a fresh digest. */
TESSARK_API int createSignedDoc(SignedDoc* pSigDoc, const char* szOldFile, const char* szOutputFile);
/* Appends the in-memory form to pMBuf: every data file is written as a
 * "HASHCODE" element that carries its digest instead of its content. */
TESSARK_API int createSignedDocInMemory(SignedDoc* pSigDoc, const char* szOldFile, TessarkMemBuf* pMBuf);
TESSARK_API int createSignedXMLDoc(SignedDoc* pSigDoc, const char* szOldFile, const char* szSigDocFile, TessarkMemBuf* pMBufXML);
/* Writes one DataFile element with the content of szDataFile to hFile
 * and/or its in-memory form to pMBufXML (either may be NULL; with both
 * NULL only the digest is computed) and sets the data file's digest. Names
 * beyond the element's limits (199-character file name, 299-character start
 * tag) give error 5 and nothing is written. */
TESSARK_API int generateDataFileXML(SignedDoc* pSigDoc, DataFile* pDataFile, const char* szDataFile, FILE* hFile, TessarkMemBuf* pMBufXML);
/* Removes the first signature that has no signature value. */
TESSARK_API int removeIncompleteSignatures(SignedDoc* pSigDoc);
/* 144 when a signature has no signature value, else 0 (nothing recorded). */
TESSARK_API int hasIncompleteSignatures(const SignedDoc* pSigDoc);

/* ---- The Signature element ---- */

TESSARK_API int addSignatureInfoXML(TessarkMemBuf* pMBufXML, SignedDoc* pSigDoc, SignatureInfo* pSigInfo);
TESSARK_API int addNotaryInfoXML(TessarkMemBuf* pMBufXML, const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo, const NotaryInfo* pNotInfo);
/* The canonical SignedInfo and SignedProperties texts: new zero-terminated
 * texts the caller frees, or NULL. */
TESSARK_API char* createXMLSignedInfo(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo);
TESSARK_API char* createXMLSignedProperties(const SignedDoc* pSigDoc, const SignatureInfo* pSigInfo, int bWithEscapes);

TESSARK_END_DECLS

#endif /* TESSARK_GEN_H */
