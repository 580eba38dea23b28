// SHA-1 digests of buffers and files, and the size of a file.
#include <tessark/TessarkLib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "internal/Errors.h"
#include "internal/FileName.h"
#include "internal/Owners.h"
#include "internal/Sha1.h"

const unsigned char g_sigPrefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                       0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

namespace tessark {

namespace {
// Files are read in large blocks straight into our buffer.
constexpr size_t kFileBlock = 256 * 1024;
}  // namespace

// If fetching SHA1 from the default library context fails, the built-in EVP_sha1() object is used
// instead, so callers get a usable algorithm either way.
const EVP_MD* sha1Md() {
    // Fetched once, never freed: digests may run until the process ends.
    static const EVP_MD* const md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return fetched ? static_cast<const EVP_MD*>(fetched) : EVP_sha1();
    }();
    return md;
}

namespace {

// The digest contexts a thread keeps between digests, each bound to the
// algorithm of sha1Md(). Contexts pass between threads only with a Sha1
// that another thread finishes; any thread may keep or free them.
class SpareContexts {
public:
    SpareContexts() = default;
    SpareContexts(const SpareContexts&) = delete;
    SpareContexts& operator=(const SpareContexts&) = delete;
    ~SpareContexts();
    // Hands back the most recently kept context first. With none kept it allocates a new one,
    // which may be null; the Sha1 constructor checks for that. A reused context is not reset here:
    // the constructor's EVP_DigestInit_ex re-initialises it.
    EVP_MD_CTX* take() noexcept { return count_ > 0 ? spare_[--count_] : EVP_MD_CTX_new(); }
    // At most kSpares contexts are held. If five Sha1 objects end on one thread, the first four
    // contexts are kept and the fifth is freed.
    void keep(EVP_MD_CTX* ctx) noexcept {
        if (count_ < kSpares)
            spare_[count_++] = ctx;
        else
            EVP_MD_CTX_free(ctx);
    }

private:
    static constexpr size_t kSpares = 4;
    EVP_MD_CTX* spare_[kSpares] = {};
    size_t count_ = 0;
};

// Destroyed when its thread ends, which is when the destructor below runs.
thread_local SpareContexts t_spares;
// Set when the thread's spares are gone (the thread is ending): a Sha1
// that ends after them frees its context.
thread_local bool t_sparesGone = false;

SpareContexts::~SpareContexts() {
    // Set before the contexts are freed, so that a later keep or take on this thread, from another
    // thread-local destructor still holding a Sha1, does not use this destroyed object.
    t_sparesGone = true;
    while (count_ > 0) EVP_MD_CTX_free(spare_[--count_]);
}

EVP_MD_CTX* takeContext() noexcept { return t_sparesGone ? EVP_MD_CTX_new() : t_spares.take(); }

}  // namespace

// The context may have been taken on another thread; it joins the spares of the thread that calls
// this. Null is ignored.
void detail::keepSha1Context(EVP_MD_CTX* ctx) noexcept {
    if (!ctx) return;
    if (t_sparesGone)
        EVP_MD_CTX_free(ctx);
    else
        t_spares.keep(ctx);
}

// ok_ is false when no context could be had or initialisation failed. update and finish then
// return false without touching the context.
Sha1::Sha1() : ctx_(takeContext()), ok_(ctx_ && EVP_DigestInit_ex(ctx_.get(), sha1Md(), nullptr) == 1) {}

bool Sha1::update(const void* data, size_t len) {
    // Once false, ok_ stays false, and OpenSSL is not called again for this digest.
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, len) == 1;
    return ok_;
}

bool Sha1::finish(unsigned char* out) {
    unsigned int len = 0;
    // Succeeds only if OpenSSL wrote exactly kSha1Len bytes, so out must have room for that many.
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), out, &len) == 1 && len == kSha1Len;
    return ok_;
}

bool sha1Bytes(const void* data, size_t len, unsigned char* out) {
    Sha1 sha;
    return sha.update(data, len) && sha.finish(out);
}

