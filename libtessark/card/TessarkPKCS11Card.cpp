// The card operations: signing a signature of a container, decrypting a
// short RSA block and reading the user's certificate, each with the driver
// named in the configuration, loaded and closed again within the call.
#include <tessark/TessarkCert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkGen.h>
#include <tessark/TessarkLib.h>
#include <tessark/TessarkObj.h>
#include <tessark/TessarkPKCS11.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "card/Pkcs11Driver.h"
#include "internal/ConfigAccess.h"
#include "internal/CertHandOver.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "write/SignedParts.h"

namespace {

using tessark::card::ckrName;

// How a card operation picks its slot from the slot table.
enum class SlotChoice {
    ByPosition,  // the entry at table position `slot`
    ByCount,     // the `slot`-th usable entry, counting from 0
};

// One use of the driver named in the configuration: loaded by load(), a
// session opened by open(); the session is closed and the driver finalised
// and unloaded when the object dies. The driver lock is held throughout, so
// that no other thread loads, uses or closes a driver meanwhile.
class CardUse {
public:
    CardUse() : lock_(tessark::card::lockDriver()) {}
    ~CardUse() {
        if (library_) closePKCS11Library(library_, session_);
    }
    CardUse(const CardUse&) = delete;
    CardUse& operator=(const CardUse&) = delete;

    // Loads driver n ("TESSARK_DEFAULT_DRIVER") from "TESSARK_DRIVER_<n>_FILE"
    // and chooses the slot.
    int load(int slot, SlotChoice choice) {
        const int n = tessark::configLookupInt("TESSARK_DEFAULT_DRIVER", 1);
        char key[64];
        std::snprintf(key, sizeof(key), "TESSARK_DRIVER_%d_FILE", n);
        std::string file;
        if (!tessark::configLookupString(key, file) || file.empty()) {
            tsrkDebug(2, "loadAndTestDriver", "No driver file configured: %s", key);
            TSRK_RECORD(ERR_PKCS_LIB_LOAD, "(ConfigItem_lookup(driverKey) != NULL)");
            return ERR_PKCS_LIB_LOAD;
        }
        for (CK_SLOT_ID& s : slots_) s = TSRK_PKCS11_NO_SLOT;
        TSRK_RETURN_IF_ERR(loadAndTestDriver(file.c_str(), &library_, slots_, TSRK_PKCS11_SLOTS, slot));
        if (choice == SlotChoice::ByPosition) {
            if (slots_[slot] != TSRK_PKCS11_NO_SLOT) {
                slotId_ = slots_[slot];
                found_ = true;
            }
        } else {
            int counted = 0;
            for (CK_SLOT_ID s : slots_) {
                if (s == TSRK_PKCS11_NO_SLOT) continue;
                if (counted++ == slot) {
                    slotId_ = s;
                    found_ = true;
                    break;
                }
            }
        }
        // A slot without a usable token gives nothing.
        TSRK_RETURN_IF_NOT(found_, ERR_NO_CARD);
        tsrkDebug(3, "loadAndTestDriver", "Slot number %d is slot ID %lu", slot, slotId_);
        return ERR_OK;
    }

    // Opens a session on the chosen slot, logged in with pin when given.
    // No card or no session: 66; the login refused (wrong or blocked PIN): 60.
    int open(const char* pin) {
        bool refused = false;
        const CK_RV rv = tessark::card::openSession(slotId_, pin, &session_, &refused);
        if (rv == CKR_OK) return ERR_OK;
        if (refused) {
            TSRK_RECORD(ERR_PKCS_LOGIN, ckrName(rv));
            return ERR_PKCS_LOGIN;
        }
        TSRK_RECORD(ERR_NO_CARD, ckrName(rv));
        return ERR_NO_CARD;
    }

    CK_SESSION_HANDLE session() const { return session_; }

private:
    tessark::card::DriverLock lock_;
    void* library_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
    CK_SLOT_ID slots_[TSRK_PKCS11_SLOTS] = {0};
    CK_SLOT_ID slotId_ = 0;
    bool found_ = false;
};

// The signing key: the first private key, in the token's order, that has a
// certificate with its ID, and that certificate's value.
int findSigningKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE& key, std::vector<CK_BYTE>& cert) {
    std::vector<tessark::card::KeyEntry> keys;
    tessark::card::findPrivateKeys(session, keys);
    for (size_t i = 0; i < keys.size(); i++) {
        if (!keys[i].idRead || keys[i].id.empty()) continue;
        std::vector<tessark::card::CertEntry> certs;
        tessark::card::findCertificates(session, &keys[i].id, tessark::card::kMaxCertLen, certs);
        if (certs.empty()) continue;
        tsrkDebug(3, "calculateSignatureWithNatID", "Signing with key position %d", static_cast<int>(i));
        key = keys[i].handle;
        cert = std::move(certs.front().value);
        return ERR_OK;
    }
    TSRK_RECORD(ERR_PKCS_CERT_LOC, "(certLen > 0)");
    return ERR_PKCS_CERT_LOC;
}

