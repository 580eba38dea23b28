// SAX data file extractor: delivers one data file's body into a memory
// buffer. Long runs of a Base64 body bypass the XML parser and are decoded
// here, so that libxml2 never buffers the body.
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkLib.h>
#include <tessark/TessarkObj.h>
#include <tessark/TessarkSAXParser.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "internal/ConfigAccess.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "read/SaxShared.h"

using namespace tessark;
using namespace tessark::sax;

const char g_szDataFileFlush1[] = "</DataFile>";
const char g_szDataFileFlush2[] = "<DataFile Id=\"%s\" ContentType=\"%s\">";

namespace {

using namespace tessark::sax::extract;

// Where extractFromContainer wants the wanted data file's attributes, for
// the parse it runs on this thread.
thread_local WantedDataFile* t_wanted = nullptr;

int deliver(SigDocParse* pctx, const void* data, long len) {
    if (len <= 0) return ERR_OK;
    if (pctx->pMemBufDF) return tsrkMemAppendData(pctx->pMemBufDF, data, len);
    if (pctx->bDataFile) {
        if (BIO_write(pctx->bDataFile, data, static_cast<int>(len)) != static_cast<int>(len)) {
            TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(BIO_write(pctx->bDataFile))");
        }
        return ERR_OK;
    }
    TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(pctx->bDataFile)");
}

// XML content of the wanted "EMBEDDED" data file, serialised as the reader
// serialises it for the digest.
int deliverXml(SigDocParse* pctx, TessarkMemBuf& tmp) {
    int err = tmp.nLen > 0 ? deliver(pctx, tmp.pMem, tmp.nLen) : ERR_OK;
    if (!err) delivered(pctx) += tmp.nLen;
    tsrkMemBuf_free(&tmp);
    return err;
}

bool inWanted(const SigDocParse* pctx) {
    return wantedState(pctx) >= 1 && wantedId(pctx)[0] && std::strcmp(currentId(pctx), wantedId(pctx)) == 0;
}

// Inside a top-level data file that is not "EMBEDDED".
bool inOpaqueDataFile(const SigDocParse* pctx) { return currentId(pctx)[0] && !pctx->nIgnoreDataFile; }

bool contentIs(const SigDocParse* pctx, const char* ct) { return std::strcmp(currentType(pctx), ct) == 0; }

// Inside a Base64 body other than the wanted one, which the caller wants
// checked.
bool checkingOtherBody(const SigDocParse* pctx) {
    return t_wanted && t_wanted->checkOtherBodies && inOpaqueDataFile(pctx) &&
           contentIs(pctx, CONTENT_EMBEDDED_BASE64) && !inWanted(pctx);
}

// Checks a piece of such a body (`last`: its end) as the reader decodes
// it; a fault is recorded (130) and stops the parse.
void checkOtherBody(SigDocParse* pctx, const char* text, int len, bool last) {
    if (!pctx->ectx) pctx->ectx = EVP_ENCODE_CTX_new();
    if (!pctx->ectx) {
        TSRK_RECORD(ERR_BAD_ALLOC, "((pctx->ectx))");
        return;
    }
    (void)decodeBase64Piece(pctx->ectx, pctx->b64line, pctx->b64pos, text, len, last, nullptr);
}

// An XML body goes out as the container holds it into a file, and in
// version 1.0, which signs the document's bytes (rule 4).
bool rawXmlBody(const SigDocParse* pctx) { return !pctx->pMemBufDF || shape().v10; }
// The raw body of the wanted data file is being kept.
bool takingRaw() { return shape().tapFrom >= 0; }

// A piece of the raw body; version 1.0 signs the document from its first
// "<" on, so what comes before goes nowhere.
int deliverRaw(SigDocParse* pctx, const char* p, size_t n) {
    fromFirstLt(shape().rawSeenLt, p, n);
    TSRK_RETURN_IF_ERR(deliver(pctx, p, static_cast<long>(n)));
    delivered(pctx) += static_cast<long>(n);
    return ERR_OK;
}

// Starts taking the raw body of the wanted data file: delivered as the
// parser consumes it, so that it is never kept whole.
void startRawDelivery(SigDocParse* pctx) {
    ReadShape& sh = shape();
    if (!startRawBody()) return;
    sh.rawSeenLt = !sh.v10;
    sh.rawSink = [pctx](const char* p, size_t n) { deliverRaw(pctx, p, n); };
}

int deliverRawBody(SigDocParse* pctx) {
    std::string rest;
    shape().rawSink = nullptr;
    if (!takeRawBody(rest)) TSRK_RETURN_ERROR(ERR_XML_PARSE, "(the XML body ends with </DataFile>)");
    return deliverRaw(pctx, rest.data(), rest.size());
}

void extractStartElementHandler(void* ctx, const xmlChar* xname, const xmlChar** xatts) {
    SigDocParse* pctx = static_cast<SigDocParse*>(ctx);
    t_emptyElement = startIsEmptyElement();
    if (!pctx || !xname) return;
    const char* name = reinterpret_cast<const char*>(xname);
    const char** atts = reinterpret_cast<const char**>(xatts);
    ReadShape& sh = shape();
    const int depth = sh.depth++;
    copyField(pctx->tag, sizeof(pctx->tag), name);
    if (guardStops() || !depthWithinLimit(depth)) return;
    SAXDBG(5, "tag: %s", name);
    if (!attributesWithinLimit(atts)) return;
    if (inOpaqueDataFile(pctx)) {
        TSRK_RECORD(ERR_XML_PARSE, "(no markup inside a data file that does not hold XML)");
        return;
    }
    const bool isDataFile = std::strcmp(name, "DataFile") == 0;
    if (pctx->nIgnoreDataFile > 0) {
        // Content of an "EMBEDDED" data file: delivered when it is the wanted one.
        if (isDataFile) pctx->nIgnoreDataFile++;
        if (inWanted(pctx) && !takingRaw()) {
            MemBuf tmp;
            int err = appendStartTag(tmp.get(), name, atts, nullptr, t_emptyElement);
            if (!err) err = deliverXml(pctx, *tmp.get());
            (void)err;
        }
        return;
    }
    if (checkStructure(name, depth) != ERR_OK) return;
    if (depth == 0) {
        const char* format = tsrkSaxParseFindAttrib(atts, "format", nullptr);
        const char* version = tsrkSaxParseFindAttrib(atts, "version", nullptr);
        if (tsrkCheckFormatAndVer(format, version) != ERR_OK) {
            TSRK_RECORD(ERR_UNSUPPORTED_FORMAT, "(tsrkCheckFormatAndVer(format, version))");
            return;
        }
        sh.v10 = std::strcmp(version, "1.0") == 0;
        return;
    }
    if (std::strcmp(name, "Signature") == 0) {
        inSignature(pctx) = 1;
        return;
    }
    if (!isDataFile) return;
    if (wantedState(pctx) >= 2) {
        // The start tag that the bypass feeds to reopen the wanted body.
        wantedState(pctx)++;
        copyField(currentId(pctx), sizeof(pctx->ctx2), wantedId(pctx));
        return;
    }
    DataFileAttrs df;
    if (dataFileAttributes(atts, df) != ERR_OK) return;
    try {
        if (!sh.dataFileIds.insert(df.id).second) {
            TSRK_RECORD(ERR_XML_PARSE, "(DataFile Id is unique and not empty)");
            return;
        }
    } catch (const std::bad_alloc&) {
        TSRK_RECORD(ERR_BAD_ALLOC, "(data file Ids)");
        return;
    }
    if (!copyField(currentId(pctx), sizeof(pctx->ctx2), df.id.c_str())) {
        currentId(pctx)[0] = 0;
        TSRK_RECORD(ERR_BUF_LEN, "(DataFile Id fits 299 characters)");
        return;
    }
    copyField(currentType(pctx), sizeof(pctx->ctx4), df.ctype.c_str());
    if (wantedId(pctx)[0] && std::strcmp(df.id.c_str(), wantedId(pctx)) == 0) {
        wantedState(pctx)++;
        if (t_wanted) {
            t_wanted->found = true;
            t_wanted->size = df.size;
            copyField(t_wanted->contentType, sizeof(t_wanted->contentType), df.ctype.c_str());
        }
        SAXDBG(4, "Start DF: %s mode: %s skip: %d", df.id.c_str(), df.ctype.c_str(), wantedState(pctx));
        SAXDBG(4, "Init collecting DF: %s mode: %s", df.id.c_str(), df.ctype.c_str());
        if (contentIs(pctx, CONTENT_EMBEDDED_BASE64) && !pctx->bKeepBase64) {
            if (!pctx->ectx) pctx->ectx = EVP_ENCODE_CTX_new();
            if (!pctx->ectx) {
                TSRK_RECORD(ERR_BAD_ALLOC, "((pctx->ectx))");
                return;
            }
            EVP_DecodeInit(pctx->ectx);
        }
        pctx->b64pos = 0;
        delivered(pctx) = 0;
        if (contentIs(pctx, CONTENT_EMBEDDED) && rawXmlBody(pctx)) startRawDelivery(pctx);
    } else if (checkingOtherBody(pctx)) {
        pctx->b64pos = 0;
    }
    if (contentIs(pctx, CONTENT_EMBEDDED)) pctx->nIgnoreDataFile++;
}

void extractEndElementHandler(void* ctx, const xmlChar* xname) {
    SigDocParse* pctx = static_cast<SigDocParse*>(ctx);
    const bool empty = t_emptyElement;
    t_emptyElement = false;
    if (shape().depth > 0) shape().depth--;
    if (!pctx || !xname || guardStops()) return;
    const char* name = reinterpret_cast<const char*>(xname);
    SAXDBG(5, "tag: %s", name);
    const bool isDataFile = std::strcmp(name, "DataFile") == 0;
    pctx->tag[0] = 0;
    if (pctx->nIgnoreDataFile > 0) {
        if (isDataFile) {
            pctx->nIgnoreDataFile--;
            SAXDBG(3, "DF: %s end ignore: %d skip: %d", currentId(pctx), pctx->nIgnoreDataFile, wantedState(pctx));
        }
        if (pctx->nIgnoreDataFile > 0 || !isDataFile) {
            if (inWanted(pctx) && !empty && !takingRaw()) {
                MemBuf tmp;
                int err = tsrkMemAppendData(tmp.get(), "</", 2);
                if (!err) err = tsrkMemAppendData(tmp.get(), name, -1);
                if (!err) err = tsrkMemAppendData(tmp.get(), ">", 1);
                if (!err) deliverXml(pctx, *tmp.get());
            }
            return;
        }
    }
    if (!isDataFile) {
        if (std::strcmp(name, "Signature") == 0) inSignature(pctx) = 0;
        return;
    }
    if (checkingOtherBody(pctx)) checkOtherBody(pctx, nullptr, 0, true);
    if (inWanted(pctx)) {
        wantedState(pctx)--;
        if (wantedState(pctx) == 0) {
            if (contentIs(pctx, CONTENT_EMBEDDED_BASE64) && !pctx->bKeepBase64) extractDecodeB64(pctx, nullptr, 0, 1);
            if (takingRaw() && deliverRawBody(pctx) != ERR_OK) return;
            SAXDBG(3, "DF: %s mode: %s, time: %ld [sek] total: %ld bytes", currentId(pctx), currentType(pctx),
                   static_cast<long>(time(nullptr) - pctx->tStartParse), delivered(pctx));
            wantedId(pctx)[0] = 0;
            delivered(pctx) = 0;
        }
    }
    currentId(pctx)[0] = 0;
}

void extractCharactersHandler(void* ctx, const xmlChar* ch, int len) {
    SigDocParse* pctx = static_cast<SigDocParse*>(ctx);
    if (!pctx || guardStops() || len <= 0) return;
    SAXDBG(5, "tag: %s, data: %d", pctx->tag, len);
    const char* text = reinterpret_cast<const char*>(ch);
    if (!inWanted(pctx)) {
        if (checkingOtherBody(pctx)) checkOtherBody(pctx, text, len, false);
        return;
    }
    if (contentIs(pctx, CONTENT_EMBEDDED_BASE64)) {
        extractBodyHandler(pctx, text, len);
    } else if (contentIs(pctx, CONTENT_EMBEDDED) && !takingRaw()) {
        MemBuf tmp;
        if (appendText(tmp.get(), text, len) == ERR_OK) deliverXml(pctx, *tmp.get());
    }
}

void extractPiHandler(void* ctx, const xmlChar* target, const xmlChar* data) {
    SigDocParse* pctx = static_cast<SigDocParse*>(ctx);
    if (!pctx || guardStops()) return;
    if (inOpaqueDataFile(pctx)) {
        TSRK_RECORD(ERR_XML_PARSE, "(no markup inside a data file that does not hold XML)");
        return;
    }
    if (!inWanted(pctx) || !pctx->nIgnoreDataFile || takingRaw()) return;
    MemBuf tmp;
    if (appendPi(tmp.get(), reinterpret_cast<const char*>(target), reinterpret_cast<const char*>(data)) == ERR_OK)
        deliverXml(pctx, *tmp.get());
}

xmlSAXHandler makeExtractTable() {
    xmlSAXHandler h;
    std::memset(&h, 0, sizeof(h));
    h.startElement = extractStartElementHandler;
    h.endElement = extractEndElementHandler;
    h.characters = extractCharactersHandler;
    h.processingInstruction = extractPiHandler;
    h.internalSubset = refuseDoctype;
    h.warning = readerWarning;
    h.error = readerError;
    h.fatalError = readerError;
    h.initialized = 1;
    return h;
}

}  // namespace

