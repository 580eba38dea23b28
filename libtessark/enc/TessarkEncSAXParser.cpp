// Reading encrypted documents with the SAX push parser: into memory, or
// deciphered straight into a file with a card or a private key.
//
// Both readers share one reader of the document (the element handlers of
// TEncParse below): the same elements, attributes, texts and checks build
// the same document model. They differ only in where the Base64 text of the
// document's own cipher value goes: decoded into the model's payload, or
// decoded and deciphered into the output file by a Decryptor. Streaming
// decryption keeps long runs of that text away from the XML parser: a run
// read while the parser stands in the cipher value with nothing but text
// pending, that holds no markup, reference or carriage return, goes to the
// decryptor directly (the parser is told that the element ended, and is
// given its start tag again before the next markup).
#include <tessark/TessarkEncSAXParser.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <zlib.h>

#include <tessark/TessarkCert.h>
#include <tessark/TessarkConfig.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkPKCS11.h>

#include "enc/EncShared.h"
#include "internal/Base64.h"
#include "internal/Errors.h"
#include "internal/FileName.h"
#include "internal/Owners.h"
#include "internal/XmlMessages.h"
#include "read/SaxShared.h"

using namespace tessark;

const char g_szCipherValueFlush1[] = "</tenc:CipherValue>";
const char g_szCipherValueFlush2[] = "<tenc:CipherValue>";

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr int kBlock = 16;
// Plain bytes held back until the document's end: the fill and the
// padding block that the recorded size or the fill checks remove.
constexpr long kHeld = 2 * kBlock;

bool is(const xmlChar* tag, const char* name) { return tag && xmlStrEqual(tag, BAD_CAST name); }

// Where the decoded bytes of the document's own cipher value go when they
// are not kept in the model.
class DataSink {
public:
    virtual ~DataSink() = default;
    // Called in this order for the document's own cipher value: begin once when its start tag is
    // read, with the model holding every EncryptedKey read so far; bytes for each decoded run; end
    // once at its end tag. A non-zero return stops the parse.
    virtual int begin(TEncParse* p) = 0;
    virtual int bytes(const unsigned char* data, size_t n) = 0;
    virtual int end() = 0;
};

// What the shared reader keeps beside the TEncParse fields.
struct ReadState {
    // A fresh decoder is assigned in startData, so each payload starts clean, and text split
    // across characters callbacks decodes as one stream.
    Base64Decoder decoder{true};
    // Scratch output for one decoding call. It is reused and only ever grows.
    std::vector<unsigned char> decoded;
    // Null when reading into memory. In streaming decryption it is the Decryptor, so no payload
    // bytes reach the model.
    DataSink* sink = nullptr;
    bool inData = false;    // in the document's own cipher value
    bool dataDone = false;  // ... which has ended
    // TessarkMemBuf carries only a length, so the capacity that appendGrowing needs is kept here.
    // It goes back to 0 whenever the buffer is freed.
    size_t contentCap = 0;  // capacity of mbufContent
    size_t payloadCap = 0;  // capacity of the model's payload
    // Counted apart from mbufContent so that the TENC_SAX_MAX_TEXT_LEN limit holds across many
    // characters callbacks.
    long textLen = 0;       // length of the text being collected
};

// Creates the state on first use and stores it in pExt, where tencSaxCleanup deletes it. Null only
// when the allocation throws; every caller turns that into ERR_BAD_ALLOC.
ReadState* state(TEncParse* p) {
    if (!p->pExt) {
        try {
            p->pExt = new ReadState();
        } catch (...) {
            return nullptr;
        }
    }
    return static_cast<ReadState*>(p->pExt);
}

// Appends to a buffer whose capacity the caller keeps, growing it by
// doubling (cost linear in the text), always terminated by a zero.
int appendGrowing(TessarkMemBuf& buf, size_t& cap, const void* data, size_t n) {
    // A null buffer counts as empty and resets cap, so a capacity left over from a freed buffer is
    // never trusted.
    const size_t len = buf.pMem ? static_cast<size_t>(buf.nLen) : 0;
    if (!buf.pMem) cap = 0;
    if (len + n + 1 > cap) {
        // Grows from at least 256 bytes, doubling. Example: cap 0, len 0, n 300 needs 301 bytes
        // with the terminator, so 256 doubles once to 512.
        size_t want = std::max<size_t>(cap ? cap : 256, 256);
        while (want < len + n + 1) want *= 2;
        // On failure realloc leaves the old block in place, still owned by buf.
        void* grown = std::realloc(buf.pMem, want);
        if (!grown) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "(collected text)");
        buf.pMem = grown;
        cap = want;
    }
    auto* p = static_cast<unsigned char*>(buf.pMem);
    if (n) std::memcpy(p + len, data, n);
    // The terminator lets collected() hand the text on as a C string.
    p[len + n] = 0;
    buf.nLen = static_cast<long>(len + n);
    return ERR_OK;
}

// Returns ERR_XML_PARSE through TSRK_RETURN_ERROR with the reason given. Every structural refusal
// in this file goes through it.
int refused(const char* why) { TSRK_RETURN_ERROR(ERR_XML_PARSE, why); }

// Runs f, turning an exception (memory) into 98: none crosses the
// interface or libxml2's frames.
template <typename F>
int guarded(F&& f) {
    // The catch-all keeps std::bad_alloc and other exceptions from unwinding through libxml2's C
    // frames.
    try {
        return f();
    } catch (...) {
        TSRK_RECORD(ERR_BAD_ALLOC, "(memory)");
        return ERR_BAD_ALLOC;
    }
}

// The value of attribute `name` as the document means it, or null.
const xmlChar* findAttr(const xmlChar** atts, const char* name) {
    // libxml2's SAX1 array holds name/value pairs and ends with a null. The loop also stops at a
    // name with no value, and the first match wins.
    for (int i = 0; atts && atts[i] && atts[i + 1]; i += 2)
        if (xmlStrEqual(atts[i], BAD_CAST name)) return atts[i + 1];
    return nullptr;
}

struct Attr {
    bool set = false;
    std::string value;
    const char* get() const { return set ? value.c_str() : nullptr; }
};

// The value is copied through sax::attrText, so the Attr outlives the parser's array. get()
// returns null for an absent attribute, which tells it apart from an empty one.
Attr attr(const xmlChar** atts, const char* name) {
    Attr a;
    const xmlChar* v = findAttr(atts, name);
    if (v) {
        a.set = true;
        a.value = sax::attrText(reinterpret_cast<const char*>(v));
    }
    return a;
}

// The innermost open element, or null when only the stack's head, which has no tag, is left.
ElementEntry* current(TEncParse* p) {
    ElementEntry* e = tsrkStackFindEnd(&p->tencStack);
    return e && e->tag ? e : nullptr;
}

// True while the element stack holds an EncryptedKey entry. CipherValue and EncryptionMethod found
// there belong to a recipient's key, not to the payload.
bool inKey(TEncParse* p) { return tsrkStackHasParentWithName(&p->tencStack, BAD_CAST "EncryptedKey", nullptr) != 0; }

// The last key, when an EncryptedKey element is open.
TEncEncryptedKey* openKey(TEncParse* p) {
    // Each EncryptedKey start creates a key on the document, so the last one is the key being
    // read. Null outside a key or before any key exists.
    if (!inKey(p) || !p->pEncData || p->pEncData->nEncryptedKeys <= 0) return nullptr;
    return p->pEncData->arrEncryptedKeys[p->pEncData->nEncryptedKeys - 1];
}

// The allocated buffer is kept and only emptied, so consecutive collected texts reuse it.
void startCollecting(TEncParse* p, ReadState* st) {
    p->bCollectMode = 1;
    if (p->mbufContent.pMem) {
        p->mbufContent.nLen = 0;
        static_cast<char*>(p->mbufContent.pMem)[0] = 0;
    }
    st->textLen = 0;
}

