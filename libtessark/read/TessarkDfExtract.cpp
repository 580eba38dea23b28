// Data file extraction into a file: the same reading of the container as
// the SAX reader and the extractor into memory (read/SaxShared.h), with
// the body streamed to the output in constant memory.
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkDfExtract.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkObj.h>
#include <tessark/TessarkSAXParser.h>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/ConfigAccess.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "read/SaxShared.h"

using namespace tessark;

namespace {

// The output is written to a new file next to szDataFileName and renamed
// onto it once the whole container has been read without a fault: a failed
// extraction leaves nothing behind, and an existing file stays as it was.
class Output {
public:
    ~Output() {
        if (bio_) BIO_free(bio_);
        if (f_) std::fclose(f_);
        if (!temp_.empty()) std::remove(temp_.c_str());
    }
    int open(const char* szDataFileName) {
        TSRK_RETURN_IF_ERR(sax::convertName(szDataFileName, final_));
        struct stat st {};
        if (lstat(final_.data(), &st) == 0 && !S_ISREG(st.st_mode)) {
            // A device or pipe (standard output, say), or what a symbolic
            // link names, is written as it goes: renaming onto the name
            // would replace the link or the device instead.
            f_ = std::fopen(final_.data(), "wb");
            bio_ = f_ ? BIO_new_fp(f_, BIO_NOCLOSE) : nullptr;
            if (bio_) return ERR_OK;
            tsrkDebug(1, "tsrkExtractDataFile", "Error writing file: %s", szDataFileName);
            TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(fopen(szDataFileName))");
        }
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100; attempt++) {
            std::string t = std::string(final_.data()) + ".part-" + std::to_string(getpid()) + "-" +
                            std::to_string(counter++);
            int fd = ::open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                break;
            }
            temp_ = t;
            f_ = fdopen(fd, "wb");
            if (!f_) {
                ::close(fd);
                break;
            }
            bio_ = BIO_new_fp(f_, BIO_NOCLOSE);
            if (!bio_) break;
            BIO_set_callback_arg(bio_, reinterpret_cast<char*>(this));
            BIO_set_callback_ex(bio_, startWriteback);
            return ERR_OK;
        }
        tsrkDebug(1, "tsrkExtractDataFile", "Error writing file: %s", szDataFileName);
        TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(fopen(szDataFileName))");
    }
    BIO* bio() const { return bio_; }
    int commit() {
        if (BIO_flush(bio_) != 1) TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(BIO_flush(szDataFileName))");
        BIO_free(bio_);
        bio_ = nullptr;
        int rc = std::fclose(f_);
        f_ = nullptr;
        if (temp_.empty()) {
            if (rc == 0) return ERR_OK;
            TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(fclose(szDataFileName))");
        }
        if (rc != 0 || std::rename(temp_.c_str(), final_.data()) != 0)
            TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(fclose and rename onto szDataFileName)");
        temp_.clear();
        return ERR_OK;
    }

private:
    // Every kWritebackStep bytes written to the new file, the system is
    // asked to start writing them to the disk (without waiting for it): a
    // large body then reaches the disk while the rest is being extracted,
    // instead of all at the end, when the rename onto an existing file or
    // the caller's fsync would wait for it.
    static constexpr long long kWritebackStep = 8LL << 20;
    static long startWriteback(BIO* b, int oper, const char*, size_t, int, long, int ret, size_t* processed) {
        if (oper != (BIO_CB_WRITE | BIO_CB_RETURN) || ret <= 0 || !processed) return ret;
        Output* self = reinterpret_cast<Output*>(BIO_get_callback_arg(b));
        if (!self || !self->f_) return ret;
        self->written_ += static_cast<long long>(*processed);
#ifdef __linux__
        if (self->written_ - self->kicked_ >= kWritebackStep) {
            // What stdio still holds is at most one buffer; it follows with
            // the next step.
            (void)sync_file_range(fileno(self->f_), self->kicked_, self->written_ - self->kicked_,
                                  SYNC_FILE_RANGE_WRITE);
            self->kicked_ = self->written_;
        }
#endif
        return ret;
    }
    std::vector<char> final_;
    std::string temp_;
    FILE* f_ = nullptr;
    BIO* bio_ = nullptr;
    long long written_ = 0, kicked_ = 0;
};

// How a caller extracts: whether the body is decoded, and whether what
// would be written regardless is refused (tsrkExtractDataFileChecked).
struct Request {
    bool noChange = false;
    bool checked = false;
};

bool bodyInContainer(const char* ctype) {
    return std::strcmp(ctype, CONTENT_EMBEDDED) == 0 || std::strcmp(ctype, CONTENT_EMBEDDED_BASE64) == 0;
}

void learnt(TessarkExtractInfo* pInfo, const char* ctype, long size) {
    if (!pInfo) return;
    pInfo->bFound = 1;
    sax::copyField(pInfo->szContentType, sizeof(pInfo->szContentType), ctype);
    pInfo->nSize = size;
}

// The refusals of a checked extraction of a data file that was found, once
// the whole container has been read.
int checkFound(const Request& req, const char* ctype, long size, long length, TessarkExtractInfo* pInfo) {
    if (!req.checked) return ERR_OK;
    if (!bodyInContainer(ctype)) {
        if (pInfo) pInfo->nRefused = TSRK_EXTRACT_NO_BODY;
        TSRK_RETURN_ERROR(ERR_BAD_DATAFILE_CONTENT_TYPE, "(the data file's contents are in the container)");
    }
    if (!req.noChange && length != size) {
        if (pInfo) pInfo->nRefused = TSRK_EXTRACT_SIZE_MISMATCH;
        TSRK_RETURN_ERROR(ERR_XML_PARSE, "(the decoded body is as long as the data file's Size)");
    }
    return ERR_OK;
}