xmlSAXHandler extractSAXHandlerStruct = makeExtractTable();
xmlSAXHandlerPtr extractSAXHandler = &extractSAXHandlerStruct;

int extractBodyHandler(SigDocParse* pctx, const char* ch, int len) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    TSRK_RETURN_IF_NULL_PARAM(ch);
    SAXDBG(4, "DF: %s data: %d", currentId(pctx), len);
    if (!pctx->pMemBufDF && !pctx->bDataFile) TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(pctx->bDataFile)");
    if (pctx->bKeepBase64) {
        // The text as it stands, which must be a Base64 body all the same.
        if (!base64TextOnly(ch, static_cast<size_t>(len)))
            TSRK_RETURN_ERROR(ERR_INVALID_PARAMETER, "(Base64 body holds only Base64 characters)");
        TSRK_RETURN_IF_ERR(deliver(pctx, ch, len));
        delivered(pctx) += len;
        return ERR_OK;
    }
    return extractDecodeB64(pctx, ch, len, 0);
}

int extractDecodeB64(SigDocParse* pctx, const char* ch, int len, int lastBlock) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    SAXDBG(4, "line: %d last: %d", pctx->b64pos, lastBlock);
    if (!pctx->pMemBufDF && !pctx->bDataFile) TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(pctx->bDataFile)");
    if (!pctx->ectx) {
        pctx->ectx = EVP_ENCODE_CTX_new();
        TSRK_RETURN_IF_BAD_ALLOC(pctx->ectx);
        EVP_DecodeInit(pctx->ectx);
    }
    return decodeBase64Piece(pctx->ectx, pctx->b64line, pctx->b64pos, ch, len, lastBlock != 0,
                             [pctx](const unsigned char* out, int outl) {
                                 TSRK_RETURN_IF_ERR(deliver(pctx, out, outl));
                                 delivered(pctx) += outl;
                                 return ERR_OK;
                             });
}