// The whole capacity is wiped, not just nLen, because collected text can be key material such as a
// wrapped transport key. The buffer is then freed.
void stopCollecting(TEncParse* p, ReadState* st) {
    p->bCollectMode = 0;
    if (p->mbufContent.pMem) OPENSSL_cleanse(p->mbufContent.pMem, st->contentCap);
    tsrkMemBuf_free(&p->mbufContent);
    st->contentCap = 0;
    st->textLen = 0;
}

// An empty element gives handlers "" rather than a null pointer.
const char* collected(const TEncParse* p) {
    return p->mbufContent.pMem ? static_cast<const char*>(p->mbufContent.pMem) : "";
}

// Decoded bytes of the document's own cipher value.
int dataBytes(TEncParse* p, ReadState* st, const unsigned char* d, size_t n) {
    // Empty runs are dropped before reaching the sink. In memory the bytes append to the model's
    // payload buffer, which grows by doubling.
    if (!n) return ERR_OK;
    if (st->sink) return st->sink->bytes(d, n);
    return appendGrowing(p->pEncData->mbufEncryptedData, st->payloadCap, d, n);
}

// The scratch buffer is sized for the decoder's largest possible output for len. The real count n
// can be smaller when part of a Base64 group is held for the next call.
int dataText(TEncParse* p, ReadState* st, const char* ch, size_t len) {
    try {
        if (st->decoded.size() < Base64Decoder::maxUpdateOutput(len))
            st->decoded.resize(Base64Decoder::maxUpdateOutput(len));
    } catch (...) {
        TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "(decoding buffer)");
    }
    size_t n = 0;
    // Invalid Base64 is reported as ERR_DECRYPT_DATA, the same as a failed decryption.
    TSRK_RETURN_IF_NOT(st->decoder.update(ch, len, st->decoded.data(), &n), ERR_DECRYPT_DATA);
    return dataBytes(p, st, st->decoded.data(), n);
}

int startData(TEncParse* p, ReadState* st) {
    // Only one payload cipher value per document. A second is refused even after the first has
    // closed.
    if (st->dataDone) return refused("(one cipher value of the document)");
    st->inData = true;
    st->decoder = Base64Decoder(true);
    if (st->sink) return st->sink->begin(p);
    TessarkMemBuf& payload = p->pEncData->mbufEncryptedData;
    // Any earlier payload bytes are dropped, so the buffer holds this value's bytes only.
    tsrkMemBuf_free(&payload);
    st->payloadCap = 0;
    return ERR_OK;
}

int endData(TEncParse* p, ReadState* st) {
    st->inData = false;
    st->dataDone = true;
    // The decoder's end check runs before the sink or the model sees the end. A failure is
    // ERR_DECRYPT_DATA.
    TSRK_RETURN_IF_NOT(st->decoder.finish(), ERR_DECRYPT_DATA);
    if (st->sink) return st->sink->end();
    TEncEncryptedData* d = p->pEncData;
    // Only the MimeType marks the payload as compressed. Anything else, including no MimeType,
    // counts as not compressed.
    const bool zip = d->szMimeType && std::strcmp(d->szMimeType, TENC_MIME_TYPE_ZIP) == 0;
    d->nDataStatus = zip ? TENC_DATA_STATUS_ENCRYPTED_AND_COMPRESSED : TENC_DATA_STATUS_ENCRYPTED_AND_NOT_COMPRESSED;
    return ERR_OK;
}

int startElement(TEncParse* p, ReadState* st, const xmlChar* name, const xmlChar** atts) {
    const ElementEntry* parent = current(p);
    // A cipher value may hold only text. A child element inside it is refused before it is pushed.
    if (parent && is(parent->tag, "CipherValue")) return refused("(a cipher value holds text only)");
    // Attribute lengths are checked before anything is allocated for the element.
    if (!sax::attributesWithinLimit(reinterpret_cast<const char**>(atts)))
        return refused("(attribute values within TSRK_SAX_MAX_ATTR_LEN)");
    ElementEntry* e = nullptr;
    TSRK_RETURN_IF_ERR(tsrkStackPushElementSAX(&p->tencStack, name, atts, &e));
    const xmlChar* tag = e->tag;
    // Root and EncryptedData must coincide. Example: an EncryptedData nested under another
    // element, or a root with any other name, is refused.
    if (!parent != is(tag, "EncryptedData")) return refused("(the root element, and only it, is EncryptedData)");
    if (is(tag, "EncryptedData")) return tencSaxHandleStartEncryptedData(p, atts);
    if (is(tag, "EncryptionMethod")) return tencSaxHandleStartEncryptionMethod(p, atts);
    if (is(tag, "EncryptedKey")) return tencSaxHandleStartEncryptedKey(p, atts);
    if (is(tag, "EncryptionProperties")) return tencSaxHandleStartEncryptionProperties(p, atts);
    if (is(tag, "EncryptionProperty")) return tencSaxHandleStartEncryptionProperty(p, atts);
    // A CipherValue outside any EncryptedKey is the payload and is streamed. Inside a key it falls
    // through and is collected as text, like the three tags beside it.
    if (is(tag, "CipherValue") && !inKey(p)) return startData(p, st);
    if (is(tag, "X509Certificate") || is(tag, "KeyName") || is(tag, "CipherValue") || is(tag, "CarriedKeyName"))
        startCollecting(p, st);
    return ERR_OK;
}

int characters(TEncParse* p, ReadState* st, const xmlChar* ch, int len) {
    if (len <= 0) return ERR_OK;
    // Payload text is decoded as it arrives and never collected, so its length has no text limit.
    if (st->inData) return dataText(p, st, reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
    if (!p->bCollectMode) return ERR_OK;
    // Written as a subtraction so the sum cannot overflow. Example: with a limit of 100 and
    // textLen 90, a run of 11 is refused and a run of 10 is taken.
    if (st->textLen > TENC_SAX_MAX_TEXT_LEN - len) return refused("(a text within TENC_SAX_MAX_TEXT_LEN)");
    st->textLen += len;
    return appendGrowing(p->mbufContent, st->contentCap, ch, static_cast<size_t>(len));
}

int endElement(TEncParse* p, ReadState* st) {
    // The element being closed is taken from the stack, not from the name libxml2 passes.
    const ElementEntry* e = current(p);
    if (!e) return refused("(an end tag closes an open element)");
    const xmlChar* tag = e->tag;
    int err = ERR_OK;
    bool handled = true;
    if (is(tag, "X509Certificate"))
        err = tencSaxHandleEndX509Certificate(p);
    else if (is(tag, "KeyName"))
        err = tencSaxHandleEndKeyName(p);
    else if (is(tag, "CarriedKeyName"))
        err = tencSaxHandleEndCarriedKeyName(p);
    else if (is(tag, "CipherValue"))
        err = tencSaxHandleEndCipherValue(p);
    else if (is(tag, "EncryptionProperty"))
        err = tencSaxHandleEndEncryptionProperty(p);
    else
        handled = false;
    // Collecting stops after each of the five handled tags, even when the handler failed, so the
    // collected text is wiped either way.
    if (handled) stopCollecting(p, st);
    if (err) return err;
    // The root's entry is the head of the stack, which a pop keeps.
    return tsrkStackPopElement(&p->tencStack, e == &p->tencStack ? 1 : 0, nullptr);
}

// ---------------------------------------------------------------- the parse loop

bool needsParser(const char* p, size_t n) {
    // Any of these means the bytes must go through the parser: a tag, an entity or character
    // reference, or a carriage return that XML line-end handling rewrites.
    return std::memchr(p, '<', n) || std::memchr(p, '&', n) || std::memchr(p, '\r', n);
}

// The parser stands in element content of UTF-8 input with nothing but
// text pending: a synthetic end tag fed now closes the element (and not a
// comment, CDATA section or reference it is still reading).
bool parserHoldsOnlyText(xmlParserCtxtPtr ctxt) {
    // Only plain element content qualifies. In any other state, such as a tag or comment, the
    // parser has not finished what it is reading.
    if (!ctxt || ctxt->instate != XML_PARSER_CONTENT || !ctxt->input) return false;
    // An encoder means the input is converted before parsing, so the raw file bytes are not the
    // text the parser would deliver.
    if (ctxt->input->buf && ctxt->input->buf->encoder) return false;
    const xmlChar* cur = ctxt->input->cur;
    const xmlChar* end = ctxt->input->end;
    // The unread part of the parser's input must itself hold no markup, so all pending text comes
    // out before the synthetic end tag.
    if (!cur || !end || cur > end) return false;
    return !needsParser(reinterpret_cast<const char*>(cur), static_cast<size_t>(end - cur));
}

// A document type declaration stops the parse (16): one handler per parse
// state.
void refuseDoctypeAt(int* errcode) {
    // Only the first error is kept. A refusal after another error changes nothing.
    if (!errcode || *errcode) return;
    *errcode = ERR_XML_PARSE;
    TSRK_RECORD(ERR_XML_PARSE, "(an encrypted document has no document type declaration)");
}
// Two variants exist because each table's user data is a different parse state.
void refuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    refuseDoctypeAt(ctx ? &static_cast<TEncParse*>(ctx)->errcode : nullptr);
}
void refuseDecryptDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    refuseDoctypeAt(ctx ? &static_cast<TEncDecryptParse*>(ctx)->errcode : nullptr);
}

