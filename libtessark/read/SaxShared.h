// Helpers shared by every reader of a container: the SAX reader, its
// signature handlers and the data file extractors (into memory and into a
// file). XML serialisation of what the parser delivers, bounded copies into
// the parse state's fixed fields, per-parse settings, and the rule below.
//
// ---------------------------------------------------------------------------
// ONE READING OF A CONTAINER
//
// Every path that reads a container (the SAX reader that builds the model
// and recomputes the digests, the extractor into memory, the extractor into
// a file, the version 1.0 digest of an XML body, and any reader added later)
// sees one and the same document, by this rule:
//
// 1. Where it begins (checkProlog). The bytes are an optional UTF-8
//    byte-order mark and then, at once, the XML declaration "<?xml ...?>",
//    complete within the first kPrologLimit bytes. Its encoding, when it
//    names one, is UTF-8 or ISO-8859-1 (any letter case). Anything else is
//    error 16, before any handler runs and before any byte is delivered.
// 2. What reads it (readLoop). Everything from the declaration on is read by
//    one libxml2 push parser made by createPushParser (no DTD loading, no
//    entity substitution, no network), and the handlers see only what that
//    parser reports: comments, processing instructions, CDATA sections and
//    references are recognised exactly as XML defines them. A document type
//    declaration is refused (16). One exception keeps long Base64 bodies out
//    of libxml2: the extractor hands a chunk straight to the Base64 decoder
//    when the chunk holds no "<", "&" or CR and the parser stands in the
//    wanted body with only text pending; every byte taken that way must be a
//    Base64 character or white space, which the parser would have delivered
//    unchanged as text (anything else is refused as in a parsed body). The
//    reader does the same for every Base64 body (takePlainBodyText), only
//    for chunks made of such characters and with the parser holding nothing
//    unread: its text handler sees the very characters, in the same order.
// 3. What it is made of (checkStructure, dataFileAttributes). The root
//    element is SignedDoc (13 otherwise) of a supported format and version.
//    A data file is a DataFile element that is a child of the root, with the
//    attributes Id (not empty, unique), Filename, MimeType, Size >= 0 and a
//    known ContentType (16, 105). A DataFile anywhere else, a Signature that
//    is not a child of the root, a second SignedDoc, and markup inside a
//    data file that does not hold XML are error 16 (inside the XML content
//    of an EMBEDDED data file every element is content).
// 4. What a data file holds: the bytes an extractor delivers and the digest
//    covers. EMBEDDED_BASE64: the text the parser delivers (CDATA sections
//    count as text), only Base64 characters and white space, decoded by one
//    decoder (decodeBase64Piece). EMBEDDED: the XML content whose canonical
//    form the digest covers, serialised from the parser's events
//    (appendStartTag, appendText, appendPi; comments are not
//    content), or, by the extractor into a file and for version 1.0 (which
//    signs the document's bytes), the bytes of the element's content as the
//    container holds them, located by the parser (startRawBody,
//    takeRawBody); in version 1.0 from its first "<" on. DETATCHED,
//    HASHCODE: nothing.
// 5. An extractor reads the whole container, as the reader does, and a
//    fault anywhere in it (a second data file with the wanted Id, a
//    malformed end) fails the extraction: nothing is delivered.
// ---------------------------------------------------------------------------
#ifndef TESSARK_INTERNAL_SAXSHARED_H
#define TESSARK_INTERNAL_SAXSHARED_H

#include <tessark/TessarkMem.h>
#include <tessark/TessarkSAXParser.h>

#include <openssl/evp.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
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
// The debug level read once per parse, so that hot paths need not ask the
// configuration store for every piece of text.
extern thread_local int t_debugLevel;

// What rule 3 needs to know about the parse running on this thread.
struct ReadShape {
    // Elements open around the element being handled (0 for the root).
    int depth = 0;
    // Data file Ids seen so far (the extractors; the reader has its model).
    std::unordered_set<std::string> dataFileIds;
    // The container's format version is "1.0".
    bool v10 = false;
    // The bytes given to the parser (offsets count every byte fed to it,
    // from the XML declaration on), kept from offset histStart on: what the
    // parser has consumed is dropped after each chunk, unless a raw body is
    // being taken (tapFrom >= 0, the offset where the body begins).
    std::string history;
    long long histStart = 0;
    long long tapFrom = -1;
    // The element whose body was asked for is empty ("<DataFile .../>"):
    // its body is known without a tap.
    bool rawEmpty = false;
    // A reader that does not feed its parser through feedParser (the pull
    // reader) locates a raw body in its own input: when set, these stand in
    // for the offsets above (rawStart: the body of the element whose start
    // is handled now, false for an empty element; rawTake: its content).
    std::function<bool()> rawStart;
    std::function<bool(std::string&)> rawTake;
};

