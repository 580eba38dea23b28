// SAX data file extractor: delivers one data file's body into a memory
// buffer. Long runs of a Base64 body bypass the XML parser and are decoded
// here, so that libxml2 never buffers the body.
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkError.h>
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
int deliverXml(SigDocParse* pctx, const MemBuf& tmp) {
    int err = tmp->nLen > 0 ? deliver(pctx, tmp->pMem, tmp->nLen) : ERR_OK;
    if (!err) pctx->lSize += tmp->nLen;
    return err;
}

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool inWanted(const SigDocParse* pctx) {
    return pctx->bCollectDFData >= 1 && pctx->ctx3[0] && std::strcmp(pctx->ctx2, pctx->ctx3) == 0;
}

// Inside a top-level data file that is not "EMBEDDED" (ctx2 names it).
bool inOpaqueDataFile(const SigDocParse* pctx) { return pctx->ctx2[0] && !pctx->nIgnoreDataFile; }

bool contentIs(const SigDocParse* pctx, const char* ct) { return std::strcmp(pctx->ctx4, ct) == 0; }

void extractStartElementHandler(void* ctx, const xmlChar* xname, const xmlChar** xatts) {
    SigDocParse* pctx = static_cast<SigDocParse*>(ctx);
    t_emptyElement = startIsEmptyElement();
    if (!pctx || !xname) return;
    const char* name = reinterpret_cast<const char*>(xname);
    const char** atts = reinterpret_cast<const char**>(xatts);
    copyField(pctx->tag, sizeof(pctx->tag), name);
    if (guardStops()) return;
    SAXDBG(5, "tag: %s", name);
    if (!attributesWithinLimit(atts)) {
        TSRK_RECORD(ERR_XML_PARSE, "(attribute values fit TSRK_SAX_MAX_ATTR_LEN)");
        return;
    }
    if (inOpaqueDataFile(pctx)) {
        TSRK_RECORD(ERR_XML_PARSE, "(no markup inside a data file that does not hold XML)");
        return;
    }
    const bool isDataFile = std::strcmp(name, "DataFile") == 0;
    if (pctx->nIgnoreDataFile > 0) {
        // Content of an "EMBEDDED" data file: delivered when it is the wanted one.
        if (isDataFile) pctx->nIgnoreDataFile++;
        if (inWanted(pctx)) {
            MemBuf tmp;
            int err = appendStartTag(tmp.get(), name, atts, nullptr, t_emptyElement);
            if (!err) err = deliverXml(pctx, tmp);
            (void)err;
        }
        return;
    }
    if (std::strcmp(name, "Signature") == 0) {
        pctx->bCollectSigData = 1;
        return;
    }
    if (!isDataFile) return;
    if (pctx->bCollectSigData) {
        TSRK_RECORD(ERR_XML_PARSE, "(DataFile outside signatures)");
        return;
    }
    const char* rawId = tsrkSaxParseFindAttrib(atts, "Id", nullptr);
    const char* rawCt = tsrkSaxParseFindAttrib(atts, "ContentType", nullptr);
    std::string idText = attrText(rawId), ctText = attrText(rawCt);
    const char* id = rawId ? idText.c_str() : nullptr;
    const char* ct = rawCt ? ctText.c_str() : nullptr;
    if (!id || !*id || !ct) {
        TSRK_RECORD(ERR_XML_PARSE, "(DataFile attributes Id and ContentType)");
        return;
    }
    if (!copyField(pctx->ctx2, sizeof(pctx->ctx2), id)) {
        pctx->ctx2[0] = 0;
        TSRK_RECORD(ERR_BUF_LEN, "(DataFile Id fits 299 characters)");
        return;
    }
    if (!copyField(pctx->ctx4, sizeof(pctx->ctx4), ct) ||
        !(contentIs(pctx, CONTENT_EMBEDDED) || contentIs(pctx, CONTENT_EMBEDDED_BASE64) ||
          contentIs(pctx, CONTENT_DETATCHED) || contentIs(pctx, CONTENT_HASHCODE))) {
        TSRK_RECORD(ERR_BAD_DATAFILE_CONTENT_TYPE, "(ContentType)");
        return;
    }
    if (pctx->ctx3[0] && std::strcmp(id, pctx->ctx3) == 0) {
        pctx->bCollectDFData++;
        SAXDBG(4, "Start DF: %s mode: %s skip: %d", id, ct, pctx->bCollectDFData);
        if (pctx->bCollectDFData == 1) {
            SAXDBG(4, "Init collecting DF: %s mode: %s", id, ct);
            if (contentIs(pctx, CONTENT_EMBEDDED_BASE64) && !pctx->bKeepBase64) {
                if (!pctx->ectx) pctx->ectx = EVP_ENCODE_CTX_new();
                if (!pctx->ectx) {
                    TSRK_RECORD(ERR_BAD_ALLOC, "((pctx->ectx))");
                    return;
                }
                EVP_DecodeInit(pctx->ectx);
            }
            pctx->b64pos = 0;
            pctx->lSize = 0;
        }
    }
    if (contentIs(pctx, CONTENT_EMBEDDED)) pctx->nIgnoreDataFile++;
}

