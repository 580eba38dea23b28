// SAX container reader: the reading engine, text collection and the data
// file handlers. The signature element handlers live in
// TessarkSAXParserSig.cpp, the SAX extractor in TessarkSAXExtract.cpp.
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkGen.h>
#include <tessark/TessarkLib.h>
#include <tessark/TessarkObj.h>
#include <tessark/TessarkSAXParser.h>
#include <tessark/TessarkStack.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "internal/ConfigAccess.h"
#include "internal/Sha1.h"
#include "internal/FileName.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "internal/Sha1.h"
#include "read/CanonicalStream.h"
#include "read/SaxShared.h"
#include "read/TagContents.h"

using namespace tessark;
using namespace tessark::sax;

// ---- Shared helpers ----

namespace tessark {
namespace sax {

thread_local xmlParserCtxtPtr t_parser = nullptr;
thread_local bool t_emptyElement = false;
thread_local bool t_emptyHint = false;
thread_local int t_debugLevel = 1;

xmlParserCtxtPtr createPushParser(xmlSAXHandlerPtr handler, void* userData, const char* chunk, int size,
                                  const char* fileName) {
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(handler, userData, chunk, size, fileName);
    if (!ctxt) return nullptr;
    // No network, no DTD loading, no entity substitution; the default
    // limits of depth and text sizes stay (no XML_PARSE_HUGE).
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
    ctxt->replaceEntities = 0;
    ctxt->loadsubset = 0;
    ctxt->validate = 0;
    return ctxt;
}

void finishPushParser(xmlParserCtxtPtr ctxt) {
    if (!ctxt) return;
    xmlParseChunk(ctxt, nullptr, 0, 1);
    // In SAX mode libxml2 keeps entity declarations in a document of its own
    // that the context does not free.
    if (ctxt->myDoc) {
        xmlFreeDoc(ctxt->myDoc);
        ctxt->myDoc = nullptr;
    }
}

bool startIsEmptyElement() {
    xmlParserCtxtPtr c = t_parser;
    if (!c) return t_emptyHint;
    if (!c->input || !c->input->cur || !c->input->end) return false;
    // The start handler runs before the parser consumes ">" or "/>".
    return c->input->cur < c->input->end && c->input->cur[0] == '/';
}

std::string attrText(const char* value) {
    std::string out;
    if (!value) return out;
    for (const char* p = value; *p; p++) {
        if (p[0] == '&' && std::strncmp(p, "&#38;", 5) == 0) {
            out += '&';
            p += 4;
        } else {
            out += *p;
        }
    }
    return out;
}

namespace {
int appendEscaped(TessarkMemBuf* pBuf, const char* text, long len, bool attr) {
    if (!pBuf) return ERR_NULL_PARAM;
    if (!text || len <= 0) return ERR_OK;
    long start = 0;
    for (long i = 0; i < len; i++) {
        const char* rep = canonicalEscape(text[i], attr);
        if (!rep) continue;
        // An attribute value's ampersand arrives as "&#38;".
        int skip = 0;
        if (text[i] == '&' && attr && i + 5 <= len && std::strncmp(text + i, "&#38;", 5) == 0) skip = 4;
        if (i > start) TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, text + start, i - start));
        TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, rep, -1));
        i += skip;
        start = i + 1;
    }
    if (len > start) TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, text + start, len - start));
    return ERR_OK;
}
}  // namespace

int appendText(TessarkMemBuf* pBuf, const char* text, long len) { return appendEscaped(pBuf, text, len, false); }
int appendAttrValue(TessarkMemBuf* pBuf, const char* text, long len) { return appendEscaped(pBuf, text, len, true); }

int appendStartTag(TessarkMemBuf* pBuf, const char* name, const char** atts, const char* nsAdd, bool empty) {
    TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, "<", 1));
    TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, name, -1));
    for (int i = 0; atts && atts[i]; i += 2) {
        const char* value = atts[i + 1] ? atts[i + 1] : "";
        TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, " ", 1));
        TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, atts[i], -1));
        TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, "=\"", 2));
        TSRK_RETURN_IF_ERR(appendAttrValue(pBuf, value, static_cast<long>(std::strlen(value))));
        TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, "\"", 1));
    }
    if (nsAdd) {
        TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, " xmlns=\"", -1));
        TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, nsAdd, -1));
        TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, "\"", 1));
    }
    return tsrkMemAppendData(pBuf, empty ? "/>" : ">", -1);
}

int appendPi(TessarkMemBuf* pBuf, const char* target, const char* data) {
    TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, "<?", 2));
    TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, target ? target : "", -1));
    if (data && *data) {
        TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, " ", 1));
        TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, data, -1));
    }
    return tsrkMemAppendData(pBuf, "?>", 2);
}

bool attributesWithinLimit(const char** atts) {
    for (int i = 0; atts && atts[i]; i += 2) {
        if (i / 2 >= TSRK_SAX_MAX_ATTRS) {
            refuseAttributeCount();
            return false;
        }
        if (atts[i + 1] && std::strlen(atts[i + 1]) > static_cast<size_t>(TSRK_SAX_MAX_ATTR_LEN)) {
            TSRK_RECORD(ERR_XML_PARSE, "(attribute values fit TSRK_SAX_MAX_ATTR_LEN)");
            return false;
        }
    }
    return true;
}

void refuseAttributeCount() {
    if (!hasUnreadErrors()) TSRK_RECORD(ERR_XML_PARSE, "(at most TSRK_SAX_MAX_ATTRS attributes on an element)");
}

bool formatVersionIs(const SigDocParse* pctx, const char* ver) {
    return pctx && pctx->pSigDoc && pctx->pSigDoc->szFormatVer && std::strcmp(pctx->pSigDoc->szFormatVer, ver) == 0;
}

bool guardStops() { return hasUnreadErrors() != 0; }

void emptyBuffer(TessarkMemBuf* pBuf) {
    // Keeps the block for the next piece: cheaper than freeing it for every
    // text callback of a long body.
    if (pBuf->pMem) static_cast<char*>(pBuf->pMem)[0] = 0;
    pBuf->nLen = 0;
}

int sha1(const void* data, size_t len, unsigned char* out20) {
    if (!tessark::sha1Bytes(data, len, out20)) TSRK_RETURN_ERROR(ERR_DOC_DIGEST, "(EVP_Digest(sha1))");
    return ERR_OK;
}

int canonicalDigest(const TessarkMemBuf* pText, unsigned char* out20) {
    if (!pText->pMem || pText->nLen <= 0 || pText->nLen > INT_MAX) {
        TSRK_RETURN_ERROR(ERR_NULL_POINTER, "(collected element text)");
    }
    // Digested as it is canonicalized, without a tree of the whole text (a
    // SignedInfo of many references made one many times its size).
    CanonicalStream canon;
    if (!canon.ok() || !canon.feed(static_cast<const char*>(pText->pMem), static_cast<size_t>(pText->nLen)) ||
        !canon.finish(out20))
        TSRK_RETURN_ERROR(ERR_NULL_POINTER, "(canonicalizeXML(collected element text))");
    return ERR_OK;
}

}  // namespace sax
}  // namespace tessark


