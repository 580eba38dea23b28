// The one reading of a container (see read/SaxShared.h): where it
// begins, the loop that feeds it to the parser, what it is made of, and the
// Base64 decoding of data file bodies. Every reader goes through these.
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkLib.h>
#include <tessark/TessarkObj.h>
#include <tessark/TessarkSAXParser.h>
#include <tessark/TessarkStack.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "internal/Base64.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "internal/XmlMessages.h"
#include "read/SaxShared.h"

namespace tessark {
namespace sax {

namespace {

// Points at the ReadShape of the innermost live ParseScope on this thread, and is null outside any
// scope. shape() then falls back to t_looseShape.
thread_local ReadShape* t_shape = nullptr;
// The shape for handler tables that a caller's own loop drives.
thread_local ReadShape t_looseShape;

// Only ASCII letters, digits and "-", "_", ".", ":" count, so a pseudo-attribute name in the
// declaration with any other byte ends the name early and the following "=" check refuses it.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
}

// Records ERR_XML_PARSE with the given text and returns that code, so callers can write `return
// refused(...)` in one step.
int refused(const char* what) {
    TSRK_RECORD(ERR_XML_PARSE, what);
    return ERR_XML_PARSE;
}

}  // namespace

// Saves the thread's current parser and shape so that nested scopes restore them when they end.
// shape() reaches this scope's own shape_ until the destructor runs.
ParseScope::ParseScope(xmlParserCtxtPtr ctxt) : saved_(t_parser), savedShape_(t_shape) {
    t_parser = ctxt;
    t_emptyElement = false;
    t_shape = &shape_;
}

// Restores the saved state. The empty-element flag is cleared rather than restored, so an outer
// scope resumes with it false.
ParseScope::~ParseScope() {
    t_parser = saved_;
    t_shape = savedShape_;
    t_emptyElement = false;
}

// Inside a ParseScope this gives that scope's shape; otherwise it gives the per-thread loose
// shape, which persists between calls on the same thread.
ReadShape& shape() { return t_shape ? *t_shape : t_looseShape; }

// base64Value gives 0..63 for alphabet characters and kBase64Pad for "="; the white space and
// invalid sentinels both give false.
bool isBase64Char(char c) {
    const unsigned char v = base64Value(c);
    return v < 64 || v == kBase64Pad;
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Accepts an optional UTF-8 byte-order mark, then "<?xml", then white space. On success start is
// the offset past the mark, so the parser is handed the text without it. The version
// pseudo-attribute must come first and appear once; encoding and standalone are accepted only
// after it.
int checkProlog(const char* p, size_t n, size_t& start) {
    start = 0;
    size_t i = 0;
    if (n >= 3 && static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
        static_cast<unsigned char>(p[2]) == 0xBF)
        i = 3;
    // Six bytes are needed after the mark: "<?xml" and one white space character. With a mark, the
    // buffer must therefore be at least 9 bytes.
    if (n < i + 6 || std::memcmp(p + i, "<?xml", 5) != 0 || !isXmlSpace(p[i + 5]))
        return refused("(a container begins with the XML declaration, after at most a UTF-8 byte-order mark)");
    start = i;
    size_t j = i + 5;
    bool sawVersion = false;
    for (;;) {
        // ws marks where white space began, so j == ws below catches a pseudo-attribute glued to
        // the previous value, as in `version="1.0"encoding="UTF-8"`.
        size_t ws = j;
        while (j < n && isXmlSpace(p[j])) j++;
        // Tested before the white space rule, so `<?xml version="1.0"?>` with no space before "?>"
        // is accepted.
        if (j + 1 < n && p[j] == '?' && p[j + 1] == '>') break;
        // Running off the buffer means the declaration did not end within the bytes begin() handed
        // over, at most kPrologLimit of them.
        if (j >= n) return refused("(the XML declaration ends within the first 1024 bytes)");
        if (j == ws) return refused("(XML declaration)");
        size_t nameStart = j;
        while (j < n && isNameChar(p[j])) j++;
        // An empty name is possible here, for example with `="x"`. It then matches none of the
        // names below and is refused.
        std::string name(p + nameStart, j - nameStart);
        while (j < n && isXmlSpace(p[j])) j++;
        if (j >= n || p[j] != '=') return refused("(XML declaration)");
        j++;
        while (j < n && isXmlSpace(p[j])) j++;
        if (j >= n || (p[j] != '"' && p[j] != '\'')) return refused("(XML declaration)");
        const char quote = p[j++];
        size_t valueStart = j;
        while (j < n && p[j] != quote) j++;
        if (j >= n) return refused("(the XML declaration ends within the first 1024 bytes)");
        std::string value(p + valueStart, j - valueStart);
        j++;
        if (name == "version" && !sawVersion) {
            sawVersion = true;
        } else if (name == "encoding" && sawVersion) {
            // The comparison ignores case, so "utf-8" and "iso-8859-1" pass. Any other declared
            // encoding is refused before the parser sees the text.
            if (strcasecmp(value.c_str(), "UTF-8") != 0 && strcasecmp(value.c_str(), "ISO-8859-1") != 0)
                return refused("(the declared encoding is UTF-8 or ISO-8859-1)");
        } else if (name == "standalone" && sawVersion) {
        } else {
            return refused("(XML declaration)");
        }
    }
    // Reached when "?>" follows the name with no pseudo-attributes, as in `<?xml ?>`.
    if (!sawVersion) return refused("(XML declaration)");
    return ERR_OK;
}

// With a null document or id, the general lookup handles those cases itself. The shape's index
// answers first: -1 means the id is known to be absent. An index is used only when strcmp confirms
// its id; any other result falls back to getDataFileWithId.
DataFile* findDataFile(const SignedDoc* pSigDoc, const char* id) {
    if (!pSigDoc || !id) return getDataFileWithId(pSigDoc, id);
    const int i = shape().dataFiles.find(pSigDoc, pSigDoc->pDataFiles, pSigDoc->nDataFiles, id,
                                         [](const DataFile* f) { return f->szId; });
    if (i == -1) return nullptr;
    if (i >= 0 && std::strcmp(pSigDoc->pDataFiles[i]->szId, id) == 0) return pSigDoc->pDataFiles[i];
    return getDataFileWithId(pSigDoc, id);
}

// Same scheme as findDataFile, over the document's signatures.
SignatureInfo* findSignature(const SignedDoc* pSigDoc, const char* id) {
    if (!pSigDoc || !id) return getSignatureWithId(pSigDoc, id);
    const int i = shape().signatures.find(pSigDoc, pSigDoc->pSignatures, pSigDoc->nSignatures, id,
                                          [](const SignatureInfo* s) { return s->szId; });
    if (i == -1) return nullptr;
    if (i >= 0 && std::strcmp(pSigDoc->pSignatures[i]->szId, id) == 0) return pSigDoc->pSignatures[i];
    return getSignatureWithId(pSigDoc, id);
}

// Same scheme, over one signature's DocInfo entries, keyed by szDocId.
DocInfo* findDocInfo(const SignatureInfo* pSigInfo, const char* id) {
    if (!pSigInfo || !id) return getDocInfoWithId(pSigInfo, id);
    const int i = shape().docInfos.find(pSigInfo, pSigInfo->pDocs, pSigInfo->nDocs, id,
                                        [](const DocInfo* d) { return d->szDocId; });
    if (i == -1) return nullptr;
    if (i >= 0 && std::strcmp(pSigInfo->pDocs[i]->szDocId, id) == 0) return pSigInfo->pDocs[i];
    return getDocInfoWithId(pSigInfo, id);
}

// A depth equal to TSRK_STACK_MAX_DEPTH is already refused, so the allowed depths are 0 to
// TSRK_STACK_MAX_DEPTH - 1.
bool depthWithinLimit(int depth) {
    if (depth < TSRK_STACK_MAX_DEPTH) return true;
    TSRK_RECORD(ERR_XML_PARSE, "(element depth within TSRK_STACK_MAX_DEPTH)");
    return false;
}

// A wrong root gives ERR_UNSUPPORTED_FORMAT rather than a parse error, which tells a different XML
// document apart from a broken container. Below the root, SignedDoc may not occur again, and
// DataFile and Signature may appear only at depth 1.
int checkStructure(const char* name, int depth) {
    if (depth == 0) {
        if (std::strcmp(name, "SignedDoc") != 0)
            TSRK_RETURN_ERROR(ERR_UNSUPPORTED_FORMAT, "(root element is SignedDoc)");
        return ERR_OK;
    }
    if (std::strcmp(name, "SignedDoc") == 0) return refused("(one SignedDoc element)");
    if (depth != 1 && std::strcmp(name, "DataFile") == 0) return refused("(a DataFile is a child of SignedDoc)");
    if (depth != 1 && std::strcmp(name, "Signature") == 0) return refused("(a Signature is a child of SignedDoc)");
    return ERR_OK;
}

namespace {

// An absent attribute or text with no leading digits gives 0. Trailing text is ignored, so "12kb"
// gives 12. On overflow the result is LONG_MAX, or -1 for a too-negative value, which the caller
// then refuses like any negative size.
long parseSize(const char* s) {
    if (!s) return 0;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (end == s) return 0;
    if (errno == ERANGE) return v < 0 ? -1 : LONG_MAX;
    return v;
}

bool knownContentType(const std::string& ct) {
    return ct == CONTENT_DETATCHED || ct == CONTENT_EMBEDDED || ct == CONTENT_EMBEDDED_BASE64 ||
           ct == CONTENT_HASHCODE;
}

}  // namespace

// out is reset first so no field from an earlier element remains. Id, MimeType and ContentType
// must be present, Filename must be present and non-empty, and Size must not be negative. A
// missing Size parses as 0 and is accepted.
int dataFileAttributes(const char** atts, DataFileAttrs& out) {
    try {
        out = DataFileAttrs();
        const char* id = tsrkSaxParseFindAttrib(atts, "Id", nullptr);
        const char* mime = tsrkSaxParseFindAttrib(atts, "MimeType", nullptr);
        const char* ctype = tsrkSaxParseFindAttrib(atts, "ContentType", nullptr);
        const char* file = tsrkSaxParseFindAttrib(atts, "Filename", nullptr);
        const char* digType = tsrkSaxParseFindAttrib(atts, "DigestType", nullptr);
        const char* digValue = tsrkSaxParseFindAttrib(atts, "DigestValue", nullptr);
        out.size = parseSize(tsrkSaxParseFindAttrib(atts, "Size", nullptr));
        if (id) out.id = attrText(id);
        if (mime) out.mime = attrText(mime);
        if (ctype) out.ctype = attrText(ctype);
        if (file) out.fileName = attrText(file);
        // Presence is kept apart from the text because an attribute may be present with empty
        // text.
        out.hasDigType = digType != nullptr;
        out.hasDigValue = digValue != nullptr;
        if (digType) out.digType = attrText(digType);
        if (digValue) out.digValue = attrText(digValue);
        if (!id || !mime || out.fileName.empty() || out.size < 0 || !ctype) {
            // Absent attributes print as "NULL"; Filename prints as its possibly empty text.
            tsrkDebug(1, "handleStartDataFile", "Arr err - id: %s mime: %s file: %s size: %ld ctype: %s",
                      id ? out.id.c_str() : "NULL", mime ? out.mime.c_str() : "NULL", out.fileName.c_str(), out.size,
                      ctype ? out.ctype.c_str() : "NULL");
            return refused("(DataFile attributes Id, Filename, MimeType, Size, ContentType)");
        }
        // An unknown ContentType is reported before an empty Id, so `Id=""` with a bad type gives
        // ERR_BAD_DATAFILE_CONTENT_TYPE.
        if (!knownContentType(out.ctype)) TSRK_RETURN_ERROR(ERR_BAD_DATAFILE_CONTENT_TYPE, "(ContentType)");
        if (out.id.empty()) return refused("(DataFile Id is unique and not empty)");
    }
    // Allocation failures while copying attribute text become ERR_BAD_ALLOC.
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
    return ERR_OK;
}

namespace {

// True only for the 64 alphabet characters; "=", white space and invalid bytes all give false.
inline bool isAlphabetChar(unsigned char c) {
    const unsigned char v = base64Value(static_cast<char>(c));
    return v < 64;
}

// True when each of the n characters is an alphabet character or, with
// `body`, "=" or white space other than a carriage return, and with `cr` a
// carriage return too. Sixteen characters are checked at once where the
// processor allows.
template <bool body, bool cr = false>
bool allOf(const char* p, size_t n) {
    size_t i = 0;
#ifdef __SSE2__
    // Adding 0x80 - 'a' moves 'a'..'z' to -128..-103 as signed bytes, below the -102 of below26.
    // For example, 'c' (0x63) becomes 0x82 (-126) and passes, while '{' becomes 0x9A (-102) and
    // fails. OR-ing 0x20 first folds 'A'..'Z' onto the lower case.
    const __m128i lowerBias = _mm_set1_epi8(static_cast<char>(0x80 - 'a'));
    const __m128i digitBias = _mm_set1_epi8(static_cast<char>(0x80 - '0'));
    const __m128i below26 = _mm_set1_epi8(static_cast<char>(0x80 + 26));
    const __m128i below10 = _mm_set1_epi8(static_cast<char>(0x80 + 10));
    const __m128i caseBit = _mm_set1_epi8(0x20);
    for (; i + 16 <= n; i += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Letters of either case and digits, by a signed comparison of
        // values moved to the bottom of the range.
        __m128i ok = _mm_cmplt_epi8(_mm_add_epi8(_mm_or_si128(c, caseBit), lowerBias), below26);
        ok = _mm_or_si128(ok, _mm_cmplt_epi8(_mm_add_epi8(c, digitBias), below10));
        ok = _mm_or_si128(ok, _mm_cmpeq_epi8(c, _mm_set1_epi8('+')));
        ok = _mm_or_si128(ok, _mm_cmpeq_epi8(c, _mm_set1_epi8('/')));
        if (body) {
            ok = _mm_or_si128(ok, _mm_cmpeq_epi8(c, _mm_set1_epi8('=')));
            ok = _mm_or_si128(ok, _mm_cmpeq_epi8(c, _mm_set1_epi8(' ')));
            ok = _mm_or_si128(ok, _mm_cmpeq_epi8(c, _mm_set1_epi8('\t')));
            ok = _mm_or_si128(ok, _mm_cmpeq_epi8(c, _mm_set1_epi8('\n')));
        }
        if (cr) ok = _mm_or_si128(ok, _mm_cmpeq_epi8(c, _mm_set1_epi8('\r')));
        // movemask takes one bit per byte, so 0xFFFF means all sixteen characters passed.
        if (_mm_movemask_epi8(ok) != 0xFFFF) return false;
    }
#endif
    // Handles the remaining fewer than sixteen bytes, or every byte when SSE2 is unavailable.
    for (; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        const bool ok = isAlphabetChar(c) || (body && (c == '=' || c == ' ' || c == '\t' || c == '\n')) ||
                        (cr && c == '\r');
        if (!ok) return false;
    }
    return true;
}

// One line of a body: n characters (at most 64), each an alphabet character
// or "=". It decodes as OpenSSL's decoder decodes the line handed to it
// alone: n a multiple of four, "=" only at its end and at most twice, each
// "=" taking one byte off the line's last group. Returns the bytes written
// to out (at most 48), or -1.
int decodeLine(const char* line, int n, unsigned char* out) {
    // A line of 62 characters, for example, is refused whatever it holds. An empty line passes and
    // yields 0 bytes.
    if (n % 4 != 0) return -1;
    int pad = 0;
    while (pad < n && line[n - 1 - pad] == '=') pad++;
    // Three or more "=" at the end make the whole line invalid.
    if (pad > 2) return -1;
    unsigned char* o = out;
    for (int i = 0; i < n; i += 4) {
        unsigned v = 0;
        for (int k = 0; k < 4; k++) {
            const unsigned char c = base64Value(line[i + k]);
            // "=" before the padding at the end is data after padding.
            if (c == kBase64Pad && i + k < n - pad) return -1;
            // A pad counts as six zero bits, so each group still writes three bytes and out needs
            // 3*n/4 bytes. The surplus is taken off the returned count: "QQ==" writes 0x41 and two
            // zero bytes and returns 1.
            v = (v << 6) | (c == kBase64Pad ? 0u : c);
        }
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
        o += 3;
    }
    return static_cast<int>(o - out) - pad;
}

// A line of 64 alphabet characters straight from the text: false (and
// nothing decided) when any of them is something else. Without `out` the
// line is only checked.
inline bool decodePlainLine(const char* p, unsigned char* out) {
    // With body false, "=" and white space fail the check, which sends the caller to its
    // character-by-character path.
    if (!allOf<false>(p, 64)) return false;
    if (!out) return true;
    // Four characters hold 24 bits, or three bytes, so the 64 characters give exactly 48 bytes.
    for (int i = 0; i < 64; i += 4) {
        const unsigned v = (static_cast<unsigned>(base64Value(p[i])) << 18) |
                           (static_cast<unsigned>(base64Value(p[i + 1])) << 12) |
                           (static_cast<unsigned>(base64Value(p[i + 2])) << 6) | base64Value(p[i + 3]);
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
        out += 3;
    }
    return true;
}

}  // namespace

// Also accepts carriage returns, unlike plainBodyText.
bool base64TextOnly(const char* p, size_t n) { return allOf<true, true>(p, n); }

bool plainBodyText(const char* p, size_t n) { return allOf<true>(p, n); }

// Hands the chunk straight to `text` without the parser. That happens only when the parser is in
// element content, does no encoding conversion, and has consumed all earlier input (cur == end).
// `plain`, when given, replaces the default character check. A false result leaves the chunk to
// the caller.
bool takePlainBodyText(xmlParserCtxtPtr ctxt, const char* chunk, size_t n,
                       const std::function<void(const char*, size_t)>& text,
                       const std::function<bool(const char*, size_t)>& plain) {
    // The parser stands in element content and holds no input it has not
    // read (so nothing it would hand over before this chunk).
    if (!ctxt || ctxt->instate != XML_PARSER_CONTENT || !ctxt->input || !ctxt->input->buf ||
        ctxt->input->buf->encoder || !ctxt->input->cur || ctxt->input->cur != ctxt->input->end)
        return false;
    if (plain ? !plain(chunk, n) : !plainBodyText(chunk, n)) return false;
    text(chunk, n);
    return true;
}

// line and pos carry a partial line of kept characters between calls, as decodeBase64Piece does.
// Each completed line of 64 must decode. On refusal both are restored, so the caller can pass the
// same text to another path.
bool checkPlainBodyText(char* line, int& pos, const char* p, size_t n) {
    if (pos < 0 || pos > 64) return false;
    char saved[64];
    const int savedPos = pos;
    std::memcpy(saved, line, static_cast<size_t>(pos));
    auto refuse = [&]() {
        std::memcpy(line, saved, static_cast<size_t>(savedPos));
        pos = savedPos;
        return false;
    };
    size_t i = 0;
    while (i < n) {
        // The usual layout, a whole line of the alphabet and a line feed,
        // is checked without looking at a character twice.
        if (pos == 0 && n - i >= 64 && allOf<false>(p + i, 64)) {
            // The line feed after a whole line is skipped here, so the next iteration can take the
            // fast path again.
            i += 64;
            if (i < n && p[i] == '\n') i++;
            continue;
        }
        const char c = p[i++];
        const unsigned char v = base64Value(c);
        // A carriage return is refused here whatever base64Value reports for it, matching
        // plainBodyText.
        if (v == kBase64Invalid || c == '\r') return refuse();
        if (v == kBase64Space) continue;
        line[pos++] = c;
        if (pos == 64) {
            unsigned char out[48];
            // Only validates: decodeLine refuses "=" anywhere but the last two places, so "AB=C"
            // in a full line fails here.
            if (decodeLine(line, 64, out) < 0) return refuse();
            pos = 0;
        }
    }
    return true;
}

// Decodes one piece of a body that may arrive over several calls. line and pos hold the unfinished
// line between calls, and last decodes whatever remains. An out-of-range pos is reset to 0,
// dropping the kept characters. Bytes reach the sink in pieces of up to 12288.
int decodeBase64Piece(EVP_ENCODE_CTX* ectx, char* line, int& pos, const char* ch, int len, bool last,
                      const std::function<int(const unsigned char*, int)>& sink) {
    TSRK_RETURN_IF_NULL_PARAM(ectx);
    TSRK_RETURN_IF_NULL_PARAM(line);
    // pos outside 0..64 is treated as an empty line.
    if (pos < 0 || pos > 64) pos = 0;
    // The text is taken as lines of 64 characters (white space left out),
    // each decoded on its own; the bytes are handed to the sink in large
    // pieces, and all of them before any error is reported.
    constexpr int kOutLines = 256;
    unsigned char out[48 * kOutLines];
    int held = 0;
    // Without a sink the text is only checked.
    const bool keep = static_cast<bool>(sink);
    // held is cleared before the sink runs, so the same bytes are never handed over twice. The
    // sink's error code is returned.
    auto flush = [&]() -> int {
        const int n = held;
        held = 0;
        return n > 0 && keep ? sink(out, n) : ERR_OK;
    };
    // Flushes first, so the sink gets everything decoded before the bad line. If the sink itself
    // fails, its error replaces the Base64 error.
    auto fail = [&](const char* what) -> int {
        TSRK_RETURN_IF_ERR(flush());
        TSRK_RETURN_ERROR(ERR_INVALID_PARAMETER, what);
    };
    // pos is reset even when decoding fails. A line decodes to at most 48 bytes, which always fits
    // because the buffer is flushed once held passes 48*255.
    auto lineDone = [&]() -> int {
        const int n = decodeLine(line, pos, out + held);
        pos = 0;
        if (n < 0) return fail("(Base64 body decodes)");
        held += n;
        // For example, after 255 full lines held is 12240, which is not above the limit; the 256th
        // line makes it 12288 and triggers the flush.
        return held > 48 * (kOutLines - 1) ? flush() : ERR_OK;
    };
    int i = 0;
    while (ch && i < len) {
        // The fast path writes straight into the buffer. Without a sink it only checks the line,
        // and held stays 0.
        if (pos == 0 && len - i >= 64 && decodePlainLine(ch + i, keep ? out + held : nullptr)) {
            held += keep ? 48 : 0;
            i += 64;
            if (held > 48 * (kOutLines - 1)) TSRK_RETURN_IF_ERR(flush());
            continue;
        }
        const char c = ch[i++];
        const unsigned char v = base64Value(c);
        // White space is dropped anywhere, even inside a line, so line breaks need not fall every
        // 64 characters.
        if (v == kBase64Space) continue;
        if (v == kBase64Invalid) return fail("(Base64 body holds only Base64 characters)");
        line[pos++] = c;
        if (pos == 64) TSRK_RETURN_IF_ERR(lineDone());
    }
    // Without last, a partial line stays in line and pos for the next call. With last, it must be
    // a valid final line: a multiple of four with at most two trailing "=".
    if (last && pos > 0) TSRK_RETURN_IF_ERR(lineDone());
    return flush();
}

namespace {

// The number of input bytes the parser has consumed, or -1 when no parser is active on this
// thread.
long long parserOffset() {
    xmlParserCtxtPtr c = t_parser;
    return c ? static_cast<long long>(xmlByteConsumed(c)) : -1;
}

// Hands what the parser has consumed of a raw body to its sink.
void streamRawBody(ReadShape& sh) {
    // history is a window of the input starting at byte offset histStart. Nothing is streamed when
    // no tap is open, when there is no sink, or when rawTake collects the body instead.
    if (sh.tapFrom < 0 || !sh.rawSink || sh.rawTake) return;
    const long long pos = parserOffset();
    // Streams only when the parser has moved past tapFrom and the window holds every byte from
    // tapFrom up to pos.
    if (pos <= sh.tapFrom || sh.tapFrom < sh.histStart || pos - sh.histStart > static_cast<long long>(sh.history.size()))
        return;
    const size_t from = static_cast<size_t>(sh.tapFrom - sh.histStart);
    // For example, with histStart 1000, tapFrom 1100 and pos 1300, this sends 200 bytes from
    // window offset 100. It then drops 300 bytes, and histStart and tapFrom both become 1300.
    sh.rawSink(sh.history.data() + from, static_cast<size_t>(pos - sh.tapFrom));
    sh.history.erase(0, static_cast<size_t>(pos - sh.histStart));
    sh.histStart = pos;
    sh.tapFrom = pos;
}

// Drops what the parser has consumed, unless a raw body is being kept.
void trimHistory(ReadShape& sh) {
    // While a tap is open, the window keeps everything from the tap on, so takeRawBody can cut the
    // body out of it.
    if (sh.tapFrom >= 0) return;
    long long pos = parserOffset();
    if (pos <= sh.histStart) return;
    long long drop = pos - sh.histStart;
    // Clamped so the window never drops more than it holds.
    if (drop > static_cast<long long>(sh.history.size())) drop = static_cast<long long>(sh.history.size());
    sh.history.erase(0, static_cast<size_t>(drop));
    sh.histStart += drop;
}

}  // namespace

// Scans the raw text before the parser sees it, with its state carried across pieces. It counts
// "=" signs outside quoted values in each start tag. Once a tag has more than TSRK_SAX_MAX_ATTRS,
// over_ stays set, and this call and every later call return false.
bool AttributeCounter::follow(const char* p, size_t n) {
    const char* const end = p + n;
    while (!over_ && p < end) {
        switch (st_) {
            case Text: {
                // Text and Base64 bodies: only a "<" matters.
                const void* lt = std::memchr(p, '<', static_cast<size_t>(end - p));
                if (!lt) return true;
                p = static_cast<const char*>(lt) + 1;
                st_ = Open;
                break;
            }
            case Quote: {
                // Inside a quoted value, "=" and ">" are ignored up to the matching quote
                // character.
                const void* q = std::memchr(p, quote_, static_cast<size_t>(end - p));
                if (!q) return true;
                p = static_cast<const char*>(q) + 1;
                st_ = StartTag;
                break;
            }
            case StartTag:
                // Outside quoted values, each attribute has one "=".
                while (p < end && st_ == StartTag) {
                    const char c = *p++;
                    if (c == '=') {
                        if (++count_ > TSRK_SAX_MAX_ATTRS) over_ = true;
                    } else if (c == '"' || c == '\'') {
                        quote_ = c;
                        st_ = Quote;
                    } else if (c == '>') {
                        st_ = Text;
                    }
                }
                break;
            case Comment:
            case Cdata:
            case Pi:
            case Decl:
            case EndTag: {
                // Up to the ">" that ends it: "-->", "]]>", "?>" or any.
                const void* gt = std::memchr(p, '>', static_cast<size_t>(end - p));
                const char* stop = gt ? static_cast<const char*>(gt) : end;
                // The two bytes before stop, from this piece or the last.
                const char b1 = stop - 1 >= p ? stop[-1] : prev1_;
                const char b2 = stop - 2 >= p ? stop[-2] : stop - 1 >= p ? prev1_ : prev2_;
                p = gt ? stop + 1 : end;
                // When a ">" is found but does not end the construct, prev1_ and prev2_ become
                // that ">" and the byte before it, the true last two bytes consumed.
                prev1_ = gt ? '>' : b1;
                prev2_ = gt ? b1 : b2;
                if (!gt) return true;
                const bool ends = st_ == Comment ? b1 == '-' && b2 == '-'
                                  : st_ == Cdata ? b1 == ']' && b2 == ']'
                                  : st_ == Pi    ? b1 == '?'
                                                 : true;
                if (ends) st_ = Text;
                break;
            }
            case Open: {
                const char c = *p++;
                // Each new tag starts with a fresh attribute count and no remembered bytes.
                prev1_ = prev2_ = 0;
                count_ = 0;
                st_ = c == '!' ? Bang : c == '?' ? Pi : c == '/' ? EndTag : StartTag;
                break;
            }
            case Bang: {
                // "<!--" a comment, "<![CDATA[" a CDATA section, else a
                // declaration (which every reader refuses).
                const char c = *p++;
                st_ = c == '-' ? Comment : c == '[' ? Cdata : Decl;
                break;
            }
        }
    }
    return !over_;
}

// The counter sees the chunk first, and an over-limit chunk is withheld from the parser as a
// whole. The text goes into the window before parsing because handlers that run inside
// xmlParseChunk find raw bodies in it by parser offset.
void feedParser(xmlParserCtxtPtr ctxt, const char* data, size_t n) {
    ReadShape& sh = shape();
    if (!sh.attributes.follow(data, n)) {
        // The parser is never given the tag.
        refuseAttributeCount();
        return;
    }
    sh.history.append(data, n);
    xmlParseChunk(ctxt, data, static_cast<int>(n), 0);
    // Streaming runs before trimming, since trimming does nothing while a tap is open and
    // streaming itself moves the window forward.
    streamRawBody(sh);
    trimHistory(sh);
}

// Opens a tap on the body of the element whose start handler is running. With a rawStart hook,
// tapFrom 0 only marks the tap as open. Otherwise the tap begins at the byte after ">". An empty
// element sets rawEmpty and returns false, so takeRawBody later yields an empty body.
bool startRawBody() {
    ReadShape& sh = shape();
    sh.rawEmpty = false;
    if (sh.rawStart) {
        if (!sh.rawStart()) return false;
        sh.tapFrom = 0;
        return true;
    }
    xmlParserCtxtPtr c = t_parser;
    // The start handler runs with the parser at the ">" of the start tag,
    // or at the "/>" of an empty element.
    if (!c || !c->input || !c->input->cur || c->input->cur >= c->input->end) return false;
    if (c->input->cur[0] == '/' && c->input->cur + 1 < c->input->end && c->input->cur[1] == '>') {
        sh.rawEmpty = true;
        return false;
    }
    if (c->input->cur[0] != '>') return false;
    long long from = parserOffset() + 1;
    // Refused if the window no longer holds the first body byte.
    if (from < sh.histStart) return false;
    sh.tapFrom = from;
    return true;
}

// Always closes the tap. Without a hook, it looks back from the parser's position past ">" and
// white space for "</DataFile", and the body is the window from the tap up to that. For example, a
// window "QUJD</DataFile >" from the tap gives "QUJD".
bool takeRawBody(std::string& out) {
    ReadShape& sh = shape();
    const long long from = sh.tapFrom;
    sh.tapFrom = -1;
    // The empty-element case from startRawBody: no tap was opened, and the body is empty.
    if (sh.rawEmpty && from < 0) {
        sh.rawEmpty = false;
        out.clear();
        return true;
    }
    if (sh.rawTake) return from >= 0 && sh.rawTake(out);
    long long end = parserOffset();
    if (from < 0 || end < from || end - sh.histStart > static_cast<long long>(sh.history.size())) return false;
    // The end handler runs with the parser just after the end tag:
    // "</" name, white space, ">".
    const char* h = sh.history.data();
    long long i = end - sh.histStart - 1;
    const long long lo = from - sh.histStart;
    if (i < lo || h[i] != '>') return false;
    i--;
    while (i >= lo && isXmlSpace(h[i])) i--;
    static const char kEnd[] = "</DataFile";
    const long long n = static_cast<long long>(sizeof(kEnd) - 1);
    if (i + 1 - n < lo || std::memcmp(h + i + 1 - n, kEnd, static_cast<size_t>(n)) != 0) return false;
    const long long contentEnd = i + 1 - n;
    try {
        out.assign(h + lo, static_cast<size_t>(contentEnd - lo));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The whole text is decoded as one final piece. out is cleared first; on a decoding error it keeps
// the bytes decoded before the bad line, because fail flushes them.
int decodeBase64Text(const char* p, long n, std::string& out) {
    EvpEncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
    TSRK_RETURN_IF_BAD_ALLOC(ctx.get());
    EVP_DecodeInit(ctx.get());
    // pos never goes past 64 here, so 66 bytes leave room to spare.
    char line[66];
    int pos = 0;
    out.clear();
    try {
        return decodeBase64Piece(ctx.get(), line, pos, p, static_cast<int>(n), true, [&out](const unsigned char* d, int len) {
            out.append(reinterpret_cast<const char*>(d), static_cast<size_t>(len));
            return ERR_OK;
        });
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

// Any document type declaration marks the parse as failed. The message is recorded only when
// hasUnreadErrors reports none, so an earlier error is not buried under this one.
void refuseDoctype(void* ctx, const xmlChar* name, const xmlChar* externalId, const xmlChar* systemId) {
    (void)name;
    (void)externalId;
    (void)systemId;
    SigDocParse* pctx = static_cast<SigDocParse*>(ctx);
    if (pctx) pctx->errcode = ERR_XML_PARSE;
    if (!hasUnreadErrors()) TSRK_RECORD(ERR_XML_PARSE, "(a container has no document type declaration)");
}

// end() is guarded by ended_, so destroying a feed that already ended does nothing.
PushFeed::~PushFeed() { end(); }

// Checks the declaration on at most kPrologLimit leading bytes. Those bytes, less any byte-order
// mark, become the push parser's first chunk, and step() then feeds the rest. The file stays owned
// by the caller.
int PushFeed::begin(SigDocParse* pctx, xmlSAXHandlerPtr handler, FILE* f, const char* fileName, const char* pData,
                    long dataLen, size_t chunk) {
    const char* first = nullptr;
    size_t firstLen = 0;
    f_ = f;
    if (f) {
        // The extra byte holds a terminating zero after the bytes read.
        head_.resize(kPrologLimit + 1);
        size_t n = std::fread(head_.data(), 1, kPrologLimit, f);
        head_[n] = 0;
        // A read of zero bytes, whether at end of file or on error, refuses the container as
        // empty.
        if (n == 0) return refused("(container is not empty)");
        size_t start = 0;
        TSRK_RETURN_IF_ERR(checkProlog(head_.data(), n, start));
        first = head_.data() + start;
        firstLen = n - start;
    } else {
        if (!pData || dataLen <= 0) return refused("(container is not empty)");
        size_t start = 0;
        // For memory input, only the first min(dataLen, kPrologLimit) bytes form the first chunk.
        size_t n = static_cast<size_t>(dataLen) < kPrologLimit ? static_cast<size_t>(dataLen) : kPrologLimit;
        TSRK_RETURN_IF_ERR(checkProlog(pData, n, start));
        first = pData + start;
        firstLen = n - start;
    }
    AttributeCounter firstTags;
    // The first chunk is counted before the parser exists, so an over-long start tag in it is
    // never parsed.
    if (!firstTags.follow(first, firstLen)) {
        refuseAttributeCount();
        return ERR_XML_PARSE;
    }
    ctxt_.reset(createPushParser(handler, pctx, first, static_cast<int>(firstLen), fileName));
    if (!ctxt_) TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "(xmlCreatePushParserCtxt)");
    // The scope must exist before shape() is used below, or the counter and window would go into
    // the thread's loose shape.
    scope_ = std::make_unique<ParseScope>(ctxt_.get());
    // The counter continues from the state the first chunk left it in, so a tag split across the
    // first and second chunks is still counted whole.
    shape().attributes = firstTags;
    shape().history.assign(first, firstLen);
    trimHistory(shape());
    chunk_ = chunk > 0 ? chunk : 65536;
    if (f) buf_.resize(chunk_ + 1);
    p_ = f ? nullptr : first + firstLen;
    // For memory input, left_ is what remains after the first chunk. With a 3-byte mark, for
    // example, p_ - pData is firstLen + 3.
    left_ = f ? 0 : dataLen - (p_ - pData);
    return ERR_OK;
}

bool PushFeed::step(const ChunkHook& hook) {
    // Stops when begin() failed, the feed has ended, or guardStops() reports true.
    if (!ctxt_ || ended_ || guardStops()) return false;
    const char* chunk = nullptr;
    size_t n = 0;
    if (f_) {
        n = std::fread(buf_.data(), 1, buf_.size() - 1, f_);
        buf_[n] = 0;
        chunk = buf_.data();
    } else {
        n = left_ > static_cast<long>(chunk_) ? chunk_ : static_cast<size_t>(left_);
        chunk = p_;
        p_ += n;
        left_ -= static_cast<long>(n);
    }
    // Zero bytes means the input is exhausted, or for a file a read failed. end() lets the parser
    // finish the document and report anything left open.
    if (n == 0) {
        // The parser may still hold the end of the document.
        end();
        return false;
    }
    // A hook returning true has taken the chunk itself; otherwise it goes through the counter and
    // the parser.
    if (!hook || !hook(ctxt_.get(), chunk, n)) feedParser(ctxt_.get(), chunk, n);
    return true;
}

void PushFeed::end() {
    // finishPushParser runs once, whether called from step, readLoop or the destructor.
    if (!ctxt_ || ended_) return;
    ended_ = true;
    finishPushParser(ctxt_.get());
}

// Returns an error only when begin() fails. Errors found during parsing reach the caller through
// the handlers and pctx, not this return.
int readLoop(SigDocParse* pctx, xmlSAXHandlerPtr handler, FILE* f, const char* fileName, const char* pData,
             long dataLen, const ChunkHook& hook) {
    PushFeed feed;
    TSRK_RETURN_IF_ERR(feed.begin(pctx, handler, f, fileName, pData, dataLen));
    while (feed.step(hook)) {
    }
    // Needed when step() stopped because guardStops() reported true, since then the parser was not
    // yet finished.
    feed.end();
    return ERR_OK;
}

}  // namespace sax
}  // namespace tessark
