// Pull reader: a container read node by node with libxml2's xmlTextReader.
//
// Every node the text reader delivers is handed to the same element, text
// and processing-instruction handlers that the SAX reader's parser calls, in
// the form that parser delivers it (qualified names, attribute values with
// an ampersand as "&#38;", an empty-element tag as a start and an end). So
// both readers build the same model with the same checks and digests from
// one document; what differs is only how libxml2 is driven. The pull reader
// also records the digested elements itself (buffers 1 and 2) and checks
// that its recording canonicalizes to the digests the model received.
//
// The text reader builds each text node whole, so a long Base64 body would
// be held in memory (and refused by libxml2 beyond its text limit). The
// input therefore passes a filter: while the reader stands in the body of a
// top-level Base64 data file and libxml2 has consumed all it was given, a
// run of Base64 characters and white space is taken out of the stream and
// handed to the text handler directly, as libxml2 would have delivered it.
//
// The reader follows the one reading of a container (read/SaxShared.h):
// the same prolog check, a document type declaration refused, and for a
// version 1.0 XML data file the digest of its content as the bytes handed
// to libxml2 hold it (RawBodies stands in for the SAX reader's byte tap).
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkGen.h>
#include <tessark/TessarkLib.h>
#include <tessark/TessarkObj.h>
#include <tessark/TessarkParser.h>
#include <tessark/TessarkSAXParser.h>
#include <tessark/TessarkStack.h>

#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "internal/ConfigAccess.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "internal/XmlMessages.h"
#include "read/SaxShared.h"

using namespace tessark;
using namespace tessark::sax;

