// The container writer: the XML declaration and root element, one DataFile
// element per data file (with its digest over the canonical element), the
// Signature elements, and the in-memory form. Its entry points, which take
// over data files from an old container, sit in the reader layer
// (read/TessarkGenRewrite.cpp).
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkGen.h>
#include <tessark/TessarkLib.h>

#include <libxml/encoding.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/Base64.h"
#include "internal/Errors.h"
#include "internal/FileName.h"
#include "internal/Owners.h"
#include "internal/ReplacingFile.h"
#include "internal/Sha1.h"
#include "internal/Sha1Worker.h"
#include "model/ObjModel.h"
#include "write/ContainerWriter.h"

namespace {

using tessark::isVersion;

constexpr size_t kBlock = 2048;           // read blocks of data file content
constexpr size_t kFilenameAttr = 200;     // Filename attribute: at most 199 characters
constexpr size_t kStartTagBuf = 300;      // formatted start tag: at most 299
constexpr size_t kStreamBuf = 256 * 1024; // stdio buffer of the output stream
// Bodies are read in large blocks (a whole number of 48-byte Base64 lines)
// straight into our buffers.
constexpr size_t kBase64Block = 48 * 21845;  // about 1 MiB
constexpr size_t kCopyBlock = 1024 * 1024;
const char kEndTag[] = "</DataFile>";     // 11 bytes
constexpr size_t kEndTagLen = sizeof(kEndTag) - 1;
const char kXmlDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

const char* orEmpty(const char* s) { return s ? s : ""; }

bool equals(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

bool hasBytes(const TessarkMemBuf& b) { return b.pMem && b.nLen > 0; }

// Base64 of a buffer with a line feed after every line, the last one too
// (the form of tsrkEncodeBase64); "" for an empty buffer.
int base64Lines(const TessarkMemBuf& src, std::string& out) {
    out.clear();
    if (!hasBytes(src)) return ERR_OK;
    tessark::MemBuf b64;
    int err = tsrkEncodeBase64(&src, b64.get());
    if (err == ERR_OK) out.assign(static_cast<const char*>(b64->pMem), static_cast<size_t>(b64->nLen));
    return err;
}

// Every so many bytes written, the disk is asked to start writing them: the
// new file is synced to disk before it replaces its target, and a long
// body's writing then overlaps the copying instead of following it.
constexpr size_t kWritebackStep = 8 * 1024 * 1024;

// Where the text of a container goes: an open file, a memory buffer, or
// both. The first failure is kept.
struct Sink {
    FILE* file = nullptr;
    TessarkMemBuf* mem = nullptr;
    size_t sinceWriteback = 0;

    int toFile(const void* data, size_t len) {
        if (!file || len == 0) return ERR_OK;
        TSRK_RETURN_IF_NOT(std::fwrite(data, 1, len, file) == len, ERR_FILE_WRITE);
        sinceWriteback += len;
        if (sinceWriteback >= kWritebackStep) startWriteback();
        return ERR_OK;
    }
    // Only a hint: a file that cannot take it (a pipe) is written as before.
    void startWriteback() {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
        if (std::fflush(file) == 0) {
            const off_t end = ::ftello(file);
            const off_t len = static_cast<off_t>(sinceWriteback);
            if (end >= len) (void)::sync_file_range(::fileno(file), end - len, len, SYNC_FILE_RANGE_WRITE);
        }
#endif
        sinceWriteback = 0;
    }
    int toMem(const void* data, size_t len) {
        if (!mem || len == 0) return ERR_OK;
        return tsrkMemAppendData(mem, data, static_cast<long>(len));
    }
    int both(const void* data, size_t len) {
        int err = toFile(data, len);
        int err2 = toMem(data, len);
        return err ? err : err2;
    }
    int both(const std::string& s) { return both(s.data(), s.size()); }
};

// The Filename attribute value: the simple name with "&", '"' and "<"
// written as entities, mapped to the older file-name letters before version 1.3.
int filenameAttribute(const SignedDoc* pSigDoc, const DataFile* pDataFile, std::string& out) {
    const char* simple = pDataFile->szFileName ? getSimpleFileName(pDataFile->szFileName) : "";
    if (!simple) simple = "";
    std::string escaped;
    // "&", '"' and "<" cannot stand in an attribute value as they are.
    for (const char* p = simple; *p; p++) {
        if (*p == '&')
            escaped += "&amp;";
        else if (*p == '"')
            escaped += "&quot;";
        else if (*p == '<')
            escaped += "&lt;";
        else
            escaped += *p;
    }
    TSRK_RETURN_IF_NOT(escaped.size() < kFilenameAttr, ERR_BUF_LEN);
    if (isVersion(pSigDoc, "1.0") || isVersion(pSigDoc, "1.1") || isVersion(pSigDoc, "1.2")) {
        char mapped[kFilenameAttr] = {0};
        TSRK_RETURN_IF_ERR(convFNameToWin(escaped.c_str(), mapped, sizeof(mapped)));
        escaped = mapped;
    }
    out = escaped;
    return ERR_OK;
}

// The value of the DigestValue attribute of a "HASHCODE" element and of
// every "1.0" element: the digest the signatures refer to. The detached
// digest holds it once the element has been read or written; before that
// the data file's own digest does, and it is kept in the detached digest
// from now on, because writing the element replaces the own digest by the
// element's digest.
int digestAttributeValue(DataFile* pDataFile, std::string& out) {
    if (!hasBytes(pDataFile->mbufDetachedDigest) && hasBytes(pDataFile->mbufDigest)) {
        TSRK_RETURN_IF_ERR(tsrkDataFile_SetDetachedDigestValue(
            pDataFile, static_cast<const unsigned char*>(pDataFile->mbufDigest.pMem), pDataFile->mbufDigest.nLen));
    }
    return base64Lines(pDataFile->mbufDetachedDigest, out);
}

// The file-form start tag without its closing ">"; `withDigest` tells
// whether it already carries DigestType and DigestValue.
int buildStartTag(const SignedDoc* pSigDoc, DataFile* pDataFile, std::string& tag, bool& withDigest) {
    std::string fname;
    TSRK_RETURN_IF_ERR(filenameAttribute(pSigDoc, pDataFile, fname));
    const bool v10 = isVersion(pSigDoc, "1.0");
    const bool hashcode = equals(pDataFile->szContentType, CONTENT_HASHCODE);
    const bool detached = equals(pDataFile->szContentType, CONTENT_DETATCHED);
    char buf[kStartTagBuf];
    int n = std::snprintf(buf, sizeof(buf), "<DataFile ContentType=\"%s\" Filename=\"%s\" Id=\"%s\" MimeType=\"%s\" Size=\"%ld\"",
                          orEmpty(pDataFile->szContentType), fname.c_str(), orEmpty(pDataFile->szId),
                          orEmpty(pDataFile->szMimeType), pDataFile->nSize);
    TSRK_RETURN_IF_NOT(n >= 0 && static_cast<size_t>(n) < sizeof(buf), ERR_BUF_LEN);
    tag.assign(buf, static_cast<size_t>(n));
    withDigest = v10 || hashcode || detached;
    if (withDigest) {
        std::string b64;
        if (v10 || hashcode)
            TSRK_RETURN_IF_ERR(digestAttributeValue(pDataFile, b64));
        else
            TSRK_RETURN_IF_ERR(base64Lines(pDataFile->mbufDetachedDigest, b64));
        const std::string extra =
            std::string(" DigestType=\"") + orEmpty(pDataFile->szDigestType) + "\" DigestValue=\"" + b64 + "\"";
        TSRK_RETURN_IF_NOT(tag.size() + extra.size() < kStartTagBuf, ERR_BUF_LEN);
        tag += extra;
    }
    for (int i = 0; i < pDataFile->nAttributes; i++) {
        if (!pDataFile->pAttNames || !pDataFile->pAttValues || !pDataFile->pAttNames[i]) continue;
        char* escaped = nullptr;
        TSRK_RETURN_IF_ERR(escapeXMLSymbols(orEmpty(pDataFile->pAttValues[i]), -1, &escaped));
        tessark::MallocPtr owner(escaped);
        tag += std::string(" ") + pDataFile->pAttNames[i] + "=\"" + escaped + "\"";
    }
    if (!isVersion(pSigDoc, "1.0") && !isVersion(pSigDoc, "1.1") && !isVersion(pSigDoc, "1.2"))
        tag += " xmlns=\"" TSRK_NAMESPACE_1_3 "\"";
    return ERR_OK;
}

// The in-memory (hash-code) form of an element whose file-form start tag
// (without ">") is `tag`.
int memoryElement(const std::string& tag, bool withDigest, const unsigned char* digest, bool haveDigest,
                  std::string& out) {
    const std::string key = "ContentType=\"";
    size_t at = tag.find(key);
    TSRK_RETURN_IF_NOT(at != std::string::npos, ERR_FILE_READ);
    size_t close = tag.find('"', at + key.size());
    TSRK_RETURN_IF_NOT(close != std::string::npos, ERR_FILE_READ);
    out = "<DataFile ContentType=\"HASHCODE\"" + tag.substr(close + 1);
    if (!withDigest) {
        // Only the file forms without a digest get one here: an attribute
        // is never written twice.
        std::string b64;
        if (haveDigest) {
            TessarkMemBuf d = {const_cast<unsigned char*>(digest), DIGEST_SHA1_LEN};
            TSRK_RETURN_IF_ERR(base64Lines(d, b64));
            if (!b64.empty() && b64.back() == '\n') b64.pop_back();
        }
        out += " DigestType=\"sha1\" DigestValue=\"" + b64 + "\"";
    }
    out += ">";
    out += kEndTag;
    return ERR_OK;
}

// At debug level 4 the texts that are digested are logged and kept in the
// debug file "df-data0.txt" (the Base64 body of a data file is not: it may
// be gigabytes long).
void traceText(const char* func, const char* what, const char* text, size_t len) {
    tsrkDebug(4, func, "%s: '%.*s'", what, static_cast<int>(len > 2000 ? 2000 : len), text);
    TessarkMemBuf b = {const_cast<char*>(text), static_cast<long>(len)};
    tsrkDebugWriteFile(4, "df-data0.txt", &b);
}

// The digest of a data file element, whose body may be gigabytes long:
// digested at once for its first kHandOver bytes, then on a second thread
// (Sha1Worker) while this one reads and writes the body. The same digest
// either way.
class ElementDigest {
public:
    static constexpr size_t kHandOver = 4 * 1024 * 1024;

    ElementDigest() : ctx_(EVP_MD_CTX_new()) {
        ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), tessark::sha1Md(), nullptr) == 1;
    }
    bool ok() const { return ok_; }
    bool update(const void* data, size_t len) {
        if (!ok_) return false;
        if (!worker_ && total_ + len > kHandOver) {
            worker_.reset(new tessark::Sha1Worker(std::move(ctx_)));
            ok_ = worker_->ok();
        }
        if (worker_) return ok_ = ok_ && worker_->update(data, len);
        total_ += len;
        return ok_ = EVP_DigestUpdate(ctx_.get(), data, len) == 1;
    }
    bool finish(unsigned char* out) {
        if (!ok_) return false;
        ok_ = false;
        if (worker_) return worker_->finish(out);
        unsigned int n = 0;
        return EVP_DigestFinal_ex(ctx_.get(), out, &n) == 1 && n == DIGEST_SHA1_LEN;
    }

private:
    tessark::EvpMdCtxPtr ctx_;
    std::unique_ptr<tessark::Sha1Worker> worker_;
    size_t total_ = 0;
    bool ok_ = false;
};

