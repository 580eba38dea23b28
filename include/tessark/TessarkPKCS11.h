#ifndef TESSARK_PKCS11_H
#define TESSARK_PKCS11_H

/* Smart-card access through a PKCS#11 (Cryptoki 2.x) driver loaded at run
 * time: thin wrappers over the driver's function list, searches for keys and
 * certificates on a token, and three card operations (signing a signature of
 * a container, decrypting a short RSA block, reading the user's
 * certificate).
 *
 * The Cryptoki types come from p11-kit's <p11-kit/pkcs11.h> (Debian package
 * libp11-kit-dev); `pkg-config --cflags tessark` and the CMake package add
 * its directory to the include path.
 *
 * One driver is in use at a time. Loading, every call through the driver
 * and closing are serialised with a process-wide lock; a driver loaded with
 * initPKCS11Library or loadAndTestDriver stays in use until
 * closePKCS11Library, and another load is refused until then. The three
 * card operations load the driver named in the configuration, do their work
 * and close it again before they return.
 *
 * PINs are passed to the driver's C_Login and nowhere else: they never reach
 * the debug log, an error record or a file. A refused login is reported as
 * error 60 and is never retried. */

#include <p11-kit/pkcs11.h>

#include <openssl/x509.h>

#include <tessark/TessarkExport.h>
#include <tessark/TessarkObj.h>

TESSARK_BEGIN_DECLS

/* Size of the slot table that loadAndTestDriver fills for the card
 * operations, and the mark of an entry that is not usable (no token, token
 * information unreadable, or beyond the slots the driver reported). */
#define TSRK_PKCS11_SLOTS 20
#define TSRK_PKCS11_NO_SLOT 1000
/* The key table of LocatePrivateKey and LocateCertificate: up to
 * TSRK_PKCS11_KEYS positions, key position i's ID in the
 * TSRK_PKCS11_ID_LEN bytes at idData + TSRK_PKCS11_ID_LEN * i. At most
 * TSRK_PKCS11_FIND_MAX keys are found. */
#define TSRK_PKCS11_KEYS 20
#define TSRK_PKCS11_ID_LEN 20
#define TSRK_PKCS11_FIND_MAX 10
/* Certificate buffer of the wrapper searches (the card operations read
 * certificates of any length). */
#define TSRK_PKCS11_CERT_BUF 2048

/* ---- Driver wrappers ------------------------------------------------------
 * Each returns the driver's CK_RV unless said otherwise; CKR_CRYPTOKI_NOT_
 * INITIALIZED when no driver is loaded. */

/* Loads the driver file (dlopen with immediate binding), gets its function
 * list and initialises it. Returns the library handle, or NULL (also when
 * another driver is still loaded). */
TESSARK_API void* initPKCS11Library(const char* libName);
/* Closes hSession (when not 0), finalises and unloads the driver loaded
 * with pLibrary. NULL stands for the driver that is loaded; a handle that is
 * not the loaded driver's is ignored. */
TESSARK_API void closePKCS11Library(void* pLibrary, CK_SESSION_HANDLE hSession);
/* The slots that hold a token; *pLen: capacity in, count out. */
TESSARK_API CK_RV GetSlotIds(CK_SLOT_ID* pSlotids, CK_ULONG* pLen);
TESSARK_API CK_RV GetSlotInfo(CK_SLOT_INFO* pSlotInfo, CK_SLOT_ID id);
TESSARK_API CK_RV GetTokenInfo(CK_TOKEN_INFO* pTokInfo, CK_SLOT_ID id);
TESSARK_API CK_RV getDriverInfo(CK_INFO* pInfo);
/* Opens a serial session on the slot and, when pin is not NULL, logs the
 * user in with it. Returns the session handle, 0 on failure (a session
 * whose login failed is closed at once). */
TESSARK_API CK_SESSION_HANDLE OpenSession(CK_SLOT_ID slotId, const char* pin);
/* RSA PKCS#1 v1.5 (CKM_RSA_PKCS) signature of sigData with the key.
 * *ulSignatureLen: capacity in, length out. */
TESSARK_API CK_RV SignData(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hPrivateKey, CK_BYTE* Signature,
                           CK_ULONG* ulSignatureLen, const CK_BYTE* sigData, CK_ULONG dataLen);

/* ---- Searches ------------------------------------------------------------ */

