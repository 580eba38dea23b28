#ifndef TESSARK_CONFIG_H
#define TESSARK_CONFIG_H

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <tessark/TessarkExport.h>
#include <tessark/TessarkObj.h>

TESSARK_BEGIN_DECLS

/* Item types: global items come from the system-wide file (or from a file
 * named to initConfigStore), private items from the user's files or from
 * run-time changes. A private item overrides a global item of the same key;
 * only private items are written back. */
#define ITEM_TYPE_GLOBAL 1
#define ITEM_TYPE_PRIVATE 2
/* Item status: as read from (or last written to) a file, or changed at run
 * time and not yet written. */
#define ITEM_STATUS_OK 1
#define ITEM_STATUS_MODIFIED 2

/* Longest configuration line (without its line end) that is read or written:
 * room for a recipient's certificate (its Base64 on one line) of up to
 * 48 KB. */
#define TSRK_CONFIG_LINE_MAX 65535
/* Capacities of the configuration file names (terminating zero included). */
#define TSRK_GLOBAL_CONFIG_FILE_LEN 81
#define TSRK_PRIVATE_CONFIG_FILE_LEN 200

/* One key/value setting. */
typedef struct ConfigItem_st {
    char* szKey;   /* owned copy */
    char* szValue; /* owned copy */
    int nType;     /* ITEM_TYPE_GLOBAL or ITEM_TYPE_PRIVATE */
    int nStatus;   /* ITEM_STATUS_OK or ITEM_STATUS_MODIFIED */
} ConfigItem;

/* A list of items in insertion order; duplicate keys are allowed and the
 * first one wins. */
typedef struct ConfigurationStore_st {
    int nItems;
    ConfigItem** pItems;
} ConfigurationStore;

/* The process-wide store that every lookup uses. */
TESSARK_API extern ConfigurationStore g_configStore;
/* The system-wide file, fixed when the library is built; a caller may point
 * it elsewhere before initConfigStore. */
TESSARK_API extern char g_szGlobalConfigFile[TSRK_GLOBAL_CONFIG_FILE_LEN];
/* The user's private file (set by setPrivateConfigFile or initConfigStore). */
TESSARK_API extern char g_szPrivateConfigFile[TSRK_PRIVATE_CONFIG_FILE_LEN];

TESSARK_API int initConfigStore(const char* szConfigFile);
TESSARK_API void cleanupConfigStore(ConfigurationStore* pConfStore);

TESSARK_API int ConfigItem_new(ConfigItem** pItem, const char* key, const char* value, int type, int status);
TESSARK_API void ConfigItem_free(ConfigItem* pItem);
TESSARK_API int addConfigItem(ConfigurationStore* pConfStore, const char* key, const char* value, int type, int status);
TESSARK_API int createOrReplacePrivateConfigItem(ConfigurationStore* pConfStore, const char* key, const char* value);
TESSARK_API int ConfigItem_delete(const char* key);
TESSARK_API ConfigItem* ConfigItem_find(const char* key);
TESSARK_API int ConfigItem_findByPrefix(ConfigurationStore* pConfStore, const char* prefix);

TESSARK_API const char* ConfigItem_lookup(const char* key);
TESSARK_API const char* ConfigItem_lookup_fromStore(ConfigurationStore* pConfStore, const char* key);
TESSARK_API int ConfigItem_lookup_int(const char* key, int defValue);
TESSARK_API int ConfigItem_lookup_bool(const char* key, int defValue);

TESSARK_API int readConfigFile(const char* fileName, int type);
TESSARK_API int writeConfigFile(const char* fileName, int type);
TESSARK_API int writePrivateConfigFile(void);
TESSARK_API void setPrivateConfigFile(const char* fileName);