// ---- Collection ----

namespace {

// Turns collection 1 (element data), 2 (signature) or 3 (signed part) on or
// off, emptying its buffer.
int setCollecting(SigDocParse* pctx, int nFlag, int bNoXml, char on) {
    switch (nFlag) {
        case 1:
            pctx->bCollectElemData = on;
            tsrkMemBuf_free(&pctx->mbufElemData);
            pctx->errcode = ERR_OK;
            break;
        case 2:
            pctx->bCollectSigData = on;
            tsrkMemBuf_free(&pctx->mbufSigData);
            pctx->errcode = ERR_OK;
            break;
        case 3:
            pctx->bCollectSigPartData = on;
            tsrkMemBuf_free(&pctx->mbufSigPartData);
            pctx->errcode = ERR_OK;
            break;
        default:
            break;
    }
    pctx->bNoXMLElemData = static_cast<char>(bNoXml ? 1 : 0);
    return pctx->errcode;
}

}  // namespace

int tsrkSaxParseStartCollecting(SigDocParse* pctx, int nFlag, int bNoXml) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    return setCollecting(pctx, nFlag, bNoXml, 1);
}

int tsrkSaxParseEndCollecting(SigDocParse* pctx, int nFlag, int bNoXml) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    return setCollecting(pctx, nFlag, bNoXml, 0);
}

const char* tsrkSaxParseFindAttrib(const char** atts, const char* name, const char* defval) {
    for (int i = 0; atts && name && atts[i]; i += 2) {
        if (std::strcmp(atts[i], name) == 0) return atts[i + 1] ? atts[i + 1] : defval;
    }
    return defval;
}

int tsrkSaxParseCollectStartTag(SigDocParse* pctx, const char* name, const char** atts, char* pcFlag,
                                TessarkMemBuf* pMBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    TSRK_RETURN_IF_NULL_PARAM(name);
    TSRK_RETURN_IF_NULL_PARAM(pcFlag);
    TSRK_RETURN_IF_NULL_PARAM(pMBuf);
    if (!*pcFlag || pctx->errcode) return pctx->errcode;
    // A signed part read from a 1.1 or 1.2 container is canonicalized on its
    // own: it needs the namespace its Signature element declares.
    const char* nsAdd = nullptr;
    if (pMBuf == &pctx->mbufSigPartData && (formatVersionIs(pctx, "1.1") || formatVersionIs(pctx, "1.2")) &&
        (std::strcmp(name, "SignedProperties") == 0 || std::strcmp(name, "SignedInfo") == 0) &&
        !tsrkSaxParseFindAttrib(atts, "xmlns", nullptr))
        nsAdd = NAMESPACE_XML_DSIG;
    int err = appendStartTag(pMBuf, name, atts, nsAdd, t_emptyElement);
    if (err) pctx->errcode = err;
    SAXDBG(6, "Element tag collected: %ld", pMBuf->nLen);
    return pctx->errcode;
}

int tsrkSaxParseCollectEndElement(SigDocParse* pctx, const char* name, char* pcFlag, TessarkMemBuf* pMBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    TSRK_RETURN_IF_NULL_PARAM(name);
    TSRK_RETURN_IF_NULL_PARAM(pcFlag);
    TSRK_RETURN_IF_NULL_PARAM(pMBuf);
    // An element written <x/> was collected that way: it has no end tag.
    if (!*pcFlag || pctx->errcode || t_emptyElement) return pctx->errcode;
    int err = tsrkMemAppendData(pMBuf, "</", 2);
    if (!err) err = tsrkMemAppendData(pMBuf, name, -1);
    if (!err) err = tsrkMemAppendData(pMBuf, ">", 1);
    if (err) pctx->errcode = err;
    return pctx->errcode;
}

// ---- Data files ----

namespace {

// Bytes of container text that a cache for a data file of at most maxLen
// bytes can need: Base64 with line breaks stays below twice the size.
long cacheLimit(long maxLen) {
    if (maxLen <= 0) return 0;
    if (maxLen > (LONG_MAX - 4096) / 2) return LONG_MAX;
    return maxLen * 2 + 4096;
}

bool isContent(const SigDocParse* pctx, const char* ct) { return std::strcmp(reader::contentType(pctx), ct) == 0; }

// The data file being read: the last one the reader added (its Ids are
// unique), else the one the index finds.
DataFile* currentDataFile(SigDocParse* pctx) {
    SignedDoc* d = pctx->pSigDoc;
    if (!d) return nullptr;
    const char* id = reader::dataFileId(pctx);
    DataFile* last = d->nDataFiles > 0 && d->pDataFiles ? d->pDataFiles[d->nDataFiles - 1] : nullptr;
    if (last && last->szId && std::strcmp(last->szId, id) == 0) return last;
    return findDataFile(d, id);
}

// While one lives, the text handed to the handlers was checked as it was
// taken (checkPlainBodyText): handleDataFile does not check it again.
struct CheckedText {
    CheckedText() { shape().textChecked = true; }
    ~CheckedText() { shape().textChecked = false; }
    CheckedText(const CheckedText&) = delete;
    CheckedText& operator=(const CheckedText&) = delete;
};

// A Base64 body's digest goes on on a second thread once this much of it has
// been digested: a long body is then digested while the reader reads and
// checks the rest, and a short one (most of them) never starts a thread.
constexpr long long kThreadedDigestFrom = 4LL * 1024 * 1024;

bool hasBodyDigest(const SigDocParse* pctx) { return pctx->sctx || shape().bodyHasher; }

// Adds bytes of the Base64 body being read to its digest.
int digestBody(SigDocParse* pctx, const void* p, size_t n) {
    ReadShape& sh = shape();
    if (sh.bodyHasher) {
        if (!sh.bodyHasher->update(p, n)) TSRK_RETURN_ERROR(ERR_DOC_DIGEST, "(EVP_DigestUpdate(sha1))");
        return ERR_OK;
    }
    if (!pctx->sctx || EVP_DigestUpdate(pctx->sctx, p, n) != 1)
        TSRK_RETURN_ERROR(ERR_DOC_DIGEST, "(EVP_DigestUpdate(sha1))");
    sh.bodyDigested += static_cast<long long>(n);
    if (sh.bodyDigested >= kThreadedDigestFrom) {
        // The digest so far goes with it: the worker continues it.
        EvpMdCtxPtr started(pctx->sctx);
        pctx->sctx = nullptr;
        try {
            sh.bodyHasher = std::make_unique<Sha1Worker>(std::move(started));
        }
        TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
        if (!sh.bodyHasher->ok()) TSRK_RETURN_ERROR(ERR_DOC_DIGEST, "(EVP_DigestUpdate(sha1))");
    }
    return ERR_OK;
}

// The digest of the Base64 body just read.
int finishBodyDigest(SigDocParse* pctx, unsigned char* dig) {
    ReadShape& sh = shape();
    if (sh.bodyHasher) {
        std::unique_ptr<Sha1Worker> hasher = std::move(sh.bodyHasher);
        if (!hasher->finish(dig)) TSRK_RETURN_ERROR(ERR_DOC_DIGEST, "(EVP_DigestFinal_ex)");
        return ERR_OK;
    }
    unsigned int n = 0;
    if (!pctx->sctx || !EVP_DigestFinal_ex(pctx->sctx, dig, &n) || n != 20)
        TSRK_RETURN_ERROR(ERR_DOC_DIGEST, "(EVP_DigestFinal_ex)");
    return ERR_OK;
}

// Collected text of an "EMBEDDED" data file handed to its digest at a time.
constexpr long kPumpAt = 64 * 1024;

// Hands the collected text of the "EMBEDDED" data file being read to its
// digest (all of it, or once there is kPumpAt of it) and empties the
// buffer; the text is kept as well while the caller may want the body
// cached (see handleEndDataFile).
void pumpEmbedded(SigDocParse* pctx, bool all) {
    ReadShape& sh = shape();
    TessarkMemBuf& b = pctx->mbufElemData;
    if (!sh.embedded || pctx->errcode || !b.pMem || b.nLen <= 0 || (!all && b.nLen < kPumpAt)) return;
    const char* p = static_cast<const char*>(b.pMem);
    if (sh.embeddedTagLen < 0) sh.embeddedTagLen = b.nLen;
    if (sh.keepBody) {
        try {
            sh.embeddedBody.append(p, static_cast<size_t>(b.nLen));
        } catch (const std::bad_alloc&) {
            pctx->errcode = ERR_BAD_ALLOC;
            return;
        }
        // Beyond this the body would not be cached anyway.
        const long limit = cacheLimit(pctx->lMaxDFLen);
        const long long content = static_cast<long long>(sh.embeddedBody.size()) - sh.embeddedTagLen - 11;
        if (limit < LONG_MAX / 8 - 1 && content >= 8LL * (limit + 1)) {
            sh.keepBody = false;
            std::string().swap(sh.embeddedBody);
        }
    }
    sh.embedded->feed(p, static_cast<size_t>(b.nLen));
    emptyBuffer(&b);
}

}  // namespace

