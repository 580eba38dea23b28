// The transport key of a recipient who holds a private key file: finding the
// recipient's encrypted key and unwrapping it without a padding oracle.
#include <tessark/TessarkCert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkEnc.h>
#include <tessark/TessarkEncSAXParser.h>  // declares what this file defines

#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include "enc/EncShared.h"
#include "internal/Errors.h"
#include "internal/Owners.h"

using namespace tessark;

namespace {

// All ones when a == b, else zero, without a branch on the values.
unsigned ctEq(unsigned a, unsigned b) {
    const unsigned x = a ^ b;
    return 0u - ((~x & (x - 1u)) >> (sizeof(unsigned) * 8 - 1));
}

bool holdsPublicKeyOf(X509* cert, EVP_PKEY* pKey) {
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    return pub && EVP_PKEY_eq(pub, pKey) == 1;
}

// The raw RSA operation and the check of the PKCS#1 v1.5 block for a
// 16-byte key at fixed places: 00 02, at least eight non-zero bytes, 00,
// the key. No branch depends on the block's content until the verdict.
bool tryUnwrap(EVP_PKEY* pKey, const unsigned char* wrapped, long wrappedLen, unsigned char* out) {
    if (!pKey || !wrapped || EVP_PKEY_get_base_id(pKey) != EVP_PKEY_RSA) return false;
    const int k = EVP_PKEY_get_size(pKey);
    if (k < TENC_TRANSPORT_KEY_LEN + 11 || wrappedLen != k) return false;
    std::vector<unsigned char> em(static_cast<size_t>(k));
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pKey, nullptr));
    size_t n = em.size();
    const bool raw = ctx && EVP_PKEY_decrypt_init(ctx.get()) > 0 &&
                     EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) > 0 &&
                     EVP_PKEY_decrypt(ctx.get(), em.data(), &n, wrapped, static_cast<size_t>(wrappedLen)) > 0 &&
                     n == em.size();
    const size_t sep = em.size() - TENC_TRANSPORT_KEY_LEN - 1;
    unsigned good = raw ? ~0u : 0u;
    good &= ctEq(em[0], 0) & ctEq(em[1], 2) & ctEq(em[sep], 0);
    for (size_t i = 2; i < sep; ++i) good &= ~ctEq(em[i], 0);
    for (int i = 0; i < TENC_TRANSPORT_KEY_LEN; ++i)
        out[i] = static_cast<unsigned char>(em[sep + 1 + static_cast<size_t>(i)] & good);
    OPENSSL_cleanse(em.data(), em.size());
    return good != 0;
}

}  // namespace

namespace tessark {
namespace enc {

int unwrapTransportKey(EVP_PKEY* pKey, const unsigned char* wrapped, long wrappedLen,
                       unsigned char out[TENC_TRANSPORT_KEY_LEN]) {
    if (tryUnwrap(pKey, wrapped, wrappedLen, out)) return ERR_OK;
    OPENSSL_cleanse(out, TENC_TRANSPORT_KEY_LEN);
    TSRK_RETURN_ERROR(ERR_DECRYPT_DATA, "(the transport key unwraps)");
}

TEncEncryptedKey* keyForCertificate(const TEncEncryptedData* pEncData, X509* pCert) {
    for (int i = 0; pCert && pEncData->arrEncryptedKeys && i < pEncData->nEncryptedKeys; ++i) {
        TEncEncryptedKey* k = pEncData->arrEncryptedKeys[i];
        // The same issuer and serial number: a serial number alone is
        // unique only within one issuer.
        if (k && k->pCert && X509_issuer_and_serial_cmp(k->pCert, pCert) == 0) return k;
    }
    return nullptr;
}

int transportKeyFor(const TEncEncryptedData* pEncData, EVP_PKEY* pKey, X509* pCert,
                    unsigned char out[TENC_TRANSPORT_KEY_LEN]) {
    static const char* const func = "tencEncryptedData_decryptWithPrivateKey";
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NULL_PARAM(pKey);
    TSRK_RETURN_IF_NOT(EVP_PKEY_get_base_id(pKey) == EVP_PKEY_RSA, ERR_PRIVKEY_READ);
    // Check before use: the certificate is the key's.
    if (pCert) TSRK_RETURN_IF_NOT(X509_check_private_key(pCert, pKey) == 1, ERR_PRIVKEY_READ);
    const TEncEncryptedKey* found = pCert ? keyForCertificate(pEncData, pCert) : nullptr;
    for (int i = 0; !pCert && !found && pEncData->arrEncryptedKeys && i < pEncData->nEncryptedKeys; ++i) {
        const TEncEncryptedKey* k = pEncData->arrEncryptedKeys[i];
        if (k && k->pCert && holdsPublicKeyOf(k->pCert, pKey)) found = k;
    }
    if (found) {
        tsrkDebug(3, func, "The key's recipient: %s", found->szRecipient ? found->szRecipient : "");
        return unwrapTransportKey(pKey, static_cast<const unsigned char*>(found->mbufTransportKey.pMem),
                                  found->mbufTransportKey.nLen, out);
    }
    // A recipient named without a certificate: the key that unwraps.
    for (int i = 0; pEncData->arrEncryptedKeys && i < pEncData->nEncryptedKeys; ++i) {
        const TEncEncryptedKey* k = pEncData->arrEncryptedKeys[i];
        if (!k || k->pCert) continue;
        if (tryUnwrap(pKey, static_cast<const unsigned char*>(k->mbufTransportKey.pMem), k->mbufTransportKey.nLen,
                      out)) {
            tsrkDebug(3, func, "Key %d without a certificate unwraps", i);
            return ERR_OK;
        }
    }
    OPENSSL_cleanse(out, TENC_TRANSPORT_KEY_LEN);
    TSRK_RETURN_ERROR(ERR_NO_TRANSPORT_KEY_FOR_CARD, "(a recipient's key is this key's)");
}

}  // namespace enc
}  // namespace tessark

int tencEncryptedData_decryptWithPrivateKey(TEncEncryptedData* pEncData, EVP_PKEY* pKey, X509* pCert) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NULL_PARAM(pKey);
    TSRK_RETURN_IF_NOT(pEncData->nDataStatus == TENC_DATA_STATUS_ENCRYPTED_AND_NOT_COMPRESSED ||
                           pEncData->nDataStatus == TENC_DATA_STATUS_ENCRYPTED_AND_COMPRESSED,
                       ERR_ENC_DATA_STATUS);
    unsigned char key[TENC_TRANSPORT_KEY_LEN];
    int err = enc::transportKeyFor(pEncData, pKey, pCert, key);
    if (!err) err = tencEncryptedData_decrypt_withKey(pEncData, key, TENC_TRANSPORT_KEY_LEN);
    OPENSSL_cleanse(key, sizeof(key));
    return err;
}