// Writes what a loaded container caches for the data file; `used` tells
// whether there was anything.
int writeCached(SignedDoc* pSigDoc, const char* szDataFileName, const char* szDocId, const Request& req, bool& used,
                TessarkExtractInfo* pInfo) {
    used = false;
    if (!pSigDoc) return ERR_OK;
    DataFile* pDf = getDataFileWithId(pSigDoc, szDocId);
    if (!pDf || !pDf->mbufContent.pMem || pDf->mbufContent.nLen <= 0) return ERR_OK;
    // An XML body is cached as the reader rebuilt it from the parse
    // (references resolved, CDATA as text, quotes normalised): the body as
    // the container has it comes from the container file itself.
    if (pDf->szContentType && std::strcmp(pDf->szContentType, CONTENT_EMBEDDED) == 0) return ERR_OK;
    const void* data = pDf->mbufContent.pMem;
    long len = pDf->mbufContent.nLen;
    std::string decoded;
    const bool base64 = pDf->szContentType && std::strcmp(pDf->szContentType, CONTENT_EMBEDDED_BASE64) == 0;
    if (!base64) return ERR_OK;
    if (!req.noChange) {
        // Decoded as every reader decodes a body.
        TSRK_RETURN_IF_ERR(sax::decodeBase64Text(static_cast<const char*>(data), len, decoded));
        data = decoded.data();
        len = static_cast<long>(decoded.size());
    }
    used = true;
    learnt(pInfo, pDf->szContentType, pDf->nSize);
    if (pInfo) pInfo->nWritten = len;
    TSRK_RETURN_IF_ERR(checkFound(req, pDf->szContentType, pDf->nSize, len, pInfo));
    tsrkDebug(3, "tsrkExtractDataFile", "Using cached data: %ld bytes", len);
    Output out;
    TSRK_RETURN_IF_ERR(out.open(szDataFileName));
    if (len > 0 && BIO_write(out.bio(), data, static_cast<int>(len)) != static_cast<int>(len))
        TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(fwrite(szDataFileName))");
    TSRK_RETURN_IF_ERR(out.commit());
    return ERR_OK;
}

// Both entries: the cache of a loaded container, else one reading of the
// container file with the body streamed to the output.
int extract(SignedDoc* pSigDoc, const char* szFileName, const char* szDataFileName, const char* szDocId,
            const char* szCharset, const Request& req, TessarkExtractInfo* pInfo) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(szDataFileName);
    TSRK_RETURN_IF_NULL_PARAM(szDocId);
    TSRK_RETURN_IF_NULL_PARAM(szCharset);
    clearErrors();
    tsrkDebug(3, "tsrkExtractDataFile", "SigDoc: %s, docid: %s, tessark: %s, file: %s, charset: %s",
              pSigDoc ? "OK" : "NULL", szDocId, szFileName, szDataFileName, szCharset);
    try {
        bool used = false;
        TSRK_RETURN_IF_ERR(writeCached(pSigDoc, szDataFileName, szDocId, req, used, pInfo));
        if (used) return ERR_OK;
        // The container must be readable before an output is made.
        {
            std::vector<char> name;
            TSRK_RETURN_IF_ERR(sax::convertName(szFileName, name));
            FilePtr in(std::fopen(name.data(), "rb"));
            if (!in) {
                tsrkDebug(1, "tsrkExtractDataFile", "Error reading file: %s", szFileName);
                TSRK_RETURN_ERROR(ERR_FILE_READ, "(fopen(szFileName))");
            }
        }
        Output out;
        TSRK_RETURN_IF_ERR(out.open(szDataFileName));
        tessark::sax::t_debugLevel = tessark::configLookupInt("DEBUG_LEVEL", 1);
        sax::WantedDataFile wanted;
        wanted.checkOtherBodies = req.checked;
        int err = sax::extractFromContainer(szFileName, szDocId, req.noChange ? 1 : 0, nullptr, out.bio(), &wanted);
        const long length = static_cast<long>(BIO_number_written(out.bio()));
        if (wanted.found) learnt(pInfo, wanted.contentType, wanted.size);
        if (pInfo) pInfo->nWritten = length;
        if (!err && wanted.found) err = checkFound(req, wanted.contentType, wanted.size, length, pInfo);
        if (!err) err = out.commit();
        tsrkDebug(3, "tsrkExtractDataFile", "Extracted DF: %s to %s result: %d", szDocId, szDataFileName, err);
        return err;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

}  // namespace

int tsrkExtractDataFile(SignedDoc* pSigDoc, const char* szFileName, const char* szDataFileName, const char* szDocId,
                        const char* szCharset) {
    Request req;
    req.noChange = szCharset && std::strcmp(szCharset, "NO-CHANGE") == 0;
    return extract(pSigDoc, szFileName, szDataFileName, szDocId, szCharset, req, nullptr);
}

int tsrkExtractDataFileChecked(SignedDoc* pSigDoc, const char* szFileName, const char* szDataFileName,
                               const char* szDocId, const char* szCharset, TessarkExtractInfo* pInfo) {
    if (pInfo) std::memset(pInfo, 0, sizeof(*pInfo));
    Request req;
    req.noChange = szCharset && std::strcmp(szCharset, "NO-CHANGE") == 0;
    req.checked = true;
    return extract(pSigDoc, szFileName, szDataFileName, szDocId, szCharset, req, pInfo);
}

int tsrkSaxExtractDataFile(SignedDoc* pSigDoc, const char* szFileName, const char* szDataFileName,
                           const char* szDocId, const char* szCharset) {
    return tsrkExtractDataFile(pSigDoc, szFileName, szDataFileName, szDocId, szCharset);
}