using Bypass = bool (*)(void* user, xmlParserCtxtPtr ctxt, const char* chunk, size_t n);

void xmlFailure(int* errcode, const char* line);
void formatLine(char* line, size_t cap, const char* msg, va_list args);

// Reads the whole file through a push parser with the given handlers;
// stops at the first error in *errcode, which a document the parser found
// not well-formed also sets (16). 98 when no parser can be made.
int parseFile(FILE* f, const char* fileName, xmlSAXHandlerPtr handler, void* user, int* errcode,
              Bypass bypass) {
    // libxml2's messages outside the handlers (input conversion, for
    // example) go to the debug log.
    XmlMessagesToLog messages;
    std::vector<char> buf;
    try {
        buf.resize(kChunk);
    } catch (...) {
        TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "(read buffer)");
    }
    // The first chunk is read before the parser exists because createPushParser takes it as the
    // parser's first input.
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (std::ferror(f)) TSRK_RETURN_ERROR(ERR_FILE_READ, "(the input reads)");
    XmlParserCtxtPtr ctxt(sax::createPushParser(handler, user, buf.data(), static_cast<int>(n), fileName));
    if (!ctxt) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "(xmlCreatePushParserCtxt)");
    // The loop stops reading as soon as any handler has set the error code.
    while (!*errcode) {
        n = std::fread(buf.data(), 1, buf.size(), f);
        if (std::ferror(f)) {
            // The parser is finished before the read error is returned, so it is not left in
            // mid-parse.
            sax::finishPushParser(ctxt.get());
            TSRK_RETURN_ERROR(ERR_FILE_READ, "(the input reads)");
        }
        if (n == 0) break;
        if (bypass && bypass(user, ctxt.get(), buf.data(), n)) continue;
        // Checked again because the bypass can set the error code while handing the chunk back.
        if (!*errcode) xmlParseChunk(ctxt.get(), buf.data(), static_cast<int>(n), 0);
    }
    if (!*errcode) {
        // Finishing flushes whatever the parser still holds. A document found not well-formed then
        // sets 16 through xmlFailure.
        sax::finishPushParser(ctxt.get());
        if (!ctxt->wellFormed) xmlFailure(errcode, "the document is not well-formed");
    } else if (ctxt->myDoc) {
        xmlFreeDoc(ctxt->myDoc);
        ctxt->myDoc = nullptr;
    }
    // Parse errors travel through *errcode, not this return. ERR_OK only means the file was read
    // and parsed to an end.
    return ERR_OK;
}

void formatLine(char* line, size_t cap, const char* msg, va_list args) {
    // Output longer than cap is truncated. Trailing line breaks are then removed so each message
    // is one log line.
    std::vsnprintf(line, cap, msg, args);
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
}

// The first XML error stops a parse: 16, recorded once.
void xmlFailure(int* errcode, const char* line) {
    // Every message is logged, but only the first sets the error code.
    tsrkDebug(2, "tencErrorHandler", "%s", line);
    if (!errcode || *errcode) return;
    *errcode = ERR_XML_PARSE;
    TSRK_RECORD(ERR_XML_PARSE, "XML parsing error");
}

// The error code of either parse state: the user data of both tables
// starts with it (TEncParse after its document pointer).
int* errcodeOf(void* ctx, bool decrypt) {
    if (!ctx) return nullptr;
    return decrypt ? &static_cast<TEncDecryptParse*>(ctx)->errcode : &static_cast<TEncParse*>(ctx)->errcode;
}

void tencDecryptErrorHandler(void* ctx, const char* msg, ...);

xmlSAXHandler makeTable(bool decrypt) {
    xmlSAXHandler h;
    // Zeroing leaves every unlisted callback null, so libxml2 skips those events.
    std::memset(&h, 0, sizeof(h));
    h.startElement = decrypt ? tencDecryptStartElementHandler : tencStartElementHandler;
    h.endElement = decrypt ? tencDecryptEndElementHandler : tencEndElementHandler;
    h.characters = decrypt ? tencDecryptCharactersHandler : tencCharactersHandler;
    h.warning = tencWarningHandler;
    // One handler set per parse state, so that each error reaches its own
    // state's error code.
    h.error = decrypt ? tencDecryptErrorHandler : tencErrorHandler;
    h.fatalError = decrypt ? tencDecryptErrorHandler : tencFatalErrorHandler;
    // Both tables share the CDATA handler, which only logs. Text inside a CDATA section therefore
    // never reaches the payload or any collected text.
    h.cdataBlock = tencCdataBlockHandler;
    h.internalSubset = decrypt ? refuseDecryptDoctype : refuseDoctype;
    // A value of 1 rather than the SAX2 magic makes libxml2 use the SAX1 startElement/endElement
    // pair, with names and a flat attribute array.
    h.initialized = 1;
    return h;
}

}  // namespace

// Built once at static initialisation. Reading into memory uses the first table and decryptFile
// the second.
xmlSAXHandler tencSAXHandlerStruct = makeTable(false);
xmlSAXHandlerPtr tencSAXHandler = &tencSAXHandlerStruct;
xmlSAXHandler tencDecryptSAXHandlerStruct = makeTable(true);
xmlSAXHandlerPtr tencDecryptSAXHandler = &tencDecryptSAXHandlerStruct;

// ---------------------------------------------------------------- element handlers

int tencSaxHandleStartEncryptedData(TEncParse* pctx, const xmlChar** atts) {
    return guarded([&]() -> int {
        TSRK_RETURN_IF_NULL_PARAM(pctx);
        // A second EncryptedData is refused even if the first has already closed.
        if (pctx->pEncData) return refused("(one EncryptedData element)");
        const Attr id = attr(atts, "Id"), type = attr(atts, "Type"), mime = attr(atts, "MimeType");
        // The namespace the element itself is in (its own prefix's declaration).
        const ElementEntry* e = current(pctx);
        const char* ns = e && e->nsUri ? reinterpret_cast<const char*>(e->nsUri) : nullptr;
        TEncEncryptedData* d = nullptr;
        int err = tencEncryptedData_new(&d, ns, nullptr, id.get(), type.get(), mime.get());
        // Any failure of either step frees the new document, so pEncData is only ever set to a
        // complete one.
        if (!err) err = tencMetaInfo_deleteVersionInfo(d);
        if (err) {
            if (d) tencEncryptedData_free(d);
            return err;
        }
        pctx->pEncData = d;
        return ERR_OK;
    });
}