/* Loads the driver file, stores its handle in *pLibrary, fills slotids
 * (capacity slots) and checks that slot number `slot` exists and that at
 * least slot + 1 slots hold a readable token. Entries that cannot be used
 * are TSRK_PKCS11_NO_SLOT. Errors: 57, 58, 59, 65 (the driver is closed
 * again and *pLibrary is NULL), 97. */
TESSARK_API int loadAndTestDriver(const char* driver, void** pLibrary, CK_SLOT_ID* slotids, int slots, int slot);
/* Fills the key table with the private keys of the session's token (at most
 * TSRK_PKCS11_FIND_MAX, in the order the token reports them): hKeys[i], the
 * ID's length idLen[i] and the ID at idData + 20 * i. The caller clears the
 * table first. A key whose ID is longer than its 20-byte cell keeps length 0
 * and its ID is not copied (error 61 is recorded). Returns the CK_RV of the
 * closing C_FindObjectsFinal, or of the failed C_FindObjectsInit. */
TESSARK_API CK_RV LocatePrivateKey(CK_SESSION_HANDLE hSession, CK_BYTE* idData, CK_ULONG* idLen,
                                   CK_OBJECT_HANDLE* hKeys);
/* Reads a certificate value into certData (*certLen: capacity in, length
 * out, 0 when none was read). With the key table of LocatePrivateKey
 * (idData and idLen, or both NULL) the first key position, in order, that
 * has a certificate with its ID wins and goes to *pSelKey (when given);
 * without it the last certificate found is read. A certificate longer than
 * the buffer is not read (error 56 is recorded). Returns the handle of the
 * last object examined, 0 when there was none. */
TESSARK_API CK_OBJECT_HANDLE LocateCertificate(CK_SESSION_HANDLE hSession, CK_BYTE* certData, CK_ULONG* certLen,
                                               const CK_BYTE* idData, const CK_ULONG* idLen, int* pSelKey);
/* Writes the certificates of every usable slot of the table (20 entries)
 * to the debug log: extension flags, key usage and extended key usage with
 * the digital-signature and non-repudiation bits. Sets *pSlotId to
 * TSRK_PKCS11_NO_SLOT and changes nothing else. Returns the result of the
 * last certificate decoding (0 if none); 97 for a NULL argument. */
TESSARK_API int tsrkLocateSlotWithSignatureCert(void* pLibrary, CK_SLOT_ID* slotids, CK_SLOT_ID* pSlotId,
                                                char* pLabel, CK_ULONG nLabelLen);
/* The certificates on the token in the slot (a session without login):
 * up to *pnCerts of them are decoded into ppCerts (each owned by the caller,
 * free with X509_free); *pnCerts: capacity in, count out. Needs a loaded
 * driver. Errors: 97, 66 (no session), 62 (the search failed), 63. */
TESSARK_API int tsrkLocateCertificates(CK_SLOT_ID slotId, X509** ppCerts, int* pnCerts);

/* ---- Card operations -----------------------------------------------------
 * Each loads driver n ("TESSARK_DEFAULT_DRIVER", default 1) from the file
 * named by "TESSARK_DRIVER_<n>_FILE", works and closes it again. Slot
 * numbers count the slots that hold a readable token, in the driver's
 * order, from 0. Errors common to all: those of loadAndTestDriver; 66 when
 * the slot has no usable token or no session can be opened; 60 when the
 * token refuses the PIN (wrong or blocked). */

/* Signs pSigInfo (its data file references and properties set) with the
 * card's signing key: the first private key, in the order the token
 * reports them, that has a certificate with its ID. Sets the signer
 * certificate, the signing time, the SignedProperties and SignedInfo
 * digests and the signature value, which is checked against the
 * certificate before it is stored. RSA keys of 1024 to 4096 bits.
 * Errors: 97, 62 (no certificate), 63, 38, 64. */
TESSARK_API int calculateSignatureWithNatID(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, int slot,
                                            const char* passwd);
/* Decrypts the RSA PKCS#1 v1.5 block encData with the card's first private
 * key into decData; *decLen: capacity in, plaintext length out. Returns 0,
 * or a library error code: 97, 119 (the driver's CK_RV is named in the error
 * record). */
TESSARK_API int decryptWithNatID(int slot, const char* pin, const unsigned char* encData, int encLen,
                                 unsigned char* decData, int* decLen);
/* The certificate of the card (read without logging in; the last one of
 * the token's first search results) in *ppCert, owned by the caller.
 * Errors: 97, 62 (none on the token), the decoder's. */
TESSARK_API int findUsersCertificate(int slot, X509** ppCert);

TESSARK_END_DECLS

#endif /* TESSARK_PKCS11_H */
