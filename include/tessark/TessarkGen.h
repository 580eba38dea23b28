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

TESSARK_END_DECLS

#endif /* TESSARK_GEN_H */