// Streams the content of a data file of type "EMBEDDED_BASE64" in one pass:
// each block read is encoded to Base64 lines of 64 characters, each with a
// line feed, digested and written before the next is read.
int streamBase64(FILE* in, ElementDigest& sha, Sink& out) {
    // A small file gets buffers of its own size (one more byte, so that the
    // read that finds its end needs no second round): a container of many
    // small files does not clear a megabyte of buffers per file.
    size_t blockSize = kBase64Block;
    struct stat st {};
    if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<unsigned long long>(st.st_size) < kBase64Block)
        blockSize = static_cast<size_t>(st.st_size) + 1;
    std::vector<unsigned char> block(blockSize);
    std::vector<char> text(tessark::Base64LineEncoder::maxUpdateOutput(blockSize));
    tessark::Base64LineEncoder enc;
    auto emit = [&](size_t n) {
        if (n == 0) return ERR_OK;
        if (!sha.update(text.data(), n)) TSRK_RETURN_ERROR(ERR_DOC_DIGEST, "");
        return out.toFile(text.data(), n);
    };
    int err = ERR_OK;
    size_t n;
    while (err == ERR_OK && (n = std::fread(block.data(), 1, block.size(), in)) > 0)
        err = emit(enc.update(block.data(), n, text.data()));
    if (err == ERR_OK && std::ferror(in)) {
        TSRK_SET_ERROR(ERR_FILE_READ);
        err = ERR_FILE_READ;
    }
    if (err == ERR_OK) err = emit(enc.finish(text.data()));
    return err;
}

