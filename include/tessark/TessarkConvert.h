#ifndef TESSARK_CONVERT_H
#define TESSARK_CONVERT_H

#include <stdint.h>
#include <time.h>
#include <openssl/asn1.h>
#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>
#include <tessark/TessarkObj.h>

TESSARK_BEGIN_DECLS

/* ---- Character tables ---- */

/* One Windows-1252 character: its code point, its Windows-1252 byte, the
 * ISO-8859-13 byte where that differs (else 0) and the two bytes of its
 * UTF-8 form (both 0 where the row gives none). */
typedef struct Uni2Cp1252_st {
    uint32_t nUnicode;
    unsigned char cCp1252;
    unsigned char cAlt;
    unsigned char cUtf8[2];
} Uni2Cp1252;

/* Number of character rows of uni2cp1252; an all-zero row follows them. */
#define TSRK_UNI2CP1252_ROWS 35

/* A character and the XML text that stands for it. */
typedef struct XmlSymbol_st {
    char cSymbol;
    const char* szEscape;
} XmlSymbol;

TESSARK_API extern const Uni2Cp1252 uni2cp1252[TSRK_UNI2CP1252_ROWS + 1];
TESSARK_API extern const XmlSymbol g_xmlsym[5];
TESSARK_API extern const int g_xmlsyms;
/* "0123456789ABCDEF" */
TESSARK_API extern const char g_hexChars[17];

/* ---- Character sets ---- */

/* Latin-1 to UTF-8 and back. *outlen is the capacity of the output on entry
 * (the output is zero-filled and always stays zero-terminated) and the number
 * of bytes written on return. A text that does not fit records error 5 and
 * is cut; a character that has no Latin-1 form records error 120. Both
 * return the output buffer, or NULL for a missing argument (error 38). */
TESSARK_API char* ascii2utf8(const char* ascii, char* utf8out, int* outlen);
TESSARK_API char* utf82ascii(const char* utf8in, char* asciiout, int* outlen);

TESSARK_API int isUmlaut(char c);
TESSARK_API int hasUmlauts(const char* s);
TESSARK_API unsigned char uni2char(uint32_t c);
TESSARK_API unsigned char uni2utf8(uint32_t c, int utfidx);
/* Resolves the escapes of a certificate name text; dest holds at least
 * strlen(uni) + 1 bytes. */
TESSARK_API int unicode2ascii(const char* uni, char* dest);
/* File-name letter mapping; the result is zero-terminated within len bytes.
 * Returns 0, or records and returns 5 when the result had to be cut. */
TESSARK_API int convFNameToWin(const char* src, char* dest, int len);
TESSARK_API int convWinToFName(const char* src, char* dest, int len);
TESSARK_API int tsrkConvertInput(const char* src, char** dest);
TESSARK_API void freeLibMem(void* p);
TESSARK_API int tsrkConvertFileName(char* dest, int destlen, const char* src);

/* ---- XML references ---- */

TESSARK_API int findEscape(const char* src, char* sym);
TESSARK_API char* escape2xmlsym(const char* src);

/* ---- Hexadecimal ---- */

TESSARK_API int hex2char(char c);
TESSARK_API int h2b(char h);
TESSARK_API int b2h(unsigned char b, char* dest);
/* *len: capacity of bin on entry, bytes produced on return. A result larger
 * than the capacity records and returns 5 (nothing is converted, *len 0);
 * an odd length or a character that is not a hex digit records and returns
 * 130 (the bytes are still produced, such a digit counting as 0). */
TESSARK_API int hex2bin(const char* hex, unsigned char* bin, int* len);
/* *len: capacity of hex on entry (at least 2 * blen + 1), 2 * blen on
 * return; a smaller capacity records and returns 5 and writes nothing. */
TESSARK_API int bin2hex(const unsigned char* bin, int blen, char* hex, int* len);

/* ---- Base64 in caller buffers ---- */

/* Returns the text length (also stored in *buflen), 38 for a missing
 * argument, or -1 (recording 5) when the text and its terminator do not
 * fit into *buflen bytes. */
TESSARK_API int encode(const unsigned char* raw, int rawlen, unsigned char* buf, int* buflen);
TESSARK_API char* breakToLinesOf64(const char* raw, int rawlen);
TESSARK_API int isb64char(char c);
/* Returns 1 when the text decoded cleanly, -1 when it was malformed
 * (recording 130) or the result did not fit into *buflen bytes (recording
 * 5; nothing is stored then), 38 for a missing argument. */
TESSARK_API int decode(const unsigned char* raw, int rawlen, unsigned char* buf, int* buflen);

/* ---- Base64 between memory buffers ---- */

/* The destination is taken as empty (the caller passes an empty buffer).
 * Malformed input records and returns 130; the destination then holds what
 * was decoded before the fault. */
TESSARK_API int tsrkDecodeBase64(const TessarkMemBuf* pMBufSrc, TessarkMemBuf* pMBufDest);
TESSARK_API int tsrkDecodeBase64Data(const void* data, long len, TessarkMemBuf* pMBufDest);
TESSARK_API int tsrkEncodeBase64(const TessarkMemBuf* pMBufSrc, TessarkMemBuf* pMBufDest);

/* ---- Time conversions ---- */

TESSARK_API int decodeUTCTime(const ASN1_TIME* tm, int* y, int* M, int* d, int* h, int* m, int* s);
TESSARK_API int decodeGeneralizedTime(const ASN1_TIME* tm, int* y, int* M, int* d, int* h, int* m, int* s);
TESSARK_API int asn1time2time_t(const ASN1_TIME* tm, time_t* pT);
TESSARK_API int asn1time2time_t_local(const ASN1_TIME* tm, time_t* pT);
TESSARK_API int asn1time2strYear(const SignedDoc* pSigDoc, const ASN1_TIME* tm, char* buf, int year, int len);
TESSARK_API int asn1time2str(const SignedDoc* pSigDoc, const ASN1_TIME* tm, char* buf, int len);
TESSARK_API int str2asn1time(const SignedDoc* pSigDoc, const char* str, ASN1_GENERALIZEDTIME* asn1tm);
TESSARK_API int time_t2str(time_t t, char* szTimestamp, int len);
TESSARK_API time_t convertStringToTimeT(const SignedDoc* pSigDoc, const char* szTimestamp);

TESSARK_END_DECLS

#endif /* TESSARK_CONVERT_H */