int handleStartDataFile(SigDocParse* pctx, const char* name, const char** atts) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    TSRK_RETURN_IF_NULL_PARAM(name);
    TSRK_RETURN_IF_NULL_PARAM(pctx->pSigDoc);
    copyField(pctx->ctx1, sizeof(pctx->ctx1), name);
    if (!pctx->nIgnoreDataFile) {
        // The element text collected for the digest starts with this tag.
        tsrkMemBuf_free(&pctx->mbufElemData);
        pctx->bCollectElemData = 1;
        pctx->bNoXMLElemData = 0;
    }
    DataFileAttrs df;
    TSRK_RETURN_IF_ERR(dataFileAttributes(atts, df));
    const char* id = df.id.c_str();
    const char* mime = df.mime.c_str();
    const char* ctype = df.ctype.c_str();
    const char* digType = df.hasDigType ? df.digType.c_str() : nullptr;
    const char* digValue = df.hasDigValue ? df.digValue.c_str() : nullptr;
    const long size = df.size;
    const std::string& fileName = df.fileName;
    if (pctx->nIgnoreDataFile) {
        pctx->nIgnoreDataFile++;
        return ERR_OK;
    }
    // The identifier addresses the data file for the rest of the read: it
    // must fit the state's field and be unique.
    if (!copyField(reader::dataFileId(pctx), sizeof(pctx->ctx2), id)) {
        reader::dataFileId(pctx)[0] = 0;
        TSRK_RETURN_ERROR(ERR_BUF_LEN, "(DataFile Id fits 299 characters)");
    }
    if (findDataFile(pctx->pSigDoc, id)) {
        reader::dataFileId(pctx)[0] = 0;
        TSRK_RETURN_ERROR(ERR_XML_PARSE, "(DataFile Id is unique and not empty)");
    }
    SAXDBG(4, "Start DF: %s", id);
    copyField(reader::contentType(pctx), sizeof(pctx->ctx3), ctype);
    reader::bodyLength(pctx) = 0;
    EVP_MD_CTX_free(pctx->sctx);
    pctx->sctx = nullptr;
    shape().bodyHasher.reset();
    shape().bodyDigested = 0;
    EVP_ENCODE_CTX_free(pctx->ectx);
    pctx->ectx = nullptr;
    pctx->b64pos = 0;
    if (std::strcmp(ctype, CONTENT_EMBEDDED_BASE64) == 0) {
        pctx->ectx = EVP_ENCODE_CTX_new();
        pctx->sctx = EVP_MD_CTX_new();
        TSRK_RETURN_IF_BAD_ALLOC(pctx->ectx);
        TSRK_RETURN_IF_BAD_ALLOC(pctx->sctx);
        EVP_DecodeInit(pctx->ectx);
        if (!EVP_DigestInit_ex(pctx->sctx, tessark::sha1Md(), nullptr)) {
            TSRK_RETURN_ERROR(ERR_DOC_DIGEST, "(EVP_DigestInit_ex(sha1))");
        }
    }
    std::vector<char> converted;
    const char* storedName = fileName.c_str();
    try {
        if (!formatVersionIs(pctx, "1.3")) {
            converted.assign(fileName.size() * 3 + 8, 0);
            convWinToFName(fileName.c_str(), converted.data(), static_cast<int>(converted.size()));
            storedName = converted.data();
        }
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
    DataFile* pDf = nullptr;
    // The file name is set afterwards: a name read from a container never
    // makes the library open a local file.
    TSRK_RETURN_IF_ERR(DataFile_new(&pDf, pctx->pSigDoc, id, nullptr, ctype, mime, size, nullptr, 0, digType, "UTF-8"));
    TSRK_RETURN_IF_ERR(setString(&pDf->szFileName, storedName, -1));
    if (digValue) {
        MemBuf dig;
        int err = tsrkDecodeBase64Data(digValue, -1, dig.get());
        if (!err && dig->pMem)
            err = tsrkDataFile_SetDetachedDigestValue(pDf, static_cast<unsigned char*>(dig->pMem), dig->nLen);
        if (err) return err;
    }
    static const char* const kOwn[] = {"Id", "Filename", "MimeType", "DigestValue", "Size", "ContentType", "DigestType",
                                       "xmlns"};
    for (int i = 0; atts && atts[i]; i += 2) {
        bool own = false;
        for (const char* k : kOwn) own = own || std::strcmp(atts[i], k) == 0;
        if (own) continue;
        std::string value;
        try {
            value = attrText(atts[i + 1]);
        }
        TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
        TSRK_RETURN_IF_ERR(addDataFileAttribute(pDf, atts[i], value.c_str()));
    }
    if (std::strcmp(ctype, CONTENT_EMBEDDED) == 0) {
        pctx->nIgnoreDataFile++;
        // Version 1.0 signs the document an XML body carries, byte for byte.
        if (formatVersionIs(pctx, "1.0")) {
            // Digested from its first "<" on as the parser consumes it.
            ReadShape& sh = shape();
            sh.rawDigest.reset(new (std::nothrow) Sha1);
            if (!sh.rawDigest || !sh.rawDigest->ok()) TSRK_RETURN_ERROR(ERR_DOC_DIGEST, "(EVP_DigestInit_ex(sha1))");
            sh.rawSeenLt = false;
            if (startRawBody()) {
                sh.rawSink = [](const char* p, size_t n) {
                    ReadShape& s = shape();
                    fromFirstLt(s.rawSeenLt, p, n);
                    if (s.rawDigest) s.rawDigest->update(p, n);
                };
            }
        } else {
            // The others its canonical form, digested as the body streams.
            ReadShape& sh = shape();
            sh.embedded.reset(new (std::nothrow) CanonicalStream);
            if (!sh.embedded || !sh.embedded->ok()) {
                sh.embedded.reset();
                TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "(canonical digest of the XML body)");
            }
            std::string().swap(sh.embeddedBody);
            sh.keepBody = size < pctx->lMaxDFLen;
            sh.embeddedTagLen = -1;
        }
    }
    return ERR_OK;
}

