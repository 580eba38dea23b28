#ifndef TESSARK_OCSP_H
#define TESSARK_OCSP_H

/* OCSP responses: DER, Base64 and PEM-like forms, files, and binding a
 * response to a signature's confirmation (NotaryInfo); the HTTP transport
 * that sends requests and fetches URLs (its own block below); and requests,
 * confirmations and response checks (the last block). */

#include <openssl/bio.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>
#include <tessark/TessarkObj.h>

TESSARK_BEGIN_DECLS

/* DER bytes to a new response (the caller frees *ppResp). */
TESSARK_API int tsrkDecodeOCSPResponseData(OCSP_RESPONSE** ppResp, unsigned char* data, int len);
/* Base64 text without header lines to a new response. */
TESSARK_API int tsrkDecodeOCSPResponsePEMData(OCSP_RESPONSE** ppResp, unsigned char* data, int len);
/* DER in a buffer to a new response; undecodable data gives 26 and NULL. */
TESSARK_API int tsrkOcspReadOcspResp(OCSP_RESPONSE** ppResp, TessarkMemBuf* pMBufInData);
/* A response to DER; the old content of the buffer is replaced. */
TESSARK_API int tsrkOcspWriteOcspResp(OCSP_RESPONSE* pResp, TessarkMemBuf* pMBufOutData);
/* Reads a DER file; *newOCSP_RESPONSE is always set (NULL on failure). */
TESSARK_API int ReadOCSPResponse(OCSP_RESPONSE** newOCSP_RESPONSE, const char* szFileName);
TESSARK_API int WriteOCSPResponse(const char* szFileName, OCSP_RESPONSE* resp);
/* *buf: a new text that the caller frees with free(). */
TESSARK_API int getOcspPEM(OCSP_RESPONSE* pResp, int bHeaders, char** buf);
TESSARK_API int tsrkGetOcspBase64(NotaryInfo* pNotary, int bHeaders, TessarkMemBuf* pMBufOutData);

/* Checks an OCSP response and copies its data into pNotary. resp stays the
 * caller's. notCert, when given, is attached with addNotaryInfoCert and
 * follows its ownership rule. */
TESSARK_API int initializeNotaryInfoWithOCSP(SignedDoc* pSigDoc, NotaryInfo* pNotary, OCSP_RESPONSE* resp, X509* notCert, int initDigest);
TESSARK_API int calcNotaryDigest(SignedDoc* pSigDoc, NotaryInfo* pNotary);
/* Error code of a single response's certificate status (0 good). */
TESSARK_API int handleOCSPCertStatus(int status);

/* ==== HTTP transport: OCSP over HTTP and raw URL exchange ====
 *
 * Both operations connect to the host of the URL (over TLS for https URLs;
 * the peer certificate is not checked here) or, when proxyHost is a
 * non-empty text, to that proxy and proxyPort (when non-empty), sending the
 * whole URL as the request target and never using TLS.
 *
 * Time-outs: making the connection (TCP connect and TLS handshake) and the
 * exchange (sending the request and receiving the complete reply) each must
 * finish within the number of seconds given by the configuration key
 * "TESSARK_OCSP_TIMEOUT" (default TSRK_OCSP_TIMEOUT_DEFAULT; values below 1
 * mean the default). A connection that cannot be made in time counts as a
 * connection that cannot be made (96); a peer that does not answer in time
 * fails with 95.
 *
 * Reply size: an OCSP reply (status line, headers and body) is read up to
 * TSRK_OCSP_MAX_REPLY bytes, a raw URL reply up to TSRK_PULL_URL_MAX_REPLY
 * bytes; a longer reply fails (see the functions). */

#define TSRK_OCSP_TIMEOUT_DEFAULT 30
#define TSRK_OCSP_MAX_REPLY (4L * 1024L * 1024L)
#define TSRK_PULL_URL_MAX_REPLY (16L * 1024L * 1024L)

/* Sends a DER OCSP request by HTTP POST to url and reads back the response.
 * ip_addr is the caller's IPv4 address (most significant byte first in the
 * "From:" header), 0 for none. Returns 0 with *resp set (the caller frees
 * it), or: 97 for a NULL resp, req or url (recorded); 96 when the URL cannot
 * be parsed or the connection cannot be made; 95 when the connect stream
 * cannot be created or the exchange fails at the network level (also a
 * time-out); 106 when no OCSP response came back (non-200 status, no end of
 * headers, a body that is not a DER OCSP response, a reply over
 * TSRK_OCSP_MAX_REPLY bytes). Codes other than 97 are returned, not
 * recorded. OpenSSL's error queue is drained (printed) before and after the
 * exchange. */
TESSARK_API int sendOCSPRequest(OCSP_RESPONSE** resp, OCSP_REQUEST* req, const char* url, const char* proxyHost, const char* proxyPort, unsigned long ip_addr);

/* The HTTP exchange over a connected stream b: writes the POST request for
 * path and reads the reply until the peer closes the connection. Returns the
 * response, or NULL with the reason left in OpenSSL's error queue (OCSP
 * library): 116 write error, 113 read error (also a reply over
 * TSRK_OCSP_MAX_REPLY bytes), 115 unparsable status line, 114 status other
 * than 200 (data "Code=...[,Reason=...]"), 106 no end of headers,
 * ERR_R_NESTED_ASN1_ERROR body not DER; a time-out leaves BIO reason
 * BIO_R_TRANSFER_TIMEOUT. */
TESSARK_API OCSP_RESPONSE* OCSP_sendreq_bio_withParams(BIO* b, const char* path, OCSP_REQUEST* req, unsigned long ip_addr);