void extractEndElementHandler(void* ctx, const xmlChar* xname) {
    SigDocParse* pctx = static_cast<SigDocParse*>(ctx);
    const bool empty = t_emptyElement;
    t_emptyElement = false;
    if (!pctx || !xname || guardStops()) return;
    const char* name = reinterpret_cast<const char*>(xname);
    SAXDBG(5, "tag: %s", name);
    const bool isDataFile = std::strcmp(name, "DataFile") == 0;
    pctx->tag[0] = 0;
    if (pctx->nIgnoreDataFile > 0) {
        if (isDataFile) {
            pctx->nIgnoreDataFile--;
            SAXDBG(3, "DF: %s end ignore: %d skip: %d", pctx->ctx2, pctx->nIgnoreDataFile, pctx->bCollectDFData);
        }
        if (pctx->nIgnoreDataFile > 0 || !isDataFile) {
            if (inWanted(pctx) && !empty) {
                MemBuf tmp;
                int err = tsrkMemAppendData(tmp.get(), "</", 2);
                if (!err) err = tsrkMemAppendData(tmp.get(), name, -1);
                if (!err) err = tsrkMemAppendData(tmp.get(), ">", 1);
                if (!err) deliverXml(pctx, tmp);
            }
            return;
        }
    }
    if (!isDataFile) {
        if (std::strcmp(name, "Signature") == 0) pctx->bCollectSigData = 0;
        return;
    }
    if (inWanted(pctx)) {
        pctx->bCollectDFData--;
        if (pctx->bCollectDFData == 0) {
            if (contentIs(pctx, CONTENT_EMBEDDED_BASE64) && !pctx->bKeepBase64) extractDecodeB64(pctx, nullptr, 0, 1);
            SAXDBG(3, "DF: %s mode: %s, time: %ld [sek] total: %ld bytes", pctx->ctx2, pctx->ctx4,
                   static_cast<long>(time(nullptr) - pctx->tStartParse), pctx->lSize);
            pctx->ctx3[0] = 0;
            pctx->lSize = 0;
        }
    }
    pctx->ctx2[0] = 0;
}

void extractCharactersHandler(void* ctx, const xmlChar* ch, int len) {
    SigDocParse* pctx = static_cast<SigDocParse*>(ctx);
    if (!pctx || guardStops() || len <= 0) return;
    SAXDBG(5, "tag: %s, data: %d", pctx->tag, len);
    if (!inWanted(pctx)) return;
    const char* text = reinterpret_cast<const char*>(ch);
    if (contentIs(pctx, CONTENT_EMBEDDED_BASE64)) {
        extractBodyHandler(pctx, text, len);
    } else if (contentIs(pctx, CONTENT_EMBEDDED)) {
        MemBuf tmp;
        if (appendText(tmp.get(), text, len) == ERR_OK) deliverXml(pctx, tmp);
    }
}

void extractPiHandler(void* ctx, const xmlChar* target, const xmlChar* data) {
    SigDocParse* pctx = static_cast<SigDocParse*>(ctx);
    if (!pctx || guardStops()) return;
    if (inOpaqueDataFile(pctx)) {
        TSRK_RECORD(ERR_XML_PARSE, "(no markup inside a data file that does not hold XML)");
        return;
    }
    if (!inWanted(pctx) || !pctx->nIgnoreDataFile) return;
    MemBuf tmp;
    if (appendPi(tmp.get(), reinterpret_cast<const char*>(target), reinterpret_cast<const char*>(data)) == ERR_OK)
        deliverXml(pctx, tmp);
}