namespace {

// Base URL of documents read from memory: the host of the format's namespace.
const char kMemoryBaseUrl[] = "http://www.tessark.example/Tessark/";
// A piece of input handed to libxml2 at a time: below the text reader's
// own chunk (512 bytes), so that libxml2 parses all it is given at once.
constexpr size_t kPiece = 511;
// Bytes handed out that are kept for finding a start tag's attribute order.
constexpr size_t kHistory = 65536;

bool isBase64Char(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}
// Text that libxml2 delivers unchanged inside element content (a carriage
// return as a line feed).
bool isBodyChar(int c) { return isBase64Char(c) || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---- Output of an extraction ----

struct Sink {
    std::string wantedId;
    int operation = TSRK_XRDR_OP_EXTRACT;
    FILE* file = nullptr;          // file output (not owned)
    TessarkMemBuf* mem = nullptr;  // memory output (not owned)
    bool active = false;           // inside the wanted body
    bool found = false;            // the wanted data file was met
    bool base64 = false;
    EvpEncodeCtxPtr decoder;
    int err = ERR_OK;

    int write(const void* data, long len) {
        if (err || len <= 0) return err;
        if (mem) {
            err = tsrkMemAppendData(mem, data, len);
        } else if (!file || std::fwrite(data, 1, static_cast<size_t>(len), file) != static_cast<size_t>(len)) {
            TSRK_RECORD(ERR_FILE_WRITE, "(fwrite(extracted body))");
            err = ERR_FILE_WRITE;
        }
        return err;
    }
    bool decodes() const { return base64 && (operation == TSRK_XRDR_OP_EXTRACT || operation == TSRK_XRDR_OP_MEMORY); }
    int text(const char* t, long len) {
        if (!active || len <= 0) return err;
        if (decodes()) {
            unsigned char out[1024];
            for (long off = 0; off < len && !err; off += 512) {
                int n = len - off > 512 ? 512 : static_cast<int>(len - off);
                int outl = 0;
                if (EVP_DecodeUpdate(decoder.get(), out, &outl, reinterpret_cast<const unsigned char*>(t + off), n) <
                    0) {
                    TSRK_RECORD(ERR_INVALID_PARAMETER, "(Base64 body decodes)");
                    return err = ERR_INVALID_PARAMETER;
                }
                write(out, outl);
            }
            return err;
        }
        if (base64 || operation == TSRK_XRDR_OP_MEMORY) return write(t, len);
        MemBuf tmp;
        int e = appendText(tmp.get(), t, len);
        if (!e) e = write(tmp->pMem, tmp->nLen);
        if (e && !err) err = e;
        return err;
    }
    int finish() {
        if (!active) return err;
        active = false;
        if (decodes() && !err) {
            unsigned char out[128];
            int outl = 0;
            if (EVP_DecodeFinal(decoder.get(), out, &outl) < 0) {
                TSRK_RECORD(ERR_INVALID_PARAMETER, "(Base64 body decodes)");
                return err = ERR_INVALID_PARAMETER;
            }
            write(out, outl);
        }
        return err;
    }
};

// ---- Input ----

// The container's bytes: a file read in blocks, or a memory block.
class Source {
public:
    Source(FILE* f, const char* mem, size_t len) : f_(f), mem_(mem), memLen_(len) {
        if (f_) block_.resize(65536);
    }
    // The next byte without taking it, or -1 at the end.
    int peek() {
        if (pos_ >= len_ && !fill()) return -1;
        return static_cast<unsigned char>(data_[pos_]);
    }
    // Up to max buffered bytes from the current position (at least one
    // unless at the end).
    size_t available(const char** p) {
        if (pos_ >= len_ && !fill()) return 0;
        *p = data_ + pos_;
        return len_ - pos_;
    }
    void take(size_t n) { pos_ += n; }

private:
    bool fill() {
        if (mem_) {
            if (memDone_) return false;
            memDone_ = true;
            data_ = mem_;
            pos_ = 0;
            len_ = memLen_;
            return len_ > 0;
        }
        if (!f_) return false;
        size_t n = std::fread(block_.data(), 1, block_.size(), f_);
        data_ = block_.data();
        pos_ = 0;
        len_ = n;
        return n > 0;
    }

    FILE* f_;
    const char* mem_;
    size_t memLen_;
    bool memDone_ = false;
    std::vector<char> block_;
    const char* data_ = nullptr;
    size_t pos_ = 0;
    size_t len_ = 0;
};

// The content of every DataFile child of the root as the bytes handed to
// libxml2 hold it, from after the ">" of its start tag up to the "</" of its
// end tag: the body a version 1.0 XML data file is digested by. The bytes
// are followed markup by markup (comments, CDATA sections, processing
// instructions, quoted attribute values) so that element depth is counted
// as the parser counts it; the parser has found the same bytes well-formed
// by the time the reader delivers the element's end.
struct RawBodies {
    struct Span {
        std::string bytes;
        bool empty = false;     // written <DataFile .../>
        bool complete = false;  // its end tag has been seen
        bool needed = false;    // the reader asked for it
        bool dropped = false;   // the reader does not need it
    };
    std::deque<Span> spans;
    // The span of the data file whose element the reader stands in.
    Span* current = nullptr;

    void feed(const char* p, size_t n) {
        for (size_t i = 0; i < n; i++) step(p[i]);
    }

private:
    enum State { Text, Open, Bang, Comment, Cdata, Pi, Decl, EndTag, StartTag, Quote };
    State st_ = Text;
    int depth_ = 0;
    std::string name_;
    bool nameDone_ = false;
    char quote_ = 0, last_ = 0, prev1_ = 0, prev2_ = 0;
    size_t markAt_ = 0;

    Span* open() {
        if (spans.empty()) return nullptr;
        Span& s = spans.back();
        return s.complete || s.dropped ? nullptr : &s;
    }
    void step(char c) {
        Span* s = open();
        if (st_ == Text && c == '<') markAt_ = s ? s->bytes.size() : 0;
        if (s) s->bytes.push_back(c);
        switch (st_) {
            case Text:
                if (c == '<') st_ = Open;
                break;
            case Open:
                prev1_ = prev2_ = 0;
                if (c == '!') {
                    st_ = Bang;
                } else if (c == '?') {
                    st_ = Pi;
                } else if (c == '/') {
                    st_ = EndTag;
                } else {
                    st_ = StartTag;
                    name_.assign(1, c);
                    nameDone_ = false;
                    last_ = c;
                }
                break;
            case Bang:
                st_ = c == '-' ? Comment : c == '[' ? Cdata : Decl;
                break;
            case Comment:
            case Cdata: {
                const char edge = st_ == Comment ? '-' : ']';
                if (c == '>' && prev1_ == edge && prev2_ == edge) st_ = Text;
                prev2_ = prev1_;
                prev1_ = c;
                break;
            }
            case Pi:
                if (c == '>' && prev1_ == '?') st_ = Text;
                prev1_ = c;
                break;
            case Decl:
                if (c == '>') st_ = Text;
                break;
            case EndTag:
                if (c != '>') break;
                st_ = Text;
                if (depth_ > 0) depth_--;
                if (depth_ == 1 && s) {
                    s->bytes.resize(markAt_);
                    s->complete = true;
                }
                break;
            case Quote:
                if (c == quote_) st_ = StartTag;
                break;
            case StartTag:
                if (c == '"' || c == '\'') {
                    quote_ = c;
                    st_ = Quote;
                    nameDone_ = true;
                } else if (c == '>') {
                    st_ = Text;
                    const bool empty = last_ == '/';
                    if (depth_ == 1 && name_ == "DataFile") {
                        spans.emplace_back();
                        spans.back().empty = empty;
                        spans.back().complete = empty;
                    }
                    if (!empty) depth_++;
                } else if (isSpace(static_cast<unsigned char>(c)) || c == '/') {
                    nameDone_ = true;
                } else if (!nameDone_) {
                    name_.push_back(c);
                }
                if (st_ == StartTag) last_ = c;
                break;
        }
    }
};

struct PullRead;

// Hands the container to libxml2 in small pieces (each ending at the first
// '>' it holds), keeping the last bytes handed out, and takes a run of a
// Base64 body out of the stream when that is sure to be body text.
struct Filter {
    Source src;
    PullRead* read = nullptr;
    long long handed = 0;
    std::string tail;     // the last bytes handed out (at most 512)
    std::string history;  // the last bytes handed out (at least 64 KiB)
    RawBodies raw;        // the data files' bodies as handed out
    AttributeCounter attributes;  // the start tags handed out

    explicit Filter(Source s) : src(std::move(s)) {}
    int fillPiece(char* buf, int len);
    void tryBypass();
};

// ---- One read ----

struct PullRead {
    SigDocParse pctx;
    xmlTextReaderPtr reader = nullptr;
    Filter* filter = nullptr;
    ElementEntry* stack = nullptr;
    bool rootSeen = false;
    // The top-level Base64 data file whose body is read now.
    xmlNodePtr dfNode = nullptr;
    // Its text node whose first dfTextDone bytes went to the handler.
    xmlNodePtr dfText = nullptr;
    size_t dfTextDone = 0;
    Sink* sink = nullptr;
    // Pull recordings: where buffer 1's element started (stack depth).
    int rec1Depth = 0;
    bool rec1DataFile = false;
    // The canonical digest of an "EMBEDDED" data file's recording, fed as
    // buffer 1 grows, so that the body is never held whole.
    std::unique_ptr<CanonicalStream> rec1Stream;

    // Whether pctx.pSigDoc is still this read's (not yet handed out).
    bool ownsDoc = true;

    PullRead() { std::memset(&pctx, 0, sizeof(pctx)); }
    ~PullRead() {
        if (ownsDoc && pctx.pSigDoc) SignedDoc_free(pctx.pSigDoc);
        pctx.pSigDoc = nullptr;
        tsrkSAXCleanup(&pctx);
    }
    PullRead(const PullRead&) = delete;
    PullRead& operator=(const PullRead&) = delete;

    void bodyText(const char* t, long len) {
        if (len <= 0) return;
        debugSAXHandlerStruct.characters(&pctx, reinterpret_cast<const xmlChar*>(t), static_cast<int>(len));
        if (sink) sink->text(t, len);
    }
};

// The read of this thread's current node loop (the node handler's state),
// with the stack it belongs to.
thread_local PullRead* t_read = nullptr;

int Filter::fillPiece(char* buf, int len) {
    if (read && read->dfNode) tryBypass();
    const char* p = nullptr;
    size_t avail = src.available(&p);
    if (avail == 0 || len <= 0) return 0;
    size_t n = avail < kPiece ? avail : kPiece;
    if (n > static_cast<size_t>(len)) n = static_cast<size_t>(len);
    const void* gt = std::memchr(p, '>', n);
    if (gt) n = static_cast<size_t>(static_cast<const char*>(gt) - p) + 1;
    if (!attributes.follow(p, n)) {
        // libxml2 is never given the tag.
        refuseAttributeCount();
        return -1;
    }
    std::memcpy(buf, p, n);
    src.take(n);
    handed += static_cast<long long>(n);
    tail.append(buf, n);
    if (tail.size() > 512) tail.erase(0, tail.size() - 256);
    raw.feed(buf, n);
    history.append(buf, n);
    if (history.size() > 2 * kHistory) history.erase(0, history.size() - kHistory);
    return static_cast<int>(n);
}

// The parser stands in the body of the data file dfNode with nothing
// pending: everything handed out is consumed, nothing follows the data file
// in the tree, and the last byte handed out is either the end of its start
// tag (a '>' after a quoted value) or the last character of its only text.
void Filter::tryBypass() {
    PullRead* r = read;
    xmlNodePtr df = r->dfNode;
    if (!df || hasUnreadErrors() || tail.empty() || (r->sink && r->sink->err)) return;
    if (xmlTextReaderByteConsumed(r->reader) != handed) return;
    if (df->next) return;
    for (xmlNodePtr p = df->parent; p && p->type == XML_ELEMENT_NODE; p = p->parent)
        if (p->next) return;
    xmlNodePtr c = df->children;
    const unsigned char last = static_cast<unsigned char>(tail.back());
    if (!c) {
        if (last != '>') return;
        size_t i = tail.size() - 1;
        while (i > 0 && isSpace(static_cast<unsigned char>(tail[i - 1]))) i--;
        if (i == 0 || (tail[i - 1] != '"' && tail[i - 1] != '\'')) return;
    } else {
        if (c->next || c->type != XML_TEXT_NODE || !c->content || !isBase64Char(last)) return;
        size_t len = std::strlen(reinterpret_cast<const char*>(c->content));
        if (len == 0 || c->content[len - 1] != last) return;
        if (r->dfText != c) {
            r->dfText = c;
            r->dfTextDone = 0;
        }
        // The text libxml2 holds goes first.
        r->bodyText(reinterpret_cast<const char*>(c->content) + r->dfTextDone,
                    static_cast<long>(len - r->dfTextDone));
        r->dfTextDone = len;
    }
    SAXDBG(4, "Bypass from byte %lld", handed);
    long long taken = 0;
    for (;;) {
        if (hasUnreadErrors()) break;
        const char* p = nullptr;
        size_t avail = src.available(&p);
        if (avail == 0) break;
        if (avail > (1u << 20)) avail = 1u << 20;
        // Most of a long body: plain text that decodes, checked in one
        // pass as it is taken.
        if (deliverCheckedBodyText(&r->pctx, p, avail, [r, p, avail]() { r->bodyText(p, static_cast<long>(avail)); })) {
            src.take(avail);
            taken += static_cast<long long>(avail);
            continue;
        }
        // Characters taken as they are (a carriage return is not).
        static const struct Table {
            bool plain[256];
            Table() : plain() {
                for (int c = 0; c < 256; c++) plain[c] = isBodyChar(c) && c != '\r';
            }
        } kTable;
        const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
        size_t n = 0;
        while (n < avail && kTable.plain[u[n]]) n++;
        if (n > 0) {
            r->bodyText(p, static_cast<long>(n));
            src.take(n);
            taken += static_cast<long long>(n);
            continue;
        }
        if (p[0] != '\r') break;
        // A carriage return, alone or before a line feed, is a line feed.
        src.take(1);
        taken++;
        if (src.peek() == '\n') {
            src.take(1);
            taken++;
        }
        r->bodyText("\n", 1);
    }
    // libxml2 reports its position in what it was given: the bytes taken
    // out do not count as handed out.
    SAXDBG(4, "Bypass ends, %lld bytes", taken);
}

int filterRead(void* ctx, char* buffer, int len) { return static_cast<Filter*>(ctx)->fillPiece(buffer, len); }
int filterClose(void*) { return 0; }

// ---- Parser messages ----

void structuredError(void* arg, xmlErrorPtr e) {
    (void)arg;
    if (!e) return;
    char line[512];
    std::snprintf(line, sizeof(line), "%s", e->message ? e->message : "");
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    // Namespace processing is the text reader's own: the SAX reader reads
    // names as they stand, so its findings are no faults of the document.
    if (e->level < XML_ERR_ERROR || e->domain == XML_FROM_NAMESPACE) {
        if (2 <= t_debugLevel) tsrkDebug(2, "warningHandler", "%s", line);
        return;
    }
    tsrkDebug(1, "errorHandler", "%s", line);
    if (!hasUnreadErrors()) TSRK_RECORD(ERR_XML_PARSE, "XML parsing error");
}

// ---- Nodes ----

// The attributes of the element the reader stands on, as the SAX parser
// delivers them: name/value pairs, an ampersand in a value as "&#38;".
struct SaxAttributes {
    std::vector<std::string> text;
    std::vector<const char*> ptrs;

    int load(xmlTextReaderPtr reader) {
        try {
            if (xmlTextReaderMoveToFirstAttribute(reader) == 1) {
                do {
                    const xmlChar* n = xmlTextReaderConstName(reader);
                    const xmlChar* v = xmlTextReaderConstValue(reader);
                    text.emplace_back(n ? reinterpret_cast<const char*>(n) : "");
                    std::string value;
                    for (const char* c = v ? reinterpret_cast<const char*>(v) : ""; *c; c++) {
                        if (*c == '&')
                            value += "&#38;";
                        else
                            value += *c;
                    }
                    text.push_back(std::move(value));
                } while (xmlTextReaderMoveToNextAttribute(reader) == 1);
                xmlTextReaderMoveToElement(reader);
            }
            for (const std::string& s : text) ptrs.push_back(s.c_str());
            ptrs.push_back(nullptr);
        }
        TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
        return ERR_OK;
    }
    // The text reader names namespace declarations before the other
    // attributes; the SAX parser delivers all in document order. Where
    // both kinds are present, the order is taken from the start tag as
    // it stands in the bytes handed to libxml2 (the latest start tag of
    // this name with exactly these attribute names).
    void documentOrder(const char* qname, const std::string& history) {
        size_t nDecl = 0, n = text.size() / 2;
        for (size_t i = 0; i < text.size(); i += 2)
            if (text[i] == "xmlns" || text[i].compare(0, 6, "xmlns:") == 0) nDecl++;
        if (nDecl == 0 || nDecl == n) return;
        const std::string open = std::string("<") + qname;
        for (size_t at = history.rfind(open); at != std::string::npos;
             at = at == 0 ? std::string::npos : history.rfind(open, at - 1)) {
            std::vector<std::string> names;
            if (!tagNames(history, at + open.size(), names) || names.size() != n) continue;
            std::vector<std::string> sorted;
            bool all = true;
            for (const std::string& name : names) {
                size_t k = 0;
                while (k < text.size() && text[k] != name) k += 2;
                if (k >= text.size()) {
                    all = false;
                    break;
                }
                sorted.push_back(text[k]);
                sorted.push_back(text[k + 1]);
            }
            if (!all) continue;
            text.swap(sorted);
            ptrs.clear();
            for (const std::string& t : text) ptrs.push_back(t.c_str());
            ptrs.push_back(nullptr);
            return;
        }
    }
    // The attribute names of a start tag whose name ends before `at`.
    static bool tagNames(const std::string& h, size_t at, std::vector<std::string>& names) {
        auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        if (at >= h.size() || !space(h[at])) return false;
        for (;;) {
            while (at < h.size() && space(h[at])) at++;
            if (at >= h.size()) return false;
            if (h[at] == '>' || h[at] == '/') return true;
            size_t start = at;
            while (at < h.size() && !space(h[at]) && h[at] != '=' && h[at] != '>' && h[at] != '/') at++;
            if (at == start) return false;
            names.emplace_back(h, start, at - start);
            while (at < h.size() && space(h[at])) at++;
            if (at >= h.size() || h[at] != '=') return false;
            at++;
            while (at < h.size() && space(h[at])) at++;
            if (at >= h.size() || (h[at] != '"' && h[at] != '\'')) return false;
            size_t close = h.find(h[at], at + 1);
            if (close == std::string::npos) return false;
            at = close + 1;
        }
    }
    const char** atts() { return ptrs.data(); }
    const xmlChar** xatts() { return reinterpret_cast<const xmlChar**>(ptrs.data()); }
};

// An attribute that refers to an entity: the SAX parser knows no declared
// entity, so such a reference is an error there.
bool attributeHasEntityRef(xmlNodePtr node) {
    if (!node || node->type != XML_ELEMENT_NODE) return false;
    for (xmlAttrPtr a = node->properties; a; a = a->next)
        for (xmlNodePtr c = a->children; c; c = c->next)
            if (c->type == XML_ENTITY_REF_NODE) return true;
    return false;
}

bool encodingAllowed(xmlTextReaderPtr reader) {
    const xmlChar* enc = xmlTextReaderConstEncoding(reader);
    if (!enc) return true;
    const char* e = reinterpret_cast<const char*>(enc);
    return strcasecmp(e, "UTF-8") == 0 || strcasecmp(e, "ISO-8859-1") == 0;
}

const char* constName(xmlTextReaderPtr reader) {
    const xmlChar* n = xmlTextReaderConstName(reader);
    return n ? reinterpret_cast<const char*>(n) : "";
}

int stackDepth(ElementEntry* pStack) {
    int d = 0;
    for (ElementEntry* e = pStack; e && e->tag; e = e->pNext) d++;
    return d;
}

bool recording(const TessarkMemBuf* b) { return b && b->pMem; }

// The digest the model received for the element buffer 1 recorded.
const TessarkMemBuf* modelDigestFor(PullRead& r, const char* name) {
    SignedDoc* d = r.pctx.pSigDoc;
    if (!d) return nullptr;
    if (r.rec1DataFile) {
        DataFile* df = d->nDataFiles > 0 ? d->pDataFiles[d->nDataFiles - 1] : nullptr;
        return df ? &df->mbufDigest : nullptr;
    }
    SignatureInfo* s = d->nSignatures > 0 ? d->pSignatures[d->nSignatures - 1] : nullptr;
    if (!s) return nullptr;
    DigestValue* v = std::strcmp(name, "SignedInfo") == 0 ? s->pSigInfoRealDigest : s->pSigPropRealDigest;
    return v ? &v->mbufDigestValue : nullptr;
}

// Hands buffer 1 to the streamed digest of its recording (all of it, or
// once it holds 64 KiB), keeping it recording.
void pumpRecording(PullRead& r, TessarkMemBuf* pBuf1, bool all) {
    if (!r.rec1Stream || !recording(pBuf1) || pBuf1->nLen <= 0 || (!all && pBuf1->nLen < 64 * 1024)) return;
    r.rec1Stream->feed(static_cast<const char*>(pBuf1->pMem), static_cast<size_t>(pBuf1->nLen));
    emptyBuffer(pBuf1);
}

int checkRecording(PullRead& r, TessarkMemBuf* pBuf1, const char* name) {
    MemBuf dig;
    if (r.rec1Stream) {
        pumpRecording(r, pBuf1, true);
        std::unique_ptr<CanonicalStream> stream = std::move(r.rec1Stream);
        tsrkMemBuf_free(pBuf1);
        unsigned char d[20];
        if (!stream->finish(d)) TSRK_RETURN_ERROR(ERR_NULL_POINTER, "(canonicalizeXML(collected element text))");
        TSRK_RETURN_IF_ERR(tsrkMemAssignData(dig.get(), d, 20));
    } else {
        TSRK_RETURN_IF_ERR(tsrkXRdrStopCollectingAndAssignDigest(pBuf1, name, dig.get()));
    }
    const TessarkMemBuf* model = modelDigestFor(r, name);
    if (!model || tsrkMemCompareMemBufs(model, dig.get()) != 0)
        TSRK_RETURN_ERROR(ERR_XML_PARSE, "(the recorded element has the digest the model received)");
    return ERR_OK;
}

// Buffer 1 starts at an element whose digest the model keeps: a top-level
// DataFile that is not streamed (versions other than 1.0), a SignedInfo or
// SignedProperties read for a signature.
bool startsRecording1(PullRead& r, const char* name, bool dataFileStarted) {
    const SigDocParse& c = r.pctx;
    if (dataFileStarted)
        return !formatVersionIs(&c, "1.0") && std::strcmp(c.ctx3, CONTENT_EMBEDDED_BASE64) != 0;
    if (!c.bCollectSigPartData || c.nIgnoreDataFile) return false;
    return std::strcmp(name, "SignedInfo") == 0 || std::strcmp(name, "SignedProperties") == 0;
}

int recordStart(PullRead& r, xmlTextReaderPtr reader, ElementEntry* elem, TessarkMemBuf* pBuf) {
    if (!recording(pBuf)) return ERR_OK;
    (void)r;
    return tsrkXRdrRecordElementStart(reader, elem, pBuf);
}

int elementStart(PullRead& r, xmlTextReaderPtr reader, TessarkMemBuf* pBuf1, TessarkMemBuf* pBuf2) {
    if (!r.rootSeen) {
        r.rootSeen = true;
        if (!encodingAllowed(reader)) {
            TSRK_RETURN_ERROR(ERR_XML_PARSE, "(declared encoding is UTF-8 or ISO-8859-1)");
        }
    }
    xmlNodePtr node = xmlTextReaderCurrentNode(reader);
    if (attributeHasEntityRef(node)) {
        TSRK_RETURN_ERROR(ERR_XML_PARSE, "(no entity reference in an attribute value)");
    }
    ElementEntry* elem = nullptr;
    TSRK_RETURN_IF_ERR(tsrkStackPushElement(r.stack, reader, &elem));
    SaxAttributes atts;
    TSRK_RETURN_IF_ERR(atts.load(reader));
    const char* name = constName(reader);
    try {
        if (r.filter) atts.documentOrder(name, r.filter->history);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
    const bool empty = xmlTextReaderIsEmptyElement(reader) == 1;
    SAXDBG(5, "Start element: %s", name);
    const signed char dfBefore = r.pctx.bCollectDFData;
    const bool sigBefore = r.pctx.bCollectSigData != 0;
    // A child of the root named DataFile: its body as the input holds it.
    RawBodies::Span* span = nullptr;
    if (r.filter && xmlTextReaderDepth(reader) == 1 && std::strcmp(name, "DataFile") == 0) {
        RawBodies& raw = r.filter->raw;
        if (raw.spans.empty()) TSRK_RETURN_ERROR(ERR_XML_PARSE, "(the data file's body is located)");
        span = &raw.spans.front();
        raw.current = span;
    }
    t_emptyHint = empty;
    debugSAXHandlerStruct.startElement(&r.pctx, reinterpret_cast<const xmlChar*>(name), atts.xatts());
    t_emptyHint = false;
    if (span && !span->needed) {
        span->dropped = true;
        std::string().swap(span->bytes);
    }
    if (hasUnreadErrors()) return getLastError();
    const bool dataFileStarted = dfBefore == 0 && r.pctx.bCollectDFData == 1 && std::strcmp(name, "DataFile") == 0;
    // Buffer 2 records the Signature element the model is reading.
    if (!sigBefore && r.pctx.bCollectSigData) TSRK_RETURN_IF_ERR(tsrkXRdrStartCollecting(pBuf2, "Signature"));
    if (!recording(pBuf1) && startsRecording1(r, name, dataFileStarted)) {
        TSRK_RETURN_IF_ERR(tsrkXRdrStartCollecting(pBuf1, name));
        r.rec1Depth = stackDepth(r.stack);
        r.rec1DataFile = dataFileStarted;
        r.rec1Stream.reset();
        if (dataFileStarted && std::strcmp(r.pctx.ctx3, CONTENT_EMBEDDED) == 0) {
            r.rec1Stream.reset(new (std::nothrow) CanonicalStream);
            if (!r.rec1Stream || !r.rec1Stream->ok()) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "(canonical digest of the XML body)");
        }
    }
    TSRK_RETURN_IF_ERR(recordStart(r, reader, elem, pBuf1));
    TSRK_RETURN_IF_ERR(recordStart(r, reader, elem, pBuf2));
    pumpRecording(r, pBuf1, false);
    if (dataFileStarted) {
        if (r.sink && std::strcmp(r.pctx.ctx2, r.sink->wantedId.c_str()) == 0) {
            if (r.sink->found) {
                TSRK_RETURN_ERROR(ERR_XML_PARSE, "(DataFile Id is unique and not empty)");
            }
            r.sink->found = true;
            r.sink->active = true;
            r.sink->base64 = std::strcmp(r.pctx.ctx3, CONTENT_EMBEDDED_BASE64) == 0;
            if (r.sink->decodes()) {
                r.sink->decoder.reset(EVP_ENCODE_CTX_new());
                TSRK_RETURN_IF_BAD_ALLOC(r.sink->decoder);
                EVP_DecodeInit(r.sink->decoder.get());
            }
        }
        if (!empty && std::strcmp(r.pctx.ctx3, CONTENT_EMBEDDED_BASE64) == 0) {
            r.dfNode = node;
            r.dfText = nullptr;
            r.dfTextDone = 0;
        }
    } else if (r.sink && r.sink->active) {
        // Markup inside the wanted body (XML content).
        MemBuf tmp;
        int err = appendStartTag(tmp.get(), name, atts.atts(), nullptr, empty);
        if (!err) err = r.sink->write(tmp->pMem, tmp->nLen);
        TSRK_RETURN_IF_ERR(err);
    }
    return ERR_OK;
}

int elementEnd(PullRead& r, const char* name, bool empty, TessarkMemBuf* pBuf1, TessarkMemBuf* pBuf2) {
    SAXDBG(5, "End element: %s", name);
    ElementEntry* elem = tsrkStackFindEnd(r.stack);
    const int depth = stackDepth(r.stack);
    const signed char dfBefore = r.pctx.bCollectDFData;
    if (!empty) {
        if (recording(pBuf1)) TSRK_RETURN_IF_ERR(tsrkXRdrRecordElementEnd(elem, pBuf1));
        if (recording(pBuf2)) TSRK_RETURN_IF_ERR(tsrkXRdrRecordElementEnd(elem, pBuf2));
        pumpRecording(r, pBuf1, false);
    }
    const bool wantedEnds = r.sink && r.sink->active && dfBefore == 1 && std::strcmp(name, "DataFile") == 0;
    if (r.sink && r.sink->active && !wantedEnds && !empty) {
        std::string end = std::string("</") + name + ">";
        TSRK_RETURN_IF_ERR(r.sink->write(end.data(), static_cast<long>(end.size())));
    }
    debugSAXHandlerStruct.endElement(&r.pctx, reinterpret_cast<const xmlChar*>(name));
    if (r.filter && r.filter->raw.current && xmlTextReaderDepth(r.reader) == 1 && std::strcmp(name, "DataFile") == 0) {
        RawBodies& raw = r.filter->raw;
        raw.current = nullptr;
        if (!raw.spans.empty()) raw.spans.pop_front();
    }
    if (hasUnreadErrors()) return getLastError();
    if (wantedEnds) TSRK_RETURN_IF_ERR(r.sink->finish());
    if (dfBefore == 1 && r.pctx.bCollectDFData == 0) {
        r.dfNode = nullptr;
        r.dfText = nullptr;
        r.dfTextDone = 0;
    }
    if (recording(pBuf1) && depth == r.rec1Depth) {
        TSRK_RETURN_IF_ERR(checkRecording(r, pBuf1, name));
        r.rec1Depth = 0;
        r.rec1DataFile = false;
    }
    if (recording(pBuf2) && !r.pctx.bCollectSigData) {
        // The Signature element ended: its text went to the signature.
        SignedDoc* d = r.pctx.pSigDoc;
        SignatureInfo* s = d && d->nSignatures > 0 ? d->pSignatures[d->nSignatures - 1] : nullptr;
        unsigned char a[20], b[20];
        int err = canonicalDigest(pBuf2, a);
        if (!err) err = s ? canonicalDigest(&s->mbufOrigContent, b) : ERR_NULL_POINTER;
        tsrkMemBuf_free(pBuf2);
        if (err || std::memcmp(a, b, 20) != 0) {
            if (!hasUnreadErrors()) TSRK_RETURN_ERROR(ERR_XML_PARSE, "(the recorded Signature is the one the model keeps)");
        }
    }
    return tsrkStackPopElement(r.stack, 0, nullptr);
}

int textNode(PullRead& r, xmlTextReaderPtr reader, int type, TessarkMemBuf* pBuf1, TessarkMemBuf* pBuf2) {
    const xmlChar* v = xmlTextReaderConstValue(reader);
    const char* text = v ? reinterpret_cast<const char*>(v) : "";
    size_t len = std::strlen(text);
    xmlNodePtr node = xmlTextReaderCurrentNode(reader);
    size_t skip = 0;
    if (node && node == r.dfText) {
        skip = r.dfTextDone <= len ? r.dfTextDone : len;
        r.dfText = nullptr;
        r.dfTextDone = 0;
    }
    if (recording(pBuf1)) TSRK_RETURN_IF_ERR(tsrkXRdrRecordElementContent(v, pBuf1));
    if (recording(pBuf2)) TSRK_RETURN_IF_ERR(tsrkXRdrRecordElementContent(v, pBuf2));
    pumpRecording(r, pBuf1, false);
    if (len > skip) {
        if (len - skip > INT_MAX) {
            TSRK_RETURN_ERROR(ERR_XML_PARSE, "(text node fits the handler)");
        }
        if (type == XML_READER_TYPE_CDATA)
            debugSAXHandlerStruct.cdataBlock(&r.pctx, reinterpret_cast<const xmlChar*>(text + skip),
                                             static_cast<int>(len - skip));
        else
            debugSAXHandlerStruct.characters(&r.pctx, reinterpret_cast<const xmlChar*>(text + skip),
                                             static_cast<int>(len - skip));
        if (r.sink) r.sink->text(text + skip, static_cast<long>(len - skip));
    }
    return hasUnreadErrors() ? getLastError() : ERR_OK;
}

int piNode(PullRead& r, xmlTextReaderPtr reader, TessarkMemBuf* pBuf1, TessarkMemBuf* pBuf2) {
    const xmlChar* target = xmlTextReaderConstName(reader);
    const xmlChar* data = xmlTextReaderConstValue(reader);
    for (TessarkMemBuf* b : {pBuf1, pBuf2}) {
        if (recording(b))
            TSRK_RETURN_IF_ERR(appendPi(b, reinterpret_cast<const char*>(target), reinterpret_cast<const char*>(data)));
    }
    pumpRecording(r, pBuf1, false);
    debugSAXHandlerStruct.processingInstruction(&r.pctx, target, data);
    if (hasUnreadErrors()) return getLastError();
    if (r.sink && r.sink->active && !r.sink->base64) {
        MemBuf tmp;
        int err = appendPi(tmp.get(), reinterpret_cast<const char*>(target), reinterpret_cast<const char*>(data));
        if (!err) err = r.sink->write(tmp->pMem, tmp->nLen);
        return err;
    }
    return ERR_OK;
}

int processNode(PullRead& r, xmlTextReaderPtr reader, TessarkMemBuf* pBuf1, TessarkMemBuf* pBuf2) {
    const int type = xmlTextReaderNodeType(reader);
    SAXDBG(7, "Node %d, name: %s depth: %d", type, constName(reader), xmlTextReaderDepth(reader));
    switch (type) {
        case XML_READER_TYPE_ELEMENT: {
            TSRK_RETURN_IF_ERR(elementStart(r, reader, pBuf1, pBuf2));
            if (xmlTextReaderIsEmptyElement(reader) == 1) return elementEnd(r, constName(reader), true, pBuf1, pBuf2);
            return ERR_OK;
        }
        case XML_READER_TYPE_END_ELEMENT:
            return elementEnd(r, constName(reader), false, pBuf1, pBuf2);
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
            return textNode(r, reader, type, pBuf1, pBuf2);
        case XML_READER_TYPE_PROCESSING_INSTRUCTION:
            return piNode(r, reader, pBuf1, pBuf2);
        case XML_READER_TYPE_ENTITY_REFERENCE:
            TSRK_RETURN_ERROR(ERR_XML_PARSE, "(no entity reference)");
        case XML_READER_TYPE_DOCUMENT_TYPE:
            // Refused as the SAX reader's parser refuses it.
            refuseDoctype(&r.pctx, nullptr, nullptr, nullptr);
            return ERR_XML_PARSE;
        default:
            // Comments, the document type's parts and anything above the
            // reader's node types carry nothing the container is made of.
            return ERR_OK;
    }
}

// The container begins with its XML declaration, behind at most a UTF-8
// byte-order mark.
// libxml2 is given the bytes from the declaration on, as the SAX reader
// gives them.
int checkBeginning(Source& src) {
    const char* p = nullptr;
    size_t n = src.available(&p);
    if (n == 0) {
        TSRK_RETURN_ERROR(ERR_XML_PARSE, "(container is not empty)");
    }
    size_t start = 0;
    TSRK_RETURN_IF_ERR(checkProlog(p, n < kPrologLimit ? n : kPrologLimit, start));
    src.take(start);
    return ERR_OK;
}

int newEmptySignedDoc(SignedDoc** pp) {
    *pp = static_cast<SignedDoc*>(std::calloc(1, sizeof(SignedDoc)));
    if (!*pp) {
        TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "((pSigDoc))");
    }
    return ERR_OK;
}

// Reads the whole container from src into r; returns the result of the
// read (the SignedDoc stays in r.pctx.pSigDoc).
int runRead(PullRead& r, Source src, const char* url, const char* inputName) {
    XmlMessagesToLog messages;
    TSRK_RETURN_IF_ERR(checkBeginning(src));
    TSRK_RETURN_IF_ERR(newEmptySignedDoc(&r.pctx.pSigDoc));
    r.pctx.szInputFileName = const_cast<char*>(inputName);
    r.pctx.tStartParse = time(nullptr);
    Filter filter(std::move(src));
    XmlTextReaderPtr reader(xmlReaderForIO(filterRead, filterClose, &filter, url, nullptr, XML_PARSE_NONET));
    if (!reader) {
        TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "(xmlReaderForIO)");
    }
    xmlTextReaderSetStructuredErrorHandler(reader.get(), structuredError, nullptr);
    ElementEntry head;
    std::memset(&head, 0, sizeof(head));
    MemBuf buf1, buf2;
    r.reader = reader.get();
    r.filter = &filter;
    r.stack = &head;
    filter.read = &r;
    PullRead* saved = t_read;
    t_read = &r;
    // No push parser: the handlers learn of empty elements from the hint.
    ParseScope scope(nullptr);
    RawBodies& raw = filter.raw;
    shape().rawStart = [&raw]() {
        if (!raw.current) return false;
        raw.current->needed = true;
        if (raw.current->empty) shape().rawEmpty = true;
        return !raw.current->empty;
    };
    shape().rawTake = [&raw](std::string& out) {
        RawBodies::Span* s = raw.current;
        if (!s || !s->complete || s->dropped) return false;
        out.swap(s->bytes);
        return true;
    };
    int err = ERR_OK;
    int ret = 0;
    while ((ret = xmlTextReaderRead(reader.get())) == 1) {
        err = tsrkParseProcessNode(reader.get(), &r.pctx.pSigDoc, &head, buf1.get(), buf2.get(), r.pctx.lMaxDFLen);
        if (err) break;
        if (hasUnreadErrors()) {
            err = getLastError();
            break;
        }
    }
    if (!err && ret < 0) {
        if (!hasUnreadErrors()) TSRK_RECORD(ERR_XML_PARSE, "XML parsing error");
        err = ERR_XML_PARSE;
    }
    if (!err && hasUnreadErrors()) err = getLastError();
    if (!err && r.pctx.pSigDoc && !r.pctx.pSigDoc->szFormat) {
        TSRK_RECORD(ERR_UNSUPPORTED_FORMAT, "(root element is SignedDoc)");
        err = ERR_UNSUPPORTED_FORMAT;
    }
    t_read = saved;
    filter.read = nullptr;
    tsrkStackPopElement(&head, 1, nullptr);
    return err;
}