int extractNoChangeHandler(SigDocParse* pctx, const char* ch, int len) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    TSRK_RETURN_IF_NULL_PARAM(ch);
    if (guardStops()) return ERR_OK;
    if (!pctx->pMemBufDF && !pctx->bDataFile) TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(pctx->bDataFile)");
    if (contentIs(pctx, CONTENT_EMBEDDED_BASE64)) {
        TSRK_RETURN_IF_ERR(deliver(pctx, ch, len));
        delivered(pctx) += len;
        return ERR_OK;
    }
    MemBuf tmp;
    int err = appendText(tmp.get(), ch, len);
    if (!err) err = deliverXml(pctx, *tmp.get());
    return err;
}

namespace {

// A chunk that the parser must see: it holds markup, a reference or a
// carriage return (which the parser normalises).
bool needsParser(const char* p, size_t n) {
    return std::memchr(p, '<', n) || std::memchr(p, '&', n) || std::memchr(p, '\r', n);
}

// The parser stands in element content with nothing but text pending: a
// synthetic end tag fed now closes the body (not a comment, CDATA section
// or reference it is still reading).
bool parserHoldsOnlyText(xmlParserCtxtPtr ctxt) {
    if (!ctxt || ctxt->instate != XML_PARSER_CONTENT || !ctxt->input) return false;
    const xmlChar* cur = ctxt->input->cur;
    const xmlChar* end = ctxt->input->end;
    if (!cur || !end || cur > end) return false;
    return !needsParser(reinterpret_cast<const char*>(cur), static_cast<size_t>(end - cur));
}

int cachedCopy(SignedDoc* pSigDoc, const char* szDocId, TessarkMemBuf* pOut, int bKeepBase64, bool& used) {
    used = false;
    if (!pSigDoc) return ERR_OK;
    DataFile* pDf = getDataFileWithId(pSigDoc, szDocId);
    if (!pDf || !pDf->mbufContent.pMem || pDf->mbufContent.nLen <= 0) return ERR_OK;
    // Version 1.0 delivers an XML body as the container holds it; the cache
    // holds it rebuilt from the parse.
    if (pDf->szContentType && std::strcmp(pDf->szContentType, CONTENT_EMBEDDED) == 0 && pSigDoc->szFormatVer &&
        std::strcmp(pSigDoc->szFormatVer, "1.0") == 0)
        return ERR_OK;
    if (bKeepBase64 && pDf->szContentType && std::strcmp(pDf->szContentType, CONTENT_EMBEDDED_BASE64) == 0) {
        // The cache holds the body as the container has it.
        used = true;
        return tsrkMemAssignData(pOut, pDf->mbufContent.pMem, pDf->mbufContent.nLen);
    }
    std::string decoded;
    const void* data = pDf->mbufContent.pMem;
    long len = pDf->mbufContent.nLen;
    if (pDf->szContentType && std::strcmp(pDf->szContentType, CONTENT_EMBEDDED_BASE64) == 0) {
        // Decoded as every reader decodes a body.
        TSRK_RETURN_IF_ERR(decodeBase64Text(static_cast<const char*>(data), len, decoded));
        data = decoded.data();
        len = static_cast<long>(decoded.size());
    } else if (!pDf->szContentType || std::strcmp(pDf->szContentType, CONTENT_EMBEDDED) != 0) {
        return ERR_OK;
    }
    used = true;
    SAXDBG(3, "Using cached data: %ld bytes", len);
    return len > 0 ? tsrkMemAssignData(pOut, data, len) : ERR_OK;
}

}  // namespace

