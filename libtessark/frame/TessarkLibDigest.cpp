// SHA-1 digests of buffers and files, and the size of a file.
#include <tessark/TessarkLib.h>

#include <cstdio>
#include <cstring>

#include "internal/Errors.h"
#include "internal/Owners.h"

const unsigned char g_sigPrefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                       0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

namespace {

constexpr size_t kFileBlock = 16384;

}  // namespace

int calculateDigest(const unsigned char* data, int nDataLen, int nDigestType, unsigned char* pDigestBuf,
                    int* nDigestLen) {
    TSRK_RETURN_IF_NULL_PARAM(data);
    TSRK_RETURN_IF_NULL_PARAM(pDigestBuf);
    TSRK_RETURN_IF_NULL_PARAM(nDigestLen);
    if (*nDigestLen > 0) std::memset(pDigestBuf, 0, static_cast<size_t>(*nDigestLen));
    TSRK_RETURN_IF_NOT(nDigestType == DIGEST_SHA1, ERR_UNSUPPORTED_DIGEST);
    TSRK_RETURN_IF_NOT(*nDigestLen >= DIGEST_SHA1_LEN, ERR_DIGEST_LEN);
    TSRK_RETURN_IF_NOT(nDataLen >= 0, ERR_INVALID_PARAMETER);
    unsigned int len = 0;
    TSRK_RETURN_IF_NOT(EVP_Digest(data, static_cast<size_t>(nDataLen), pDigestBuf, &len, EVP_sha1(), nullptr) == 1,
                       ERR_DOC_DIGEST);
    *nDigestLen = static_cast<int>(len);
    return ERR_OK;
}

int calculateFileDigest(const char* szFileName, int nDigestType, unsigned char* pDigestBuf, int* nDigestLen,
                        long* lFileLen) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(pDigestBuf);
    TSRK_RETURN_IF_NULL_PARAM(nDigestLen);
    TSRK_RETURN_IF_NULL_PARAM(lFileLen);
    if (*nDigestLen > 0) std::memset(pDigestBuf, 0, static_cast<size_t>(*nDigestLen));
    *lFileLen = 0;
    TSRK_RETURN_IF_NOT(nDigestType == DIGEST_SHA1, ERR_UNSUPPORTED_DIGEST);
    TSRK_RETURN_IF_NOT(*nDigestLen >= DIGEST_SHA1_LEN, ERR_DIGEST_LEN);
    tessark::FilePtr f(std::fopen(szFileName, "rb"));
    TSRK_RETURN_IF_NOT(f, ERR_FILE_READ);
    tessark::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    TSRK_RETURN_IF_BAD_ALLOC(ctx);
    TSRK_RETURN_IF_NOT(EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1, ERR_DOC_DIGEST);
    unsigned char block[kFileBlock];
    long total = 0;
    size_t n;
    while ((n = std::fread(block, 1, sizeof(block), f.get())) > 0) {
        TSRK_RETURN_IF_NOT(EVP_DigestUpdate(ctx.get(), block, n) == 1, ERR_DOC_DIGEST);
        total += static_cast<long>(n);
    }
    TSRK_RETURN_IF_NOT(!std::ferror(f.get()), ERR_FILE_READ);
    unsigned int len = 0;
    TSRK_RETURN_IF_NOT(EVP_DigestFinal_ex(ctx.get(), pDigestBuf, &len) == 1, ERR_DOC_DIGEST);
    *nDigestLen = static_cast<int>(len);
    *lFileLen = total;
    return ERR_OK;
}

int calculateFileSize(const char* szFileName, long* lFileLen) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(lFileLen);
    *lFileLen = 0;
    tessark::FilePtr f(std::fopen(szFileName, "rb"));
    TSRK_RETURN_IF_NOT(f, ERR_FILE_READ);
    TSRK_RETURN_IF_NOT(std::fseek(f.get(), 0, SEEK_END) == 0, ERR_FILE_READ);
    long size = std::ftell(f.get());
    TSRK_RETURN_IF_NOT(size >= 0, ERR_FILE_READ);
    *lFileLen = size;
    return ERR_OK;
}