// Hands the SignedDoc read to the caller: none when the document had no
// SignedDoc root.
void handOut(PullRead& r, SignedDoc** pp) {
    SignedDoc* d = r.pctx.pSigDoc;
    r.pctx.pSigDoc = nullptr;
    if (d && !d->szFormat) {
        SignedDoc_free(d);
        d = nullptr;
    }
    *pp = d;
}

}  // namespace

// ---- Reading ----

int tsrkXRdrReadSignedDocFromFile(const char* szFileName, SignedDoc** pSigDoc, long lMaxDFLen) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    *pSigDoc = nullptr;
    clearErrors();
    t_debugLevel = configLookupInt("DEBUG_LEVEL", 1);
    try {
        std::vector<char> name;
        TSRK_RETURN_IF_ERR(convertName(szFileName, name));
        FilePtr f(std::fopen(name.data(), "rb"));
        if (!f) {
            tsrkDebug(1, __func__, "error reading file: %s, err: %d", szFileName, ERR_FILE_READ);
            TSRK_RETURN_ERROR(ERR_FILE_READ, "(fopen(szFileName))");
        }
        PullRead r;
        r.pctx.lMaxDFLen = lMaxDFLen;
        int err = runRead(r, Source(f.get(), nullptr, 0), name.data(), szFileName);
        handOut(r, pSigDoc);
        if (err) tsrkDebug(1, __func__, "%s : failed to parse: %d", szFileName, err);
        return err;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tsrkXRdrReadSignedDocFromMemory(const char* szXml, int xmlLen, SignedDoc** pSigDoc, long lMaxDFLen) {
    TSRK_RETURN_IF_NULL_PARAM(szXml);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    *pSigDoc = nullptr;
    clearErrors();
    t_debugLevel = configLookupInt("DEBUG_LEVEL", 1);
    try {
        PullRead r;
        r.pctx.lMaxDFLen = lMaxDFLen;
        int err = runRead(r, Source(nullptr, szXml, xmlLen > 0 ? static_cast<size_t>(xmlLen) : 0), kMemoryBaseUrl,
                          nullptr);
        handOut(r, pSigDoc);
        if (err) tsrkDebug(1, __func__, "failed to parse: %d", err);
        return err;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tsrkParseProcessNode(xmlTextReaderPtr reader, SignedDoc** ppSigDoc, ElementEntry* pStack, TessarkMemBuf* pBuf1,
                         TessarkMemBuf* pBuf2, long lMaxDFLen) {
    TSRK_RETURN_IF_NULL_PARAM(reader);
    TSRK_RETURN_IF_NULL_PARAM(ppSigDoc);
    TSRK_RETURN_IF_NULL_PARAM(pStack);
    TSRK_RETURN_IF_NULL_PARAM(pBuf1);
    MemBuf spare;
    if (!pBuf2) pBuf2 = spare.get();
    // A caller's own loop: the state lives for the thread until a loop over
    // another stack starts. The library's loops bring their own.
    static thread_local std::unique_ptr<PullRead> own;
    PullRead* r = t_read;
    try {
        if (!r || r->stack != pStack || r->reader != reader) {
            // A new document starts with its root element on an empty stack.
            const bool rootStart = !pStack->tag && xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT;
            if (!own || own->stack != pStack || own->reader != reader || rootStart) {
                own = std::make_unique<PullRead>();
                own->stack = pStack;
                own->reader = reader;
                own->pctx.lMaxDFLen = lMaxDFLen;
                // The container belongs to the caller from the start.
                own->ownsDoc = false;
                TSRK_RETURN_IF_ERR(newEmptySignedDoc(&own->pctx.pSigDoc));
                *ppSigDoc = own->pctx.pSigDoc;
            }
            r = own.get();
        }
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
    int err = processNode(*r, reader, pBuf1, pBuf2);
    if (r == own.get() && *ppSigDoc != r->pctx.pSigDoc) *ppSigDoc = r->pctx.pSigDoc;
    return err;
}

// ---- Recording ----

int tsrkXRdrStartCollecting(TessarkMemBuf* pBuf, const char* szTag) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    if (pBuf->pMem) {
        SAXDBG(2, "Warning: old buffer not released when starting collecting: %s", szTag ? szTag : "");
        tsrkMemBuf_free(pBuf);
    }
    SAXDBG(4, "Starting collecting: %s", szTag ? szTag : "");
    pBuf->pMem = std::calloc(1, 16);
    pBuf->nLen = 0;
    TSRK_RETURN_IF_BAD_ALLOC(pBuf->pMem);
    return ERR_OK;
}

int tsrkXRdrStopCollectingAndCalcDigest(TessarkMemBuf* pBuf, const char* szTag, char** pDigestBuf, int* pDigestLen) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(pDigestBuf);
    TSRK_RETURN_IF_NULL_PARAM(pDigestLen);
    SAXDBG(7, "Tag: %s Canonicalise:---------\n%s\n---------", szTag ? szTag : "",
           pBuf->pMem ? static_cast<const char*>(pBuf->pMem) : "");
    unsigned char dig[20];
    int err = canonicalDigest(pBuf, dig);
    tsrkMemBuf_free(pBuf);
    SAXDBG(4, "End recording: %s", szTag ? szTag : "");
    if (err) return err;
    char* out = static_cast<char*>(std::calloc(1, 21));
    TSRK_RETURN_IF_BAD_ALLOC(out);
    std::memcpy(out, dig, 20);
    *pDigestBuf = out;
    *pDigestLen = 20;
    return ERR_OK;
}

int tsrkXRdrStopCollectingAndAssignDigest(TessarkMemBuf* pBuf, const char* szTag, TessarkMemBuf* pDigestBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(pDigestBuf);
    char* dig = nullptr;
    int len = 0;
    TSRK_RETURN_IF_ERR(tsrkXRdrStopCollectingAndCalcDigest(pBuf, szTag, &dig, &len));
    MallocPtr hold(dig);
    return tsrkMemAssignData(pDigestBuf, dig, len);
}

int tsrkXRdrRecordElementStart(xmlTextReaderPtr reader, ElementEntry* pCurrElem, TessarkMemBuf* pBuf) {
    TSRK_RETURN_IF_NULL_PARAM(reader);
    if (!recording(pBuf)) return ERR_OK;
    (void)pCurrElem;
    SaxAttributes atts;
    TSRK_RETURN_IF_ERR(atts.load(reader));
    // Signed parts of 1.1 and 1.2 containers are canonicalized on their
    // own: they carry the namespace the Signature element declares.
    const char* name = constName(reader);
    const char* nsAdd = nullptr;
    PullRead* r = t_read;
    if (r && (formatVersionIs(&r->pctx, "1.1") || formatVersionIs(&r->pctx, "1.2")) && pBuf->nLen == 0 &&
        (std::strcmp(name, "SignedProperties") == 0 || std::strcmp(name, "SignedInfo") == 0) &&
        !tsrkSaxParseFindAttrib(atts.atts(), "xmlns", nullptr))
        nsAdd = NAMESPACE_XML_DSIG;
    return appendStartTag(pBuf, name, atts.atts(), nsAdd, xmlTextReaderIsEmptyElement(reader) == 1);
}

int tsrkXRdrRecordElementEnd(ElementEntry* pCurrElem, TessarkMemBuf* pBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pCurrElem);
    if (!recording(pBuf) || !pCurrElem->tag) return ERR_OK;
    TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, "</", 2));
    if (pCurrElem->prefix) {
        TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, pCurrElem->prefix, -1));
        TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, ":", 1));
    }
    TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, pCurrElem->tag, -1));
    return tsrkMemAppendData(pBuf, ">", 1);
}

