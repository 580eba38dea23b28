// SHA-1 digests of buffers and files, and the size of a file.
#include <tessark/TessarkLib.h>

#include <cstdio>
#include <cstring>

#include "internal/Errors.h"
#include "internal/FileName.h"
#include "internal/Owners.h"
#include "internal/Sha1.h"

const unsigned char g_sigPrefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                       0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

namespace tessark {

namespace {
constexpr size_t kFileBlock = 16384;
}  // namespace

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()), ok_(ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) == 1) {}

bool Sha1::update(const void* data, size_t len) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, len) == 1;
    return ok_;
}

bool Sha1::finish(unsigned char* out) {
    unsigned int len = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), out, &len) == 1 && len == kSha1Len;
    return ok_;
}

bool sha1Bytes(const void* data, size_t len, unsigned char* out) {
    unsigned int n = 0;
    return EVP_Digest(data, len, out, &n, EVP_sha1(), nullptr) == 1 && n == kSha1Len;
}

bool sha1File(FILE* f, unsigned char* out, long* total, bool* readError) {
    *total = 0;
    *readError = false;
    Sha1 sha;
    unsigned char block[kFileBlock];
    size_t n;
    while ((n = std::fread(block, 1, sizeof(block), f)) > 0) {
        if (!sha.update(block, n)) return false;
        *total += static_cast<long>(n);
    }
    if (std::ferror(f)) {
        *readError = true;
        return false;
    }
    return sha.finish(out);
}

bool sha1Cert(const X509* cert, unsigned char* out) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!cert || X509_digest(cert, EVP_sha1(), md, &n) != 1 || n != kSha1Len) return false;
    std::memcpy(out, md, kSha1Len);
    return true;
}

}  // namespace tessark

int calculateDigest(const unsigned char* data, int nDataLen, int nDigestType, unsigned char* pDigestBuf,
                    int* nDigestLen) {
    TSRK_RETURN_IF_NULL_PARAM(data);
    TSRK_RETURN_IF_NULL_PARAM(pDigestBuf);
    TSRK_RETURN_IF_NULL_PARAM(nDigestLen);
    if (*nDigestLen > 0) std::memset(pDigestBuf, 0, static_cast<size_t>(*nDigestLen));
    TSRK_RETURN_IF_NOT(nDigestType == DIGEST_SHA1, ERR_UNSUPPORTED_DIGEST);
    TSRK_RETURN_IF_NOT(*nDigestLen >= DIGEST_SHA1_LEN, ERR_DIGEST_LEN);
    TSRK_RETURN_IF_NOT(nDataLen >= 0, ERR_INVALID_PARAMETER);
    TSRK_RETURN_IF_NOT(tessark::sha1Bytes(data, static_cast<size_t>(nDataLen), pDigestBuf), ERR_DOC_DIGEST);
    *nDigestLen = DIGEST_SHA1_LEN;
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
    tessark::FilePtr f = tessark::openFile(szFileName, "rb");
    TSRK_RETURN_IF_NOT(f, ERR_FILE_READ);
    long total = 0;
    bool readError = false;
    if (!tessark::sha1File(f.get(), pDigestBuf, &total, &readError))
        TSRK_RETURN_ERROR(readError ? ERR_FILE_READ : ERR_DOC_DIGEST, "(sha1File(szFileName))");
    *nDigestLen = DIGEST_SHA1_LEN;
    *lFileLen = total;
    return ERR_OK;
}

int calculateFileSize(const char* szFileName, long* lFileLen) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(lFileLen);
    *lFileLen = 0;
    tessark::FilePtr f = tessark::openFile(szFileName, "rb");
    TSRK_RETURN_IF_NOT(f, ERR_FILE_READ);
    TSRK_RETURN_IF_NOT(std::fseek(f.get(), 0, SEEK_END) == 0, ERR_FILE_READ);
    long size = std::ftell(f.get());
    TSRK_RETURN_IF_NOT(size >= 0, ERR_FILE_READ);
    *lFileLen = size;
    return ERR_OK;
}