// Digests from the file's current position to its end. total counts only the bytes digested.
// readError tells a read failure apart from a digest failure so that the caller can choose the
// error code. An empty file yields the digest of empty input, with total 0.
bool sha1File(FILE* f, unsigned char* out, long* total, bool* readError) {
    *total = 0;
    *readError = false;
    Sha1 sha;
    // 256 KiB is allocated on the heap, not on the stack.
    std::vector<unsigned char> block(kFileBlock);
    size_t n;
    while ((n = std::fread(block.data(), 1, block.size(), f)) > 0) {
        if (!sha.update(block.data(), n)) return false;
        *total += static_cast<long>(n);
    }
    // A zero return from fread means either end of file or an error, and ferror tells the two
    // apart.
    if (std::ferror(f)) {
        *readError = true;
        return false;
    }
    return sha.finish(out);
}

// The digest of an object's DER form (what X509_digest and
// X509_NAME_digest digest), without their algorithm look-ups.
template <typename T>
bool sha1Der(const T* obj, int (*i2d)(const T*, unsigned char**), unsigned char* out) {
    if (!obj) return false;
    unsigned char* der = nullptr;
    // With der null, i2d allocates the encoding itself. A result of zero or less means encoding
    // failed.
    const int n = i2d(obj, &der);
    // Takes the buffer on every path, including failure, where der may still be null.
    OpenSslMemPtr owner(der);
    return n > 0 && sha1Bytes(der, static_cast<size_t>(n), out);
}

bool sha1Cert(const X509* cert, unsigned char* out) { return sha1Der(cert, i2d_X509, out); }

bool sha1Name(const X509_NAME* name, unsigned char* out) { return sha1Der(name, i2d_X509_NAME, out); }

}  // namespace tessark

// The caller's buffer is zeroed first, up to *nDigestLen, so every later failure leaves zeros in
// it. For example, with *nDigestLen 64 all 64 bytes are cleared, DIGEST_SHA1_LEN of them are
// written, and *nDigestLen becomes DIGEST_SHA1_LEN.
int calculateDigest(const unsigned char* data, int nDataLen, int nDigestType, unsigned char* pDigestBuf,
                    int* nDigestLen) {
    TSRK_RETURN_IF_NULL_PARAM(data);
    TSRK_RETURN_IF_NULL_PARAM(pDigestBuf);
    TSRK_RETURN_IF_NULL_PARAM(nDigestLen);
    if (*nDigestLen > 0) std::memset(pDigestBuf, 0, static_cast<size_t>(*nDigestLen));
    TSRK_RETURN_IF_NOT(nDigestType == DIGEST_SHA1, ERR_UNSUPPORTED_DIGEST);
    TSRK_RETURN_IF_NOT(*nDigestLen >= DIGEST_SHA1_LEN, ERR_DIGEST_LEN);
    // A length of zero is accepted and digests empty input. Only a negative length is rejected.
    TSRK_RETURN_IF_NOT(nDataLen >= 0, ERR_INVALID_PARAMETER);
    TSRK_RETURN_IF_NOT(tessark::sha1Bytes(data, static_cast<size_t>(nDataLen), pDigestBuf), ERR_DOC_DIGEST);
    *nDigestLen = DIGEST_SHA1_LEN;
    return ERR_OK;
}

// Same contract as calculateDigest, plus *lFileLen, which stays 0 unless the whole file was read
// and digested.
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
    // The file is opened in binary mode, so the end offset that ftell reports is its size in
    // bytes. ftell returns -1 on failure, which is rejected.
    TSRK_RETURN_IF_NOT(std::fseek(f.get(), 0, SEEK_END) == 0, ERR_FILE_READ);
    long size = std::ftell(f.get());
    TSRK_RETURN_IF_NOT(size >= 0, ERR_FILE_READ);
    *lFileLen = size;
    return ERR_OK;
}