// Feeds bytes to the parser of the running parse, keeping them for a raw
// body (every byte the parser sees goes through here or readLoop).
void feedParser(xmlParserCtxtPtr ctxt, const char* data, size_t n);
// Rule 4, the body as it stands: starts keeping the bytes of the content of
// the element whose start handler runs now; false when nothing is kept (an
// empty element, whose body takeRawBody then gives as empty, or a body that
// cannot be located).
bool startRawBody();
// In the end handler of that element: its content as the container holds
// it, up to its end tag; empty for an empty element; false when it cannot
// be located.
bool takeRawBody(std::string& out);

// Marks a parse run by the library's own loop on this thread: sets t_parser
// and a fresh ReadShape for the handlers, restores both at its end.
class ParseScope {
public:
    explicit ParseScope(xmlParserCtxtPtr ctxt);
    ~ParseScope();
    ParseScope(const ParseScope&) = delete;
    ParseScope& operator=(const ParseScope&) = delete;

private:
    xmlParserCtxtPtr saved_;
    ReadShape* savedShape_;
    ReadShape shape_;
};

// The shape of the parse running on this thread. A handler table used by a
// loop of the caller's gets a shape of its own that a new root resets.
ReadShape& shape();

// Rule 1: the first n bytes of a container (all of it when shorter than
// kPrologLimit). Sets `start` to the offset of "<?xml". Records and
// returns 16 when the container does not begin as the rule says.
constexpr size_t kPrologLimit = 1024;
int checkProlog(const char* p, size_t n, size_t& start);

// Every reader bounds the nesting of elements as the element stack does
// (the parser bounds none in push mode): an element at `depth` (0 = root)
// or deeper than TSRK_STACK_MAX_DEPTH records 16 and gives false.
bool depthWithinLimit(int depth);

// Rule 3 for a start tag outside EMBEDDED content at `depth` (0 = root):
// records and returns 13 or 16, else 0.
int checkStructure(const char* name, int depth);

// The attributes of a data file's start tag as the document means them.
struct DataFileAttrs {
    std::string id, fileName, mime, ctype, digType, digValue;
    bool hasDigType = false, hasDigValue = false;
    long size = 0;
};
// Reads and checks them (rule 3): records and returns 16, 105 or 98.
int dataFileAttributes(const char** atts, DataFileAttrs& out);

// True for a Base64 character, and for white space that a body may hold.
bool isBase64Char(char c);
bool isXmlSpace(char c);
// True when each of the n characters is one of those.
bool base64TextOnly(const char* p, size_t n);
// True when each is a Base64 character or white space other than a carriage
// return: text the parser hands over unchanged.
bool plainBodyText(const char* p, size_t n);
// Rule 2's exception for a reader standing in a Base64 body: when the
// parser is in element content, holds no input it has not read (and
// converts none from another encoding), and the chunk is plain body text,
// the chunk goes to `text` and true is returned; the chunk is not fed to the
// parser (the offsets of ReadShape count only bytes fed to it). Else false,
// and nothing happened.
bool takePlainBodyText(xmlParserCtxtPtr ctxt, const char* chunk, size_t n,
                       const std::function<void(const char*, size_t)>& text);

// Rule 4: decodes a piece of Base64 text the one way every reader does:
// white space is skipped, anything but Base64 characters is refused (130),
// and the rest is taken as lines of 64 characters, each decoded as
// OpenSSL's decoder decodes the line handed to it alone (so "=" may end any
// line); `last` ends the body, whose last line must be a whole number of
// groups of four. `line` holds 66 bytes, `pos` the characters in it. The
// decoded bytes go to `sink` (in pieces of any size), whose error stops the
// decoding; without a sink the text is only checked. `ectx` is not used
// and may be any non-null context.
int decodeBase64Piece(EVP_ENCODE_CTX* ectx, char* line, int& pos, const char* ch, int len, bool last,
                      const std::function<int(const unsigned char*, int)>& sink);