// The size in bytes of the signatures that the certificate's RSA key makes
// (1024 to 4096 bits), or 0 for any other key.
int rsaValueSize(X509* cert) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return 0;
    const int bits = EVP_PKEY_get_bits(key);
    if (bits < TSRK_RSA_MIN_BITS || bits > TSRK_RSA_MAX_BITS) return 0;
    return EVP_PKEY_get_size(key);
}

// True when value is the RSA PKCS#1 v1.5 signature of block with the
// certificate's key.
bool signatureMatches(X509* cert, const unsigned char* block, size_t blockLen, const unsigned char* value,
                      size_t valueLen) {
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (!key) return false;
    tessark::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_verify(ctx.get(), value, valueLen, block, blockLen) == 1;
}

int signWithCard(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, int slot, const char* passwd) {
    CardUse card;
    TSRK_RETURN_IF_ERR(card.load(slot, SlotChoice::ByPosition));
    TSRK_RETURN_IF_ERR(card.open(passwd));

    CK_OBJECT_HANDLE hKey = 0;
    std::vector<CK_BYTE> der;
    TSRK_RETURN_IF_ERR(findSigningKey(card.session(), hKey, der));
    X509* raw = nullptr;
    if (tsrkDecodeX509Data(&raw, der.data(), static_cast<int>(der.size())) != ERR_OK || !raw) {
        X509_free(raw);
        TSRK_RECORD(ERR_PKCS_CERT_DECODE, "(tsrkDecodeX509Data(&pCert, certData, certLen) == 0)");
        return ERR_PKCS_CERT_DECODE;
    }
    tessark::X509Ptr cert(raw);
    const int valueSize = rsaValueSize(cert.get());
    // Only RSA keys of 1024 to 4096 bits make values that a container holds.
    TSRK_RETURN_IF_NOT(valueSize > 0, ERR_PKCS_SIGN_DATA);
    X509* held = tsrkSigInfo_GetSignersCert(pSigInfo);
    const int certErr = setSignatureCert(pSigInfo, cert.get());
    // Once set, the certificate is the signature's, even when a later step
    // failed; a signature that held this very object already (signed with
    // the same card before) keeps its own reference, and ours goes.
    if (tessark::recordTookCert(held, tsrkSigInfo_GetSignersCert(pSigInfo), cert.get())) cert.release();
    TSRK_RETURN_IF_ERR(certErr);
    X509* signer = tsrkSigInfo_GetSignersCert(pSigInfo);
    TSRK_RETURN_IF_NOT(signer, ERR_NULL_POINTER);

    char ts[100] = {0};
    createTimestamp(pSigDoc, ts, sizeof(ts));
    TSRK_RETURN_IF_ERR(setString(&pSigInfo->szTimeStamp, ts, -1));

    tessark::MallocPtr signedInfo;
    unsigned char siDigest[DIGEST_SHA1_LEN];
    TSRK_RETURN_IF_ERR(tessark::digestSignedParts(pSigDoc, pSigInfo, signedInfo, siDigest));

    // The DigestInfo: the SHA-1 prefix and the SignedInfo digest.
    unsigned char block[sizeof(g_sigPrefix) + DIGEST_SHA1_LEN];
    std::memcpy(block, g_sigPrefix, sizeof(g_sigPrefix));
    std::memcpy(block + sizeof(g_sigPrefix), siDigest, DIGEST_SHA1_LEN);
    // The buffer is as long as the key's signatures.
    std::vector<CK_BYTE> value(static_cast<size_t>(valueSize));
    CK_ULONG valueLen = value.size();
    const CK_RV rv = SignData(card.session(), hKey, value.data(), &valueLen, block, sizeof(block));
    if (rv != CKR_OK) {
        tsrkDebug(2, __func__, "C_Sign: %s", ckrName(rv));
        TSRK_RECORD(ERR_PKCS_SIGN_DATA, ckrName(rv));
        return ERR_PKCS_SIGN_DATA;
    }
    // The value is checked before it is stored: it must be the signature of
    // this DigestInfo by the key of the certificate just set.
    TSRK_RETURN_IF_NOT(valueLen == value.size() &&
                           signatureMatches(signer, block, sizeof(block), value.data(), valueLen),
                       ERR_PKCS_SIGN_DATA);
    SignatureValue* pValue = nullptr;
    TSRK_RETURN_IF_ERR(tsrkSignatureValue_new(&pValue, nullptr, "RSA", nullptr, 0));
    if (pSigInfo->pSigValue) tsrkSignatureValue_free(pSigInfo->pSigValue);
    pSigInfo->pSigValue = pValue;
    TSRK_RETURN_IF_ERR(tsrkSigInfo_SetSignatureValue(pSigInfo, value.data(), static_cast<long>(valueLen)));
    tsrkMemBuf_free(&pSigInfo->mbufOrigContent);
    return ERR_OK;
}