int handleDataFile(SigDocParse* pctx, const char* value, int len) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    TSRK_RETURN_IF_NULL_PARAM(value);
    if (len <= 0) return ERR_OK;
    SAXDBG(4, "DF: %s, append len: %d", reader::dataFileId(pctx), len);
    DataFile* pDf = currentDataFile(pctx);
    // An EMBEDDED body is cached from its collected element text at its end.
    if (pDf && !isContent(pctx, CONTENT_EMBEDDED)) {
        long before = reader::bodyLength(pctx);
        reader::bodyLength(pctx) = len > LONG_MAX - before ? LONG_MAX : before + len;
        if (pDf->nSize < pctx->lMaxDFLen) {
            // A body longer than its declared Size allows is not cached: the
            // cache stays within the caller's limit whatever Size claims.
            if (reader::bodyLength(pctx) <= cacheLimit(pctx->lMaxDFLen)) {
                tsrkAppendDataFileData(pDf, pctx->lMaxDFLen, value, len);
            } else if (pDf->mbufContent.pMem) {
                tsrkDebug(1, __func__, "DF: %s body exceeds its declared size %ld, not cached", pDf->szId,
                          pDf->nSize);
                tsrkMemBuf_free(&pDf->mbufContent);
            }
        }
    }
    if (isContent(pctx, CONTENT_EMBEDDED_BASE64)) {
        if (!hasBodyDigest(pctx) || !pctx->ectx) TSRK_RETURN_ERROR(ERR_NULL_POINTER, "(pctx->sctx)");
        // Every reader decodes a body the same way; version 1.0 digests the
        // decoded bytes, the others the text as it stands.
        const bool v10 = formatVersionIs(pctx, "1.0");
        if (!v10) {
            TSRK_RETURN_IF_ERR(digestBody(pctx, value, static_cast<size_t>(len)));
            emptyBuffer(&pctx->mbufElemData);
        }
        // Text the reader's bypass has checked already (checkPlainBodyText).
        if (!v10 && shape().textChecked) return ERR_OK;
        if (!v10) return decodeBase64Piece(pctx->ectx, pctx->b64line, pctx->b64pos, value, len, false, nullptr);
        return decodeBase64Piece(pctx->ectx, pctx->b64line, pctx->b64pos, value, len, false,
                                 [pctx](const unsigned char* out, int outl) {
                                     return digestBody(pctx, out, static_cast<size_t>(outl));
                                 });
    }
    return ERR_OK;
}

namespace {

// The content between the collected start tag and the final end tag.
bool elementContent(const TessarkMemBuf& text, const char*& content, long& len) {
    const char* p = static_cast<const char*>(text.pMem);
    if (!p) return false;
    bool quoted = false;
    long i = 0;
    for (; i < text.nLen; i++) {
        if (p[i] == '"') quoted = !quoted;
        if (!quoted && p[i] == '>') break;
    }
    if (i >= text.nLen || (i > 0 && p[i - 1] == '/')) return false;
    const long endTag = 11;  // </DataFile>
    if (text.nLen - (i + 1) < endTag) return false;
    content = p + i + 1;
    len = text.nLen - (i + 1) - endTag;
    return true;
}

int storeDigest(DataFile* pDf, const unsigned char* dig, bool withType = true) {
    TSRK_RETURN_IF_ERR(tsrkDataFile_SetDigestValue(pDf, dig, 20));
    // A version 1.0 data file keeps the digest type its tag names.
    return withType ? setString(&pDf->szDigestType, "sha1", -1) : ERR_OK;
}

}  // namespace