// Reads "EMBEDDED" content into the element text (and the file), converted
// to UTF-8 from the data file's character set.
int readEmbedded(FILE* in, const char* charset, std::string& elem, Sink& out) {
    unsigned char block[kBlock];
    unsigned char utf8[kBlock * 2];
    int result = ERR_OK;
    size_t n;
    while ((n = std::fread(block, 1, sizeof(block), in)) > 0) {
        const unsigned char* text = block;
        size_t len = n;
        if (equals(charset, "UTF-8")) {
            // copied unchanged
        } else if (equals(charset, "ISO-8859-1")) {
            int outlen = sizeof(utf8), inlen = static_cast<int>(n);
            if (isolat1ToUTF8(utf8, &outlen, block, &inlen) < 0 || inlen != static_cast<int>(n)) {
                TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "");
            }
            text = utf8;
            len = static_cast<size_t>(outlen);
        } else {
            TSRK_RECORD(ERR_UNSUPPORTED_CHARSET, "(charset is UTF-8 or ISO-8859-1)");
            if (!result) result = ERR_UNSUPPORTED_CHARSET;
            continue;
        }
        elem.append(reinterpret_cast<const char*>(text), len);
        int err = out.toFile(text, len);
        if (err) return err;
    }
    if (std::ferror(in)) TSRK_RETURN_ERROR(ERR_FILE_READ, "");
    return result;
}

