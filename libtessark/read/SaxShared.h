// Helpers shared by the SAX reader, its signature handlers and the two data
// file extractors: XML serialisation of what the parser delivers, bounded
// copies into the parse state's fixed fields, and per-parse settings.
#ifndef TESSARK_INTERNAL_SAXSHARED_H
#define TESSARK_INTERNAL_SAXSHARED_H

#include <tessark/TessarkMem.h>
#include <tessark/TessarkSAXParser.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <libxml/parser.h>

namespace tessark {
namespace sax {

// The parser context of the parse running on this thread (set by the
// library's own read and extraction loops), or null. It lets a start
// handler tell an empty-element tag from a start tag.
extern thread_local xmlParserCtxtPtr t_parser;
// Set by a start handler whose element was written as an empty-element tag;
// the end handler that follows at once clears it and writes no end tag.
extern thread_local bool t_emptyElement;
// For events that do not come from a push parser (t_parser null): whether
// the element whose start is handed over now was written <x/>.
extern thread_local bool t_emptyHint;
// Elements open in the reader's parse now (reset by each parse).
extern thread_local int t_depth;
// The debug level read once per parse, so that hot paths need not ask the
// configuration store for every piece of text.
extern thread_local int t_debugLevel;

// Runs a libxml2 parse with a handler table and user data, feeding it the
// chunks that `next` yields (false at the end). Sets t_parser meanwhile.
// Returns false when the parser could not be created.
class ParseScope {
public:
    explicit ParseScope(xmlParserCtxtPtr ctxt) : saved_(t_parser), savedDepth_(t_depth) {
        t_parser = ctxt;
        t_emptyElement = false;
        t_depth = 0;
    }
    ~ParseScope() {
        t_parser = saved_;
        t_emptyElement = false;
        t_depth = savedDepth_;
    }
    ParseScope(const ParseScope&) = delete;
    ParseScope& operator=(const ParseScope&) = delete;

private:
    xmlParserCtxtPtr saved_;
    int savedDepth_;
};

// Creates a push parser for hostile input: no network, no DTD loading, no
// entity substitution, libxml2's default depth and text limits.
xmlParserCtxtPtr createPushParser(xmlSAXHandlerPtr handler, void* userData, const char* chunk, int size,
                                  const char* fileName);

// Terminates a push parse and frees what libxml2 leaves to the caller.
void finishPushParser(xmlParserCtxtPtr ctxt);

// True when the element whose start handler runs now was written <x/>.
bool startIsEmptyElement();

// Copies src into a fixed field of `cap` bytes, cut to fit and always
// terminated; returns false when it had to cut.
inline bool copyField(char* dest, size_t cap, const char* src) {
    if (!dest || cap == 0) return false;
    if (!src) src = "";
    size_t n = std::strlen(src);
    bool fits = n < cap;
    if (!fits) n = cap - 1;
    std::memcpy(dest, src, n);
    dest[n] = 0;
    return fits;
}

// XML text as canonical XML writes it: &, <, > and CR escaped.
int appendText(TessarkMemBuf* pBuf, const char* text, long len);
// An attribute value as canonical XML writes it: &, <, ", TAB, LF and CR
// escaped.
int appendAttrValue(TessarkMemBuf* pBuf, const char* text, long len);
// "<name a="v"...>" (or "/>" when empty) with escaped values; nsAdd, when
// given, is appended as a default namespace declaration before the end.
int appendStartTag(TessarkMemBuf* pBuf, const char* name, const char** atts, const char* nsAdd, bool empty);
// "<?target data?>" as canonical XML writes a processing instruction.
int appendPi(TessarkMemBuf* pBuf, const char* target, const char* data);

// An attribute value as the document means it. Without entity substitution
// libxml2 hands over an ampersand in an attribute value as the reference
// "&#38;"; every other character comes as itself.
std::string attrText(const char* value);

// True when every attribute value is at most TSRK_SAX_MAX_ATTR_LEN bytes.
bool attributesWithinLimit(const char** atts);

// True when the container being read has this format version.
bool formatVersionIs(const SigDocParse* pctx, const char* ver);
// The callback guard: an error recorded and not yet read stops processing.
bool guardStops();
// Empties a buffer but keeps its block for the next piece.
void emptyBuffer(TessarkMemBuf* pBuf);
// SHA-1 into 20 bytes; records 21 on failure.
int sha1(const void* data, size_t len, unsigned char* out20);
// SHA-1 of the canonical form of a collected element text; records 38 when
// the text cannot be canonicalized.
int canonicalDigest(const TessarkMemBuf* pText, unsigned char* out20);
// Feeds a container (an open file, or a memory block) to a push parser with
// the given handler table; the parse starts at "<?xml" when that is among
// the first bytes. Returns 16 for empty input, 98 when no parser can be
// made, else 0 (what the parse found is in the error registry).
int readLoop(SigDocParse* pctx, xmlSAXHandlerPtr handler, FILE* f, const char* fileName, const char* pData,
             long dataLen);
// The warning and error callbacks of both handler tables: warnings go to
// the debug log, errors record 16 "XML parsing error" once.
// A file name converted for opening (up to kMaxFileName bytes); a name that does
// not fit records and returns 5 rather than naming another, shorter file.
int convertName(const char* src, std::vector<char>& out);

void readerWarning(void* ctx, const char* msg, ...);
void readerError(void* ctx, const char* msg, ...);

}  // namespace sax
}  // namespace tessark

// A debug line that costs nothing when the level is not written.
#define SAXDBG(level, ...)                                                                      \
    do {                                                                                        \
        if ((level) <= tessark::sax::t_debugLevel) tsrkDebug((level), __func__, __VA_ARGS__); \
    } while (0)

#endif  // TESSARK_INTERNAL_SAXSHARED_H