xmlSAXHandler makeExtractTable() {
    xmlSAXHandler h;
    std::memset(&h, 0, sizeof(h));
    h.startElement = extractStartElementHandler;
    h.endElement = extractEndElementHandler;
    h.characters = extractCharactersHandler;
    h.processingInstruction = extractPiHandler;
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
    SAXDBG(4, "DF: %s data: %d", pctx->ctx2, len);
    if (!pctx->pMemBufDF && !pctx->bDataFile) TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(pctx->bDataFile)");
    if (pctx->bKeepBase64) {
        TSRK_RETURN_IF_ERR(deliver(pctx, ch, len));
        pctx->lSize += len;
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
    if (pctx->b64pos < 0 || pctx->b64pos > 64) pctx->b64pos = 0;
    auto decodeLine = [pctx]() -> int {
        unsigned char out[70];
        int outl = 0;
        pctx->b64line[pctx->b64pos] = '\n';
        pctx->b64line[pctx->b64pos + 1] = 0;
        SAXDBG(5, "decoding: %s", pctx->b64line);
        if (EVP_DecodeUpdate(pctx->ectx, out, &outl, reinterpret_cast<unsigned char*>(pctx->b64line),
                             pctx->b64pos + 1) < 0) {
            TSRK_RETURN_ERROR(ERR_INVALID_PARAMETER, "(Base64 body decodes)");
        }
        SAXDBG(4, "decoding: %d -> got: %d", pctx->b64pos, outl);
        pctx->b64pos = 0;
        TSRK_RETURN_IF_ERR(deliver(pctx, out, outl));
        pctx->lSize += outl;
        return ERR_OK;
    };
    for (int i = 0; ch && i < len; i++) {
        char c = ch[i];
        if (isXmlSpace(c)) continue;
        if (!isBase64Char(c)) TSRK_RETURN_ERROR(ERR_INVALID_PARAMETER, "(Base64 body holds only Base64 characters)");
        pctx->b64line[pctx->b64pos++] = c;
        if (pctx->b64pos == 64) TSRK_RETURN_IF_ERR(decodeLine());
    }
    if (lastBlock) {
        if (pctx->b64pos > 0) TSRK_RETURN_IF_ERR(decodeLine());
        unsigned char out[70];
        int outl = 0;
        if (EVP_DecodeFinal(pctx->ectx, out, &outl) < 0) {
            TSRK_RETURN_ERROR(ERR_INVALID_PARAMETER, "(Base64 body decodes)");
        }
        SAXDBG(4, "decoding final got: %d", outl);
        TSRK_RETURN_IF_ERR(deliver(pctx, out, outl));
        pctx->lSize += outl;
    }
    return ERR_OK;
}

int extractNoChangeHandler(SigDocParse* pctx, const char* ch, int len) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    TSRK_RETURN_IF_NULL_PARAM(ch);
    if (guardStops()) return ERR_OK;
    if (!pctx->pMemBufDF && !pctx->bDataFile) TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(pctx->bDataFile)");
    if (contentIs(pctx, CONTENT_EMBEDDED_BASE64)) {
        TSRK_RETURN_IF_ERR(deliver(pctx, ch, len));
        pctx->lSize += len;
        return ERR_OK;
    }
    MemBuf tmp;
    int err = appendText(tmp.get(), ch, len);
    if (!err) err = deliverXml(pctx, tmp);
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
    if (bKeepBase64 && pDf->szContentType && std::strcmp(pDf->szContentType, CONTENT_EMBEDDED_BASE64) == 0) {
        // The cache holds the body as the container has it.
        used = true;
        return tsrkMemAssignData(pOut, pDf->mbufContent.pMem, pDf->mbufContent.nLen);
    }
    void* buf = nullptr;
    long len = 0;
    TSRK_RETURN_IF_ERR(tsrkGetDataFileCachedData(pSigDoc, szDocId, &buf, &len));
    if (!buf) return ERR_OK;
    MallocPtr owner(buf);
    used = true;
    SAXDBG(3, "Using cached data: %ld bytes", len);
    return len > 0 ? tsrkMemAssignData(pOut, buf, len) : ERR_OK;
}

}  // namespace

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
        std::vector<char> name;
        TSRK_RETURN_IF_ERR(sax::convertName(szFileName, name));
        FilePtr f(std::fopen(name.data(), "rb"));
        if (!f) {
            tsrkDebug(1, __func__, "Error reading file: %s", szFileName);
            TSRK_RETURN_ERROR(ERR_FILE_READ, "(fopen(szFileName))");
        }
        SigDocParse pctx;
        std::memset(&pctx, 0, sizeof(pctx));
        pctx.bKeepBase64 = bKeepBase64;
        pctx.pMemBufDF = pOutBuf;
        pctx.szInputFileName = const_cast<char*>(szFileName);
        pctx.tStartParse = time(nullptr);
        if (!copyField(pctx.ctx3, sizeof(pctx.ctx3), szDocId)) {
            TSRK_RETURN_ERROR(ERR_BUF_LEN, "(szDocId fits 299 characters)");
        }
        std::vector<char> buf(65536 + 1);
        size_t n = std::fread(buf.data(), 1, 100, f.get());
        if (n == 0) {
            TSRK_RECORD(ERR_XML_PARSE, "(container is not empty)");
            tsrkSAXCleanup(&pctx);
            return ERR_XML_PARSE;
        }
        const char* first = buf.data();
        for (size_t i = 0; i + 5 <= n; i++) {
            if (std::memcmp(buf.data() + i, "<?xml", 5) == 0) {
                first = buf.data() + i;
                break;
            }
        }
        XmlParserCtxtPtr ctxt(createPushParser(extractSAXHandler, &pctx, first,
                                               static_cast<int>(n - static_cast<size_t>(first - buf.data())),
                                               name.data()));
        if (!ctxt) {
            tsrkSAXCleanup(&pctx);
            TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "(xmlCreatePushParserCtxt)");
        }
        {
            ParseScope scope(ctxt.get());
            for (;;) {
                if (guardStops()) break;
                n = std::fread(buf.data(), 1, buf.size() - 1, f.get());
                if (n == 0) break;
                buf[n] = 0;
                const bool base64 = contentIs(&pctx, CONTENT_EMBEDDED_BASE64) && pctx.ctx3[0];
                const bool markup = needsParser(buf.data(), n);
                if (pctx.bCollectDFData == 1 && base64 && !markup && parserHoldsOnlyText(ctxt.get())) {
                    pctx.bCollectDFData = 3;
                    SAXDBG(4, "Starting bypass mode, skip: %d", pctx.bCollectDFData);
                    // Closing the element makes the parser hand over the
                    // body it still holds.
                    xmlParseChunk(ctxt.get(), g_szDataFileFlush1, static_cast<int>(std::strlen(g_szDataFileFlush1)),
                                  0);
                    SAXDBG(4, "Entering bypass mode, skip: %d", pctx.bCollectDFData);
                    if (pctx.bCollectDFData != 2 && !hasUnreadErrors())
                        TSRK_RECORD(ERR_XML_PARSE, "(the body ends before the bypass)");
                }
                if (pctx.bCollectDFData >= 2 && !markup) {
                    SAXDBG(4, "Parsing in bypass mode, skip: %d len: %zu", pctx.bCollectDFData, n);
                    extractBodyHandler(&pctx, buf.data(), static_cast<int>(n));
                    continue;
                }
                if (pctx.bCollectDFData >= 2) {
                    SAXDBG(4, "Ending bypass mode len: %zu, skip: %d", n, pctx.bCollectDFData);
                    // The start tag of g_szDataFileFlush2, with the values
                    // escaped as attribute values.
                    const char* atts[] = {"Id", pctx.ctx3, "ContentType", pctx.ctx4, nullptr};
                    MemBuf start;
                    if (appendStartTag(start.get(), "DataFile", atts, nullptr, false) != ERR_OK) break;
                    xmlParseChunk(ctxt.get(), static_cast<const char*>(start->pMem), static_cast<int>(start->nLen), 0);
                    pctx.bCollectDFData = 1;
                }
                SAXDBG(4, "parsing normal chunk");
                xmlParseChunk(ctxt.get(), buf.data(), static_cast<int>(n), 0);
            }
            if (pctx.bCollectDFData >= 2) {
                // The container ended inside the body.
                if (!hasUnreadErrors()) TSRK_RECORD(ERR_XML_PARSE, "(data file body ends with </DataFile>)");
            }
            finishPushParser(ctxt.get());
        }
        int err = getLastError();
        if (!err && pctx.ctx3[0]) {
            // ctx3 is emptied once the wanted data file has been delivered.
            TSRK_RECORD(ERR_BAD_DATAFILE_INDEX, "(the container has a data file with this Id)");
            err = ERR_BAD_DATAFILE_INDEX;
        }
        tsrkSAXCleanup(&pctx);
        return err;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}