// True when the first line of "EMBEDDED" content (at most 299 characters)
// holds an XML declaration, which the element cannot carry. The stream is
// put back at its start.
bool firstLineHasXmlDeclaration(FILE* in) {
    char line[300] = {0};
    const bool read = std::fgets(line, sizeof(line), in) != nullptr;
    std::rewind(in);
    return read && std::strstr(line, "<?xml") != nullptr;
}

// A data file taken over from an old container: where its content comes
// from, and the error of copying it (which ends the writing).
struct OldBody {
    tessark::OldBodies* bodies = nullptr;
    int err = ERR_OK;
};

// The canonical start tag of a data file element (without its end tag),
// from the start tag `tag` (with its ">"); false when it does not
// canonicalize.
bool canonicalStartTag(const std::string& tag, std::string& out) {
    const std::string empty = tag + kEndTag;
    tessark::MallocPtr canon(canonicalizeXML(empty.data(), static_cast<int>(empty.size())));
    const char* c = static_cast<const char*>(canon.get());
    if (!c || std::strlen(c) < kEndTagLen) return false;
    out.assign(c, std::strlen(c) - kEndTagLen);
    return true;
}

int generateDataFile(SignedDoc* pSigDoc, DataFile* pDataFile, const char* szDataFile, FILE* hFile,
                     TessarkMemBuf* pMBufXML, OldBody* old = nullptr) {
    static const char* const func = "generateDataFileXML";
    // Names beyond the element's limits: nothing is written.
    TSRK_RETURN_IF_NOT(!pDataFile->szFileName || tessark::fileNameFits(pDataFile->szFileName), ERR_BUF_LEN);
    std::string tagOpen;
    bool withDigest = false;
    TSRK_RETURN_IF_ERR(buildStartTag(pSigDoc, pDataFile, tagOpen, withDigest));
    const std::string tag = tagOpen + ">";
    Sink out{hFile, nullptr};
    int firstErr = out.toFile(tag.data(), tag.size());

    const bool base64 = equals(pDataFile->szContentType, CONTENT_EMBEDDED_BASE64);
    ElementDigest sha;
    TSRK_RETURN_IF_NOT(sha.ok(), ERR_DOC_DIGEST);
    std::string elem;
    bool digestOk = true;
    std::string canonTag;
    if (base64) {
        if (!canonicalStartTag(tag, canonTag)) {
            TSRK_RECORD(ERR_NULL_POINTER, "Null pointer exception");
            if (!firstErr) firstErr = ERR_NULL_POINTER;
            digestOk = false;
        } else {
            traceText(func, "sha1 initial update", canonTag.data(), canonTag.size());
            if (!sha.update(canonTag.data(), canonTag.size())) digestOk = false;
        }
    } else {
        elem = tag;
    }

    std::string ownName;
    if (pDataFile->szFileName) tessark::convertFileName(pDataFile->szFileName, ownName);
    int contentErr = ERR_OK;
    // The element content of the old container, as it stands there.
    auto takeContent = [&](const void* data, size_t n) -> int {
        if (base64) {
            if (!sha.update(data, n)) digestOk = false;
        } else {
            elem.append(static_cast<const char*>(data), n);
        }
        return out.toFile(data, n);
    };
    // A body copied from the old container must be the one the model's
    // digest was made from (the file may have changed since it was read):
    // the element written, or the element as the old container holds it
    // (when the model's attributes changed since), has that digest.
    // Version 1.0 keeps the digest of the document instead, and a data
    // file without a body has none to check.
    const bool checkOld = old && hasBytes(pDataFile->mbufDigest) && pDataFile->mbufDigest.nLen == DIGEST_SHA1_LEN &&
                          !isVersion(pSigDoc, "1.0") &&
                          (base64 || equals(pDataFile->szContentType, CONTENT_EMBEDDED));
    unsigned char expected[DIGEST_SHA1_LEN] = {0};
    if (checkOld) std::memcpy(expected, pDataFile->mbufDigest.pMem, DIGEST_SHA1_LEN);
    std::string oldTag;
    bool oldTagKnown = false;
    // The digest of the old element when its canonical start tag is not ours.
    std::unique_ptr<tessark::Sha1> oldSha;
    if (old) {
        // Copied from the old container straight into this one.
        tessark::OldBodySink sink;
        sink.start = [&](const std::string& startTag) -> int {
            oldTag = startTag;
            oldTagKnown = !startTag.empty();
            // An empty element's tag, as the start tag of the element written.
            if (oldTag.size() >= 2 && oldTag.compare(oldTag.size() - 2, 2, "/>") == 0) oldTag.replace(oldTag.size() - 2, 2, ">");
            if (!checkOld || !oldTagKnown || !base64) return ERR_OK;
            std::string canonOld;
            if (!canonicalStartTag(oldTag, canonOld))
                TSRK_RETURN_ERROR(ERR_NULL_POINTER, "(canonicalizeXML(DataFile start tag))");
            if (canonOld == canonTag) return ERR_OK;
            oldSha.reset(new tessark::Sha1);
            if (!oldSha->ok() || !oldSha->update(canonOld.data(), canonOld.size()))
                TSRK_RETURN_ERROR(ERR_DOC_DIGEST, "(EVP_DigestInit_ex(sha1))");
            return ERR_OK;
        };
        sink.data = [&](const void* data, size_t n) -> int {
            if (oldSha && !oldSha->update(data, n)) TSRK_RETURN_ERROR(ERR_DOC_DIGEST, "(EVP_DigestUpdate(sha1))");
            return takeContent(data, n);
        };
        TSRK_RETURN_IF_NOT(old->bodies, ERR_NULL_PARAM);
        old->err = old->bodies->copy(pDataFile, sink);
        if (old->err) return old->err;
    } else if (ownName != szDataFile) {
        // A saved copy of the element content of the old container.
        tessark::FilePtr in = tessark::openFile(szDataFile, "rb");
        if (!in) {
            contentErr = ERR_FILE_READ;
        } else {
            tsrkDebug(4, func, "Opened FILE: %s", szDataFile);
            std::setvbuf(in.get(), nullptr, _IONBF, 0);
            std::vector<unsigned char> block(kCopyBlock);
            size_t n;
            while ((n = std::fread(block.data(), 1, block.size(), in.get())) > 0) {
                int err = takeContent(block.data(), n);
                if (err) {
                    contentErr = err;
                    break;
                }
            }
            tsrkDebug(4, func, "Closed FILE: %s", szDataFile);
        }
    } else if (base64 || equals(pDataFile->szContentType, CONTENT_EMBEDDED)) {
        tessark::FilePtr in = tessark::openFile(szDataFile, "rb");
        if (!in) {
            contentErr = ERR_FILE_READ;
        } else {
            tsrkDebug(4, func, "Opened FILE: %s", szDataFile);
            if (base64) {
                // Read in large blocks straight into the encoder's buffer.
                std::setvbuf(in.get(), nullptr, _IONBF, 0);
            } else {
                std::setvbuf(in.get(), nullptr, _IOFBF, kStreamBuf);
            }
            if (base64)
                contentErr = streamBase64(in.get(), sha, out);
            else if (firstLineHasXmlDeclaration(in.get()))
                contentErr = ERR_XML_DECLARATION;
            else
                contentErr = readEmbedded(in.get(), pDataFile->szCharset, elem, out);
            tsrkDebug(4, func, "Closed FILE: %s", szDataFile);
        }
    }

    unsigned char digest[DIGEST_SHA1_LEN] = {0};
    int err = setString(&pDataFile->szDigestType, "sha1", -1);
    if (err && !firstErr) firstErr = err;
    if (base64) {
        if (!digestOk || !sha.update(kEndTag, kEndTagLen) || !sha.finish(digest)) digestOk = false;
    } else {
        elem += kEndTag;
        tessark::MallocPtr canon(canonicalizeXML(elem.data(), static_cast<int>(elem.size())));
        const char* c = static_cast<const char*>(canon.get());
        if (!c) {
            TSRK_RECORD(ERR_NULL_POINTER, "Null pointer exception");
            if (!firstErr) firstErr = ERR_NULL_POINTER;
            digestOk = false;
        } else {
            traceText(func, "CANONICAL XML", c, std::strlen(c));
            if (!tessark::sha1Bytes(c, std::strlen(c), digest)) digestOk = false;
        }
    }
    if (checkOld && oldTagKnown && digestOk && std::memcmp(digest, expected, DIGEST_SHA1_LEN) != 0) {
        unsigned char oldDigest[DIGEST_SHA1_LEN] = {0};
        bool same = false;
        if (base64) {
            same = oldSha && oldSha->update(kEndTag, kEndTagLen) && oldSha->finish(oldDigest) &&
                   std::memcmp(oldDigest, expected, DIGEST_SHA1_LEN) == 0;
        } else if (elem.size() >= tag.size() + kEndTagLen) {
            const std::string oldElem = oldTag + elem.substr(tag.size());
            tessark::MallocPtr canon(canonicalizeXML(oldElem.data(), static_cast<int>(oldElem.size())));
            const char* c = static_cast<const char*>(canon.get());
            same = c && tessark::sha1Bytes(c, std::strlen(c), oldDigest) &&
                   std::memcmp(oldDigest, expected, DIGEST_SHA1_LEN) == 0;
        }
        if (!same) {
            tsrkDebug(3, func, "DF: %s in %s is not the data file that was read", orEmpty(pDataFile->szId),
                      orEmpty(pDataFile->szFileName));
            TSRK_RECORD(ERR_DOC_DIGEST, "(the data file copied from the old container is the one that was read)");
            old->err = ERR_DOC_DIGEST;
            return ERR_DOC_DIGEST;
        }
    }
    if (digestOk && isVersion(pSigDoc, "1.0") && hasBytes(pDataFile->mbufDetachedDigest)) {
        // A "1.0" data file is signed and read back by the digest of the
        // document, which its DigestValue attribute carries: the model keeps
        // that digest, so that it still matches the signatures over it and a
        // signature added later refers to what a reader recomputes.
        err = tsrkDataFile_SetDigestValue(pDataFile, static_cast<const unsigned char*>(pDataFile->mbufDetachedDigest.pMem),
                                          pDataFile->mbufDetachedDigest.nLen);
        if (err && !firstErr) firstErr = err;
    } else if (digestOk) {
        err = tsrkDataFile_SetDigestValue(pDataFile, digest, DIGEST_SHA1_LEN);
        if (err && !firstErr) firstErr = err;
        std::string b64;
        TessarkMemBuf d = {digest, DIGEST_SHA1_LEN};
        base64Lines(d, b64);
        tsrkDebug(4, func, "DF: %s digest: %s", orEmpty(pDataFile->szId), b64.c_str());
    } else if (!firstErr) {
        TSRK_SET_ERROR(ERR_DOC_DIGEST);
        firstErr = ERR_DOC_DIGEST;
    }
    err = out.toFile(kEndTag, kEndTagLen);
    if (err && !firstErr) firstErr = err;
    if (pMBufXML) {
        std::string mem;
        err = memoryElement(tagOpen, withDigest, digest, digestOk, mem);
        if (!err) err = tsrkMemAppendData(pMBufXML, mem.data(), static_cast<long>(mem.size()));
        if (err && !firstErr) firstErr = err;
    }
    if (contentErr) {
        if (contentErr == ERR_FILE_READ) TSRK_RECORD(ERR_FILE_READ, "(hDataFile = fopen(szDataFile, \"rb\"))");
        // Embedded XML with its own declaration would make the container
        // ill-formed: that, not the failed digest, is the error to report.
        if (contentErr == ERR_XML_DECLARATION) {
            TSRK_RECORD(ERR_XML_DECLARATION, "(embedded content without an XML declaration)");
            return ERR_XML_DECLARATION;
        }
        if (!firstErr) firstErr = contentErr;
    }
    return firstErr;
}