namespace tessark {
namespace sax {

ChunkHook extractBypass(SigDocParse* pctx) {
    return [pctx](xmlParserCtxtPtr ctxt, const char* chunk, size_t n) -> bool {
        const bool base64 = contentIs(pctx, CONTENT_EMBEDDED_BASE64) && wantedId(pctx)[0];
        const bool markup = needsParser(chunk, n);
        if (wantedState(pctx) == 1 && base64 && !markup && parserHoldsOnlyText(ctxt)) {
            wantedState(pctx) = 3;
            SAXDBG(4, "Starting bypass mode, skip: %d", wantedState(pctx));
            // Closing the element makes the parser hand over the body it
            // still holds.
            feedParser(ctxt, g_szDataFileFlush1, std::strlen(g_szDataFileFlush1));
            SAXDBG(4, "Entering bypass mode, skip: %d", wantedState(pctx));
            if (wantedState(pctx) != 2 && !hasUnreadErrors())
                TSRK_RECORD(ERR_XML_PARSE, "(the body ends before the bypass)");
        }
        if (guardStops()) return true;
        if (wantedState(pctx) >= 2 && !markup) {
            SAXDBG(4, "Parsing in bypass mode, skip: %d len: %zu", wantedState(pctx), n);
            extractBodyHandler(pctx, chunk, static_cast<int>(n));
            return true;
        }
        if (wantedState(pctx) >= 2) {
            SAXDBG(4, "Ending bypass mode len: %zu, skip: %d", n, wantedState(pctx));
            // The start tag of g_szDataFileFlush2, with the values escaped
            // as attribute values.
            const char* atts[] = {"Id", wantedId(pctx), "ContentType", currentType(pctx), nullptr};
            MemBuf start;
            if (appendStartTag(start.get(), "DataFile", atts, nullptr, false) == ERR_OK)
                feedParser(ctxt, static_cast<const char*>(start->pMem), static_cast<size_t>(start->nLen));
            else
                TSRK_RECORD(ERR_BAD_ALLOC, "(bypass start tag)");
            wantedState(pctx) = 1;
        }
        SAXDBG(4, "parsing normal chunk");
        return false;
    };
}

int extractFromContainer(const char* szFileName, const char* szDocId, int bKeepBase64, TessarkMemBuf* pOutBuf,
                         BIO* pOut, WantedDataFile* wanted) {
    std::vector<char> name;
    TSRK_RETURN_IF_ERR(sax::convertName(szFileName, name));
    FilePtr f(std::fopen(name.data(), "rb"));
    if (!f) {
        tsrkDebug(1, "tsrkSAXGetDataFile", "Error reading file: %s", szFileName);
        TSRK_RETURN_ERROR(ERR_FILE_READ, "(fopen(szFileName))");
    }
    SigDocParse pctx;
    std::memset(&pctx, 0, sizeof(pctx));
    pctx.bKeepBase64 = bKeepBase64;
    pctx.pMemBufDF = pOutBuf;
    pctx.bDataFile = pOut;
    pctx.szInputFileName = const_cast<char*>(szFileName);
    pctx.tStartParse = time(nullptr);
    if (!copyField(wantedId(&pctx), sizeof(pctx.ctx3), szDocId))
        TSRK_RETURN_ERROR(ERR_BUF_LEN, "(szDocId fits 299 characters)");
    // The Base64 bypass: see rule 2 in SaxShared.h.
    const ChunkHook bypass = extractBypass(&pctx);
    // The bypass leaves the parser's buffer; it is only for large bodies
    // read from a file, whose chunks the loop reads one by one.
    struct WantedScope {
        explicit WantedScope(WantedDataFile* w) : saved(t_wanted) { t_wanted = w; }
        ~WantedScope() { t_wanted = saved; }
        WantedDataFile* saved;
    } wantedScope(wanted);
    int loopErr = readLoop(&pctx, extractSAXHandler, f.get(), name.data(), nullptr, 0, bypass);
    if (!loopErr && wantedState(&pctx) >= 2 && !hasUnreadErrors())
        TSRK_RECORD(ERR_XML_PARSE, "(data file body ends with </DataFile>)");
    // The whole container was read: an error anywhere in it (a second data
    // file with the Id, a malformed end) fails the extraction.
    int err = loopErr ? loopErr : getLastError();
    if (!err && wantedId(&pctx)[0]) {
        // The wanted Id is emptied once its data file has been delivered.
        TSRK_RECORD(ERR_BAD_DATAFILE_INDEX, "(the container has a data file with this Id)");
        err = ERR_BAD_DATAFILE_INDEX;
    }
    pctx.bDataFile = nullptr;  // the caller's
    tsrkSAXCleanup(&pctx);
    return err;
}

}  // namespace sax
}  // namespace tessark

int tsrkSAXGetDataFile(SignedDoc* pSigDoc, const char* szFileName, const char* szDocId, TessarkMemBuf* pOutBuf,
                       int bKeepBase64) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(szDocId);
    TSRK_RETURN_IF_NULL_PARAM(pOutBuf);
    clearErrors();
    t_debugLevel = configLookupInt("DEBUG_LEVEL", 1);
    SAXDBG(3, "SigDoc: %s, docid: %s, tessark: %s, keepb64: %d", pSigDoc ? "OK" : "NULL", szDocId, szFileName,
           bKeepBase64);
    tsrkMemBuf_free(pOutBuf);
    try {
        bool used = false;
        TSRK_RETURN_IF_ERR(cachedCopy(pSigDoc, szDocId, pOutBuf, bKeepBase64, used));
        if (used) return ERR_OK;
        int err = extractFromContainer(szFileName, szDocId, bKeepBase64, pOutBuf, nullptr);
        // Nothing of a container that failed is handed out.
        if (err) tsrkMemBuf_free(pOutBuf);
        return err;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}