int tencSaxHandleStartEncryptionMethod(TEncParse* pctx, const xmlChar** atts) {
    return guarded([&]() -> int {
        TSRK_RETURN_IF_NULL_PARAM(pctx);
        TSRK_RETURN_IF_NULL_PARAM(pctx->pEncData);
        const Attr alg = attr(atts, "Algorithm");
        // An EncryptionMethod without an Algorithm leaves every method unchanged.
        if (!alg.set) return ERR_OK;
        // Inside a key, the method is the key's. Inside a key with no key object it is ignored,
        // and it never falls through to the document's own method.
        if (TEncEncryptedKey* k = openKey(pctx)) return tencEncryptedKey_SetEncryptionMethod(k, alg.get());
        if (inKey(pctx)) return ERR_OK;
        return tencEncryptedData_SetEncryptionMethod(pctx->pEncData, alg.get());
    });
}

int tencSaxHandleStartEncryptedKey(TEncParse* pctx, const xmlChar** atts) {
    return guarded([&]() -> int {
        TSRK_RETURN_IF_NULL_PARAM(pctx);
        TSRK_RETURN_IF_NULL_PARAM(pctx->pEncData);
        ReadState* st = state(pctx);
        TSRK_RETURN_IF_BAD_ALLOC(st);
        // A recipient's key is known before the payload it opens.
        if (st->inData || st->dataDone) return refused("(every EncryptedKey precedes the cipher value)");
        const Attr id = attr(atts, "Id"), recipient = attr(atts, "Recipient");
        TEncEncryptedKey* k = nullptr;
        // openKey later takes the last of arrEncryptedKeys as this key, which its key-name,
        // certificate and cipher-value handlers fill in.
        return tencEncryptedKey_new(pctx->pEncData, &k, nullptr, nullptr, id.get(), recipient.get(), nullptr, nullptr);
    });
}

int tencSaxHandleStartEncryptionProperties(TEncParse* pctx, const xmlChar** atts) {
    return guarded([&]() -> int {
        TSRK_RETURN_IF_NULL_PARAM(pctx);
        TSRK_RETURN_IF_NULL_PARAM(pctx->pEncData);
        const Attr id = attr(atts, "Id");
        // Only the Id of EncryptionProperties is kept. An absent Id leaves the document as it is.
        return id.set ? tencEncryptedData_SetEncryptionPropertiesId(pctx->pEncData, id.get()) : ERR_OK;
    });
}

int tencSaxHandleStartEncryptionProperty(TEncParse* pctx, const xmlChar** atts) {
    return guarded([&]() -> int {
        TSRK_RETURN_IF_NULL_PARAM(pctx);
        TSRK_RETURN_IF_NULL_PARAM(pctx->pEncData);
        ReadState* st = state(pctx);
        TSRK_RETURN_IF_BAD_ALLOC(st);
        const Attr id = attr(atts, "Id"), target = attr(atts, "Target"), name = attr(atts, "Name");
        TEncEncryptionProperty* prop = nullptr;
        TSRK_RETURN_IF_ERR(
            tencEncryptionProperty_new(pctx->pEncData, &prop, id.get(), target.get(), name.get(), nullptr));
        startCollecting(pctx, st);
        return ERR_OK;
    });
}

int tencSaxHandleEndX509Certificate(TEncParse* pctx) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    TEncEncryptedKey* k = openKey(pctx);
    // A certificate outside any key, or one whose text was not collected, is passed over.
    if (!k || !pctx->bCollectMode) return ERR_OK;
    X509* cert = nullptr;
    // The collected text is handed to the PEM decoder together with its length.
    TSRK_RETURN_IF_ERR(tsrkDecodeX509PEMData(&cert, collected(pctx), static_cast<int>(pctx->mbufContent.nLen)));
    TSRK_RETURN_IF_NOT(cert, ERR_CERT_READ);
    // The same certificate again can come back as the same object with one
    // more reference: the key keeps one.
    if (k->pCert == cert) {
        X509_free(cert);
        return ERR_OK;
    }
    return tencEncryptedKey_SetCertificate(k, cert);
}

int tencSaxHandleEndKeyName(TEncParse* pctx) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    TEncEncryptedKey* k = openKey(pctx);
    // An empty element sets an empty name, since collected() gives "".
    return k && pctx->bCollectMode ? tencEncryptedKey_SetKeyName(k, collected(pctx)) : ERR_OK;
}

int tencSaxHandleEndCarriedKeyName(TEncParse* pctx) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    TEncEncryptedKey* k = openKey(pctx);
    return k && pctx->bCollectMode ? tencEncryptedKey_SetCarriedKeyName(k, collected(pctx)) : ERR_OK;
}

int tencSaxHandleEndCipherValue(TEncParse* pctx) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    ReadState* st = state(pctx);
    TSRK_RETURN_IF_BAD_ALLOC(st);
    // The payload's end goes to endData: in memory that sets the data status, and with a sink it
    // ends the decryption.
    if (st->inData) return endData(pctx, st);
    TEncEncryptedKey* k = openKey(pctx);
    // Outside a key, or without collected text, a CipherValue leaves the model unchanged.
    if (!k || !pctx->bCollectMode) return ERR_OK;
    // The encrypted transport key.
    Base64Decoder dec(true);
    const size_t len = static_cast<size_t>(pctx->mbufContent.nLen);
    MemBuf bytes;
    // Sized for the largest output len can decode to. Only the n bytes actually decoded are stored
    // as the transport key.
    TSRK_RETURN_IF_ERR(tsrkMemSetLength(bytes.get(), static_cast<long>(Base64Decoder::maxUpdateOutput(len))));
    size_t n = 0;
    // Both the decoding and the decoder's end check must succeed, or the key is refused as
    // ERR_DECRYPT_DATA.
    TSRK_RETURN_IF_NOT(dec.update(collected(pctx), len, static_cast<unsigned char*>(bytes->pMem), &n) && dec.finish(),
                       ERR_DECRYPT_DATA);
    return tsrkMemAssignData(&k->mbufTransportKey, bytes->pMem, static_cast<long>(n));
}

int tencSaxHandleEndEncryptionProperty(TEncParse* pctx) {
    TSRK_RETURN_IF_NULL_PARAM(pctx);
    // An EncryptionProperty with no text keeps no content at all, not an empty one.
    if (!pctx->pEncData || !pctx->bCollectMode || pctx->mbufContent.nLen <= 0) return ERR_OK;
    TEncEncryptionProperty* prop = tencEncryptedData_GetLastEncryptionProperty(pctx->pEncData);
    // No property to receive the text is reported as ERR_BAD_ENCPROP_INDEX.
    TSRK_RETURN_IF_NOT(prop, ERR_BAD_ENCPROP_INDEX);
    return tencEncryptionProperty_SetContent(prop, collected(pctx));
}

// ---------------------------------------------------------------- SAX callbacks

void tencStartElementHandler(void* ctx, const xmlChar* name, const xmlChar** atts) {
    auto* p = static_cast<TEncParse*>(ctx);
    // Once an error is set, every later event is ignored, and parseFile stops feeding the parser.
    if (!p || p->errcode) return;
    ReadState* st = state(p);
    // A failed state allocation becomes ERR_BAD_ALLOC. Exceptions from the element work are turned
    // into codes here.
    int err = st ? guarded([&] { return startElement(p, st, name, atts); }) : ERR_BAD_ALLOC;
    if (err) p->errcode = err;
}