/* ==== Trust configuration and the one-call operations ====
 *
 * The library keeps no certificate store of its own: the CAs it trusts and
 * the OCSP responders it accepts are named in the configuration.
 *
 *   CA_CERTS                               number of CAs
 *   CA_CERT_<n>_CN, CA_CERT_<n>            common name and certificate file of CA n
 *   CA_CERT_PATH                           directory for certificate file names that
 *                                          do not name an existing file
 *   TESSARK_OCSP_RESPONDER_CERTS           number of responders
 *   TESSARK_OCSP_RESPONDER_CERT_<n>_CN     common name of responder n, or
 *   TESSARK_OCSP_RESPONDER_CERT_<n>_HASH   Base64 of its key hash (by-key responder id)
 *   TESSARK_OCSP_RESPONDER_CERT_<n>_CA     common name of the CA that issued its
 *                                          certificate and whose certificates it answers for
 *   TESSARK_OCSP_RESPONDER_CERT_<n>        its first certificate file; further ones
 *   TESSARK_OCSP_RESPONDER_CERT_<n>_<m>    numbered from 1
 *   TESSARK_OCSP_RESPONDER_CERT_<n>_URL    OCSP URL for certificates of that CA
 *   TESSARK_OCSP_URL                       default OCSP URL
 *   SIGN_OCSP (default TRUE)               requests are signed with the PKCS#12 token
 *   TESSARK_PKCS_FILE, TESSARK_PKCS_PASSWD   of that token
 *   USE_PROXY (default TRUE)               requests go through the HTTP proxy
 *   TESSARK_PROXY_HOST, TESSARK_PROXY_PORT
 *   TESSARK_SIGNATURE_SLOT (default 0)     card slot used by signDocument
 *
 * A CA chain is an array of X509 pointers ordered from the top (entry 0 a
 * self-signed root) down to the CA named at the start; the count argument is
 * an index: on entry the array holds *nCount + 1 entries, on return *nCount
 * is the index of the last certificate. A chain holds at most
 * TSRK_MAX_CA_CHAIN certificates and is always followed by a NULL entry, so
 * that it can be passed where a NULL-terminated list is expected. Every
 * certificate of a chain is proved: it is signed by the one above it, the
 * root by itself. A chain that loops or does not reach a root within
 * TSRK_MAX_CA_CHAIN certificates is refused (81). The certificates belong to
 * the caller (X509_free each entry). */

#define TSRK_MAX_CA_CHAIN 10

/* *idx: the number of the first CA whose CA_CERT_<n>_CN equals cn, 0 when
 * none does. Errors: 100 (no CA_CERTS), 112 (a CA_CERT_<n>_CN missing). */
TESSARK_API int findCAindexByCN(int* idx, const char* cn);
/* *ppCA: the certificate of the CA named cn (the caller frees it). Errors:
 * 9 (index search or reading failed), 112 (no such CA or no file key), 100
 * (the file needs CA_CERT_PATH, which is missing). */
TESSARK_API int findCAForCN(X509** ppCA, const char* szCN);
/* *ppCA: the configured CA whose common name is pCert's issuer's and whose
 * key signed pCert (81 when a CA of that name did not sign it; 63 when the
 * issuer name cannot be read). */
TESSARK_API int findCAForCertificate(X509** ppCA, X509* pCert);
/* Builds the chain of the CA named szCN into ppChain (see above). On
 * failure the array holds no certificate and *nMaxChain is 0. */
TESSARK_API int findCAChainForCN(X509** ppChain, int* nMaxChain, const char* szCN);
/* *idx: the first responder whose _CN equals cn (when given), else whose
 * _HASH equals hash (when given), else whose _CA equals ca; 0 when none.
 * Error: 100 (no TESSARK_OCSP_RESPONDER_CERTS). */
TESSARK_API int findResponderIndex(int* idx, const char* cn, const char* hash, const char* ca);
/* Certificate file nIdx (0: the first, TESSARK_OCSP_RESPONDER_CERT_<n>;
 * m >= 1: TESSARK_OCSP_RESPONDER_CERT_<n>_<m>) of the responder found by CN
 * or hash. A missing key or file leaves *ppResp NULL and is no error; a file
 * that is there but holds no certificate gives 9. */
TESSARK_API int findResponderByCNAndHashAndIndex(X509** ppResp, const char* szCN, const char* hash, int nIdx);
/* Of all certificate files of the responder found by CN or hash: the one
 * whose serial number text is szCertSerial (when given and present), else
 * the one whose validity ends last. */
TESSARK_API int findResponder(X509** ppResp, const char* szCN, const char* szHash, const char* szCertSerial);
/* Copies the _CA value of the responder found by CN or hash into caCN, a
 * buffer of len bytes. Errors: 97, 126 (no such responder or no _CA), 5
 * (the value does not fit). */