bool isFromOldContainer(const DataFile* pDataFile) {
    const char* n = pDataFile->szFileName;
    return n && !std::strchr(n, '/') && !std::strchr(n, '\\');
}

bool isIncomplete(const SignatureInfo* pSig) {
    return !pSig || !pSig->pSigValue || !hasBytes(pSig->pSigValue->mbufSignatureValue);
}

}  // namespace

namespace tessark {

int writeContainer(SignedDoc* pSigDoc, const char* szOldFile, const char* szSigDocFile, TessarkMemBuf* pMBufXML,
                   OpenOldBodies openOld) {
    static const char* const func = "createSignedXMLDoc";
    const int nFiles = pSigDoc->nDataFiles;
    tsrkDebug(3, func, "Old file: %s new file: %s mbuf: %s, DFs: %d", orEmpty(szOldFile),
              szSigDocFile ? szSigDocFile : "NULL", pMBufXML ? "Y" : "N", nFiles);
    const bool haveOld = szOldFile && checkFileExists(szOldFile);
    // What the caller's buffer held before this container was appended.
    const bool memHadBlock = pMBufXML && pMBufXML->pMem;
    const long memStart = pMBufXML ? pMBufXML->nLen : 0;
    // The data files taken over from the old container, in their order:
    // their bodies are read in one pass over it.
    std::unique_ptr<OldBodies> oldBodies;
    if (haveOld) {
        std::vector<DataFile*> planned;
        for (int i = 0; i < nFiles; i++) {
            DataFile* pDf = pSigDoc->pDataFiles ? pSigDoc->pDataFiles[i] : nullptr;
            if (pDf && isFromOldContainer(pDf)) planned.push_back(pDf);
        }
        if (!planned.empty()) {
            TSRK_RETURN_IF_NOT(openOld, ERR_NULL_PARAM);
            oldBodies = openOld(pSigDoc, szOldFile, std::move(planned));
            if (!oldBodies) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "(old container)");
        }
    }