int handleEndDataFile(SigDocParse* pctx, const char* name) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    (void)name;
    if (pctx->nIgnoreDataFile > 0 && isContent(pctx, CONTENT_EMBEDDED)) {
        pctx->nIgnoreDataFile--;
        if (pctx->nIgnoreDataFile) return ERR_OK;
    }
    DataFile* pDf = currentDataFile(pctx);
    TSRK_RETURN_IF_NOT(pDf, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(pDf->szContentType, ERR_NULL_POINTER);
    unsigned char dig[EVP_MAX_MD_SIZE];
    int err = ERR_OK;
    const bool base64 = std::strcmp(pDf->szContentType, CONTENT_EMBEDDED_BASE64) == 0;
    const bool embedded = std::strcmp(pDf->szContentType, CONTENT_EMBEDDED) == 0;
    const bool v10 = formatVersionIs(pctx, "1.0");
    if (base64) {
        // The end of the body: what the decoder still holds must decode.
        TSRK_RETURN_IF_NOT(hasBodyDigest(pctx) && pctx->ectx, ERR_NULL_POINTER);
        TSRK_RETURN_IF_ERR(decodeBase64Piece(pctx->ectx, pctx->b64line, pctx->b64pos, nullptr, 0, true,
                                             [pctx, v10](const unsigned char* out, int outl) {
                                                 return v10 ? digestBody(pctx, out, static_cast<size_t>(outl))
                                                            : ERR_OK;
                                             }));
        // Versions after 1.0 digest the canonical start tag, the text and
        // the end tag; version 1.0 the decoded document.
        if (!v10) TSRK_RETURN_IF_ERR(digestBody(pctx, "</DataFile>", 11));
        TSRK_RETURN_IF_ERR(finishBodyDigest(pctx, dig));
        err = storeDigest(pDf, dig, !v10);
    } else if (!v10) {
        time_t t0 = time(nullptr);
        SAXDBG(4, "Canonicalizing: %s, time: %ld [sek]", pDf->szId, static_cast<long>(t0 - pctx->tStartParse));
        ReadShape& sh = shape();
        if (embedded && sh.embedded) {
            pumpEmbedded(pctx, true);
            if (!pctx->errcode && !sh.embedded->finish(dig))
                TSRK_RETURN_ERROR(ERR_NULL_POINTER, "(canonicalizeXML(collected element text))");
        } else {
            err = canonicalDigest(&pctx->mbufElemData, dig);
        }
        if (!err) err = storeDigest(pDf, dig);
        if (!err) SAXDBG(4, "DF: %s calc digest len: %d", pDf->szId, 20);
    } else if (embedded) {
        // Version 1.0 signs the document an XML body carries: the element's
        // content as the container holds it, located by the parser (never
        // by a search of the file), from its first "<" on; what the
        // extractors deliver for it.
        ReadShape& sh = shape();
        sh.rawSink = nullptr;
        std::string rest;
        // Without the located bytes there is nothing to digest: that is an
        // error, never the digest of an empty body.
        if (!takeRawBody(rest))
            TSRK_RETURN_ERROR(ERR_XML_PARSE, "(the XML body is located and ends with </DataFile>)");
        const char* p = rest.data();
        size_t n = rest.size();
        fromFirstLt(sh.rawSeenLt, p, n);
        std::unique_ptr<Sha1> digest = std::move(sh.rawDigest);
        if (!digest || !digest->update(p, n) || !digest->finish(dig))
            TSRK_RETURN_ERROR(ERR_DOC_DIGEST, "(EVP_Digest(sha1))");
        err = storeDigest(pDf, dig, false);
    }
    // A detached file is never opened here: the name comes from the
    // container. Verification reads it from the path its caller gives.
    ReadShape& sh = shape();
    if (embedded && !err && pDf->nSize < pctx->lMaxDFLen && (!sh.embedded || sh.keepBody)) {
        TessarkMemBuf body = pctx->mbufElemData;
        if (sh.embedded) {
            body.pMem = sh.embeddedBody.empty() ? nullptr : &sh.embeddedBody[0];
            body.nLen = static_cast<long>(sh.embeddedBody.size());
        }
        const char* content = nullptr;
        long len = 0;
        if (elementContent(body, content, len) && len > 0 && len / 8 <= cacheLimit(pctx->lMaxDFLen))
            tsrkAppendDataFileData(pDf, pctx->lMaxDFLen, content, len);
    }
    sh.embedded.reset();
    std::string().swap(sh.embeddedBody);
    EVP_MD_CTX_free(pctx->sctx);
    pctx->sctx = nullptr;
    sh.bodyHasher.reset();
    sh.bodyDigested = 0;
    EVP_ENCODE_CTX_free(pctx->ectx);
    pctx->ectx = nullptr;
    tsrkMemBuf_free(&pctx->mbufElemData);
    pctx->bCollectElemData = 0;
    reader::bodyLength(pctx) = 0;
    return err;
}

// ---- SAX callbacks ----