void tencEndElementHandler(void* ctx, const xmlChar* name) {
    (void)name;
    auto* p = static_cast<TEncParse*>(ctx);
    if (!p || p->errcode) return;
    ReadState* st = state(p);
    int err = st ? guarded([&] { return endElement(p, st); }) : ERR_BAD_ALLOC;
    if (err) p->errcode = err;
}

void tencCharactersHandler(void* ctx, const xmlChar* ch, int len) {
    auto* p = static_cast<TEncParse*>(ctx);
    // A null text pointer is ignored. A length of 0 or less is dropped later, in characters.
    if (!p || p->errcode || !ch) return;
    ReadState* st = state(p);
    int err = st ? guarded([&] { return characters(p, st, ch, len); }) : ERR_BAD_ALLOC;
    if (err) p->errcode = err;
}

void tencCdataBlockHandler(void* ctx, const xmlChar* value, int len) {
    (void)ctx;
    (void)value;
    // A CDATA section is not part of any text the reader takes.
    tsrkDebug(4, "tencCdataBlockHandler", "CDATA section of %d bytes passed over", len);
}

void tencWarningHandler(void* ctx, const char* msg, ...) {
    (void)ctx;
    char line[512];
    va_list args;
    va_start(args, msg);
    formatLine(line, sizeof(line), msg, args);
    va_end(args);
    // Warnings are logged only. They never set an error code.
    tsrkDebug(2, "tencWarningHandler", "SAX.warning: %s", line);
}

void tencErrorHandler(void* ctx, const char* msg, ...) {
    char line[512];
    va_list args;
    va_start(args, msg);
    formatLine(line, sizeof(line), msg, args);
    va_end(args);
    // Both error levels stop the parse on the reading state's own error code.
    xmlFailure(errcodeOf(ctx, false), line);
}

void tencFatalErrorHandler(void* ctx, const char* msg, ...) {
    char line[512];
    va_list args;
    va_start(args, msg);
    formatLine(line, sizeof(line), msg, args);
    va_end(args);
    xmlFailure(errcodeOf(ctx, false), line);
}

namespace {

void tencDecryptErrorHandler(void* ctx, const char* msg, ...) {
    char line[512];
    va_list args;
    va_start(args, msg);
    formatLine(line, sizeof(line), msg, args);
    va_end(args);
    // The same as the reading handlers, but it reaches TEncDecryptParse::errcode.
    xmlFailure(errcodeOf(ctx, true), line);
}

}  // namespace

void tencSaxCleanup(TEncParse* pctx) {
    if (!pctx) return;
    ReadState* st = static_cast<ReadState*>(pctx->pExt);
    // The whole collecting buffer is wiped before it is freed, as stopCollecting does.
    if (pctx->mbufContent.pMem && st) OPENSSL_cleanse(pctx->mbufContent.pMem, st->contentCap);
    tsrkMemBuf_free(&pctx->mbufContent);
    // Pops every open element, including the stack's head.
    tsrkStackPopElement(&pctx->tencStack, 1, nullptr);
    delete st;
    // pEncData is only cleared here, not freed; callers free the document first. The zeroed state
    // can be used for another parse.
    std::memset(pctx, 0, sizeof(*pctx));
}

// ---------------------------------------------------------------- in-memory reading

namespace {

// A file opened for reading by a caller's name: 97, 5 or 2.
int openInput(const char* szFileName, FilePtr& f, std::string& name) {
    // The caller's name is converted before opening. Its error comes back unchanged.
    TSRK_RETURN_IF_ERR(convertFileName(szFileName, name));
    f.reset(std::fopen(name.c_str(), "rb"));
    if (!f) TSRK_RETURN_ERROR(ERR_FILE_READ, "Could not open file for reading");
    return ERR_OK;
}

// The end of a parse: the first error, or 16 when the document never
// ended as a whole EncryptedData element.
int parseResult(TEncParse* p) {
    if (p->errcode) return p->errcode;
    // No EncryptedData, or an element still open at the end of the input, means a truncated or
    // empty document.
    if (!p->pEncData || current(p)) return refused("(a whole EncryptedData element)");
    return ERR_OK;
}

}  // namespace

int tencSaxReadEncryptedData(TEncEncryptedData** ppEncData, const char* szFileName) {
    static const char* const func = "tencSaxReadEncryptedData";
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(ppEncData);
    clearErrors();
    *ppEncData = nullptr;
    return guarded([&]() -> int {
        FilePtr f;
        std::string name;
        TSRK_RETURN_IF_ERR(openInput(szFileName, f, name));
        TEncParse p;
        // Every field starts at zero: no document, no error, no collecting, no read state.
        std::memset(&p, 0, sizeof(p));
        // Whatever happens, the state is released and a document not handed
        // over is freed.
        struct Release {
            TEncParse* p;
            ~Release() {
                if (p->pEncData) tencEncryptedData_free(p->pEncData);
                p->pEncData = nullptr;
                tencSaxCleanup(p);
            }
        } release{&p};
        int err = parseFile(f.get(), name.c_str(), tencSAXHandler, &p, &p.errcode, nullptr);
        if (!err) err = parseResult(&p);
        if (!err) {
            *ppEncData = p.pEncData;
            p.pEncData = nullptr;
        }
        tsrkDebug(3, func, "Read %s: %d", szFileName, err);
        return err;
    });
}

// ---------------------------------------------------------------- streaming decryption

namespace {

// Deciphers the decoded bytes of the payload into the output file, holding
// back the last kHeld plain bytes until the document's recorded size is
// known; inflates a compressed payload.
class Decryptor : public DataSink {
public:
    // The key and certificate are borrowed. The certificate is kept and freed through dp_->pCert
    // instead.
    Decryptor(TEncDecryptParse* dp, EVP_PKEY* key, X509* cert) : dp_(dp), key_(key), cert_(cert) {}
    // The destructor wipes the transport key, the held plain bytes and the plain text buffer. It
    // ends the inflate stream only if it was opened.
    ~Decryptor() override {
        OPENSSL_cleanse(tkey_, sizeof(tkey_));
        OPENSSL_cleanse(held_, sizeof(held_));
        if (!plain_.empty()) OPENSSL_cleanse(plain_.data(), plain_.size());
        if (zInit_) inflateEnd(&zs_);
    }

    // Per the cleanup comment, the output file is removed unless committed.
    enc::AtomicOutput out;
    // The shared reader's state for this decryption. Its ReadState's sink is this object.
    TEncParse model{};