/* Raw exchange with url: writes the bytes of pSendData (nothing when it is
 * NULL or empty) and appends everything the peer sends back, unframed, to
 * pRecvData until the peer closes. Returns 0, or (recorded): 97 for a NULL
 * pRecvData or url; 96 unparsable URL or connection not made (95 instead
 * when OpenSSL's last error reason is 102 or 116); 95 connect stream not
 * created, sending failed, reading failed or timed out, or a reply over
 * TSRK_PULL_URL_MAX_REPLY bytes (pRecvData then keeps what was read); or the
 * error of appending to pRecvData. */
TESSARK_API int tsrkPullUrl(const char* url, TessarkMemBuf* pSendData, TessarkMemBuf* pRecvData, const char* proxyHost, const char* proxyPort);

/* ==== end of HTTP transport ==== */

/* ==== OCSP requests, confirmations and response checks ====
 *
 * A signature's confirmation is an OCSP response about the signer's
 * certificate whose nonce is the SHA-1 of the signature value. Requests of
 * containers of versions "1.0", "1.1" and "1.3" carry the nonce bytes
 * themselves as the value of the nonce extension; "1.2" (and requests made
 * without a container) wrap them in an OCTET STRING. */

/* A new buffer (free it with free()) of strlen(str)/3 + 2 zeroed bytes
 * holding one byte per "XX:" step of str (upper-case hex digits). */
TESSARK_API unsigned char* decodeHex(const char* str);
/* The key identifier of the authority key identifier extension in exts as a
 * new buffer (free it with free()) and its length in *pLen; NULL when there
 * is none. */
TESSARK_API unsigned char* get_authority_key(const STACK_OF(X509_EXTENSION) * exts, int* pLen);
/* The certificate id of cert (SHA-1): issuer name hash, serial and the
 * authority key identifier as issuer key hash; without that extension the id
 * is computed from issuer. NULL when it cannot be made. */
TESSARK_API OCSP_CERTID* createOCSPCertid(X509* cert, X509* issuer);
/* Add the nonce in raw form (len < 1 means 16; NULL val: random bytes),
 * replacing an existing one; 1 on success, 0 on failure. */
TESSARK_API int MY_OCSP_request_add1_nonce(OCSP_REQUEST* req, unsigned char* val, int len);
TESSARK_API int MY_OCSP_basic_add1_nonce(OCSP_BASICRESP* resp, unsigned char* val, int len);

/* A new request (the caller frees *req) for cert, issued by pCACert, with
 * the nonce. A certificate id that cannot be made, or a nonce that cannot be
 * added, fails (38 or 33) and leaves *req NULL. */
TESSARK_API int createOCSPRequest(SignedDoc* pSigDoc, OCSP_REQUEST** req, X509* cert, X509* pCACert, unsigned char* nonce, int nlen);
/* Signs the request (SHA-1) with the key and certificate of a PKCS#12 file. */
TESSARK_API int signOCSPRequestPKCS12(OCSP_REQUEST* req, const char* filename, const char* passwd);
/* Signs the request with a PEM certificate and a PEM key file. */
TESSARK_API int signOCSPRequest(OCSP_REQUEST* req, const char* certFile, const char* keyfile, const char* passwd);
/* Builds the request for the certificate in signerCertFile (issuer in
 * issuertCertFile) with the SHA-1 of nlen bytes of nonce as nonce, and
 * writes its DER to szOutputFile. */
TESSARK_API int writeOCSPRequest(SignedDoc* pSigDoc, const char* signerCertFile, const char* issuertCertFile, unsigned char* nonce, int nlen, const char* szOutputFile);
TESSARK_API int ReadOCSPRequest(OCSP_REQUEST** newOCSP_REQUEST, const char* szFileName);
TESSARK_API int WriteOCSPRequest(const char* szFileName, OCSP_REQUEST* req);

/* Obtains the confirmation of pSigInfo from notaryURL (through the proxy
 * when proxyHost is a non-empty text) and stores it in the signature.
 * caCerts: NULL-terminated, its last entry the signer certificate's direct
 * issuer. When caCerts and pNotCert are both given the confirmation is
 * attached to pNotCert (which stays the caller's) and verified. */
TESSARK_API int getConfirmation(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, X509** caCerts, X509* pNotCert, const char* pkcs12FileName, const char* pkcs12Password, const char* notaryURL, const char* proxyHost, const char* proxyPort);
TESSARK_API int getConfirmationWithIp(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, X509** caCerts, X509* pNotCert, const char* pkcs12FileName, const char* pkcs12Password, const char* notaryURL, const char* proxyHost, const char* proxyPort, unsigned long ip);
/* Attaches pNotCert (it stays the caller's), computes the confirmation's
 * digest and verifies the confirmation. */
TESSARK_API int finalizeAndVerifyNotary(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, NotaryInfo* pNotInf, X509** caCerts, X509* pNotCert);

/* Checks that the response was signed by notCert (and by no other
 * certificate). */
TESSARK_API int verifyOCSPResponse(OCSP_RESPONSE* pResp, X509** caCerts, const char* CApath, X509* notCert);
/* Checks that the response answers "good" for cert and carries nonce1. */
TESSARK_API int checkNonceAndCertbyOCSP(OCSP_RESPONSE* resp, X509* cert, unsigned char* nonce1, int nonceLen);

/* ==== end of OCSP requests ==== */

TESSARK_END_DECLS

#endif /* TESSARK_OCSP_H */