namespace {

bool insideSignature(const SigDocParse* pctx) { return pctx->bCollectSigData != 0; }
// Inside a top-level data file whose content is not XML: no markup allowed.
bool insideOpaqueDataFile(const SigDocParse* pctx) { return reader::dataFileDepth(pctx) > 0 && !pctx->nIgnoreDataFile; }

void appendCollected(SigDocParse* pctx, TessarkMemBuf* pBuf, const char* text, int len, bool raw) {
    if (pctx->errcode) return;
    int err = raw ? tsrkMemAppendData(pBuf, text, len) : appendText(pBuf, text, len);
    if (err) pctx->errcode = err;
}

// The line feed that follows a Signature element belongs to its stored
// text: the writer writes every signature element with one, and a stored
// text is written back as it is. ctx5 names the signature waiting for it.
void takeSignatureLineFeed(SigDocParse* pctx, const char* text, int len) {
    if (!reader::lineFeedFor(pctx)[0]) return;
    SignatureInfo* pSig = findSignature(pctx->pSigDoc, reader::lineFeedFor(pctx));
    reader::lineFeedFor(pctx)[0] = 0;
    if (pSig && len > 0 && text[0] == '\n' && pSig->mbufOrigContent.pMem)
        tsrkMemAppendData(&pSig->mbufOrigContent, "\n", 1);
}

void charactersHandler(void* ctx, const xmlChar* ch, int len) {
    SigDocParse* pctx = static_cast<SigDocParse*>(ctx);
    if (!pctx || guardStops() || len <= 0) return;
    const char* text = reinterpret_cast<const char*>(ch);
    takeSignatureLineFeed(pctx, text, len);
    SAXDBG(4, "tag: %s len: %d, elem-data: %s, sig-data: %s, collected: %ld", pctx->tag, len,
           pctx->bCollectElemData ? "Y" : "N", pctx->bCollectSigData ? "Y" : "N", pctx->mbufElemData.nLen);
    const bool inDf = std::strcmp(pctx->tag, "DataFile") == 0;
    // A Base64 body is digested as it streams; it is never kept whole.
    const bool streamed = inDf && reader::dataFileDepth(pctx) == 1 && isContent(pctx, CONTENT_EMBEDDED_BASE64);
    if (pctx->bCollectElemData && !streamed)
        appendCollected(pctx, &pctx->mbufElemData, text, len, pctx->bNoXMLElemData != 0);
    if (pctx->bCollectSigData) appendCollected(pctx, &pctx->mbufSigData, text, len, false);
    if (pctx->bCollectSigPartData) appendCollected(pctx, &pctx->mbufSigPartData, text, len, false);
    if (inDf) handleDataFile(pctx, text, len);
    pumpEmbedded(pctx, false);
}

void cdataBlockHandler(void* ctx, const xmlChar* value, int len) {
    // A CDATA section is text: collected, digested and delivered as such.
    charactersHandler(ctx, value, len);
}

void processingInstructionHandler(void* ctx, const xmlChar* target, const xmlChar* data) {
    SigDocParse* pctx = static_cast<SigDocParse*>(ctx);
    if (!pctx || guardStops()) return;
    if (insideOpaqueDataFile(pctx)) {
        TSRK_RECORD(ERR_XML_PARSE, "(no markup inside a data file that does not hold XML)");
        return;
    }
    const char* t = reinterpret_cast<const char*>(target);
    const char* d = reinterpret_cast<const char*>(data);
    TessarkMemBuf* bufs[3] = {pctx->bCollectElemData && !pctx->bNoXMLElemData ? &pctx->mbufElemData : nullptr,
                              pctx->bCollectSigData ? &pctx->mbufSigData : nullptr,
                              pctx->bCollectSigPartData ? &pctx->mbufSigPartData : nullptr};
    for (TessarkMemBuf* b : bufs) {
        if (b && !pctx->errcode) {
            int err = appendPi(b, t, d);
            if (err) pctx->errcode = err;
        }
    }
    pumpEmbedded(pctx, false);
}

void dispatchStart(SigDocParse* pctx, const char* name, const char** atts) {
    struct Entry {
        const char* name;
        int (*fn)(SigDocParse*, const char*, const char**);
    };
    static const Entry kStart[] = {
        {"Signature", handleStartSignature},
        {"Reference", handleStartReference},
        {"OCSPIdentifier", handleStartOCSPIdentifier},
        {"SignatureMethod", handleStartSignatureMethod},
        {"DigestMethod", handleStartDigestMethod},
        {"SigningCertificate", handleStartSigningCertificate},
        {"Cert", handleStartCert},
        {"UnsignedSignatureProperties", handleStartUnsignedSignatureProperties},
        {"CompleteCertificateRefs", handleStartCompleteCertificateRefs},
        {"EncapsulatedX509Certificate", handleStartEncapsulatedX509Certificate},
    };
    for (const Entry& e : kStart) {
        if (std::strcmp(name, e.name) == 0) {
            e.fn(pctx, name, atts);
            return;
        }
    }
}

void dispatchEnd(SigDocParse* pctx, const char* name) {
    struct Entry {
        const char* name;
        int (*fn)(SigDocParse*, const char*);
    };
    static const Entry kEnd[] = {
        {"SignedProperties", handleEndSignedProperties},
        {"SignedInfo", handleEndSignedInfo},
        {"SignatureValue", handleEndSignatureValue},
        {"DigestValue", handleEndDigestValue},
        {"X509Certificate", handleEndX509Certificate},
        {"EncapsulatedX509Certificate", handleEndEncapsulatedX509Certificate},
        {"EncapsulatedOCSPValue", handleEndEncapsulatedOCSPValue},
        {"SigningTime", handleEndSigningTime},
        {"ClaimedRole", handleEndClaimedRole},
        {"CertifiedRole", handleEndCertifiedRole},
        {"IssuerSerial", handleEndIssuerSerial},
        {"X509SerialNumber", handleEndIssuerSerial},
        {"X509IssuerName", handleEndIssuerName},
        {"ResponderID", handleEndResponderID},
        {"ByName", handleEndResponderID},
        {"ByKey", handleEndByKey},
    };
    static const char* const kAdr[] = {"City", "StateOrProvince", "CountryName", "PostalCode"};
    for (int i = 0; i < 4; i++) {
        if (std::strcmp(name, kAdr[i]) == 0) {
            handleAdrEntry(pctx, i + 1);
            return;
        }
    }
    for (const Entry& e : kEnd) {
        if (std::strcmp(name, e.name) == 0) {
            e.fn(pctx, name);
            return;
        }
    }
}

bool isTextElement(const char* name) {
    static const char* const kText[] = {"CertifiedRole", "ClaimedRole",     "DigestValue",           "EncapsulatedOCSPValue",
                                        "EncapsulatedTimeStamp", "X509Certificate", "SigningTime", "ResponderID",
                                        "ByName",        "ByKey",           "City",                  "StateOrProvince",
                                        "PostalCode",    "CountryName",     "IssuerSerial"};
    for (const char* t : kText)
        if (std::strcmp(name, t) == 0) return true;
    return false;
}

void startElementHandler(void* ctx, const xmlChar* xname, const xmlChar** xatts) {
    SigDocParse* pctx = static_cast<SigDocParse*>(ctx);
    t_emptyElement = startIsEmptyElement();
    if (!pctx || !xname) return;
    const char* name = reinterpret_cast<const char*>(xname);
    const char** atts = reinterpret_cast<const char**>(xatts);
    copyField(pctx->tag, sizeof(pctx->tag), name);
    reader::lineFeedFor(pctx)[0] = 0;
    const int depth = shape().depth++;
    if (guardStops() || !depthWithinLimit(depth)) return;
    SAXDBG(4, "<%s>", name);
    if (!pctx->pSigDoc) {
        TSRK_RECORD(ERR_NULL_POINTER, "(pctx->pSigDoc)");
        return;
    }
    if (!attributesWithinLimit(atts)) return;
    if (insideOpaqueDataFile(pctx)) {
        TSRK_RECORD(ERR_XML_PARSE, "(no markup inside a data file that does not hold XML)");
        return;
    }
    // Outside the XML content of a data file, the container's structure.
    if (!pctx->nIgnoreDataFile && checkStructure(name, depth) != ERR_OK) return;
    if (depth == 0) {
        // The root element, and only it, is the container.
        handleStartSignedDoc(pctx, name, atts);
        return;
    }
    if (std::strcmp(name, "DataFile") == 0) {
        if (!pctx->nIgnoreDataFile && insideSignature(pctx)) {
            TSRK_RECORD(ERR_XML_PARSE, "(DataFile outside signatures)");
            return;
        }
        if (reader::dataFileDepth(pctx) >= SCHAR_MAX - 1) {
            TSRK_RECORD(ERR_XML_PARSE, "(DataFile nesting depth)");
            return;
        }
        reader::dataFileDepth(pctx)++;
        if (reader::dataFileDepth(pctx) == 1 && handleStartDataFile(pctx, name, atts) != ERR_OK) return;
    }
    if (std::strcmp(name, "SignedProperties") == 0) {
        if (handleStartSignedProperties(pctx, name, atts) != ERR_OK) return;
    } else if (std::strcmp(name, "SignedInfo") == 0) {
        if (handleStartSignedInfo(pctx, name, atts) != ERR_OK) return;
    }
    const bool isSignature = std::strcmp(name, "Signature") == 0;
    if (!pctx->nIgnoreDataFile) {
        if (isSignature) {
            if (insideSignature(pctx)) {
                TSRK_RECORD(ERR_XML_PARSE, "(Signature elements are not nested)");
                return;
            }
            tsrkSaxParseStartCollecting(pctx, 2, pctx->bNoXMLElemData);
        }
        if (isSignature || pctx->bCollectSigData)
            tsrkSaxParseCollectStartTag(pctx, name, atts, &pctx->bCollectSigData, &pctx->mbufSigData);
        if (insideSignature(pctx) && std::strcmp(name, "SignatureValue") == 0) tsrkSaxParseStartCollecting(pctx, 1, 0);
    }
    tsrkSaxParseCollectStartTag(pctx, name, atts, &pctx->bCollectElemData, &pctx->mbufElemData);
    if (reader::dataFileDepth(pctx) == 1 && !formatVersionIs(pctx, "1.0") && isContent(pctx, CONTENT_EMBEDDED_BASE64) &&
        std::strcmp(name, "DataFile") == 0) {
        // The digest of a Base64 data file starts with its canonical start tag.
        if (!pctx->errcode) tsrkMemAppendData(&pctx->mbufElemData, "</DataFile>", 11);
        MallocPtr canon(pctx->mbufElemData.pMem ? canonicalizeXML(static_cast<const char*>(pctx->mbufElemData.pMem),
                                                                  static_cast<int>(pctx->mbufElemData.nLen))
                                                : nullptr);
        const char* c = static_cast<const char*>(canon.get());
        size_t n = c ? std::strlen(c) : 0;
        if (!c || n < 11 || !pctx->sctx) {
            TSRK_RECORD(ERR_NULL_POINTER, "(canonicalizeXML(DataFile start tag))");
            return;
        }
        SAXDBG(4, "Initial sha1 update: '%.*s'", static_cast<int>(n - 11), c);
        EVP_DigestUpdate(pctx->sctx, c, n - 11);
        emptyBuffer(&pctx->mbufElemData);
    }
    tsrkSaxParseCollectStartTag(pctx, name, atts, &pctx->bCollectSigPartData, &pctx->mbufSigPartData);
    if (shape().embedded) {
        // The text collected so far begins with the data file's start tag.
        if (shape().embeddedTagLen < 0) shape().embeddedTagLen = pctx->mbufElemData.nLen;
        pumpEmbedded(pctx, false);
    }
    if (pctx->nIgnoreDataFile || !insideSignature(pctx)) return;
    dispatchStart(pctx, name, atts);
    if (std::strcmp(name, "X509SerialNumber") == 0 || std::strcmp(name, "X509IssuerName") == 0) {
        tsrkSaxParseEndCollecting(pctx, 1, 0);
        tsrkSaxParseStartCollecting(pctx, 1, 1);
    } else if (isTextElement(name)) {
        tsrkSaxParseStartCollecting(pctx, 1, 1);
    }
}

void endElementHandler(void* ctx, const xmlChar* xname) {
    SigDocParse* pctx = static_cast<SigDocParse*>(ctx);
    if (shape().depth > 0) shape().depth--;
    if (!pctx || !xname || guardStops()) {
        t_emptyElement = false;
        return;
    }
    const char* name = reinterpret_cast<const char*>(xname);
    reader::lineFeedFor(pctx)[0] = 0;
    SAXDBG(4, "</%s>", name);
    if (!pctx->bNoXMLElemData)
        tsrkSaxParseCollectEndElement(pctx, name, &pctx->bCollectElemData, &pctx->mbufElemData);
    pumpEmbedded(pctx, false);
    bool dataFileEnded = false;
    if (std::strcmp(name, "DataFile") == 0 && reader::dataFileDepth(pctx) > 0) {
        reader::dataFileDepth(pctx)--;
        if (reader::dataFileDepth(pctx) == 0) {
            handleEndDataFile(pctx, name);
            dataFileEnded = true;
        }
    }
    tsrkSaxParseCollectEndElement(pctx, name, &pctx->bCollectSigData, &pctx->mbufSigData);
    tsrkSaxParseCollectEndElement(pctx, name, &pctx->bCollectSigPartData, &pctx->mbufSigPartData);
    t_emptyElement = false;
    if (!pctx->nIgnoreDataFile && !dataFileEnded && std::strcmp(name, "Signature") == 0 && insideSignature(pctx)) {
        SignatureInfo* pSig = pctx->pSigDoc && pctx->pSigDoc->nSignatures > 0
                                  ? pctx->pSigDoc->pSignatures[pctx->pSigDoc->nSignatures - 1]
                                  : nullptr;
        if (pSig && pctx->mbufSigData.nLen > 0 && !pctx->errcode) {
            SAXDBG(3, "Set orig-content %s old-mem-used: %s new-content: %ld", pSig->szId,
                   pSig->mbufOrigContent.pMem ? "Y" : "N", pctx->mbufSigData.nLen);
            tsrkMemBuf_free(&pSig->mbufOrigContent);
            pSig->mbufOrigContent = pctx->mbufSigData;
            pctx->mbufSigData.pMem = nullptr;
            pctx->mbufSigData.nLen = 0;
            if (pSig->szId) copyField(reader::lineFeedFor(pctx), sizeof(pctx->ctx5), pSig->szId);
        }
        // Outside a Signature element nothing belongs to a signature.
        tsrkSaxParseEndCollecting(pctx, 2, pctx->bNoXMLElemData);
        pctx->tag[0] = 0;
        return;
    }
    if (pctx->errcode && !hasUnreadErrors()) TSRK_RECORD(pctx->errcode, "(collected text appended)");
    if (!pctx->nIgnoreDataFile && insideSignature(pctx) && !dataFileEnded) dispatchEnd(pctx, name);
    pctx->tag[0] = 0;
}

xmlSAXHandler makeReaderTable() {
    xmlSAXHandler h;
    std::memset(&h, 0, sizeof(h));
    h.startElement = startElementHandler;
    h.endElement = endElementHandler;
    h.characters = charactersHandler;
    h.processingInstruction = processingInstructionHandler;
    h.warning = readerWarning;
    h.error = readerError;
    h.fatalError = readerError;
    h.cdataBlock = cdataBlockHandler;
    h.internalSubset = refuseDoctype;
    h.initialized = 1;
    return h;
}

}  // namespace