    int begin(TEncParse* p) override {
        static const char* const func = "tencSaxReadDecryptFile";
        // Mode 1 lets the bypass begin. Mode 0 means no payload is open, and decryptFile refuses a
        // document that ends in any other mode.
        dp_->nB64SkipMode = 1;
        dp_->lB64Len = dp_->lBinLen = dp_->lDecLen = 0;
        const TEncEncryptedData* d = p->pEncData;
        if (key_) {
            // With a private key, the transport key comes from the document's keys through
            // enc::transportKeyFor.
            TSRK_RETURN_IF_ERR(enc::transportKeyFor(d, key_, cert_, tkey_));
        } else {
            // On a card, the key must be the one for the card's certificate. Its wrapped key is
            // deciphered on the card with the PIN.
            TEncEncryptedKey* k = enc::keyForCertificate(d, dp_->pCert);
            if (!k) TSRK_RETURN_ERROR(ERR_NO_TRANSPORT_KEY_FOR_CARD, "(a recipient's key is the card's)");
            const TessarkMemBuf& w = k->mbufTransportKey;
            // The wrapped key must be 1 to 4096 bytes long before the card is asked to decipher
            // it.
            TSRK_RETURN_IF_NOT(w.pMem && w.nLen > 0 && w.nLen <= 4096, ERR_DECRYPT_DATA);
            std::vector<unsigned char> clear(static_cast<size_t>(w.nLen));
            int len = static_cast<int>(clear.size());
            int err = decryptWithNatID(dp_->nSlot, dp_->szPin, static_cast<const unsigned char*>(w.pMem),
                                       static_cast<int>(w.nLen), clear.data(), &len);
            // Copied only when the length is exactly TENC_TRANSPORT_KEY_LEN. The clear bytes are
            // wiped before any return.
            if (!err && len == TENC_TRANSPORT_KEY_LEN) std::memcpy(tkey_, clear.data(), TENC_TRANSPORT_KEY_LEN);
            OPENSSL_cleanse(clear.data(), clear.size());
            if (err) return err;
            tsrkDebug(4, func, "Transport key len: %d", len);
            TSRK_RETURN_IF_NOT(len == TENC_TRANSPORT_KEY_LEN, ERR_DECRYPT_DATA);
        }
        // A second copy is kept in the parse state. tencDecryptSaxCleanup wipes it.
        TSRK_RETURN_IF_ERR(tsrkMemAssignData(&dp_->mbufTransportKey, tkey_, TENC_TRANSPORT_KEY_LEN));
        compressed_ = d->szMimeType && std::strcmp(d->szMimeType, TENC_MIME_TYPE_ZIP) == 0;
        if (compressed_) {
            std::memset(&zs_, 0, sizeof(zs_));
            TSRK_RETURN_IF_NOT(inflateInit(&zs_) == Z_OK, ERR_DECOMPRESS);
            zInit_ = true;
        }
        // The cipher context is created here but initialised only once the IV has been decoded.
        dp_->dctx = EVP_CIPHER_CTX_new();
        TSRK_RETURN_IF_BAD_ALLOC(dp_->dctx);
        return ERR_OK;
    }

    int bytes(const unsigned char* data, size_t n) override {
        dp_->lBinLen += static_cast<long>(n);
        // The first TENC_IV_LEN decoded bytes are the IV, and they may arrive split. If
        // TENC_IV_LEN is 16, runs of 10 and 10 give 10 IV bytes, then 6 more plus 4 bytes of
        // cipher text.
        if (ivLen_ < TENC_IV_LEN) {
            const size_t take = std::min(n, static_cast<size_t>(TENC_IV_LEN - ivLen_));
            std::memcpy(iv_ + ivLen_, data, take);
            ivLen_ += static_cast<int>(take);
            data += take;
            n -= take;
            if (ivLen_ < TENC_IV_LEN) return ERR_OK;
            tsrkDebug(4, "tencDecryptCharactersHandler", "Using 16 bytes for IV. Initing cipher");
            // AES-128-CBC in decrypt direction, with padding off. The format's fill and padding
            // are removed in finish, from the recorded size or the fill checks.
            TSRK_RETURN_IF_NOT(EVP_CipherInit_ex(dp_->dctx, EVP_aes_128_cbc(), nullptr, tkey_, iv_, 0) == 1 &&
                                   EVP_CIPHER_CTX_set_padding(dp_->dctx, 0) == 1,
                               ERR_DECRYPT_DATA);
            dp_->nCipherInited = 1;
        }
        if (!n) return ERR_OK;
        try {
            // An update can write up to a block more than its input, so the buffer holds n plus
            // kBlock.
            if (plain_.size() < n + kBlock) plain_.resize(n + kBlock);
        } catch (...) {
            TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "(plain text buffer)");
        }
        int outl = 0;
        // Less than n may come out. OpenSSL keeps a partial block for the next call.
        TSRK_RETURN_IF_NOT(EVP_CipherUpdate(dp_->dctx, plain_.data(), &outl, data, static_cast<int>(n)) == 1,
                           ERR_DECRYPT_DATA);
        return plainBytes(plain_.data(), static_cast<size_t>(outl));
    }

    int end() override {
        // Mode 0 marks the payload as closed, both for the bypass and for decryptFile's final
        // check.
        dp_->nB64SkipMode = 0;
        if (dp_->nCipherInited) {
            int outl = 0;
            unsigned char last[kBlock];
            // A cipher text that does not end on a block is not the format's.
            TSRK_RETURN_IF_NOT(EVP_CipherFinal_ex(dp_->dctx, last, &outl) == 1 && outl == 0, ERR_DECRYPT_DATA);
        }
        return ERR_OK;
    }

    // The document has been read: what follows the plain text is decided.
    int finish() {
        static const char* const func = "tencSaxReadDecryptFile";
        const TEncEncryptedData* d = model.pEncData;
        ReadState* st = static_cast<ReadState*>(model.pExt);
        // Without a completed payload there is nothing to decide. Refused as ERR_ENC_DATA_STATUS.
        if (!st || !st->dataDone) TSRK_RETURN_ERROR(ERR_ENC_DATA_STATUS, "(the document holds encrypted data)");
        const long orig = enc::originalSize(d);
        const long decoded = dp_->lBinLen;
        // Only an uncompressed document with no decoded bytes and a recorded size of 0 counts as
        // an empty file. Nothing is written.
        if (decoded == 0 && !compressed_ && orig == 0) return ERR_OK;  // an empty file
        // The IV and at least one block, whole blocks only.
        TSRK_RETURN_IF_NOT(decoded >= TENC_IV_LEN + kBlock && decoded % kBlock == 0, ERR_DECRYPT_DATA);
        if (compressed_) {
            // A compressed payload must have reached its stream end, and the inflated count must
            // equal the recorded size. A missing recorded size (negative) fails.
            TSRK_RETURN_IF_NOT(zEnded_ && orig >= 0 && inflated_ == orig, ERR_DECOMPRESS);
            // As much as the compressed bytes can hold (as in memory).
            const long cap = plainLen_ > (LONG_MAX - 4096) / 1032 ? LONG_MAX : plainLen_ * 1032 + 4096;
            TSRK_RETURN_IF_NOT(orig <= cap, ERR_DECOMPRESS);
            return ERR_OK;
        }
        long keep;
        // With a usable recorded size, the fill is checked and the held bytes are cut to it.
        // Example: 1024 deciphered, 32 held, so 992 written; a size of 1000 keeps 8. Otherwise the
        // fill itself decides.
        if (orig >= 0 && orig <= plainLen_) {
            TSRK_RETURN_IF_NOT(enc::fillFits(held_, heldLen_, plainLen_, orig), ERR_DECRYPT_DATA);
            keep = orig - (plainLen_ - heldLen_);
        } else {
            keep = enc::withoutFill(held_, heldLen_);
        }
        tsrkDebug(4, func, "Deciphered %ld bytes, original size %ld, writing %ld of %ld held back", plainLen_, orig,
                  keep, heldLen_);
        // Bytes already written cannot be taken back. Example: a size of 980 after 992 written
        // gives keep -12, which is refused.
        TSRK_RETURN_IF_NOT(keep >= 0 && keep <= heldLen_, ERR_DECRYPT_DATA);
        return write(held_, static_cast<size_t>(keep));
    }

private:
    int write(const unsigned char* p, size_t n) {
        if (!n) return ERR_OK;
        // A short write is ERR_FILE_WRITE. lDecLen counts only bytes actually written.
        TSRK_RETURN_IF_NOT(std::fwrite(p, 1, n, dp_->hOutFile) == n, ERR_FILE_WRITE);
        dp_->lDecLen += static_cast<long>(n);
        return ERR_OK;
    }