int decryptWithCard(int slot, const char* pin, const unsigned char* encData, int encLen, unsigned char* decData,
                    int* decLen) {
    CardUse card;
    TSRK_RETURN_IF_ERR(card.load(slot, SlotChoice::ByCount));
    TSRK_RETURN_IF_ERR(card.open(pin));
    std::vector<tessark::card::KeyEntry> keys;
    tessark::card::findPrivateKeys(card.session(), keys);
    // The first private key that the token reports, whatever its certificate.
    TSRK_RETURN_IF_NOT(!keys.empty(), ERR_DECRYPT);
    CK_FUNCTION_LIST* f = tessark::card::loadedFunctions();
    TSRK_RETURN_IF_NOT(f, ERR_DECRYPT);
    tessark::card::DriverErrorScope quiet;
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = f->C_DecryptInit(card.session(), &mech, keys.front().handle);
    if (rv != CKR_OK) {
        tsrkDebug(2, "decryptWithNatID", "C_DecryptInit: %s", ckrName(rv));
        TSRK_RECORD(ERR_DECRYPT, ckrName(rv));
        return ERR_DECRYPT;
    }
    CK_ULONG len = static_cast<CK_ULONG>(*decLen);
    rv = f->C_Decrypt(card.session(), const_cast<CK_BYTE*>(encData), static_cast<CK_ULONG>(encLen), decData, &len);
    if (rv != CKR_OK) {
        tsrkDebug(2, "decryptWithNatID", "C_Decrypt: %s", ckrName(rv));
        TSRK_RECORD(ERR_DECRYPT, ckrName(rv));
        return ERR_DECRYPT;
    }
    TSRK_RETURN_IF_NOT(len <= static_cast<CK_ULONG>(*decLen), ERR_DECRYPT);
    *decLen = static_cast<int>(len);
    return ERR_OK;
}

int usersCertificate(int slot, X509** ppCert) {
    CardUse card;
    TSRK_RETURN_IF_ERR(card.load(slot, SlotChoice::ByCount));
    TSRK_RETURN_IF_ERR(card.open(nullptr));
    std::vector<tessark::card::CertEntry> certs;
    tessark::card::findCertificates(card.session(), nullptr, tessark::card::kMaxCertLen, certs);
    TSRK_RETURN_IF_NOT(!certs.empty(), ERR_PKCS_CERT_LOC);
    // The last certificate of the search, as the token ordered them.
    const std::vector<CK_BYTE>& der = certs.back().value;
    X509* raw = nullptr;
    const int err = tsrkDecodeX509Data(&raw, der.data(), static_cast<int>(der.size()));
    if (err != ERR_OK) {
        X509_free(raw);
        return err;
    }
    *ppCert = raw;
    return ERR_OK;
}

}  // namespace

int calculateSignatureWithNatID(SignedDoc* pSigDoc, SignatureInfo* pSigInfo, int slot, const char* passwd) {
    TSRK_RETURN_IF_NULL_PARAM(pSigInfo);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    try {
        return signWithCard(pSigDoc, pSigInfo, slot, passwd);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int decryptWithNatID(int slot, const char* pin, const unsigned char* encData, int encLen, unsigned char* decData,
                     int* decLen) {
    TSRK_RETURN_IF_NULL_PARAM(encData);
    TSRK_RETURN_IF_NULL_PARAM(decData);
    TSRK_RETURN_IF_NULL_PARAM(decLen);
    TSRK_RETURN_IF_NOT(encLen > 0 && *decLen >= 0, ERR_INVALID_PARAMETER);
    try {
        return decryptWithCard(slot, pin, encData, encLen, decData, decLen);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int findUsersCertificate(int slot, X509** ppCert) {
    TSRK_RETURN_IF_NULL_PARAM(ppCert);
    *ppCert = nullptr;
    try {
        return usersCertificate(slot, ppCert);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}