namespace tessark {
namespace sax {

namespace {

// A message of the parser formatted into line, without its line ending.
void formatLine(char* line, size_t cap, const char* msg, va_list args) {
    std::vsnprintf(line, cap, msg, args);
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
}

}  // namespace

void readerWarning(void* ctx, const char* msg, ...) {
    (void)ctx;
    if (2 > t_debugLevel) return;
    char line[512];
    va_list args;
    va_start(args, msg);
    formatLine(line, sizeof(line), msg, args);
    va_end(args);
    tsrkDebug(2, "warningHandler", "%s", line);
}

void readerError(void* ctx, const char* msg, ...) {
    SigDocParse* pctx = static_cast<SigDocParse*>(ctx);
    char line[512];
    va_list args;
    va_start(args, msg);
    formatLine(line, sizeof(line), msg, args);
    va_end(args);
    tsrkDebug(1, "errorHandler", "%s", line);
    if (pctx) pctx->errcode = ERR_XML_PARSE;
    // The first error stops processing; a parser that goes on reporting
    // does not fill the ring with the same fault.
    if (!hasUnreadErrors()) TSRK_RECORD(ERR_XML_PARSE, "XML parsing error");
}

}  // namespace sax
}  // namespace tessark

xmlSAXHandler debugSAXHandlerStruct = makeReaderTable();
xmlSAXHandlerPtr debugSAXHandler = &debugSAXHandlerStruct;

// ---- Reading ----

void tsrkSAXCleanup(SigDocParse* pctx) {
    if (!pctx) return;
    tsrkMemBuf_free(&pctx->mbufElemData);
    tsrkMemBuf_free(&pctx->mbufSigData);
    tsrkMemBuf_free(&pctx->mbufSigPartData);
    if (pctx->bDataFile) BIO_free_all(pctx->bDataFile);
    EVP_ENCODE_CTX_free(pctx->ectx);
    EVP_MD_CTX_free(pctx->sctx);
    // A body left unfinished stops its digest's thread.
    tessark::sax::shape().bodyHasher.reset();
    std::memset(pctx, 0, sizeof(*pctx));
}

namespace {

int newEmptySignedDoc(SignedDoc** pp) {
    *pp = static_cast<SignedDoc*>(std::calloc(1, sizeof(SignedDoc)));
    if (!*pp) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "((pctx.pSigDoc))");
    return ERR_OK;
}