    int inflateBytes(const unsigned char* p, size_t n) {
        // The fill after the end of the compressed stream is passed over.
        if (zEnded_) return ERR_OK;
        // Each inflate step fills at most 16 KiB, which goes straight to the output file.
        unsigned char buf[16384];
        zs_.next_in = const_cast<unsigned char*>(p);
        zs_.avail_in = static_cast<uInt>(n);
        while (zs_.avail_in > 0 && !zEnded_) {
            zs_.next_out = buf;
            zs_.avail_out = sizeof(buf);
            const int zrc = inflate(&zs_, Z_NO_FLUSH);
            // Z_BUF_ERROR only means no progress could be made. It is accepted, and the loop stops
            // when it produced nothing, so it cannot spin.
            TSRK_RETURN_IF_NOT(zrc == Z_OK || zrc == Z_STREAM_END || zrc == Z_BUF_ERROR, ERR_DECOMPRESS);
            const size_t got = sizeof(buf) - zs_.avail_out;
            inflated_ += static_cast<long>(got);
            TSRK_RETURN_IF_ERR(write(buf, got));
            if (zrc == Z_STREAM_END) zEnded_ = true;
            if (zrc == Z_BUF_ERROR && got == 0) break;
        }
        return ERR_OK;
    }

    int plainBytes(const unsigned char* p, size_t n) {
        plainLen_ += static_cast<long>(n);
        // Compressed plain text is never held back. The inflate stream's own end decides where it
        // stops.
        if (compressed_) return inflateBytes(p, n);
        // Everything but the last kHeld bytes goes out now.
        if (n >= static_cast<size_t>(kHeld)) {
            TSRK_RETURN_IF_ERR(write(held_, static_cast<size_t>(heldLen_)));
            TSRK_RETURN_IF_ERR(write(p, n - kHeld));
            std::memcpy(held_, p + n - kHeld, kHeld);
            heldLen_ = kHeld;
            return ERR_OK;
        }
        // A small run writes only the oldest overflow. Example: 32 held and a run of 16 give total
        // 48 and over 16, so 16 are written and 32 stay held.
        const long total = heldLen_ + static_cast<long>(n);
        const long over = total > kHeld ? total - kHeld : 0;
        TSRK_RETURN_IF_ERR(write(held_, static_cast<size_t>(over)));
        std::memmove(held_, held_ + over, static_cast<size_t>(heldLen_ - over));
        std::memcpy(held_ + heldLen_ - over, p, n);
        heldLen_ = total - over;
        return ERR_OK;
    }

    TEncDecryptParse* dp_;
    EVP_PKEY* key_;
    X509* cert_;
    unsigned char tkey_[TENC_TRANSPORT_KEY_LEN] = {};
    unsigned char iv_[TENC_IV_LEN] = {};
    // The number of IV bytes gathered so far. The cipher is initialised when it reaches
    // TENC_IV_LEN.
    int ivLen_ = 0;
    std::vector<unsigned char> plain_;
    unsigned char held_[kHeld] = {};
    long heldLen_ = 0;
    // Counts every deciphered byte, whether written or still held. finish compares it with the
    // recorded size.
    long plainLen_ = 0;
    bool compressed_ = false;
    z_stream zs_{};
    // Set only after a successful inflateInit, so the destructor calls inflateEnd only on an open
    // stream.
    bool zInit_ = false;
    bool zEnded_ = false;
    long inflated_ = 0;

public:
    std::string cipherValueName;  // the qualified name of the payload's cipher value
};

// The parse state's pExt is the Decryptor that decryptFile creates and tencDecryptSaxCleanup
// deletes.
Decryptor* decryptorOf(TEncDecryptParse* dp) { return dp ? static_cast<Decryptor*>(dp->pExt) : nullptr; }

// After each event of the shared reader: its error is the decryption's.
void takeError(TEncDecryptParse* dp, Decryptor* dec) {
    // Copies only the first error, so an earlier decryption error is never overwritten.
    if (!dp->errcode && dec->model.errcode) dp->errcode = dec->model.errcode;
}

// The bypass (see the head of this file). Returns true when it took the chunk.
bool bypassChunk(void* user, xmlParserCtxtPtr ctxt, const char* chunk, size_t n) {
    auto* dp = static_cast<TEncDecryptParse*>(user);
    Decryptor* dec = decryptorOf(dp);
    if (!dec) return false;
    const bool markup = needsParser(chunk, n);
    // Mode 1 with a markup-free chunk and only text pending: feeding the element's end tag makes
    // the parser deliver its pending text, then the end. Both happen in mode 3: the text is
    // decoded and the pop sets mode 2.
    if (dp->nB64SkipMode == 1 && !markup && parserHoldsOnlyText(ctxt)) {
        const ElementEntry* e = current(&dec->model);
        // Only the payload's CipherValue may be bypassed. Inside any other element the chunk goes
        // to the parser.
        if (!e || !is(e->tag, "CipherValue")) return false;
        try {
            // The element's own prefix is used, so the synthetic tags match the document's
            // qualified name.
            dec->cipherValueName = e->prefix ? reinterpret_cast<const char*>(e->prefix) + std::string(":") : "";
            dec->cipherValueName += reinterpret_cast<const char*>(e->tag);
        } catch (...) {
            return false;
        }
        dp->nB64SkipMode = 3;
        const std::string endTag = "</" + dec->cipherValueName + ">";
        tsrkDebug(4, "tencSaxReadDecryptFile", "Starting bypass mode, skip: %d", dp->nB64SkipMode);
        xmlParseChunk(ctxt, endTag.data(), static_cast<int>(endTag.size()), 0);
        if (dp->errcode) return true;
        // If the end tag did not arrive as an end of element, the stream and the model would
        // disagree, so the decryption stops.
        if (dp->nB64SkipMode != 2) {
            dp->errcode = ERR_XML_PARSE;
            TSRK_RECORD(ERR_XML_PARSE, "(the cipher value's text ends before the bypass)");
            return true;
        }
    }
    // Outside mode 2 the chunk is the parser's.
    if (dp->nB64SkipMode != 2) return false;
    if (!markup) {
        // In mode 2 the raw chunk is decoded directly as cipher-value text, without passing
        // through libxml2.
        tencDecryptCharactersHandler(dp, reinterpret_cast<const xmlChar*>(chunk), static_cast<int>(n));
        return true;
    }
    // The element is given back to the parser before the markup.
    const std::string startTag = "<" + dec->cipherValueName + ">";
    // The start handler pushes the element and sets mode 3. This moves it to 1, so the parser
    // reads the markup inside the open cipher value, and a later plain chunk can start a new
    // bypass.
    xmlParseChunk(ctxt, startTag.data(), static_cast<int>(startTag.size()), 0);
    if (dp->nB64SkipMode == 3) dp->nB64SkipMode = 1;
    return false;
}