TESSARK_API int findResponderCA(char* caCN, int len, const char* szCN, const char* hash);
/* Copies into dest (a buffer of destLen bytes) the value of the first "CN="
 * of the distinguished-name text src, up to the nearer of the next "," and
 * the next "/", or the end. Errors: 97, 24 (no "CN="), 5 (the value does not
 * fit; dest is then empty). */
TESSARK_API int findCN(const char* src, char* dest, int destLen);
/* *ppOcspUrl: the _URL of the responder tied to the CA named in issuerDN
 * (when given and configured), else TESSARK_OCSP_URL. The text belongs to
 * the configuration store. Errors: 97, 112 (no URL). */
TESSARK_API int tsrkSelectOcspUrl(const char* issuerDN, const char** ppOcspUrl);
/* The chain of pCert's issuer (its last entry proved to have signed pCert)
 * into caCerts, the issuer's common name into szCA (caLen bytes). */
TESSARK_API int tsrkFindCaChainForCert(X509* pCert, X509** caCerts, int* nCerts, char* szCA, int caLen);
/* The responder id of pResp: *nType 1 (by name; its CN goes into szCN) or
 * 2 (by key; the Base64 of the key hash goes into szCN); the responder's CA
 * name into szCA and that CA's chain into caCerts. Errors: 97, 29 (another
 * id type), 5 (a text does not fit its buffer), those of the searches. */
TESSARK_API int tsrkFindOcspCnCaAndCerts(OCSP_RESPONSE* pResp, int* nType, X509** caCerts, int* nCerts, char* szCN,
                                         int cnLen, char* szCA, int caLen);

/* Obtains the OCSP confirmation of pSigInfo from the configured responder
 * and checks it against the configured responder certificates, trying them
 * in turn. A confirmation that does not verify is taken out of the
 * signature again; without a configured responder certificate the result is
 * 126. Configuration errors: 103 (SIGN_OCSP without TESSARK_PKCS_FILE), 96
 * (USE_PROXY without host or port), 112 (no URL). ip: the caller's IPv4
 * address for the request's From header, 0 for none. */
TESSARK_API int notarizeSignature(SignedDoc* pSigDoc, SignatureInfo* pSigInfo);
TESSARK_API int notarizeSignatureWithIp(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, unsigned long ip);
/* Creates a signature over all data files, signs it with the card in slot
 * TESSARK_SIGNATURE_SLOT using pin and confirms it with notarizeSignature.
 * manifest (a claimed role) and the production place are optional. A card
 * failure gives 64 and leaves no signature behind (*ppSigInfo NULL); a
 * failed confirmation leaves the signed signature without confirmation and
 * returns the confirmation's error. */
TESSARK_API int signDocument(SignedDoc* pSigDoc, SignatureInfo** ppSigInfo, const char* pin, const char* manifest,
                             const char* city, const char* state, const char* zip, const char* country);
/* Checks a confirmation against the configured responders and CAs: the
 * checks of verifyNotaryInfoCERT (nonce, responder signature, the
 * responder's certificate valid at the production time and issued by its
 * CA, references, digest). A responder that is not configured gives 126. */
TESSARK_API int verifyNotary(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, NotaryInfo* pNotInfo);
/* Verifies the signature with the configured CA of its signer (the
 * checks of verifySignatureInfoCERT, the signer's certificate valid at the
 * signing time) and its confirmation with verifyNotary; a signature
 * without confirmation gives 128. szFileName: the container file. */
TESSARK_API int verifySignatureAndNotary(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, const char* szFileName);
/* Checks pCert by OCSP with the configured URL, token, proxy, CAs and
 * responders. *ppResp (when ppResp is given) receives the verified response
 * (the caller frees it), NULL on failure. */
TESSARK_API int tsrkVerifyCertByOCSP(X509* pCert, OCSP_RESPONSE** ppResp);
TESSARK_API int tsrkVerifyCertByOCSPWithIp(X509* pCert, OCSP_RESPONSE** ppResp, unsigned long ip);

TESSARK_END_DECLS

#endif /* TESSARK_CONFIG_H */