    // The container goes to a new file that takes the target's place only
    // when everything was written: a failure leaves the target untouched.
    tessark::ReplacingFile file;
    if (szSigDocFile) {
        std::string name;
        TSRK_RETURN_IF_ERR(tessark::convertFileName(szSigDocFile, name));
        TSRK_RETURN_IF_ERR(file.open(name.c_str()));
        std::setvbuf(file.get(), nullptr, _IOFBF, kStreamBuf);
    }
    Sink out{file.get(), pMBufXML};
    int firstErr = ERR_OK;
    auto keep = [&firstErr](int err) {
        if (err && !firstErr) firstErr = err;
    };
    // A container that cannot be copied ends the writing, and leaves the
    // target and the buffer as they were.
    auto abandon = [&](int err) {
        if (file.get()) file.discard();
        if (pMBufXML) {
            if (!memHadBlock) {
                tsrkMemBuf_free(pMBufXML);
            } else if (pMBufXML->pMem) {
                pMBufXML->nLen = memStart;
                static_cast<char*>(pMBufXML->pMem)[memStart] = 0;
            }
        }
        return err;
    };

    std::string root = std::string("<SignedDoc format=\"") + orEmpty(pSigDoc->szFormat) + "\" version=\"" +
                       orEmpty(pSigDoc->szFormatVer) + "\"";
    if (!isVersion(pSigDoc, "1.0") && !isVersion(pSigDoc, "1.1") && !isVersion(pSigDoc, "1.2"))
        root += " xmlns=\"" TSRK_NAMESPACE_1_3 "\"";
    root += ">\n";
    keep(out.both(kXmlDecl, sizeof(kXmlDecl) - 1));
    keep(out.both(root));