int tsrkXRdrRecordElementContent(const xmlChar* value, TessarkMemBuf* pBuf) {
    if (!recording(pBuf) || !value) return ERR_OK;
    const char* t = reinterpret_cast<const char*>(value);
    return appendText(pBuf, t, static_cast<long>(std::strlen(t)));
}

// ---- Extraction ----

namespace {

bool validOperation(int op) { return op >= TSRK_XRDR_OP_WHOLE && op <= TSRK_XRDR_OP_MEMORY; }

// The cached body of szDocId, if the loaded container has one.
int cachedBody(SignedDoc* pSigDoc, const char* szDocId, int operation, TessarkMemBuf* out, bool& used) {
    used = false;
    if (!pSigDoc) return ERR_OK;
    DataFile* pDf = getDataFileWithId(pSigDoc, szDocId);
    if (!pDf || !pDf->mbufContent.pMem || pDf->mbufContent.nLen <= 0) return ERR_OK;
    const bool base64 = pDf->szContentType && std::strcmp(pDf->szContentType, CONTENT_EMBEDDED_BASE64) == 0;
    if (base64 && operation == TSRK_XRDR_OP_COPY) {
        used = true;
        return tsrkMemAssignData(out, pDf->mbufContent.pMem, pDf->mbufContent.nLen);
    }
    void* buf = nullptr;
    long len = 0;
    TSRK_RETURN_IF_ERR(tsrkGetDataFileCachedData(pSigDoc, szDocId, &buf, &len));
    if (!buf) return ERR_OK;
    MallocPtr owner(buf);
    used = true;
    SAXDBG(3, "Using cached data: %ld bytes", len);
    return tsrkMemAssignData(out, buf, len);
}

// Reads the container as the reader does and hands the wanted body to the
// sink; a failed read or a missing data file is the result.
int extractRead(const char* szFileName, Sink& sink) {
    std::vector<char> name;
    TSRK_RETURN_IF_ERR(convertName(szFileName, name));
    FilePtr f(std::fopen(name.data(), "rb"));
    if (!f) {
        tsrkDebug(1, __func__, "Error parsing file: %s, err: %d", szFileName, ERR_FILE_READ);
        TSRK_RETURN_ERROR(ERR_FILE_READ, "(fopen(szFileName))");
    }
    PullRead r;
    r.sink = &sink;
    int err = runRead(r, Source(f.get(), nullptr, 0), name.data(), szFileName);
    if (!err) err = sink.err;
    if (!err && !sink.found) {
        TSRK_RECORD(ERR_BAD_DATAFILE_INDEX, "(the container has a data file with this Id)");
        err = ERR_BAD_DATAFILE_INDEX;
    }
    if (err) tsrkDebug(1, __func__, "Error parsing file: %s, err: %d", szFileName, err);
    return err;
}

// The process's file mode mask, read without changing it (Linux); 022
// when it cannot be read.
mode_t processUmask() {
    FilePtr f(std::fopen("/proc/self/status", "r"));
    char line[256];
    while (f && std::fgets(line, sizeof(line), f.get())) {
        unsigned int mask = 0;
        if (std::sscanf(line, "Umask: %o", &mask) == 1) return static_cast<mode_t>(mask);
    }
    return 022;
}

int extractToFile(SignedDoc* pSigDoc, const char* szFileName, const char* szDataFileName, const char* szDocId,
                  int operation) {
    clearErrors();
    t_debugLevel = configLookupInt("DEBUG_LEVEL", 1);
    try {
        std::vector<char> outName;
        TSRK_RETURN_IF_ERR(convertName(szDataFileName, outName));
        MemBuf cached;
        bool used = false;
        TSRK_RETURN_IF_ERR(cachedBody(pSigDoc, szDocId, operation, cached.get(), used));
        int err = ERR_OK;
        // A new file beside the output, renamed over it once complete.
        std::string tmp = std::string(outName.data()) + ".XXXXXX";
        UniqueFd fd(mkstemp(&tmp[0]));
        if (!fd) {
            tsrkDebug(1, __func__, "Failed to open file: %s", szDataFileName);
            TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(mkstemp(szDataFileName))");
        }
        // The permissions a file created with fopen would get.
        fchmod(fd.get(), static_cast<mode_t>(0666) & ~processUmask());
        FilePtr out(fdopen(fd.get(), "wb"));
        if (!out) {
            unlink(tmp.c_str());
            TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(fdopen(szDataFileName))");
        }
        fd.release();
        if (used) {
            if (!cached.empty() && std::fwrite(cached->pMem, 1, static_cast<size_t>(cached->nLen), out.get()) !=
                                       static_cast<size_t>(cached->nLen)) {
                TSRK_RECORD(ERR_FILE_WRITE, "(fwrite(cached body))");
                err = ERR_FILE_WRITE;
            }
        } else {
            Sink sink;
            sink.wantedId = szDocId;
            sink.operation = operation;
            sink.file = out.get();
            err = extractRead(szFileName, sink);
        }
        if (std::fclose(out.release()) != 0 && !err) {
            TSRK_RECORD(ERR_FILE_WRITE, "(fclose(szDataFileName))");
            err = ERR_FILE_WRITE;
        }
        if (!err && std::rename(tmp.c_str(), outName.data()) != 0) {
            TSRK_RECORD(ERR_FILE_WRITE, "(rename(szDataFileName))");
            err = ERR_FILE_WRITE;
        }
        if (err) unlink(tmp.c_str());
        return err;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

}  // namespace

int tsrkXRdrExtractDataFile(SignedDoc* pSigDoc, const char* szFileName, const char* szDataFileName,
                            const char* szDocId, const char* szCharset) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(szDataFileName);
    TSRK_RETURN_IF_NULL_PARAM(szDocId);
    TSRK_RETURN_IF_NULL_PARAM(szCharset);
    SAXDBG(3, "SigDoc: %s, tessark: %s, datafile: %s, output file: %s, charset: %s", pSigDoc ? "OK" : "NULL",
           szFileName, szDocId, szDataFileName, szCharset);
    return extractToFile(pSigDoc, szFileName, szDataFileName, szDocId, TSRK_XRDR_OP_EXTRACT);
}

int tsrkXRdrCopyDataFile(SignedDoc* pSigDoc, const char* szFileName, const char* szDataFileName, const char* szDocId,
                         const char* szCharset) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(szDataFileName);
    TSRK_RETURN_IF_NULL_PARAM(szDocId);
    TSRK_RETURN_IF_NULL_PARAM(szCharset);
    return extractToFile(pSigDoc, szFileName, szDataFileName, szDocId, TSRK_XRDR_OP_COPY);
}

