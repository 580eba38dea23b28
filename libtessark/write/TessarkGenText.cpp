// Small text-building operations of the container writers, XML escaping and
// canonicalization.
#include <tessark/TessarkGen.h>

#include <libxml/c14n.h>
#include <libxml/dict.h>
#include <libxml/parser.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal/Errors.h"
#include "internal/Owners.h"
#include "internal/XmlMessages.h"

namespace {

int appendText(TessarkMemBuf* pBuf, const char* text) {
    return tsrkMemAppendData(pBuf, text, static_cast<long>(std::strlen(text)));
}

}  // namespace

int tsrkGen_startElemBegin(TessarkMemBuf* pBuf, const char* elemName) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(elemName);
    TSRK_RETURN_IF_ERR(appendText(pBuf, "<"));
    return appendText(pBuf, elemName);
}

int tsrkGen_startElemEnd(TessarkMemBuf* pBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    return appendText(pBuf, ">");
}

int tsrkGen_startElem(TessarkMemBuf* pBuf, const char* elemName) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(elemName);
    TSRK_RETURN_IF_ERR(appendText(pBuf, "<"));
    TSRK_RETURN_IF_ERR(appendText(pBuf, elemName));
    return appendText(pBuf, ">");
}

int tsrkGen_endElem(TessarkMemBuf* pBuf, const char* elemName) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(elemName);
    TSRK_RETURN_IF_ERR(appendText(pBuf, "</"));
    TSRK_RETURN_IF_ERR(appendText(pBuf, elemName));
    return appendText(pBuf, ">");
}

int tsrkGen_addAtribute(TessarkMemBuf* pBuf, const char* name, const char* value) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(name);
    TSRK_RETURN_IF_NULL_PARAM(value);
    TSRK_RETURN_IF_ERR(appendText(pBuf, " "));
    TSRK_RETURN_IF_ERR(appendText(pBuf, name));
    TSRK_RETURN_IF_ERR(appendText(pBuf, "=\""));
    TSRK_RETURN_IF_ERR(appendText(pBuf, value));
    return appendText(pBuf, "\"");
}

int escapeXMLSymbols(const char* src, int srclen, char** dest) {
    TSRK_RETURN_IF_NULL_PARAM(src);
    TSRK_RETURN_IF_NULL_PARAM(dest);
    *dest = nullptr;
    const size_t len = srclen < 0 ? std::strlen(src) : static_cast<size_t>(srclen);
    auto escapeOf = [](char c) -> const char* {
        switch (c) {
            case '\r': return "&#xD;";
            case '"': return "&quot;";
            case '&': return "&amp;";
            case '\'': return "&apos;";
            case '<': return "&lt;";
            case '>': return "&gt;";
            default: return nullptr;
        }
    };
    size_t total = 0;
    for (size_t i = 0; i < len; i++) {
        const char* e = escapeOf(src[i]);
        total += e ? std::strlen(e) : 1;
    }
    char* out = static_cast<char*>(std::malloc(total + 1));
    TSRK_RETURN_IF_BAD_ALLOC(out);
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        const char* e = escapeOf(src[i]);
        if (e) {
            const size_t n = std::strlen(e);
            std::memcpy(out + o, e, n);
            o += n;
        } else {
            out[o++] = src[i];
        }
    }
    out[o] = 0;
    *dest = out;
    return ERR_OK;
}

namespace {

// The parser a thread keeps for canonical forms. A new parser makes a new
// name dictionary (seeded under libxml2's process-wide dictionary lock),
// and a document that shares it takes and drops a reference under the same
// lock: six lock operations per element made canonical, on a lock every
// verifying thread takes. A kept parser reuses its dictionary, and its
// documents keep names of their own (XML_PARSE_NODICT), so they never
// refer to it. A dictionary grown past kKeptNames is let go with its
// parser, so that hostile names do not pile up in a thread.
struct CanonicalParser {
    tessark::XmlParserCtxtPtr ctxt;
    bool busy = false;
};
thread_local CanonicalParser t_canonicalParser;
constexpr int kKeptNames = 4096;

// The document of `len` bytes at `source`, parsed with `options`.
xmlDocPtr parseForCanonicalForm(const char* source, int len, int options) {
    CanonicalParser& p = t_canonicalParser;
    if (p.busy) return xmlReadMemory(source, len, "noname.xml", nullptr, options);
    if (!p.ctxt) p.ctxt.reset(xmlNewParserCtxt());
    if (!p.ctxt) return xmlReadMemory(source, len, "noname.xml", nullptr, options);
    p.busy = true;
    xmlDocPtr doc = xmlCtxtReadMemory(p.ctxt.get(), source, len, "noname.xml", nullptr, options);
    p.busy = false;
    if (!p.ctxt->dict || xmlDictSize(p.ctxt->dict) > kKeptNames) p.ctxt.reset();
    return doc;
}

}  // namespace

char* canonicalizeXML(const char* source, int len) {
    if (!source || len < 0) return nullptr;
    tessark::XmlMessagesToLog messages;
    // Untrusted text: no network, no DTD loading, no entity substitution,
    // and the parser's own messages stay out of the caller's output.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NODICT;
    tessark::XmlDocPtr doc(parseForCanonicalForm(source, len, options));
    if (!doc) return nullptr;
    xmlChar* raw = nullptr;
    int n = xmlC14NDocDumpMemory(doc.get(), nullptr, XML_C14N_1_0, nullptr, 0, &raw);
    tessark::XmlCharPtr canon(raw);
    if (n < 0 || !canon) return nullptr;
    char* out = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    TSRK_RETURN_VALUE_IF_BAD_ALLOC(out, nullptr);
    std::memcpy(out, canon.get(), static_cast<size_t>(n));
    out[n] = 0;
    return out;
}

int tsrkCanonicalizePCDATA(char* src) {
    TSRK_RETURN_IF_NULL_PARAM(src);
    char* w = src;
    for (const char* r = src; *r; r++) {
        if (*r != '\r') *w++ = *r;
    }
    *w = 0;
    return ERR_OK;
}