    for (int i = 0; i < nFiles; i++) {
        DataFile* pDf = pSigDoc->pDataFiles ? pSigDoc->pDataFiles[i] : nullptr;
        if (!pDf) {
            TSRK_RECORD(ERR_NULL_POINTER, "(pDataFile)");
            keep(ERR_NULL_POINTER);
            continue;
        }
        std::string source;
        if (haveOld && isFromOldContainer(pDf)) {
            tsrkDebug(3, func, "Copy DataFile: %s from: %s", orEmpty(pDf->szId), szOldFile);
            OldBody oldBody;
            oldBody.bodies = oldBodies.get();
            const int err = generateDataFile(pSigDoc, pDf, orEmpty(pDf->szFileName), file.get(), pMBufXML, &oldBody);
            if (oldBody.err) return abandon(oldBody.err);
            keep(err);
            keep(out.both("\n", 1));
            continue;
        } else {
            TSRK_RETURN_IF_NULL_PARAM(pDf->szFileName);
            // A name too long to open is never cut: nothing more is written.
            std::string name;
            TSRK_RETURN_IF_ERR(tessark::convertFileName(pDf->szFileName, name));
            tsrkDebug(3, func, "Create new data file: %s", name.c_str());
            source = name;
        }
        keep(generateDataFileXML(pSigDoc, pDf, source.c_str(), file.get(), pMBufXML));
        keep(out.both("\n", 1));
    }