int decryptFile(const char* szInputFileName, const char* szOutputFileName, const char* szPin, EVP_PKEY* pKey,
                X509* pCert) {
    static const char* const func = "tencSaxReadDecryptFile";
    clearErrors();
    FilePtr in;
    std::string inName;
    TSRK_RETURN_IF_ERR(openInput(szInputFileName, in, inName));
    TEncDecryptParse dp;
    std::memset(&dp, 0, sizeof(dp));
    // Runs on every return. It frees the Decryptor, the model, the certificate and the cipher
    // context.
    struct Cleanup {
        TEncDecryptParse* p;
        ~Cleanup() { tencDecryptSaxCleanup(p); }
    } cleanup{&dp};
    Decryptor* dec = nullptr;
    try {
        dec = new Decryptor(&dp, pKey, pCert);
    } catch (...) {
        TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "(decryption state)");
    }
    // From here the Decryptor belongs to dp, and tencDecryptSaxCleanup deletes it.
    dp.pExt = dec;
    ReadState* st = state(&dec->model);
    TSRK_RETURN_IF_BAD_ALLOC(st);
    st->sink = dec;
    if (pKey) {
        // Only RSA private keys are accepted, and a given certificate must match the key.
        TSRK_RETURN_IF_NOT(EVP_PKEY_get_base_id(pKey) == EVP_PKEY_RSA, ERR_PRIVKEY_READ);
        if (pCert) {
            TSRK_RETURN_IF_NOT(X509_check_private_key(pCert, pKey) == 1, ERR_PRIVKEY_READ);
            // An extra reference, because dp.pCert is freed at cleanup while the caller keeps its
            // own.
            X509_up_ref(pCert);
            dp.pCert = pCert;
        }
    } else {
        dp.szPin = szPin;
        dp.nSlot = enc::cardSlot();
        X509* card = nullptr;
        const int err = findUsersCertificate(dp.nSlot, &card);
        // Stored even on failure, so cleanup frees whatever the card lookup returned.
        dp.pCert = card;
        if (err || !card) {
            tsrkDebug(1, func, "No certificate on the card in slot %d: %d", dp.nSlot, err);
            // A missing card certificate is reported as ERR_FILE_READ. Its own code is only
            // logged.
            TSRK_RETURN_ERROR(ERR_FILE_READ, "Could not open file for reading");
        }
    }
    if (dp.pCert) ReadCertSerialNumber(dp.szCertSerial, sizeof(dp.szCertSerial), dp.pCert);
    // The output is opened only after the key checks. open takes the input's name as well.
    TSRK_RETURN_IF_ERR(dec->out.open(szOutputFileName, inName.c_str()));
    dp.hOutFile = dec->out.file();
    tsrkDebug(3, func, "Decrypting %s into %s for the certificate %s", szInputFileName, szOutputFileName,
              dp.szCertSerial);
    int err = parseFile(in.get(), inName.c_str(), tencDecryptSAXHandler, &dp, &dp.errcode, bypassChunk);
    // Errors raised inside the shared reader are taken before the result is read.
    takeError(&dp, dec);
    if (!err) err = dp.errcode;
    // A payload still open at the end of the input is refused, even when libxml2 found no error.
    if (!err && dp.nB64SkipMode != 0) err = refused("(the cipher value ends)");
    if (!err) err = parseResult(&dec->model);
    // Checks run in order: parse errors, payload closed, document structure, then the plain text's
    // end.
    if (!err) err = dec->finish();
    if (!err) {
        dp.hOutFile = nullptr;
        // Only a decryption that passed every check commits the output file.
        err = dec->out.commit();
    }
    tsrkDebug(3, func, "Base64 characters: %ld, decoded: %ld, written: %ld, result: %d", dp.lB64Len, dp.lBinLen,
              dp.lDecLen, err);
    return err;
}

}  // namespace

void tencDecryptStartElementHandler(void* ctx, const xmlChar* name, const xmlChar** atts) {
    auto* dp = static_cast<TEncDecryptParse*>(ctx);
    if (!dp || dp->errcode) return;
    Decryptor* dec = decryptorOf(dp);
    if (!dec) {
        dp->errcode = refused("(a decryption set up by tencSaxReadDecryptFile)");
        return;
    }
    // In mode 2 a start is the tag given back after a bypass. Running the shared reader would call
    // startData again, resetting the decoder and the Decryptor, so the entry is only pushed.
    if (dp->nB64SkipMode == 2) {
        // The cipher value given back after a bypass (no allocation but
        // the stack's, which reports its own failure).
        int err = tsrkStackPushElementSAX(&dec->model.tencStack, name, atts, nullptr);
        if (err) dp->errcode = err;
        dp->nB64SkipMode = 3;
        return;
    }
    tencStartElementHandler(&dec->model, name, atts);
    takeError(dp, dec);
}

void tencDecryptEndElementHandler(void* ctx, const xmlChar* name) {
    auto* dp = static_cast<TEncDecryptParse*>(ctx);
    if (!dp || dp->errcode) return;
    Decryptor* dec = decryptorOf(dp);
    if (!dec) return;
    // In mode 3 an end is the synthetic tag. Only the entry is popped; endData does not run, so
    // the payload stays open.
    if (dp->nB64SkipMode == 3) {
        // The end tag fed to start a bypass: the data goes on.
        int err = tsrkStackPopElement(&dec->model.tencStack, 0, nullptr);
        if (err) dp->errcode = err;
        dp->nB64SkipMode = 2;
        return;
    }
    tencEndElementHandler(&dec->model, name);
    takeError(dp, dec);
}

void tencDecryptCharactersHandler(void* ctx, const xmlChar* ch, int len) {
    auto* dp = static_cast<TEncDecryptParse*>(ctx);
    if (!dp || dp->errcode || !ch) return;
    Decryptor* dec = decryptorOf(dp);
    if (!dec) return;
    // Counts Base64 characters from every route while the payload is open, for the closing log
    // line.
    if (dp->nB64SkipMode > 0) dp->lB64Len += len;
    // Text in modes 2 and 3 is payload text from a bypass, including what the parser held when one
    // began. It goes straight to the decoder.
    if (dp->nB64SkipMode >= 2) {
        ReadState* st = static_cast<ReadState*>(dec->model.pExt);
        int err = len > 0 ? dataText(&dec->model, st, reinterpret_cast<const char*>(ch), static_cast<size_t>(len))
                          : ERR_OK;
        if (err) dp->errcode = err;
        return;
    }
    tencCharactersHandler(&dec->model, ch, len);
    takeError(dp, dec);
}

void tencDecryptSaxCleanup(TEncDecryptParse* pctx) {
    if (!pctx) return;
    // The stored transport key is wiped before it is freed.
    if (pctx->mbufTransportKey.pMem)
        OPENSSL_cleanse(pctx->mbufTransportKey.pMem, static_cast<size_t>(pctx->mbufTransportKey.nLen));
    tsrkMemBuf_free(&pctx->mbufTransportKey);
    tsrkMemBuf_free(&pctx->mbufTemp);
    X509_free(pctx->pCert);
    EVP_CIPHER_CTX_free(pctx->dctx);
    EVP_ENCODE_CTX_free(pctx->ectx);
    tsrkStackPopElement(&pctx->tencStack, 1, nullptr);
    // With a Decryptor, its model's document and read state are freed, and deleting it discards
    // its output unless committed. Without one, only an open output file is closed.
    if (Decryptor* dec = decryptorOf(pctx)) {
        // The output file belongs to the decryption: removed unless committed.
        if (dec->model.pEncData) tencEncryptedData_free(dec->model.pEncData);
        dec->model.pEncData = nullptr;
        tencSaxCleanup(&dec->model);
        delete dec;
    } else if (pctx->hOutFile) {
        std::fclose(pctx->hOutFile);
    }
    // The state is left zeroed, so a second cleanup finds nothing to free.
    std::memset(pctx, 0, sizeof(*pctx));
}

int tencSaxReadDecryptFile(const char* szInputFileName, const char* szOutputFileName, const char* szPin) {
    TSRK_RETURN_IF_NULL_PARAM(szInputFileName);
    TSRK_RETURN_IF_NULL_PARAM(szOutputFileName);
    TSRK_RETURN_IF_NULL_PARAM(szPin);
    // The card route: the PIN is required, and no key or certificate is passed.
    return guarded([&] { return decryptFile(szInputFileName, szOutputFileName, szPin, nullptr, nullptr); });
}

int tencSaxReadDecryptFileWithKey(const char* szInputFileName, const char* szOutputFileName, EVP_PKEY* pKey,
                                  X509* pCert) {
    TSRK_RETURN_IF_NULL_PARAM(szInputFileName);
    TSRK_RETURN_IF_NULL_PARAM(szOutputFileName);
    TSRK_RETURN_IF_NULL_PARAM(pKey);
    // The key route: a private key is required; the certificate may be null, and when given it
    // must match the key.
    return guarded([&] { return decryptFile(szInputFileName, szOutputFileName, nullptr, pKey, pCert); });
}
