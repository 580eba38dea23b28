// The canonical digest of a streamed XML element (see read/CanonicalStream.h).
#include "read/CanonicalStream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <libxml/uri.h>
#include <tessark/TessarkDebug.h>

#include "internal/XmlMessages.h"

namespace tessark {
namespace sax {

namespace {

// Written out to the digest in pieces of about this size.
constexpr size_t kFlushAt = 64 * 1024;
const char kXmlNamespace[] = "http://www.w3.org/XML/1998/namespace";

CanonicalStream* self(void* ctx) { return static_cast<CanonicalStream*>(ctx); }

void onStart(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int nbNamespaces,
             const xmlChar** namespaces, int nbAttributes, int /*nbDefaulted*/, const xmlChar** attributes) {
    self(ctx)->start(localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, attributes);
}
void onEnd(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* /*uri*/) {
    self(ctx)->end(localname, prefix);
}
void onText(void* ctx, const xmlChar* ch, int len) { self(ctx)->text(ch, len); }
void onCdata(void* ctx, const xmlChar* ch, int len) { self(ctx)->cdata(ch, len); }
void onPi(void* ctx, const xmlChar* target, const xmlChar* data) { self(ctx)->pi(target, data); }
// The parser's messages: a text that is not well-formed shows at the end.
void quiet(void*, const char*, ...) {}

xmlSAXHandler makeTable() {
    xmlSAXHandler h;
    std::memset(&h, 0, sizeof(h));
    h.initialized = XML_SAX2_MAGIC;
    h.startElementNs = onStart;
    h.endElementNs = onEnd;
    h.characters = onText;
    h.ignorableWhitespace = onText;
    h.cdataBlock = onCdata;
    h.processingInstruction = onPi;
    h.warning = quiet;
    h.error = quiet;
    h.fatalError = quiet;
    return h;
}

const char* str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// A namespace URI the canonicalizer refuses: one that does not parse as a
// URI, or has no scheme (a relative one). The empty URI is allowed.
bool relativeUri(const std::string& u) {
    if (u.empty()) return false;
    xmlURIPtr parsed = xmlParseURI(u.c_str());
    if (!parsed) return true;
    const bool relative = !parsed->scheme || !parsed->scheme[0];
    xmlFreeURI(parsed);
    return relative;
}

struct Attr {
    std::string qname;
    bool hasNs = false;
    std::string href, name, value;
    size_t order = 0;
};

}  // namespace

CanonicalStream::CanonicalStream() {
    XmlMessagesToLog messages;
    static xmlSAXHandler table = makeTable();
    if (!sha_.ok()) {
        fail();
        return;
    }
    ctxt_.reset(xmlCreatePushParserCtxt(&table, this, nullptr, 0, "noname.xml"));
    if (!ctxt_) {
        fail();
        return;
    }
    // The options canonicalizeXML reads with: no network, no entity
    // substitution, no messages.
    xmlCtxtUseOptions(ctxt_.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

bool CanonicalStream::feed(const char* p, size_t n) {
    XmlMessagesToLog messages;
    while (ok_ && n > 0) {
        const int piece = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
        if (xmlParseChunk(ctxt_.get(), p, piece, 0) != 0 || !ctxt_->wellFormed) fail();
        p += piece;
        n -= static_cast<size_t>(piece);
    }
    return ok_;
}

bool CanonicalStream::finish(unsigned char* out20) {
    XmlMessagesToLog messages;
    if (ok_ && (xmlParseChunk(ctxt_.get(), nullptr, 0, 1) != 0 || !ctxt_->wellFormed)) fail();
    if (ok_ && !declared_.empty()) fail();
    flush();
    if (ok_ && !sha_.finish(out20)) fail();
    if (ctxt_ && ctxt_->myDoc) {
        xmlFreeDoc(ctxt_->myDoc);
        ctxt_->myDoc = nullptr;
    }
    return ok_;
}

void CanonicalStream::emit(const char* p, size_t n) {
    if (!ok_) return;
    try {
        out_.append(p, n);
    } catch (const std::bad_alloc&) {
        fail();
        return;
    }
    if (out_.size() >= kFlushAt) flush();
}

void CanonicalStream::flush() {
    if (ok_ && !out_.empty() && !sha_.update(out_.data(), out_.size())) fail();
    out_.clear();
}

// Text (&, <, >, CR) or an attribute value (&, <, ", TAB, LF, CR) as
// canonical XML escapes it. With ampRef, "&#38;" is an ampersand: the
// parser hands an attribute value's ampersand over in that form.
void CanonicalStream::emitEscaped(const char* p, size_t n, bool attr, bool ampRef) {
    size_t start = 0;
    for (size_t i = 0; i < n && ok_; i++) {
        const char* rep = canonicalEscape(p[i], attr);
        if (!rep) continue;
        size_t skip = 0;
        if (p[i] == '&' && ampRef && i + 5 <= n && std::memcmp(p + i, "&#38;", 5) == 0) skip = 4;
        emit(p + start, i - start);
        emit(rep, std::strlen(rep));
        i += skip;
        start = i + 1;
    }
    if (n > start) emit(p + start, n - start);
}

// A namespace URI as the canonicalizer writes it: as it stands (the parser
// leaves an ampersand in it as "&#38;"), in double quotes, or in single
// quotes when it holds a double quote, or with each double quote as
// "&quot;" when it holds both kinds.
void CanonicalStream::emitQuoted(const std::string& v) {
    const bool dq = v.find('"') != std::string::npos;
    if (dq && v.find('\'') == std::string::npos) {
        emit("'", 1);
        emit(v);
        emit("'", 1);
        return;
    }
    emit("\"", 1);
    size_t start = 0;
    for (size_t i = 0; dq && i < v.size(); i++) {
        if (v[i] != '"') continue;
        emit(v.data() + start, i - start);
        emit("&quot;", 6);
        start = i + 1;
    }
    emit(v.data() + start, v.size() - start);
    emit("\"", 1);
}

const std::string* CanonicalStream::binding(const std::string& prefix) const {
    auto it = bindings_.find(prefix);
    return it == bindings_.end() || it->second.empty() ? nullptr : &it->second.back();
}

void CanonicalStream::start(const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int nbNamespaces,
                            const xmlChar** namespaces, int nbAttributes, const xmlChar** attributes) {
    (void)uri;
    cdataCr_ = false;
    if (!ok_) return;
    try {
        std::string name = prefix ? std::string(str(prefix)) + ":" + str(localname) : str(localname);
        emit("<", 1);
        emit(name);
        // Namespace declarations: those that change the parent's binding.
        std::vector<std::pair<std::string, std::string>> shown, own;
        for (int i = 0; i < nbNamespaces; i++) {
            std::string p = str(namespaces[2 * i]);
            std::string u = str(namespaces[2 * i + 1]);
            // The xml prefix is bound from the start.
            if (p == "xml") continue;
            if (relativeUri(u)) {
                tsrkDebug(2, "canonicalize", "Relative namespace URI refused in <%s>", name.c_str());
                fail();
                return;
            }
            const std::string* parent = binding(p);
            const bool same = parent ? *parent == u : p.empty() && u.empty();
            if (!same) shown.emplace_back(p, u);
            own.emplace_back(std::move(p), std::move(u));
        }
        std::vector<std::string> declared;
        for (auto& ns : own) {
            bindings_[ns.first].push_back(std::move(ns.second));
            declared.push_back(std::move(ns.first));
        }
        declared_.push_back(std::move(declared));
        std::sort(shown.begin(), shown.end(),
                  [](const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b) {
                      return a.first < b.first;
                  });
        for (const auto& ns : shown) {
            emit(ns.first.empty() ? " xmlns=" : " xmlns:");
            if (!ns.first.empty()) {
                emit(ns.first);
                emit("=", 1);
            }
            emitQuoted(ns.second);
        }
        // Attributes: without a namespace first, then by namespace URI and
        // local name; among equals the later one first.
        std::vector<Attr> attrs(static_cast<size_t>(nbAttributes > 0 ? nbAttributes : 0));
        for (int i = 0; i < nbAttributes; i++) {
            const xmlChar** a = attributes + 5 * i;
            Attr& at = attrs[static_cast<size_t>(i)];
            at.order = static_cast<size_t>(i);
            const std::string local = str(a[0]);
            if (a[1]) {
                at.qname = std::string(str(a[1])) + ":" + local;
                if (a[2]) {
                    // A bound prefix: the attribute is in that namespace.
                    at.hasNs = true;
                    at.href = std::strcmp(str(a[1]), "xml") == 0 ? kXmlNamespace : str(a[2]);
                    at.name = local;
                } else {
                    // An unbound prefix is part of the name.
                    at.name = at.qname;
                }
            } else {
                at.qname = local;
                at.name = local;
            }
            const char* v = reinterpret_cast<const char*>(a[3]);
            const char* ve = reinterpret_cast<const char*>(a[4]);
            if (v && ve && ve > v) at.value.assign(v, static_cast<size_t>(ve - v));
        }
        std::sort(attrs.begin(), attrs.end(), [](const Attr& x, const Attr& y) {
            if (x.hasNs != y.hasNs) return !x.hasNs;
            if (x.hasNs) {
                const int c = x.href.compare(y.href);
                if (c != 0) return c < 0;
            }
            const int c = x.name.compare(y.name);
            if (c != 0) return c < 0;
            return x.order > y.order;
        });
        for (const Attr& at : attrs) {
            emit(" ", 1);
            emit(at.qname);
            emit("=\"", 2);
            emitEscaped(at.value.data(), at.value.size(), true, true);
            emit("\"", 1);
        }
        emit(">", 1);
    } catch (const std::bad_alloc&) {
        fail();
    }
}

void CanonicalStream::end(const xmlChar* localname, const xmlChar* prefix) {
    cdataCr_ = false;
    if (!ok_) return;
    if (declared_.empty()) {
        fail();
        return;
    }
    for (const std::string& p : declared_.back()) {
        auto it = bindings_.find(p);
        if (it != bindings_.end() && !it->second.empty()) it->second.pop_back();
    }
    declared_.pop_back();
    emit("</", 2);
    if (prefix) {
        emit(str(prefix), std::strlen(str(prefix)));
        emit(":", 1);
    }
    emit(str(localname), std::strlen(str(localname)));
    emit(">", 1);
}

void CanonicalStream::text(const xmlChar* ch, int len) {
    cdataCr_ = false;
    if (!ok_ || !ch || len <= 0) return;
    emitEscaped(reinterpret_cast<const char*>(ch), static_cast<size_t>(len), false, false);
}

// libxml2's push parser hands a CDATA section over with its line ends as
// they stand; the tree canonicalizeXML reads has them as a line feed (CR LF
// and a lone CR), as everywhere else.
void CanonicalStream::cdata(const xmlChar* ch, int len) {
    if (!ok_ || !ch || len <= 0) return;
    const char* p = reinterpret_cast<const char*>(ch);
    size_t start = 0, n = static_cast<size_t>(len);
    if (cdataCr_ && p[0] == '\n') start = 1;
    cdataCr_ = false;
    for (size_t i = start; i < n; i++) {
        if (p[i] != '\r') continue;
        emitEscaped(p + start, i - start, false, false);
        emit("\n", 1);
        if (i + 1 < n && p[i + 1] == '\n') i++;
        else if (i + 1 == n) cdataCr_ = true;
        start = i + 1;
    }
    emitEscaped(p + start, n - start, false, false);
}

void CanonicalStream::pi(const xmlChar* target, const xmlChar* data) {
    cdataCr_ = false;
    if (!ok_) return;
    emit("<?", 2);
    emit(str(target), std::strlen(str(target)));
    if (data && data[0]) {
        emit(" ", 1);
        // Only a carriage return is escaped in a processing instruction.
        const char* d = str(data);
        size_t start = 0, n = std::strlen(d);
        for (size_t i = 0; i < n; i++) {
            if (d[i] != '\r') continue;
            emit(d + start, i - start);
            emit("&#xD;", 5);
            start = i + 1;
        }
        emit(d + start, n - start);
    }
    emit("?>", 2);
}

}  // namespace sax
}  // namespace tessark