    // The rest of the old container is read too: a fault anywhere in it
    // fails the copy.
    if (oldBodies) {
        const int err = oldBodies->finish();
        oldBodies.reset();
        if (err) return abandon(err);
    }

    for (int i = 0; i < pSigDoc->nSignatures; i++) {
        SignatureInfo* pSig = pSigDoc->pSignatures ? pSigDoc->pSignatures[i] : nullptr;
        if (!pSig) {
            TSRK_RECORD(ERR_NULL_POINTER, "(pSigInfo)");
            keep(ERR_NULL_POINTER);
            continue;
        }
        if (hasBytes(pSig->mbufOrigContent)) {
            keep(out.both(pSig->mbufOrigContent.pMem, static_cast<size_t>(pSig->mbufOrigContent.nLen)));
        } else {
            tessark::MemBuf xml;
            int err = addSignatureInfoXML(xml.get(), pSigDoc, pSig);
            keep(err);
            if (xml->pMem) keep(out.both(xml->pMem, static_cast<size_t>(xml->nLen)));
        }
    }

    keep(out.toFile("</SignedDoc>", 12));
    if (file.get()) {
        tsrkDebug(3, func, "Closing FILE: %s", szSigDocFile);
        if (firstErr)
            file.discard();
        else
            keep(file.commit());
    }
    keep(out.toMem("</SignedDoc>", 12));
    return firstErr;
}

int checkFormat(const SignedDoc* pSigDoc) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc->szFormat);
    TSRK_RETURN_IF_NOT(equals(pSigDoc->szFormat, "ZT-XML") || equals(pSigDoc->szFormat, "TESSARK-XML"),
                       ERR_UNSUPPORTED_FORMAT);
    return ERR_OK;
}

}  // namespace tessark

int generateDataFileXML(SignedDoc* pSigDoc, DataFile* pDataFile, const char* szDataFile, FILE* hFile,
                        TessarkMemBuf* pMBufXML) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pDataFile);
    TSRK_RETURN_IF_NULL_PARAM(szDataFile);
    try {
        return generateDataFile(pSigDoc, pDataFile, szDataFile, hFile, pMBufXML);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int removeIncompleteSignatures(SignedDoc* pSigDoc) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    for (int i = 0; i < pSigDoc->nSignatures; i++) {
        SignatureInfo* pSig = pSigDoc->pSignatures[i];
        if (!isIncomplete(pSig)) continue;
        tessark::removePtr(pSigDoc->pSignatures, pSigDoc->nSignatures, i);
        if (pSig) SignatureInfo_free(pSig);
        break;
    }
    return ERR_OK;
}

int hasIncompleteSignatures(const SignedDoc* pSigDoc) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    for (int i = 0; i < pSigDoc->nSignatures; i++)
        if (isIncomplete(pSigDoc->pSignatures[i])) return ERR_INCOMPLETE_SIGNATURE;
    return ERR_OK;
}
