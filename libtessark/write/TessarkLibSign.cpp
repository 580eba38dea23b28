// RSA-SHA1 signatures made with a private key read from a PEM file.
#include <tessark/TessarkCert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkLib.h>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>

#include "internal/FileName.h"
#include "internal/Errors.h"
#include "internal/Owners.h"

namespace {

constexpr size_t kFileBlock = 16384;

// Reads the signing key and checks that it can make the signatures this
// library writes: an RSA key of 1024 to 4096 bits.
int readSigningKey(tessark::EvpPkeyPtr& key, const char* keyfile, const char* passwd) {
    EVP_PKEY* raw = nullptr;
    int err = ReadPrivateKey(&raw, keyfile, passwd, FILE_FORMAT_PEM);
    key.reset(raw);
    if (err != ERR_OK || !key) {
        TSRK_RETURN_ERROR(ERR_PRIVKEY_READ, "(ReadPrivateKey(&key, keyfile, passwd, FILE_FORMAT_PEM) == 0)");
    }
    const int bits = EVP_PKEY_get_bits(key.get());
    TSRK_RETURN_IF_NOT(EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA, ERR_PRIVKEY_READ);
    TSRK_RETURN_IF_NOT(bits >= TSRK_RSA_MIN_BITS && bits <= TSRK_RSA_MAX_BITS, ERR_PRIVKEY_READ);
    return ERR_OK;
}

// The first checks of both signing calls: the caller's buffer of `cap`
// bytes is zeroed, and must hold a signature of the one digest type.
int checkSignatureBuffer(unsigned char* pSigBuf, int cap, int nDigestType) {
    if (cap > 0) std::memset(pSigBuf, 0, static_cast<size_t>(cap));
    TSRK_RETURN_IF_NOT(nDigestType == DIGEST_SHA1, ERR_UNSUPPORTED_DIGEST);
    TSRK_RETURN_IF_NOT(cap >= SIGNATURE_LEN, ERR_SIGNATURE_LEN);
    return ERR_OK;
}

// The signing key, whose signatures must fit the caller's `cap` bytes.
int readSigningKeyFor(tessark::EvpPkeyPtr& key, const char* keyfile, const char* passwd, int cap) {
    TSRK_RETURN_IF_ERR(readSigningKey(key, keyfile, passwd));
    TSRK_RETURN_IF_NOT(EVP_PKEY_get_size(key.get()) <= cap, ERR_SIGNATURE_LEN);
    return ERR_OK;
}

// Starts an RSA PKCS#1 v1.5 SHA-1 signing context over `key`.
int startSigning(tessark::EvpMdCtxPtr& ctx, EVP_PKEY* key) {
    ctx.reset(EVP_MD_CTX_new());
    TSRK_RETURN_IF_BAD_ALLOC(ctx);
    EVP_PKEY_CTX* pctx = nullptr;
    // A key that OpenSSL refuses for signing is a key that cannot be used.
    TSRK_RETURN_IF_NOT(EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha1(), nullptr, key) == 1, ERR_PRIVKEY_READ);
    TSRK_RETURN_IF_NOT(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1, ERR_PRIVKEY_READ);
    return ERR_OK;
}

// Finishes a signature into the caller's buffer of `cap` bytes.
int finishSigning(EVP_MD_CTX* ctx, unsigned char* pSigBuf, int cap, int* nSigLen) {
    size_t len = 0;
    TSRK_RETURN_IF_NOT(EVP_DigestSignFinal(ctx, nullptr, &len) == 1, ERR_PRIVKEY_READ);
    TSRK_RETURN_IF_NOT(len <= static_cast<size_t>(cap), ERR_SIGNATURE_LEN);
    TSRK_RETURN_IF_NOT(EVP_DigestSignFinal(ctx, pSigBuf, &len) == 1, ERR_PRIVKEY_READ);
    *nSigLen = static_cast<int>(len);
    return ERR_OK;
}

}  // namespace

int signData(const unsigned char* data, int dlen, unsigned char* pSigBuf, int* nSigLen, int nDigestType,
             const char* keyfile, const char* passwd) {
    TSRK_RETURN_IF_NULL_PARAM(data);
    TSRK_RETURN_IF_NULL_PARAM(pSigBuf);
    TSRK_RETURN_IF_NULL_PARAM(nSigLen);
    TSRK_RETURN_IF_NULL_PARAM(keyfile);
    TSRK_RETURN_IF_NULL_PARAM(passwd);
    const int cap = *nSigLen;
    TSRK_RETURN_IF_ERR(checkSignatureBuffer(pSigBuf, cap, nDigestType));
    TSRK_RETURN_IF_NOT(dlen >= 0, ERR_INVALID_PARAMETER);
    tessark::EvpPkeyPtr key;
    TSRK_RETURN_IF_ERR(readSigningKeyFor(key, keyfile, passwd, cap));
    tessark::EvpMdCtxPtr ctx;
    TSRK_RETURN_IF_ERR(startSigning(ctx, key.get()));
    TSRK_RETURN_IF_NOT(EVP_DigestSignUpdate(ctx.get(), data, static_cast<size_t>(dlen)) == 1, ERR_PRIVKEY_READ);
    int err = finishSigning(ctx.get(), pSigBuf, cap, nSigLen);
    ERR_clear_error();
    tsrkDebug(4, __func__, "signed %d bytes, signature: %d bytes, rc: %d", dlen, err ? 0 : *nSigLen, err);
    return err;
}

int calculateFileSignature(const char* szFileName, int nDigestType, unsigned char* pSigBuf, int* nSigLen,
                           const char* keyfile, const char* passwd) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(pSigBuf);
    TSRK_RETURN_IF_NULL_PARAM(nSigLen);
    TSRK_RETURN_IF_NULL_PARAM(keyfile);
    TSRK_RETURN_IF_NULL_PARAM(passwd);
    const int cap = *nSigLen;
    TSRK_RETURN_IF_ERR(checkSignatureBuffer(pSigBuf, cap, nDigestType));
    tessark::EvpPkeyPtr key;
    TSRK_RETURN_IF_ERR(readSigningKeyFor(key, keyfile, passwd, cap));
    tessark::FilePtr f = tessark::openFile(szFileName, "rb");
    TSRK_RETURN_IF_NOT(f, ERR_FILE_READ);
    tessark::EvpMdCtxPtr ctx;
    TSRK_RETURN_IF_ERR(startSigning(ctx, key.get()));
    unsigned char block[kFileBlock];
    size_t n;
    while ((n = std::fread(block, 1, sizeof(block), f.get())) > 0)
        TSRK_RETURN_IF_NOT(EVP_DigestSignUpdate(ctx.get(), block, n) == 1, ERR_PRIVKEY_READ);
    TSRK_RETURN_IF_NOT(!std::ferror(f.get()), ERR_FILE_READ);
    int err = finishSigning(ctx.get(), pSigBuf, cap, nSigLen);
    ERR_clear_error();
    return err;
}
