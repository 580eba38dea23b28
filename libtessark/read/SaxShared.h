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
//    declaration is refused (16), and so is a start tag with more than
//    TSRK_SAX_MAX_ATTRS attributes, before the parser is given it (the
//    AttributeCounter follows every byte the parser is given; libxml2's own
//    work on such a tag grows with the square of the number of attributes).
//    One exception keeps long Base64 bodies out
//    of libxml2: the extractor hands a chunk straight to the Base64 decoder
//    when the chunk holds no "<", "&" or CR and the parser stands in the
//    wanted body with only text pending; every byte taken that way must be a
//    Base64 character or white space, which the parser would have delivered
//    unchanged as text (anything else is refused as in a parsed body). The
//    reader does the same for every Base64 body (takePlainBodyText), only
//    for chunks made of such characters and with the parser holding nothing
//    unread: its text handler sees the very characters, in the same order.
//    Where the digest covers the text as it stands, the chunk is checked as
//    it is taken (checkPlainBodyText: plain, and its lines decode), and a
//    chunk that fails that check goes through the parser as any other.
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
//    content) and digested as it streams (CanonicalStream), or, by the
//    extractor into a file and for version 1.0 (which signs the document's
//    bytes), the bytes of the element's content as the container holds
//    them, located by the parser (startRawBody, takeRawBody, handed out
//    piece by piece through rawSink as the parser consumes them); in
//    version 1.0 from its first "<" on. DETATCHED, HASHCODE: nothing.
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
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <libxml/parser.h>

#include "internal/Owners.h"
#include "internal/Sha1.h"
#include "internal/Sha1Worker.h"
#include "internal/XmlMessages.h"
#include "read/CanonicalStream.h"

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

// Finds objects of the model by Id in time independent of their number:
// the first of items[0..n) whose Id is `id`, as a scan from the front
// would find it. The index learns the items appended since its last use;
// it starts afresh when it is used for another array (another owner, or a
// first item or count that does not match what it has seen). The reader
// only ever appends to the arrays it indexes.
class IdIndex {
public:
    // The position of the match, -1 when there is none, -2 when the index
    // cannot answer (an item without an Id, no memory): then scan.
    template <class T, class IdOf>
    int find(const void* owner, T* const* items, int n, const char* id, IdOf idOf) {
        if (!id || n < 0 || (n > 0 && !items)) return -2;
        const void* head = n > 0 ? static_cast<const void*>(items[0]) : nullptr;
        if (owner != owner_ || n < indexed_ || (indexed_ > 0 && head != head_)) {
            first_.clear();
            indexed_ = 0;
            owner_ = owner;
        }
        try {
            for (; indexed_ < n; indexed_++) {
                const char* itemId = items[indexed_] ? idOf(items[indexed_]) : nullptr;
                if (!itemId) {
                    owner_ = nullptr;
                    return -2;
                }
                first_.emplace(itemId, indexed_);
            }
            head_ = head;
            auto it = first_.find(id);
            return it == first_.end() ? -1 : it->second;
        } catch (const std::bad_alloc&) {
            owner_ = nullptr;
            return -2;
        }
    }

private:
    const void* owner_ = nullptr;
    const void* head_ = nullptr;
    int indexed_ = 0;
    std::unordered_map<std::string, int> first_;
};

// Follows the bytes given to a parser, markup by markup (comments, CDATA
// sections, processing instructions, declarations, quoted attribute
// values), and counts the attributes of each start tag, so that a tag with
// more than TSRK_SAX_MAX_ATTRS of them is refused before the parser is
// given its end. In a well-formed document the count is exact; in another,
// the parser refuses it anyway.
class AttributeCounter {
public:
    // Follows the next n bytes; false when a start tag has too many
    // attributes (then it stays false).
    bool follow(const char* p, size_t n);

private:
    enum State { Text, Open, Bang, Comment, Cdata, Decl, Pi, StartTag, Quote, EndTag };
    State st_ = Text;
    char quote_ = 0, prev1_ = 0, prev2_ = 0;
    long count_ = 0;
    bool over_ = false;
};

// What rule 3 needs to know about the parse running on this thread.
struct ReadShape {
    // Elements open around the element being handled (0 for the root).
    int depth = 0;
    // Data file Ids seen so far (the extractors; the reader has its model).
    std::unordered_set<std::string> dataFileIds;
    // The attributes of the start tags given to the parser.
    AttributeCounter attributes;
    // The reader's digest of the "EMBEDDED" data file being read, fed with
    // its collected text as it grows (rule 4); the text itself is kept
    // only for a body the caller wants cached (keepBody).
    std::unique_ptr<CanonicalStream> embedded;
    std::string embeddedBody;
    bool keepBody = false;
    long long embeddedTagLen = 0;
    // The reader's look-ups by Id: data files, signatures and the data file
    // references of a signature.
    IdIndex dataFiles, signatures, docInfos;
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
    // When set, a raw body being taken through feedParser is handed here
    // piece by piece as the parser consumes it (every consumed byte of an
    // open element is content: the parser takes an end tag whole), so that
    // it is never kept whole; takeRawBody then gives what is left.
    std::function<void(const char*, size_t)> rawSink;
    // For a raw body taken from its first "<" on: whether that was seen.
    bool rawSeenLt = false;
    // The reader's digest of a version 1.0 XML body, fed as it streams.
    std::unique_ptr<Sha1> rawDigest;
    // The digest of a long Base64 body, continued on a second thread once
    // bodyDigested bytes of it have been digested at once (see digestBody).
    std::unique_ptr<Sha1Worker> bodyHasher;
    long long bodyDigested = 0;
    // The text being handed to the reader's handler was checked as it was
    // taken (checkPlainBodyText).
    bool textChecked = false;
};

