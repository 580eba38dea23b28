#ifndef TESSARK_ENC_SAX_PARSER_H
#define TESSARK_ENC_SAX_PARSER_H

/* Reading encrypted documents of the "ENCDOC-XML" format with the libxml2
 * SAX push parser: into memory (the whole document, payload included, ready
 * for decryption), or straight into a decrypted output file with a smart
 * card or a private key, in constant memory (the long Base64 text of the
 * payload is kept away from the XML parser and deciphered piece by piece).
 *
 * Elements are recognised by their local names, whatever their prefix.
 * Input is hostile: no DTD, no external entity, no network; nesting is
 * bounded by TSRK_STACK_MAX_DEPTH, attribute values by TSRK_SAX_MAX_ATTR_LEN
 * and every collected text but the payload by TENC_SAX_MAX_TEXT_LEN.
 * The root is one EncryptedData element; every EncryptedKey precedes the
 * document's own cipher value, of which there is at most one, and a cipher
 * value holds text only. Anything else is error 16.
 *
 * Decryption into a file writes a temporary file beside the output and
 * renames it into place only when the whole document was read and checked:
 * the plain text is cut to the recorded "OriginalSize" (whose fill must have
 * the form the writers give it), or, for documents without it, the fill is
 * removed by its form. On any failure no output file is left. */

#include <stdio.h>

#include <libxml/parser.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <tessark/TessarkEnc.h>
#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>
#include <tessark/TessarkStack.h>

TESSARK_BEGIN_DECLS

/* Longest text (bytes) collected for a certificate, a key name, an
 * encrypted transport key or a property; a longer one is error 16. */
#define TENC_SAX_MAX_TEXT_LEN (16L * 1024L * 1024L)

/* State of the in-memory reader, handed to every handler as the user data.
 * Zero-filled before a parse, released by tencSaxCleanup. */
typedef struct TEncParse_st {
    TEncEncryptedData* pEncData; /* the document being built */
    int errcode;                 /* first error; then the handlers do nothing */
    ElementEntry tencStack;      /* open elements */
    TessarkMemBuf mbufContent;   /* collected text of the current element */
    int bCollectMode;            /* 1 while text is collected */
    char errmsg[100];            /* not used */
    void* pExt;                  /* the library's own reading state (NULL before use) */
} TEncParse;

/* State of a streaming decryption. Zero-filled before a parse, released by
 * tencDecryptSaxCleanup. */
typedef struct TEncDecryptParse_st {
    int errcode;                      /* first error; then the handlers do nothing */
    ElementEntry tencStack;           /* not used: the document's elements are kept in pExt */
    FILE* hOutFile;                   /* the (temporary) output file */
    TessarkMemBuf mbufTransportKey;   /* the decrypted 16-byte transport key */
    TessarkMemBuf mbufTemp;           /* not used */
    X509* pCert;                      /* the certificate whose key decrypts (owned) */
    const char* szPin;                /* the card's PIN (not owned), or NULL */
    int nSlot;                        /* the card's slot */
    long lB64Len;                     /* Base64 characters of the payload */
    long lBinLen;                     /* decoded bytes */
    long lDecLen;                     /* plain bytes written */
    EVP_ENCODE_CTX* ectx;             /* not used */
    EVP_CIPHER_CTX* dctx;             /* AES-128-CBC decryption state */
    int nB64SkipMode;                 /* 0 outside the payload, 1 parsed, 2 bypass, 3 passing */
    char errmsg[100];                 /* not used */
    char szCertSerial[100];           /* serial number of pCert as text */
    int nCipherInited;                /* 1 once the IV was read and the cipher set up */
    void* pExt;                       /* the library's own decryption state */
} TEncDecryptParse;

/* The handler tables of the two readers. */
TESSARK_API extern xmlSAXHandler tencSAXHandlerStruct;
TESSARK_API extern xmlSAXHandlerPtr tencSAXHandler;
TESSARK_API extern xmlSAXHandler tencDecryptSAXHandlerStruct;
TESSARK_API extern xmlSAXHandlerPtr tencDecryptSAXHandler;

/* The end and start tags that close and reopen the payload's cipher value
 * around a bypass (with the document's own prefix when it uses another). */
TESSARK_API extern const char g_szCipherValueFlush1[];
TESSARK_API extern const char g_szCipherValueFlush2[];

