// The one reading of a container (see read/SaxShared.h): where it
// begins, the loop that feeds it to the parser, what it is made of, and the
// Base64 decoding of data file bodies. Every reader goes through these.
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkLib.h>
#include <tessark/TessarkObj.h>
#include <tessark/TessarkSAXParser.h>
#include <tessark/TessarkStack.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "internal/Errors.h"
#include "internal/Owners.h"
#include "read/SaxShared.h"

namespace tessark {
namespace sax {

namespace {

thread_local ReadShape* t_shape = nullptr;
// The shape for handler tables that a caller's own loop drives.
thread_local ReadShape t_looseShape;

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
}

int refused(const char* what) {
    TSRK_RECORD(ERR_XML_PARSE, what);
    return ERR_XML_PARSE;
}

}  // namespace

ParseScope::ParseScope(xmlParserCtxtPtr ctxt) : saved_(t_parser), savedShape_(t_shape) {
    t_parser = ctxt;
    t_emptyElement = false;
    t_shape = &shape_;
}

ParseScope::~ParseScope() {
    t_parser = saved_;
    t_shape = savedShape_;
    t_emptyElement = false;
}

ReadShape& shape() { return t_shape ? *t_shape : t_looseShape; }

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int checkProlog(const char* p, size_t n, size_t& start) {
    start = 0;
    size_t i = 0;
    if (n >= 3 && static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
        static_cast<unsigned char>(p[2]) == 0xBF)
        i = 3;
    if (n < i + 6 || std::memcmp(p + i, "<?xml", 5) != 0 || !isXmlSpace(p[i + 5]))
        return refused("(a container begins with the XML declaration, after at most a UTF-8 byte-order mark)");
    start = i;
    size_t j = i + 5;
    bool sawVersion = false;
    for (;;) {
        size_t ws = j;
        while (j < n && isXmlSpace(p[j])) j++;
        if (j + 1 < n && p[j] == '?' && p[j + 1] == '>') break;
        if (j >= n) return refused("(the XML declaration ends within the first 1024 bytes)");
        if (j == ws) return refused("(XML declaration)");
        size_t nameStart = j;
        while (j < n && isNameChar(p[j])) j++;
        std::string name(p + nameStart, j - nameStart);
        while (j < n && isXmlSpace(p[j])) j++;
        if (j >= n || p[j] != '=') return refused("(XML declaration)");
        j++;
        while (j < n && isXmlSpace(p[j])) j++;
        if (j >= n || (p[j] != '"' && p[j] != '\'')) return refused("(XML declaration)");
        const char quote = p[j++];
        size_t valueStart = j;
        while (j < n && p[j] != quote) j++;
        if (j >= n) return refused("(the XML declaration ends within the first 1024 bytes)");
        std::string value(p + valueStart, j - valueStart);
        j++;
        if (name == "version" && !sawVersion) {
            sawVersion = true;
        } else if (name == "encoding" && sawVersion) {
            if (strcasecmp(value.c_str(), "UTF-8") != 0 && strcasecmp(value.c_str(), "ISO-8859-1") != 0)
                return refused("(the declared encoding is UTF-8 or ISO-8859-1)");
        } else if (name == "standalone" && sawVersion) {
        } else {
            return refused("(XML declaration)");
        }
    }
    if (!sawVersion) return refused("(XML declaration)");
    return ERR_OK;
}

DataFile* findDataFile(const SignedDoc* pSigDoc, const char* id) {
    if (!pSigDoc || !id) return getDataFileWithId(pSigDoc, id);
    const int i = shape().dataFiles.find(pSigDoc, pSigDoc->pDataFiles, pSigDoc->nDataFiles, id,
                                         [](const DataFile* f) { return f->szId; });
    if (i == -1) return nullptr;
    if (i >= 0 && std::strcmp(pSigDoc->pDataFiles[i]->szId, id) == 0) return pSigDoc->pDataFiles[i];
    return getDataFileWithId(pSigDoc, id);
}

SignatureInfo* findSignature(const SignedDoc* pSigDoc, const char* id) {
    if (!pSigDoc || !id) return getSignatureWithId(pSigDoc, id);
    const int i = shape().signatures.find(pSigDoc, pSigDoc->pSignatures, pSigDoc->nSignatures, id,
                                          [](const SignatureInfo* s) { return s->szId; });
    if (i == -1) return nullptr;
    if (i >= 0 && std::strcmp(pSigDoc->pSignatures[i]->szId, id) == 0) return pSigDoc->pSignatures[i];
    return getSignatureWithId(pSigDoc, id);
}

DocInfo* findDocInfo(const SignatureInfo* pSigInfo, const char* id) {
    if (!pSigInfo || !id) return getDocInfoWithId(pSigInfo, id);
    const int i = shape().docInfos.find(pSigInfo, pSigInfo->pDocs, pSigInfo->nDocs, id,
                                        [](const DocInfo* d) { return d->szDocId; });
    if (i == -1) return nullptr;
    if (i >= 0 && std::strcmp(pSigInfo->pDocs[i]->szDocId, id) == 0) return pSigInfo->pDocs[i];
    return getDocInfoWithId(pSigInfo, id);
}

bool depthWithinLimit(int depth) {
    if (depth < TSRK_STACK_MAX_DEPTH) return true;
    TSRK_RECORD(ERR_XML_PARSE, "(element depth within TSRK_STACK_MAX_DEPTH)");
    return false;
}

int checkStructure(const char* name, int depth) {
    if (depth == 0) {
        if (std::strcmp(name, "SignedDoc") != 0)
            TSRK_RETURN_ERROR(ERR_UNSUPPORTED_FORMAT, "(root element is SignedDoc)");
        return ERR_OK;
    }
    if (std::strcmp(name, "SignedDoc") == 0) return refused("(one SignedDoc element)");
    if (depth != 1 && std::strcmp(name, "DataFile") == 0) return refused("(a DataFile is a child of SignedDoc)");
    if (depth != 1 && std::strcmp(name, "Signature") == 0) return refused("(a Signature is a child of SignedDoc)");
    return ERR_OK;
}

namespace {

long parseSize(const char* s) {
    if (!s) return 0;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (end == s) return 0;
    if (errno == ERANGE) return v < 0 ? -1 : LONG_MAX;
    return v;
}

bool knownContentType(const std::string& ct) {
    return ct == CONTENT_DETATCHED || ct == CONTENT_EMBEDDED || ct == CONTENT_EMBEDDED_BASE64 ||
           ct == CONTENT_HASHCODE;
}

}  // namespace

int dataFileAttributes(const char** atts, DataFileAttrs& out) {
    try {
        out = DataFileAttrs();
        const char* id = tsrkSaxParseFindAttrib(atts, "Id", nullptr);
        const char* mime = tsrkSaxParseFindAttrib(atts, "MimeType", nullptr);
        const char* ctype = tsrkSaxParseFindAttrib(atts, "ContentType", nullptr);
        const char* file = tsrkSaxParseFindAttrib(atts, "Filename", nullptr);
        const char* digType = tsrkSaxParseFindAttrib(atts, "DigestType", nullptr);
        const char* digValue = tsrkSaxParseFindAttrib(atts, "DigestValue", nullptr);
        out.size = parseSize(tsrkSaxParseFindAttrib(atts, "Size", nullptr));
        if (id) out.id = attrText(id);
        if (mime) out.mime = attrText(mime);
        if (ctype) out.ctype = attrText(ctype);
        if (file) out.fileName = attrText(file);
        out.hasDigType = digType != nullptr;
        out.hasDigValue = digValue != nullptr;
        if (digType) out.digType = attrText(digType);
        if (digValue) out.digValue = attrText(digValue);
        if (!id || !mime || out.fileName.empty() || out.size < 0 || !ctype) {
            tsrkDebug(1, "handleStartDataFile", "Arr err - id: %s mime: %s file: %s size: %ld ctype: %s",
                      id ? out.id.c_str() : "NULL", mime ? out.mime.c_str() : "NULL", out.fileName.c_str(), out.size,
                      ctype ? out.ctype.c_str() : "NULL");
            return refused("(DataFile attributes Id, Filename, MimeType, Size, ContentType)");
        }
        if (!knownContentType(out.ctype)) TSRK_RETURN_ERROR(ERR_BAD_DATAFILE_CONTENT_TYPE, "(ContentType)");
        if (out.id.empty()) return refused("(DataFile Id is unique and not empty)");
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
    return ERR_OK;
}

int decodeBase64Piece(EVP_ENCODE_CTX* ectx, char* line, int& pos, const char* ch, int len, bool last,
                      const std::function<int(const unsigned char*, int)>& sink) {
    TSRK_RETURN_IF_NULL_PARAM(ectx);
    TSRK_RETURN_IF_NULL_PARAM(line);
    if (pos < 0 || pos > 64) pos = 0;
    auto decodeLine = [&]() -> int {
        unsigned char out[70];
        int outl = 0;
        line[pos] = '\n';
        line[pos + 1] = 0;
        if (EVP_DecodeUpdate(ectx, out, &outl, reinterpret_cast<unsigned char*>(line), pos + 1) < 0)
            TSRK_RETURN_ERROR(ERR_INVALID_PARAMETER, "(Base64 body decodes)");
        pos = 0;
        return outl > 0 ? sink(out, outl) : ERR_OK;
    };
    for (int i = 0; ch && i < len; i++) {
        const char c = ch[i];
        if (isXmlSpace(c)) continue;
        if (!isBase64Char(c)) TSRK_RETURN_ERROR(ERR_INVALID_PARAMETER, "(Base64 body holds only Base64 characters)");
        line[pos++] = c;
        if (pos == 64) TSRK_RETURN_IF_ERR(decodeLine());
    }
    if (last) {
        if (pos > 0) TSRK_RETURN_IF_ERR(decodeLine());
        unsigned char out[70];
        int outl = 0;
        if (EVP_DecodeFinal(ectx, out, &outl) < 0) TSRK_RETURN_ERROR(ERR_INVALID_PARAMETER, "(Base64 body decodes)");
        if (outl > 0) TSRK_RETURN_IF_ERR(sink(out, outl));
    }
    return ERR_OK;
}

namespace {

long long parserOffset() {
    xmlParserCtxtPtr c = t_parser;
    return c ? static_cast<long long>(xmlByteConsumed(c)) : -1;
}

// Hands what the parser has consumed of a raw body to its sink.
void streamRawBody(ReadShape& sh) {
    if (sh.tapFrom < 0 || !sh.rawSink || sh.rawTake) return;
    const long long pos = parserOffset();
    if (pos <= sh.tapFrom || sh.tapFrom < sh.histStart || pos - sh.histStart > static_cast<long long>(sh.history.size()))
        return;
    const size_t from = static_cast<size_t>(sh.tapFrom - sh.histStart);
    sh.rawSink(sh.history.data() + from, static_cast<size_t>(pos - sh.tapFrom));
    sh.history.erase(0, static_cast<size_t>(pos - sh.histStart));
    sh.histStart = pos;
    sh.tapFrom = pos;
}

// Drops what the parser has consumed, unless a raw body is being kept.
void trimHistory(ReadShape& sh) {
    if (sh.tapFrom >= 0) return;
    long long pos = parserOffset();
    if (pos <= sh.histStart) return;
    long long drop = pos - sh.histStart;
    if (drop > static_cast<long long>(sh.history.size())) drop = static_cast<long long>(sh.history.size());
    sh.history.erase(0, static_cast<size_t>(drop));
    sh.histStart += drop;
}

}  // namespace

bool AttributeCounter::follow(const char* p, size_t n) {
    const char* const end = p + n;
    while (!over_ && p < end) {
        switch (st_) {
            case Text: {
                // Text and Base64 bodies: only a "<" matters.
                const void* lt = std::memchr(p, '<', static_cast<size_t>(end - p));
                if (!lt) return true;
                p = static_cast<const char*>(lt) + 1;
                st_ = Open;
                break;
            }
            case Quote: {
                const void* q = std::memchr(p, quote_, static_cast<size_t>(end - p));
                if (!q) return true;
                p = static_cast<const char*>(q) + 1;
                st_ = StartTag;
                break;
            }
            case StartTag:
                // Outside quoted values, each attribute has one "=".
                while (p < end && st_ == StartTag) {
                    const char c = *p++;
                    if (c == '=') {
                        if (++count_ > TSRK_SAX_MAX_ATTRS) over_ = true;
                    } else if (c == '"' || c == '\'') {
                        quote_ = c;
                        st_ = Quote;
                    } else if (c == '>') {
                        st_ = Text;
                    }
                }
                break;
            case Comment:
            case Cdata:
            case Pi:
            case Decl:
            case EndTag: {
                // Up to the ">" that ends it: "-->", "]]>", "?>" or any.
                const void* gt = std::memchr(p, '>', static_cast<size_t>(end - p));
                const char* stop = gt ? static_cast<const char*>(gt) : end;
                // The two bytes before stop, from this piece or the last.
                const char b1 = stop - 1 >= p ? stop[-1] : prev1_;
                const char b2 = stop - 2 >= p ? stop[-2] : stop - 1 >= p ? prev1_ : prev2_;
                p = gt ? stop + 1 : end;
                prev1_ = gt ? '>' : b1;
                prev2_ = gt ? b1 : b2;
                if (!gt) return true;
                const bool ends = st_ == Comment ? b1 == '-' && b2 == '-'
                                  : st_ == Cdata ? b1 == ']' && b2 == ']'
                                  : st_ == Pi    ? b1 == '?'
                                                 : true;
                if (ends) st_ = Text;
                break;
            }
            case Open: {
                const char c = *p++;
                prev1_ = prev2_ = 0;
                count_ = 0;
                st_ = c == '!' ? Bang : c == '?' ? Pi : c == '/' ? EndTag : StartTag;
                break;
            }
            case Bang: {
                // "<!--" a comment, "<![CDATA[" a CDATA section, else a
                // declaration (which every reader refuses).
                const char c = *p++;
                st_ = c == '-' ? Comment : c == '[' ? Cdata : Decl;
                break;
            }
        }
    }
    return !over_;
}

void feedParser(xmlParserCtxtPtr ctxt, const char* data, size_t n) {
    ReadShape& sh = shape();
    if (!sh.attributes.follow(data, n)) {
        // The parser is never given the tag.
        refuseAttributeCount();
        return;
    }
    sh.history.append(data, n);
    xmlParseChunk(ctxt, data, static_cast<int>(n), 0);
    streamRawBody(sh);
    trimHistory(sh);
}

bool startRawBody() {
    ReadShape& sh = shape();
    if (sh.rawStart) {
        if (!sh.rawStart()) return false;
        sh.tapFrom = 0;
        return true;
    }
    xmlParserCtxtPtr c = t_parser;
    // The start handler runs with the parser at the ">" of the start tag.
    if (!c || !c->input || !c->input->cur || c->input->cur >= c->input->end || c->input->cur[0] != '>') return false;
    long long from = parserOffset() + 1;
    if (from < sh.histStart) return false;
    sh.tapFrom = from;
    return true;
}

bool takeRawBody(std::string& out) {
    ReadShape& sh = shape();
    const long long from = sh.tapFrom;
    sh.tapFrom = -1;
    if (sh.rawTake) return from >= 0 && sh.rawTake(out);
    long long end = parserOffset();
    if (from < 0 || end < from || end - sh.histStart > static_cast<long long>(sh.history.size())) return false;
    // The end handler runs with the parser just after the end tag:
    // "</" name, white space, ">".
    const char* h = sh.history.data();
    long long i = end - sh.histStart - 1;
    const long long lo = from - sh.histStart;
    if (i < lo || h[i] != '>') return false;
    i--;
    while (i >= lo && isXmlSpace(h[i])) i--;
    static const char kEnd[] = "</DataFile";
    const long long n = static_cast<long long>(sizeof(kEnd) - 1);
    if (i + 1 - n < lo || std::memcmp(h + i + 1 - n, kEnd, static_cast<size_t>(n)) != 0) return false;
    const long long contentEnd = i + 1 - n;
    try {
        out.assign(h + lo, static_cast<size_t>(contentEnd - lo));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

int decodeBase64Text(const char* p, long n, std::string& out) {
    EvpEncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
    TSRK_RETURN_IF_BAD_ALLOC(ctx.get());
    EVP_DecodeInit(ctx.get());
    char line[66];
    int pos = 0;
    out.clear();
    try {
        return decodeBase64Piece(ctx.get(), line, pos, p, static_cast<int>(n), true, [&out](const unsigned char* d, int len) {
            out.append(reinterpret_cast<const char*>(d), static_cast<size_t>(len));
            return ERR_OK;
        });
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

void refuseDoctype(void* ctx, const xmlChar* name, const xmlChar* externalId, const xmlChar* systemId) {
    (void)name;
    (void)externalId;
    (void)systemId;
    SigDocParse* pctx = static_cast<SigDocParse*>(ctx);
    if (pctx) pctx->errcode = ERR_XML_PARSE;
    if (!hasUnreadErrors()) TSRK_RECORD(ERR_XML_PARSE, "(a container has no document type declaration)");
}

int readLoop(SigDocParse* pctx, xmlSAXHandlerPtr handler, FILE* f, const char* fileName, const char* pData,
             long dataLen, const ChunkHook& hook) {
    std::vector<char> buf(65536 + 1);
    std::vector<char> head;
    const char* first = nullptr;
    size_t firstLen = 0;
    if (f) {
        head.resize(kPrologLimit + 1);
        size_t n = std::fread(head.data(), 1, kPrologLimit, f);
        head[n] = 0;
        if (n == 0) return refused("(container is not empty)");
        size_t start = 0;
        TSRK_RETURN_IF_ERR(checkProlog(head.data(), n, start));
        first = head.data() + start;
        firstLen = n - start;
    } else {
        if (!pData || dataLen <= 0) return refused("(container is not empty)");
        size_t start = 0;
        size_t n = static_cast<size_t>(dataLen) < kPrologLimit ? static_cast<size_t>(dataLen) : kPrologLimit;
        TSRK_RETURN_IF_ERR(checkProlog(pData, n, start));
        first = pData + start;
        firstLen = n - start;
    }
    AttributeCounter firstTags;
    if (!firstTags.follow(first, firstLen)) {
        refuseAttributeCount();
        return ERR_XML_PARSE;
    }
    XmlParserCtxtPtr ctxt(createPushParser(handler, pctx, first, static_cast<int>(firstLen), fileName));
    if (!ctxt) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "(xmlCreatePushParserCtxt)");
    ParseScope scope(ctxt.get());
    shape().attributes = firstTags;
    shape().history.assign(first, firstLen);
    trimHistory(shape());
    const char* p = f ? nullptr : first + firstLen;
    long left = f ? 0 : dataLen - (p - pData);
    for (;;) {
        if (guardStops()) break;
        const char* chunk = nullptr;
        size_t n = 0;
        if (f) {
            n = std::fread(buf.data(), 1, buf.size() - 1, f);
            buf[n] = 0;
            chunk = buf.data();
        } else {
            n = left > 65536 ? 65536 : static_cast<size_t>(left);
            chunk = p;
            p += n;
            left -= static_cast<long>(n);
        }
        if (n == 0) break;
        if (hook && hook(ctxt.get(), chunk, n)) continue;
        feedParser(ctxt.get(), chunk, n);
    }
    finishPushParser(ctxt.get());
    return ERR_OK;
}

}  // namespace sax
}  // namespace tessark
