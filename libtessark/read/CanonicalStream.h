// The SHA-1 of the canonical form (inclusive canonical XML 1.0, without
// comments) of an XML element whose serialised text arrives piece by piece:
// the digest of an "EMBEDDED" data file, computed as its body streams by,
// in memory that does not grow with the body.
//
// It gives the digest that canonicalizeXML (libxml2 builds a tree of the
// whole text and canonicalizes it) followed by SHA-1 gives for the same
// text, and fails where that fails. The text is read by a libxml2 push
// parser with the options canonicalizeXML uses, namespace-aware as the
// tree builder is; its events are written out as the canonicalizer writes
// the tree those events would build:
// - an element as "<" name, its namespace declarations, its attributes,
//   ">", its content, "</" name ">" (an empty-element tag too);
// - a namespace declaration on an element only where the parent element's
//   binding of its prefix differs (no default namespace counts as an empty
//   one); declarations sorted by prefix, the default first, their URIs
//   quoted as they stand;
// - attributes sorted by namespace URI (attributes without a namespace
//   first), then local name; values escaped as canonical XML escapes them;
// - text escaped (&, <, >, CR); processing instructions as <?target data?>;
//   comments left out;
// - a namespace URI that is relative fails, as a text that is not
//   well-formed does.
#ifndef TESSARK_INTERNAL_CANONICALSTREAM_H
#define TESSARK_INTERNAL_CANONICALSTREAM_H

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include <libxml/parser.h>

#include "internal/Owners.h"
#include "internal/Sha1.h"

namespace tessark {
namespace sax {

// What canonical XML writes for the character c of text (&, <, >, CR) or of
// an attribute value (&, <, ", TAB, LF, CR); nullptr when c stands as it is.
inline const char* canonicalEscape(char c, bool attr) {
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return attr ? nullptr : "&gt;";
        case '"': return attr ? "&quot;" : nullptr;
        case '\t': return attr ? "&#x9;" : nullptr;
        case '\n': return attr ? "&#xA;" : nullptr;
        case '\r': return "&#xD;";
        default: return nullptr;
    }
}

class CanonicalStream {
public:
    CanonicalStream();
    CanonicalStream(const CanonicalStream&) = delete;
    CanonicalStream& operator=(const CanonicalStream&) = delete;

    // False once the text cannot be canonicalized (or a step failed).
    bool ok() const { return ok_; }
    // The next piece of the serialised element.
    bool feed(const char* p, size_t n);
    // Ends the text and writes the 20 bytes of the digest to out20; false
    // when the text as a whole cannot be canonicalized.
    bool finish(unsigned char* out20);

    // The libxml2 callbacks (public for the handler table).
    void start(const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int nbNamespaces,
               const xmlChar** namespaces, int nbAttributes, const xmlChar** attributes);
    void end(const xmlChar* localname, const xmlChar* prefix);
    void text(const xmlChar* ch, int len);
    void cdata(const xmlChar* ch, int len);
    void pi(const xmlChar* target, const xmlChar* data);

private:
    void emit(const char* p, size_t n);
    void emit(const std::string& s) { emit(s.data(), s.size()); }
    void emitEscaped(const char* p, size_t n, bool attr, bool ampRef);
    void emitQuoted(const std::string& v);
    void flush();
    void fail() { ok_ = false; }
    // The namespace URI bound to prefix (empty: the default) now, or null.
    const std::string* binding(const std::string& prefix) const;

    bool ok_ = true;
    // The last CDATA piece ended with a carriage return.
    bool cdataCr_ = false;
    Sha1 sha_;
    XmlParserCtxtPtr ctxt_;
    std::string out_;
    // Namespace bindings in scope: each prefix's URIs, innermost last.
    std::unordered_map<std::string, std::vector<std::string>> bindings_;
    // The prefixes each open element declared.
    std::vector<std::vector<std::string>> declared_;
};

}  // namespace sax
}  // namespace tessark

#endif  // TESSARK_INTERNAL_CANONICALSTREAM_H