// The reader's Base64 bypass (rule 2): a plain chunk read while the parser
// stands in the text of a Base64 body goes to the text handler directly.
ChunkHook readerBypass(SigDocParse* pctx) {
    return [pctx](xmlParserCtxtPtr ctxt, const char* chunk, size_t n) -> bool {
        if (guardStops() || reader::dataFileDepth(pctx) != 1 || pctx->nIgnoreDataFile ||
            std::strcmp(pctx->tag, "DataFile") != 0 || !isContent(pctx, CONTENT_EMBEDDED_BASE64))
            return false;
        auto handText = [pctx](const char* text, size_t len) {
            // In pieces that fit the handler's length.
            while (len > 0) {
                const size_t piece = len > (1u << 30) ? (1u << 30) : len;
                charactersHandler(pctx, reinterpret_cast<const xmlChar*>(text), static_cast<int>(piece));
                text += piece;
                len -= piece;
            }
        };
        // A body whose digest covers its text is checked as the chunk is
        // taken (one pass over it); version 1.0 decodes it in the handler.
        if (formatVersionIs(pctx, "1.0")) return takePlainBodyText(ctxt, chunk, n, handText);
        return takePlainBodyText(ctxt, chunk, n, [&handText](const char* text, size_t len) {
            CheckedText checked;
            handText(text, len);
        }, [pctx](const char* text, size_t len) { return checkPlainBodyText(pctx->b64line, pctx->b64pos, text, len); });
    };
}

}  // namespace

bool tessark::sax::deliverCheckedBodyText(SigDocParse* pctx, const char* p, size_t n,
                                          const std::function<void()>& deliver) {
    if (!pctx || n == 0 || guardStops() || reader::dataFileDepth(pctx) != 1 || pctx->nIgnoreDataFile ||
        std::strcmp(pctx->tag, "DataFile") != 0 || !isContent(pctx, CONTENT_EMBEDDED_BASE64) ||
        formatVersionIs(pctx, "1.0") || !checkPlainBodyText(pctx->b64line, pctx->b64pos, p, n))
        return false;
    CheckedText checked;
    deliver();
    return true;
}

namespace {

int finishRead(SigDocParse* pctx, int loopErr) {
    int err = loopErr ? loopErr : getLastError();
    if (!err && pctx->pSigDoc && !pctx->pSigDoc->szFormat) {
        // Well-formed, but no container.
        TSRK_RECORD(ERR_UNSUPPORTED_FORMAT, "(root element is SignedDoc)");
        err = ERR_UNSUPPORTED_FORMAT;
    }
    return err;
}

}  // namespace

int tsrkSaxReadSignedDocFromFile(SignedDoc** ppSigDoc, const char* szFileName, int checkFileDigest, long lMaxDFLen) {
    TSRK_RETURN_IF_NULL_PARAM(ppSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    *ppSigDoc = nullptr;
    clearErrors();
    t_debugLevel = configLookupInt("DEBUG_LEVEL", 1);
    try {
        std::vector<char> name;
        TSRK_RETURN_IF_ERR(sax::convertName(szFileName, name));
        FilePtr f(std::fopen(name.data(), "rb"));
        if (!f) {
            tsrkDebug(1, __func__, "error reading file: %s, err: %d", szFileName, ERR_FILE_READ);
            TSRK_RETURN_ERROR(ERR_FILE_READ, "(fopen(szFileName))");
        }
        SigDocParse pctx;
        std::memset(&pctx, 0, sizeof(pctx));
        TSRK_RETURN_IF_ERR(newEmptySignedDoc(&pctx.pSigDoc));
        pctx.szInputFileName = const_cast<char*>(szFileName);
        pctx.checkFileDigest = checkFileDigest;
        pctx.lMaxDFLen = lMaxDFLen;
        pctx.tStartParse = time(nullptr);
        int loopErr = readLoop(&pctx, debugSAXHandler, f.get(), name.data(), nullptr, 0, readerBypass(&pctx));
        *ppSigDoc = pctx.pSigDoc;
        pctx.pSigDoc = nullptr;
        int err = finishRead(&pctx, loopErr);
        SAXDBG(3, "Parsed: %s in %ld [sek], result: %d", szFileName, static_cast<long>(time(nullptr) - pctx.tStartParse),
               err);
        tsrkSAXCleanup(&pctx);
        return err;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tsrkSaxReadSignedDocFromMemory(SignedDoc** ppSigDoc, const char* pData, int len, long lMaxDFLen) {
    TSRK_RETURN_IF_NULL_PARAM(ppSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pData);
    *ppSigDoc = nullptr;
    clearErrors();
    t_debugLevel = configLookupInt("DEBUG_LEVEL", 1);
    try {
        SigDocParse pctx;
        std::memset(&pctx, 0, sizeof(pctx));
        TSRK_RETURN_IF_ERR(newEmptySignedDoc(&pctx.pSigDoc));
        pctx.lMaxDFLen = lMaxDFLen;
        pctx.tStartParse = time(nullptr);
        int loopErr = readLoop(&pctx, debugSAXHandler, nullptr, nullptr, pData, len, readerBypass(&pctx));
        *ppSigDoc = pctx.pSigDoc;
        pctx.pSigDoc = nullptr;
        int err = finishRead(&pctx, loopErr);
        tsrkSAXCleanup(&pctx);
        return err;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tsrkReadNewSignaturesFromTsrk(SignedDoc* pSigDoc, const char* szFileName) {
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    SignedDoc* pNew = nullptr;
    int err = tsrkSaxReadSignedDocFromFile(&pNew, szFileName, 0, 0);
    if (err) {
        if (pNew) SignedDoc_free(pNew);
        return err;
    }
    if (pNew->nSignatures > pSigDoc->nSignatures) {
        SignatureInfo** grown = static_cast<SignatureInfo**>(
            std::calloc(static_cast<size_t>(pNew->nSignatures), sizeof(SignatureInfo*)));
        if (!grown) {
            SignedDoc_free(pNew);
            TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "((pSignatures))");
        }
        for (int i = 0; i < pSigDoc->nSignatures; i++) grown[i] = pSigDoc->pSignatures[i];
        for (int i = pSigDoc->nSignatures; i < pNew->nSignatures; i++) {
            grown[i] = pNew->pSignatures[i];
            pNew->pSignatures[i] = nullptr;
        }
        std::free(pSigDoc->pSignatures);
        pSigDoc->pSignatures = grown;
        pSigDoc->nSignatures = pNew->nSignatures;
        // The moved entries are no longer the second container's.
        int keep = 0;
        for (int i = 0; i < pNew->nSignatures; i++)
            if (pNew->pSignatures[i]) keep = i + 1;
        pNew->nSignatures = keep;
    }
    SignedDoc_free(pNew);
    return ERR_OK;
}

namespace tessark {
namespace sax {

int convertName(const char* src, std::vector<char>& out) {
    out.assign(tessark::kMaxFileName, 0);
    return tsrkConvertFileName(out.data(), static_cast<int>(out.size()), src);
}

}  // namespace sax
}  // namespace tessark