// A whole Base64 body (a cached one) decoded by decodeBase64Piece.
int decodeBase64Text(const char* p, long n, std::string& out);

// Names for the fields of the parse state that the reader and the
// extractors use with different meanings.
namespace reader {
// The current signature's Id (first 50 characters) / a DataFile's tag name.
inline char* signatureId(SigDocParse* p) { return p->ctx1; }
inline const char* signatureId(const SigDocParse* p) { return p->ctx1; }
// The Id of the data file being read.
inline char* dataFileId(SigDocParse* p) { return p->ctx2; }
// Where the next DigestValue, serial or issuer name belongs.
inline char* pseudoUri(SigDocParse* p) { return p->ctx2; }
inline const char* pseudoUri(const SigDocParse* p) { return p->ctx2; }
// The content type of the data file being read.
inline char* contentType(SigDocParse* p) { return p->ctx3; }
inline const char* contentType(const SigDocParse* p) { return p->ctx3; }
// The digest method of the current reference; SignedProperties Target.
inline char* digestMethod(SigDocParse* p) { return p->ctx3; }
inline const char* digestMethod(const SigDocParse* p) { return p->ctx3; }
// The signature whose stored text waits for the line feed after it.
inline char* lineFeedFor(SigDocParse* p) { return p->ctx5; }
// DataFile nesting depth (1 = inside a data file).
inline signed char& dataFileDepth(SigDocParse* p) { return p->bCollectDFData; }
inline signed char dataFileDepth(const SigDocParse* p) { return p->bCollectDFData; }
// Body bytes of the current data file seen so far.
inline long& bodyLength(SigDocParse* p) { return p->lSize; }
}  // namespace reader
namespace extract {
// The Id of the data file being parsed (empty outside data files).
inline char* currentId(SigDocParse* p) { return p->ctx2; }
inline const char* currentId(const SigDocParse* p) { return p->ctx2; }
// The Id of the wanted data file; emptied once it has been delivered.
inline char* wantedId(SigDocParse* p) { return p->ctx3; }
inline const char* wantedId(const SigDocParse* p) { return p->ctx3; }
// The content type of the data file being parsed.
inline char* currentType(SigDocParse* p) { return p->ctx4; }
inline const char* currentType(const SigDocParse* p) { return p->ctx4; }
// 0 outside the wanted data file, 1 inside it, 2 or more in the bypass.
inline signed char& wantedState(SigDocParse* p) { return p->bCollectDFData; }
inline signed char wantedState(const SigDocParse* p) { return p->bCollectDFData; }
// Inside a Signature element.
inline char& inSignature(SigDocParse* p) { return p->bCollectSigData; }
// Bytes delivered.
inline long& delivered(SigDocParse* p) { return p->lSize; }
}  // namespace extract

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
// A hook that may take a chunk of the container instead of the parser
// (the extractor's Base64 bypass); returns true when it took it.
using ChunkHook = std::function<bool(xmlParserCtxtPtr, const char*, size_t)>;
// Feeds a container (an open file, or a memory block) to a push parser with
// the given handler table, after checkProlog; stops at the first recorded
// error. Returns 16 for input that does not begin as rule 1 says, 98 when
// no parser can be made, else 0 (what the parse found is in the error
// registry).
int readLoop(SigDocParse* pctx, xmlSAXHandlerPtr handler, FILE* f, const char* fileName, const char* pData,
             long dataLen, const ChunkHook& hook = ChunkHook());
// The extractors' common core: reads the container file (all of it, by the
// rule above) and delivers the body of the data file szDocId to pOutBuf, or
// else to pOut. Returns 0, or the first error found anywhere in the
// container (43 when no data file has that Id).
int extractFromContainer(const char* szFileName, const char* szDocId, int bKeepBase64, TessarkMemBuf* pOutBuf,
                         BIO* pOut);
// A document type declaration: refused by every reader (16).
void refuseDoctype(void* ctx, const xmlChar* name, const xmlChar* externalId, const xmlChar* systemId);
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