int tsrkXRdrGetDataFile(SignedDoc* pSigDoc, const char* szFileName, const char* szDocId, TessarkMemBuf* pBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(szDocId);
    tsrkMemBuf_free(pBuf);
    clearErrors();
    t_debugLevel = configLookupInt("DEBUG_LEVEL", 1);
    try {
        MemBuf out;
        bool used = false;
        TSRK_RETURN_IF_ERR(cachedBody(pSigDoc, szDocId, TSRK_XRDR_OP_MEMORY, out.get(), used));
        if (!used) {
            TSRK_RETURN_IF_NULL_PARAM(szFileName);
            Sink sink;
            sink.wantedId = szDocId;
            sink.operation = TSRK_XRDR_OP_MEMORY;
            sink.mem = out.get();
            TSRK_RETURN_IF_ERR(extractRead(szFileName, sink));
        }
        // The caller's buffer takes the block.
        *pBuf = *out.get();
        out->pMem = nullptr;
        out->nLen = 0;
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tsrkExtractProcessNode(xmlTextReaderPtr reader, FILE** phFile, const char* szDocId, const char* szDataFile,
                           int operation, char* pszContentType, TessarkMemBuf* pBuf) {
    TSRK_RETURN_IF_NULL_PARAM(reader);
    TSRK_RETURN_IF_NULL_PARAM(phFile);
    TSRK_RETURN_IF_NULL_PARAM(szDocId);
    TSRK_RETURN_IF_NULL_PARAM(pszContentType);
    if (!validOperation(operation)) {
        TSRK_RETURN_ERROR(ERR_INVALID_PARAMETER, "(operation is 1 to 4)");
    }
    if (operation == TSRK_XRDR_OP_MEMORY) TSRK_RETURN_IF_NULL_PARAM(pBuf);
    // The memory output is marked by this handle value.
    FILE* const kMemory = reinterpret_cast<FILE*>(1);
    const int type = xmlTextReaderNodeType(reader);
    const char* name = constName(reader);
    SAXDBG(4, "Node %d, name: %s depth: %d", type, name, xmlTextReaderDepth(reader));
    const bool isDataFile = std::strcmp(name, "DataFile") == 0;
    const bool base64 = std::strcmp(pszContentType, CONTENT_EMBEDDED_BASE64) == 0;
    auto write = [&](const void* data, long len) -> int {
        if (len <= 0) return ERR_OK;
        if (*phFile == kMemory) return tsrkMemAppendData(pBuf, data, len);
        if (std::fwrite(data, 1, static_cast<size_t>(len), *phFile) != static_cast<size_t>(len)) {
            TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(fwrite(szDataFile))");
        }
        return ERR_OK;
    };
    int err = ERR_OK;
    switch (type) {
        case XML_READER_TYPE_ELEMENT: {
            SaxAttributes atts;
            TSRK_RETURN_IF_ERR(atts.load(reader));
            const bool empty = xmlTextReaderIsEmptyElement(reader) == 1;
            if (isDataFile && !*phFile) {
                xmlChar* ct = xmlTextReaderGetAttribute(reader, BAD_CAST "ContentType");
                copyField(pszContentType, 50, ct ? reinterpret_cast<const char*>(ct) : "");
                if (ct) xmlFree(ct);
                xmlChar* id = xmlTextReaderGetAttribute(reader, BAD_CAST "Id");
                const bool wanted = id && std::strcmp(reinterpret_cast<const char*>(id), szDocId) == 0;
                SAXDBG(4, "DataFile Id=%s, search: %s", id ? reinterpret_cast<const char*>(id) : "", szDocId);
                if (id) xmlFree(id);
                if (!wanted) return ERR_OK;
                if (operation == TSRK_XRDR_OP_MEMORY) {
                    *phFile = kMemory;
                } else {
                    TSRK_RETURN_IF_NULL_PARAM(szDataFile);
                    *phFile = std::fopen(szDataFile, "wb");
                    if (!*phFile) {
                        tsrkDebug(1, __func__, "Failed to open file: %s", szDataFile);
                        TSRK_RETURN_ERROR(ERR_FILE_WRITE, "(fopen(szDataFile))");
                    }
                }
                if (operation != TSRK_XRDR_OP_WHOLE) {
                    if (!empty) return ERR_OK;
                    // <DataFile .../>: an empty body, complete at once.
                    if (*phFile != kMemory) std::fclose(*phFile);
                    *phFile = nullptr;
                    return TSRK_XRDR_DONE;
                }
            } else if (!*phFile) {
                return ERR_OK;
            }
            MemBuf tmp;
            err = appendStartTag(tmp.get(), name, atts.atts(), nullptr, empty);
            if (!err) err = write(tmp->pMem, tmp->nLen);
                break;
        }
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
            if (!*phFile) return ERR_OK;
            const xmlChar* v = xmlTextReaderConstValue(reader);
            const char* t = v ? reinterpret_cast<const char*>(v) : "";
            long len = static_cast<long>(std::strlen(t));
            if (base64 && (operation == TSRK_XRDR_OP_EXTRACT || operation == TSRK_XRDR_OP_MEMORY)) {
                MemBuf dec;
                err = tsrkDecodeBase64Data(t, len, dec.get());
                SAXDBG(4, "Decoded: %ld bytes", dec->nLen);
                if (!err) err = write(dec->pMem, dec->nLen);
            } else if (base64 || *phFile == kMemory) {
                err = write(t, len);
            } else {
                MemBuf tmp;
                err = appendText(tmp.get(), t, len);
                if (!err) err = write(tmp->pMem, tmp->nLen);
                    }
            break;
        }
        case XML_READER_TYPE_PROCESSING_INSTRUCTION: {
            if (!*phFile) return ERR_OK;
            MemBuf tmp;
            const xmlChar* data = xmlTextReaderConstValue(reader);
            err = appendPi(tmp.get(), name, data ? reinterpret_cast<const char*>(data) : nullptr);
            if (!err) err = write(tmp->pMem, tmp->nLen);
                break;
        }
        case XML_READER_TYPE_END_ELEMENT: {
            if (!*phFile) return ERR_OK;
            if (isDataFile && xmlTextReaderDepth(reader) >= 0) {
                // The end of a DataFile while writing: its own body ends
                // (a data file holds no other DataFile as its body).
                if (operation == TSRK_XRDR_OP_WHOLE) err = write("</DataFile>", 11);
                if (*phFile != kMemory) {
                    SAXDBG(4, "close file: %s", szDataFile ? szDataFile : "");
                    if (std::fclose(*phFile) != 0 && !err) {
                        TSRK_RECORD(ERR_FILE_WRITE, "(fclose(szDataFile))");
                        err = ERR_FILE_WRITE;
                    }
                }
                *phFile = nullptr;
                return err ? err : TSRK_XRDR_DONE;
            }
            std::string end = std::string("</") + name + ">";
            err = write(end.data(), static_cast<long>(end.size()));
            break;
        }
        default:
            break;
    }
    SAXDBG(4, "Err %d", err);
    return err;
}