// Narrows [p, p + n) to what follows the first "<" of a raw body (from it
// on), once `seen` says it has not been met yet.
inline void fromFirstLt(bool& seen, const char*& p, size_t& n) {
    if (seen) return;
    const void* lt = std::memchr(p, '<', n);
    if (!lt) {
        n = 0;
        return;
    }
    n -= static_cast<size_t>(static_cast<const char*>(lt) - p);
    p = static_cast<const char*>(lt);
    seen = true;
}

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

// The model's look-ups by Id (getDataFileWithId, getSignatureWithId,
// getDocInfoWithId) with the same answers, through the indexes of the
// running parse's shape: the reader looks up the current object for every
// piece of text, so a scan would make reading quadratic in their number.
DataFile* findDataFile(const SignedDoc* pSigDoc, const char* id);
SignatureInfo* findSignature(const SignedDoc* pSigDoc, const char* id);
DocInfo* findDocInfo(const SignatureInfo* pSigInfo, const char* id);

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
// With `plain`, that stands in for plainBodyText: it must refuse whatever
// plainBodyText refuses, and may refuse more.
bool takePlainBodyText(xmlParserCtxtPtr ctxt, const char* chunk, size_t n,
                       const std::function<void(const char*, size_t)>& text,
                       const std::function<bool(const char*, size_t)>& plain = nullptr);
// Both checks in one pass, for a reader that only checks a body (its digest
// covers the text as it stands): true when the chunk is plain body text and
// goes on decoding from the state (line, pos) that decodeBase64Piece keeps,
// which is then advanced as decodeBase64Piece without a sink advances it;
// else false, nothing recorded and the state left as it was.
bool checkPlainBodyText(char* line, int& pos, const char* p, size_t n);
// For a reader that takes the text of a Base64 body past its parser: when
// the reader stands in such a body, whose digest covers its text, and
// [p, p + n) passes checkPlainBodyText, runs `deliver` (which hands that
// text to the handlers) with the handlers told it was checked, and gives
// true. Else false, and nothing happened.
bool deliverCheckedBodyText(SigDocParse* pctx, const char* p, size_t n, const std::function<void()>& deliver);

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

// True when every attribute value is at most TSRK_SAX_MAX_ATTR_LEN bytes
// and there are at most TSRK_SAX_MAX_ATTRS of them; else records 16.
bool attributesWithinLimit(const char** atts);
// Records 16 for a start tag with more than TSRK_SAX_MAX_ATTRS attributes.
void refuseAttributeCount();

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
// The loop of readLoop, one chunk at a time: a caller that must stop
// between chunks (the writer, taking the bodies of an old container in one
// forward pass while it writes) runs begin, step until it gives false, and
// end; readLoop does just that. Parse state as readLoop's (ParseScope) from
// begin, and libxml2's own messages sent to the debug log (XmlMessagesToLog)
// from its making, until the feed is destroyed.
class PushFeed {
public:
    PushFeed() = default;
    ~PushFeed();
    PushFeed(const PushFeed&) = delete;
    PushFeed& operator=(const PushFeed&) = delete;
    // Rule 1 and the parser, with readLoop's answers; `chunk` is the size
    // of the pieces read from the file.
    int begin(SigDocParse* pctx, xmlSAXHandlerPtr handler, FILE* f, const char* fileName, const char* pData,
              long dataLen, size_t chunk = 65536);
    // Reads the next chunk and gives it to the hook or else the parser;
    // false at the end of the input (the parse is then ended, which hands
    // over what the parser still held), or once a recorded error stops the
    // parse (nothing was read then).
    bool step(const ChunkHook& hook = ChunkHook());
    // Terminates the parse (once; the destructor does it too).
    void end();
    xmlParserCtxtPtr parser() const { return ctxt_.get(); }

private:
    XmlMessagesToLog messages_;
    FILE* f_ = nullptr;
    std::vector<char> head_, buf_;
    size_t chunk_ = 65536;
    const char* p_ = nullptr;
    long left_ = 0;
    bool ended_ = false;
    XmlParserCtxtPtr ctxt_;
    std::unique_ptr<ParseScope> scope_;
};
// The extractor's Base64 bypass (rule 2's exception) for the parse state
// `pctx` of a reading with the extractor's handler table: the hook that
// takes the chunks of a wanted Base64 body without the parser.
ChunkHook extractBypass(SigDocParse* pctx);
// What an extraction learnt of the data file it was asked for, from its
// start tag.
struct WantedDataFile {
    bool found = false;
    char contentType[32] = {0};
    long size = 0;
    // Set by the caller: the Base64 bodies of the other data files are
    // checked as the reader checks them (rule 4), so that a body the reader
    // refuses fails the extraction too.
    bool checkOtherBodies = false;
};
// The extractors' common core: reads the container file (all of it, by the
// rule above) and delivers the body of the data file szDocId to pOutBuf, or
// else to pOut; `wanted`, when given, learns its attributes. Returns 0, or
// the first error found anywhere in the container (43 when no data file has
// that Id).
int extractFromContainer(const char* szFileName, const char* szDocId, int bKeepBase64, TessarkMemBuf* pOutBuf,
                         BIO* pOut, WantedDataFile* wanted = nullptr);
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