/* ---- Reading and decrypting ---- */
/* Reads a whole document into *ppEncData (NULL on failure; the caller frees
 * it with tencEncryptedData_free): its own properties only, the payload
 * still encrypted (status 3, or 4 when its MIME type marks compressed data;
 * 0 when it has no cipher value). 97, 2 when the file cannot be opened, 16
 * for a document that is not well-formed or not of the format, or the first
 * error of a handler. */
TESSARK_API int tencSaxReadEncryptedData(TEncEncryptedData** ppEncData, const char* szFileName);
/* Decrypts a document file into szOutputFileName with the card in the slot
 * "TESSARK_AUTH_KEY_SLOT" (default 0) and its PIN: the recipient's key is
 * the one whose certificate is the card's (issuer and serial number). 97, 2
 * (input or card certificate unreadable), 3 (output), 16, 118 (no encrypted
 * payload), 119 (a transport key or cipher text that does not decrypt, a
 * fill that does not fit), 122 (compressed payload), 125 (no key for the
 * card), or the card's error. */
TESSARK_API int tencSaxReadDecryptFile(const char* szInputFileName, const char* szOutputFileName,
                                       const char* szPin);
/* The same with a private RSA key. The recipient's key is the one whose
 * certificate has pCert's issuer and serial number, or (pCert NULL) whose
 * certificate holds pKey's public key; failing that, a key without a
 * certificate that pKey unwraps. pCert, when given, must belong to pKey
 * (else 7). */
TESSARK_API int tencSaxReadDecryptFileWithKey(const char* szInputFileName, const char* szOutputFileName,
                                              EVP_PKEY* pKey, X509* pCert);
/* Decrypts a document read into memory with a private RSA key, found as
 * tencSaxReadDecryptFileWithKey finds it: 118 when it is not encrypted,
 * 125 when no key is pKey's, 119 when the transport key does not unwrap
 * (one error for every way it can fail), then as
 * tencEncryptedData_decryptData. */
TESSARK_API int tencEncryptedData_decryptWithPrivateKey(TEncEncryptedData* pEncData, EVP_PKEY* pKey, X509* pCert);

/* Free the collected texts and states and zero-fill the parse state. */
TESSARK_API void tencSaxCleanup(TEncParse* pctx);
TESSARK_API void tencDecryptSaxCleanup(TEncDecryptParse* pctx);

/* ---- Handlers (ctx: TEncParse*, or TEncDecryptParse* for tencDecrypt*) ---- */
TESSARK_API void tencStartElementHandler(void* ctx, const xmlChar* name, const xmlChar** atts);
TESSARK_API void tencEndElementHandler(void* ctx, const xmlChar* name);
TESSARK_API void tencCharactersHandler(void* ctx, const xmlChar* ch, int len);
TESSARK_API void tencDecryptStartElementHandler(void* ctx, const xmlChar* name, const xmlChar** atts);
TESSARK_API void tencDecryptEndElementHandler(void* ctx, const xmlChar* name);
TESSARK_API void tencDecryptCharactersHandler(void* ctx, const xmlChar* ch, int len);
TESSARK_API void tencCdataBlockHandler(void* ctx, const xmlChar* value, int len);
TESSARK_API void tencWarningHandler(void* ctx, const char* msg, ...);
TESSARK_API void tencErrorHandler(void* ctx, const char* msg, ...);
TESSARK_API void tencFatalErrorHandler(void* ctx, const char* msg, ...);

/* The element handlers of the in-memory reader; each returns 0 or an error
 * code (also recorded). */
TESSARK_API int tencSaxHandleStartEncryptedData(TEncParse* pctx, const xmlChar** atts);
TESSARK_API int tencSaxHandleStartEncryptionMethod(TEncParse* pctx, const xmlChar** atts);
TESSARK_API int tencSaxHandleStartEncryptedKey(TEncParse* pctx, const xmlChar** atts);
TESSARK_API int tencSaxHandleStartEncryptionProperties(TEncParse* pctx, const xmlChar** atts);
TESSARK_API int tencSaxHandleStartEncryptionProperty(TEncParse* pctx, const xmlChar** atts);
TESSARK_API int tencSaxHandleEndX509Certificate(TEncParse* pctx);
TESSARK_API int tencSaxHandleEndKeyName(TEncParse* pctx);
TESSARK_API int tencSaxHandleEndCarriedKeyName(TEncParse* pctx);
TESSARK_API int tencSaxHandleEndCipherValue(TEncParse* pctx);
TESSARK_API int tencSaxHandleEndEncryptionProperty(TEncParse* pctx);

TESSARK_END_DECLS

#endif /* TESSARK_ENC_SAX_PARSER_H */
