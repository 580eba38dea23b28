// Character, hex and Base64 conversions.
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkLib.h>

#include <fcntl.h>
#include <libxml/encoding.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/Errors.h"
#include "internal/FileName.h"
#include "internal/Owners.h"
#include "internal/TimeText.h"
#include "internal/TimeZone.h"
#include "internal/UtcTime.h"

// Converts text between Latin-1 and UTF-8, and between Unicode code points and the bytes of the
// uni2cp1252 table. It also unpacks \x escapes from certificate names, swaps two-byte sequences in
// file names, converts hex and Base64 through the OpenSSL EVP coders, and turns ASN.1 times into
// broken-down times, time_t values and display text and back. The tables at the top are read-only
// state shared by lookup helpers that scan them linearly. Most functions that fill a caller buffer
// first clear it, take its capacity through an in/out length and hand back the length written, and
// report failures as codes through the TSRK_ macros. Which time text format is written or read
// depends on the timeTextKind of the document: dashed UTC, dotted UTC or dotted local time with an
// offset.
const Uni2Cp1252 uni2cp1252[TSRK_UNI2CP1252_ROWS + 1] = {
    {0x20AC, 0x80, 0, {0, 0}},       {0x201A, 0x82, 0, {0, 0}},       {0x0192, 0x83, 0, {0, 0}},
    {0x201E, 0x84, 0, {0, 0}},       {0x2026, 0x85, 0, {0, 0}},       {0x2020, 0x86, 0, {0, 0}},
    {0x2021, 0x87, 0, {0, 0}},       {0x02C6, 0x88, 0, {0, 0}},       {0x2030, 0x89, 0, {0, 0}},
    {0x2039, 0x8B, 0, {0, 0}},       {0x0152, 0x8C, 0, {0, 0}},       {0x2018, 0x91, 0, {0, 0}},
    {0x2019, 0x92, 0, {0, 0}},       {0x201C, 0x93, 0, {0, 0}},       {0x201D, 0x94, 0, {0, 0}},
    {0x2022, 0x95, 0, {0, 0}},       {0x2013, 0x96, 0, {0, 0}},       {0x2014, 0x97, 0, {0, 0}},
    {0x02DC, 0x98, 0, {0, 0}},       {0x2122, 0x99, 0, {0, 0}},       {0x203A, 0x9B, 0, {0, 0}},
    {0x0153, 0x9C, 0, {0, 0}},       {0x0178, 0x9F, 0, {0, 0}},       {0x0160, 0x8A, 0xD0, {0xC5, 0xA0}},
    {0x017D, 0x8E, 0xDE, {0xC5, 0xBD}}, {0x0161, 0x9A, 0xF0, {0xC5, 0xA1}}, {0x017E, 0x9E, 0xFE, {0xC5, 0xBE}},
    {0x00C4, 0xC4, 0xC4, {0xC3, 0x84}}, {0x00D6, 0xD6, 0xD6, {0xC3, 0x96}}, {0x00DC, 0xDC, 0xDC, {0xC3, 0x9C}},
    {0x00D5, 0xD5, 0xD5, {0xC3, 0x95}}, {0x00E4, 0xE4, 0xE4, {0xC3, 0xA4}}, {0x00F6, 0xF6, 0xF6, {0xC3, 0xB6}},
    {0x00F5, 0xF5, 0xF5, {0xC3, 0xB5}}, {0x00FC, 0xFC, 0xFC, {0xC3, 0xBC}}, {0, 0, 0, {0, 0}}};

// Each entry pairs a character with its XML escape; findEscape tries them in this order and stops
// at the first prefix match, and g_xmlsyms must stay equal to the number of entries.
const XmlSymbol g_xmlsym[5] = {{'\n', "&#xA;"}, {'\r', "&#xD;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}};
const int g_xmlsyms = 5;
// Uppercase digits only; hex2char, h2b and b2h index or search it, and the 17th byte holds the
// string terminator.
const char g_hexChars[17] = "0123456789ABCDEF";

namespace {

// Linear scan that stops at the first row whose nUnicode is zero, so that closing row ends the
// table; a code with no row gives nullptr, and each caller turns that into a space.
const Uni2Cp1252* findRow(uint32_t c) {
    for (const Uni2Cp1252* r = uni2cp1252; r->nUnicode; r++) {
        if (r->nUnicode == c) return r;
    }
    return nullptr;
}

// Latin-1 <-> UTF-8 through libxml2. Keeps one byte for the terminator.
using CharsetFn = int (*)(unsigned char*, int*, const unsigned char*, int*);

// On entry *outlen is the capacity of out including the terminator; on return it is the number of
// bytes written, not counting the terminator. fn is given cap - 1, so with cap 10 at most 9 bytes
// are converted and out[9] is set to 0. out is returned in every case, so callers learn of failure
// only through the recorded error.
char* convertCharset(CharsetFn fn, const char* in, char* out, int* outlen) {
    int cap = *outlen;
    *outlen = 0;
    if (cap <= 0) {
        TSRK_SET_ERROR(ERR_BUF_LEN);
        return out;
    }
    std::memset(out, 0, static_cast<size_t>(cap));
    size_t inSize = std::strlen(in);
    if (inSize > static_cast<size_t>(INT_MAX)) {
        TSRK_SET_ERROR(ERR_BUF_LEN);
        return out;
    }
    int inLen = static_cast<int>(inSize);
    // An empty input yields an empty string with *outlen 0 and no error.
    if (inLen == 0) return out;
    int written = cap - 1;
    int consumed = inLen;
    int rc = fn(reinterpret_cast<unsigned char*>(out), &written, reinterpret_cast<const unsigned char*>(in), &consumed);
    if (rc < 0 && rc != -2) written = 0;  // nothing trustworthy was produced
    // Clamp whatever fn reported, so the terminator write below stays inside the buffer.
    if (written < 0) written = 0;
    if (written > cap - 1) written = cap - 1;
    out[written] = 0;
    *outlen = written;
    // A result of -2 from the converter is recorded as a charset error, even though the bytes
    // converted before it are kept.
    if (rc == -2) {
        TSRK_SET_ERROR(ERR_CHARSET_CONVERT);
    } else if (rc < 0 || consumed < inLen) {
        // Either the output filled up or the input ends inside a character.
        if (consumed < inLen && written >= cap - 5)
            TSRK_SET_ERROR(ERR_BUF_LEN);
        else
            TSRK_SET_ERROR(ERR_CHARSET_CONVERT);
    }
    return out;
}

// One value of a certificate name escape written as one byte or as the two
// UTF-8 bytes of the table.
void writeEscapeValue(unsigned int value, char* dest, size_t& o) {
    // Values under 257 go out as a single byte. Larger ones are looked up through uni2utf8 and
    // always take two bytes; a code missing from the table comes out as two spaces. The caller
    // must leave room for two bytes.
    if (value < 257) {
        dest[o++] = static_cast<char>(value);
    } else {
        dest[o++] = static_cast<char>(uni2utf8(value, 0));
        dest[o++] = static_cast<char>(uni2utf8(value, 1));
    }
}

// Only '0' to '9' map to 0 to 9; any other character passes through as its byte value.
unsigned int escapeDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned int>(c - '0');
    return static_cast<unsigned char>(c);
}

// A two-byte sequence and its replacement. mapFileName reads from to to when toWin is set, and to
// to from otherwise.
struct FNamePair {
    unsigned char from[2];
    unsigned char to[2];
};
const FNamePair kFNamePairs[4] = {{{0xC5, 0xA1}, {0xC3, 0xB0}},
                                  {{0xC5, 0xA0}, {0xC3, 0x90}},
                                  {{0xC5, 0xBE}, {0xC3, 0xBE}},
                                  {{0xC5, 0xBD}, {0xC3, 0x9E}}};

// len is the capacity of dest including the terminator. Pairs are matched only when the next byte
// is not the terminator, so the scan never reads past the end, and the first pair in kFNamePairs
// that matches wins. If the output runs out of room, everything that fit is kept and terminated, a
// mapped pair is never split, and ERR_BUF_LEN is returned. For example, len 4 with "abcd" gives
// "abc".
int mapFileName(const char* src, char* dest, int len, bool toWin) {
    TSRK_RETURN_IF_NOT(src, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(dest, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(len > 0, ERR_BUF_LEN);
    const size_t room = static_cast<size_t>(len) - 1;
    size_t o = 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
    bool cut = false;
    for (size_t i = 0; s[i];) {
        const unsigned char* mapped = nullptr;
        if (s[i + 1]) {
            for (const FNamePair& p : kFNamePairs) {
                const unsigned char* from = toWin ? p.from : p.to;
                if (s[i] == from[0] && s[i + 1] == from[1]) {
                    mapped = toWin ? p.to : p.from;
                    break;
                }
            }
        }
        if (mapped) {
            // A mapped pair needs two free bytes, and room already leaves one byte for the
            // terminator.
            if (o + 2 > room) {
                cut = true;
                break;
            }
            dest[o++] = static_cast<char>(mapped[0]);
            dest[o++] = static_cast<char>(mapped[1]);
            i += 2;
        } else {
            if (o + 1 > room) {
                cut = true;
                break;
            }
            dest[o++] = static_cast<char>(s[i++]);
        }
    }
    dest[o] = 0;
    if (cut) TSRK_RETURN_ERROR(ERR_BUF_LEN, "");
    return ERR_OK;
}

// Runs the EVP Base64 encoder over n bytes, lines of 64 characters each
// ended by a line feed. The result is appended to out.
bool base64Encode(const unsigned char* raw, size_t n, std::vector<unsigned char>& out) {
    tessark::EvpEncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
    if (!ctx) return false;
    EVP_EncodeInit(ctx.get());
    // 48 input bytes encode to one 64-character line.
    const size_t chunk = 48 * 1024;  // whole lines per call
    size_t pos = out.size();
    // Each 48-byte block becomes 64 characters plus a line feed; 66 per block, with two extra
    // blocks, leaves room for the remainder and for EVP_EncodeFinal. For n 100 this reserves 264
    // bytes while the text takes 139: 136 characters plus 3 line feeds.
    out.resize(pos + (n / 48 + 2) * 66);
    for (size_t off = 0; off < n; off += chunk) {
        int inl = static_cast<int>(std::min(chunk, n - off));
        int outl = 0;
        if (EVP_EncodeUpdate(ctx.get(), out.data() + pos, &outl, raw + off, inl) < 0) return false;
        pos += static_cast<size_t>(outl);
    }
    int outl = 0;
    EVP_EncodeFinal(ctx.get(), out.data() + pos, &outl);
    pos += static_cast<size_t>(outl);
    // Shrink the reserved space back to what the encoder actually wrote.
    out.resize(pos);
    return true;
}

// Feeds text to the EVP Base64 decoder; returns the decoder's final status
// (1 clean, -1 malformed) and appends the bytes to out.
int base64Decode(const unsigned char* text, size_t n, std::vector<unsigned char>& out) {
    tessark::EvpEncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
    if (!ctx) return -1;
    EVP_DecodeInit(ctx.get());
    const size_t chunk = 64 * 1024;
    size_t pos = out.size();
    // Reserve 3 bytes for every 4 characters plus slack. Line breaks only make the input longer,
    // so the decoded bytes never outgrow this reservation.
    out.resize(pos + (n / 4 + 2) * 3 + 80);
    for (size_t off = 0; off < n; off += chunk) {
        int inl = static_cast<int>(std::min(chunk, n - off));
        int outl = 0;
        int rc = EVP_DecodeUpdate(ctx.get(), out.data() + pos, &outl, text + off, inl);
        // Undo the reservation so that out keeps only what it held before the call.
        if (rc < 0) {
            out.resize(pos);
            return -1;
        }
        pos += static_cast<size_t>(outl);
    }
    int outl = 0;
    int rc = EVP_DecodeFinal(ctx.get(), out.data() + pos, &outl);
    // Bytes from the final step are appended only when it succeeded.
    if (rc >= 0) pos += static_cast<size_t>(outl);
    out.resize(pos);
    return rc < 0 ? -1 : 1;
}

}  // namespace

// Latin-1 text to UTF-8. *outlen is capacity in and bytes written out. nullptr is returned only
// for null arguments; a failed conversion still returns utf8out, and the error is the one recorded
// by convertCharset.
char* ascii2utf8(const char* ascii, char* utf8out, int* outlen) {
    TSRK_RETURN_VALUE_IF_NOT(ascii, ERR_NULL_POINTER, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(utf8out, ERR_NULL_POINTER, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(outlen, ERR_NULL_POINTER, nullptr);
    return convertCharset(isolat1ToUTF8, ascii, utf8out, outlen);
}

// UTF-8 back to Latin-1; characters outside Latin-1 stop the conversion, and what was converted
// before them is kept. The in/out length and the return value follow the same rules as ascii2utf8.
char* utf82ascii(const char* utf8in, char* asciiout, int* outlen) {
    TSRK_RETURN_VALUE_IF_NOT(utf8in, ERR_NULL_POINTER, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(asciiout, ERR_NULL_POINTER, nullptr);
    TSRK_RETURN_VALUE_IF_NOT(outlen, ERR_NULL_POINTER, nullptr);
    return convertCharset(UTF8Toisolat1, utf8in, asciiout, outlen);
}

// True when the byte equals the cCp1252 column of any row. The compare is done unsigned, so bytes
// above 0x7F can match.
int isUmlaut(char c) {
    for (const Uni2Cp1252* r = uni2cp1252; r->nUnicode; r++) {
        if (r->cCp1252 == static_cast<unsigned char>(c)) return 1;
    }
    return 0;
}

// A null pointer or an empty string gives 0.
int hasUmlauts(const char* s) {
    if (!s) return 0;
    for (; *s; s++) {
        if (isUmlaut(*s)) return 1;
    }
    return 0;
}

// A code not in the table becomes a space. A row with a nonzero cAlt returns cAlt instead of
// cCp1252: 0x0160 gives 0xD0, while 0x20AC gives 0x80.
unsigned char uni2char(uint32_t c) {
    const Uni2Cp1252* r = findRow(c);
    if (!r) return ' ';
    return r->cAlt ? r->cAlt : r->cCp1252;
}

// utfidx 0 selects the first UTF-8 byte and any other value the second; 0x00C4 with index 1 gives
// 0x84. A row whose UTF-8 bytes are both zero returns its cCp1252 byte for either index.
unsigned char uni2utf8(uint32_t c, int utfidx) {
    const Uni2Cp1252* r = findRow(c);
    if (!r) return ' ';
    if (!r->cUtf8[0] && !r->cUtf8[1]) return r->cCp1252;
    return r->cUtf8[utfidx ? 1 : 0];
}

// dest must hold at least strlen(uni) + 1 bytes; it is cleared to that size first. Only a
// backslash followed by 'x' starts an escape, and every other byte is copied as is.
int unicode2ascii(const char* uni, char* dest) {
    TSRK_RETURN_IF_NOT(uni, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(dest, ERR_NULL_POINTER);
    const size_t n = std::strlen(uni);
    std::memset(dest, 0, n + 1);
    // Every rule writes at most as many bytes as it reads, so the output
    // never outgrows the source. Each rule looks only at characters before
    // the terminator.
    size_t i = 0, o = 0;
    while (i < n) {
        if (uni[i] != '\\' || uni[i + 1] != 'x') {
            dest[o++] = uni[i++];
            continue;
        }
        const char c2 = uni[i + 2];
        const char c3 = c2 ? uni[i + 3] : 0;
        const char c4 = c3 ? uni[i + 4] : 0;
        // A "\x00" escape keeps a following letter from A to Z and drops the whole escape, so
        // "\x00A" gives "A". For any other next character only "\x00" is dropped and that
        // character is copied as text, so "\x0041" gives "41".
        if (c2 == '0' && c3 == '0' && c4) {
            if (c4 >= 'A' && c4 <= 'Z') {
                dest[o++] = c4;
                i += 5;
            } else {
                i += 4;
            }
        } else if (c2 == '0' && c3 && c3 != '0' && c4) {
            // c2 is '0' here, so the value comes from c3 * 256 + c4 as mapped by escapeDigit. For
            // "\x012" that is 258, which goes through the table lookup of writeEscapeValue.
            unsigned int value = escapeDigit(c2) * 4096 + escapeDigit(c3) * 256 + escapeDigit(c4);
            if (value <= 9) value += 48;
            writeEscapeValue(value, dest, o);
            i += 5;
        } else if (c2 && c2 != '0' && c3 && c3 != '0') {
            // Two hex digits form one value; "\xC4" gives 12 * 16 + 4 = 196, written as the single
            // byte 0xC4.
            unsigned int value = static_cast<unsigned int>(hex2char(c2) * 16 + hex2char(c3));
            writeEscapeValue(value, dest, o);
            i += 4;
        } else if (c2 && c2 != '0' && c3 == '0') {
            i += 1;  // drop the backslash; the x is copied as text
        } else {
            dest[o++] = uni[i++];
        }
    }
    dest[o] = 0;
    return ERR_OK;
}

// Same buffer rules as mapFileName, replacing each from sequence with its to sequence.
int convFNameToWin(const char* src, char* dest, int len) { return mapFileName(src, dest, len, true); }

// The reverse direction: each to sequence is turned back into its from sequence.
int convWinToFName(const char* src, char* dest, int len) { return mapFileName(src, dest, len, false); }

// Returns a zeroed heap copy of src sized 2 * n + 3, with the text unchanged; the caller releases
// it with freeLibMem. *dest is set to null before src is checked, so a null src also leaves it
// null.
int tsrkConvertInput(const char* src, char** dest) {
    TSRK_RETURN_IF_NOT(dest, ERR_NULL_POINTER);
    *dest = nullptr;
    TSRK_RETURN_IF_NOT(src, ERR_NULL_POINTER);
    size_t n = std::strlen(src);
    char* copy = static_cast<char*>(std::calloc(2 * n + 3, 1));
    if (copy) std::memcpy(copy, src, n);
    *dest = copy;
    return ERR_OK;
}

// Uses std::free, matching the std::calloc buffers handed out by tsrkConvertInput and
// escape2xmlsym.
void freeLibMem(void* p) { std::free(p); }

// Copies the name unchanged. destlen includes the terminator, so destlen 8 holds at most 7
// characters; "abcdefgh" yields "abcdefg" and ERR_BUF_LEN.
int tsrkConvertFileName(char* dest, int destlen, const char* src) {
    TSRK_RETURN_IF_NULL_PARAM(dest);
    TSRK_RETURN_IF_NULL_PARAM(src);
    TSRK_RETURN_IF_NOT(destlen > 0, ERR_BUF_LEN);
    dest[0] = 0;
    size_t srcLen = std::strlen(src);
    if (srcLen >= static_cast<size_t>(destlen)) {
        // A cut name would name another file: the copy is kept terminated
        // inside the buffer, but the call fails so that nobody opens it.
        TSRK_SET_ERROR(ERR_BUF_LEN);
        std::memcpy(dest, src, static_cast<size_t>(destlen) - 1);
        dest[destlen - 1] = 0;
        return ERR_BUF_LEN;
    }
    std::memcpy(dest, src, srcLen + 1);
    return ERR_OK;
}

namespace tessark {

// On any error out stays empty, because it is cleared before the conversion and assigned only
// after it succeeds.
int convertFileName(const char* name, std::string& out) {
    out.clear();
    std::vector<char> buf(kMaxFileName, '\0');
    TSRK_RETURN_IF_ERR(tsrkConvertFileName(buf.data(), static_cast<int>(buf.size()), name));
    out = buf.data();
    return ERR_OK;
}

// A null or too-long name gives an empty FilePtr without touching the file system; otherwise the
// fopen result is wrapped as it is, including a null on failure.
FilePtr openFile(const char* name, const char* mode) {
    std::string converted;
    if (convertFileName(name, converted) != ERR_OK) return FilePtr();
    return FilePtr(std::fopen(converted.c_str(), mode));
}

// Same rule as openFile, for an OpenSSL file BIO.
BioPtr openFileBio(const char* name, const char* mode) {
    std::string converted;
    if (convertFileName(name, converted) != ERR_OK) return BioPtr();
    return BioPtr(BIO_new_file(converted.c_str(), mode));
}

// Same rule as openFile for a raw descriptor; mode is used by open only when flags create a file.
UniqueFd openFileFd(const char* name, int flags, unsigned mode) {
    std::string converted;
    if (convertFileName(name, converted) != ERR_OK) return UniqueFd();
    return UniqueFd(::open(converted.c_str(), flags, static_cast<mode_t>(mode)));
}

}  // namespace tessark

// Returns the length of the escape that starts src and stores its character in sym: "&lt;b" gives
// 4 and '<'. With no match the result is 0 and *sym is 0. strncmp stops at the terminator, so a
// src shorter than an escape simply fails to match.
int findEscape(const char* src, char* sym) {
    if (sym) *sym = 0;
    if (!src) return 0;
    for (int i = 0; i < g_xmlsyms; i++) {
        size_t n = std::strlen(g_xmlsym[i].szEscape);
        if (std::strncmp(src, g_xmlsym[i].szEscape, n) == 0) {
            if (sym) *sym = g_xmlsym[i].cSymbol;
            return static_cast<int>(n);
        }
    }
    return 0;
}

// Each known escape shrinks to one character, so the output never outgrows the input and n + 1
// bytes are enough. Unknown entities such as "&foo;" are copied as they are, so "a&amp;b" becomes
// "a&b". The caller releases the result with freeLibMem.
char* escape2xmlsym(const char* src) {
    TSRK_RETURN_VALUE_IF_NOT(src, ERR_NULL_POINTER, nullptr);
    size_t n = std::strlen(src);
    char* dest = static_cast<char*>(std::calloc(n + 1, 1));
    TSRK_RETURN_VALUE_IF_BAD_ALLOC(dest, nullptr);
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        char sym = 0;
        // Only an ampersand can start an escape, which spares a table search for every other byte.
        int k = src[i] == '&' ? findEscape(src + i, &sym) : 0;
        if (k > 0) {
            dest[o++] = sym;
            i += static_cast<size_t>(k);
        } else {
            dest[o++] = src[i++];
        }
    }
    dest[o] = 0;
    tsrkDebug(4, "escape2xmlsym", "%s --> %s", src, dest);
    return dest;
}

// Accepts uppercase digits only; any other character reads as 0 without an error.
int hex2char(char c) {
    for (int i = 0; i < 16; i++) {
        if (g_hexChars[i] == c) return i;
    }
    return 0;
}

// Uppercase digits are found in the table and lowercase ones are computed; anything else gives 0
// and records ERR_INVALID_PARAMETER.
int h2b(char h) {
    for (int i = 0; i < 16; i++) {
        if (g_hexChars[i] == h) return i;
    }
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    tsrkDebug(1, "h2b", "Invalid hex byte: %c", h);
    TSRK_SET_ERROR(ERR_INVALID_PARAMETER);
    return 0;
}

// Writes exactly two uppercase digits, so 0x3F gives "3F", and adds no terminator.
int b2h(unsigned char b, char* dest) {
    TSRK_RETURN_IF_NOT(dest, ERR_NULL_POINTER);
    dest[0] = g_hexChars[(b >> 4) & 0x0F];
    dest[1] = g_hexChars[b & 0x0F];
    return ERR_OK;
}

static bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// *len is capacity in and byte count out; two hex digits make one byte. An invalid digit decodes
// as 0, yet the whole output and its length are still returned along with ERR_INVALID_PARAMETER.
// "ABC" gives 0xAB 0xC0 with a length of 2, and that result.
int hex2bin(const char* hex, unsigned char* bin, int* len) {
    TSRK_RETURN_IF_NOT(hex, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(bin, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(len, ERR_NULL_POINTER);
    const int cap = *len > 0 ? *len : 0;
    *len = 0;
    if (cap > 0) std::memset(bin, 0, static_cast<size_t>(cap));
    const size_t n = std::strlen(hex);
    const size_t need = (n + 1) / 2;
    // Capacity is checked before anything is written, so a short buffer is left all zero.
    TSRK_RETURN_IF_NOT(need <= static_cast<size_t>(cap), ERR_BUF_LEN);
    bool bad = false;
    for (size_t i = 0, o = 0; i < n; i += 2, o++) {
        // An odd length takes the terminator as the last low digit.
        const char hi = hex[i], lo = hex[i + 1];
        if (!isHexDigit(hi) || !isHexDigit(lo)) bad = true;
        bin[o] = static_cast<unsigned char>((h2b(hi) << 4) | h2b(lo));
    }
    *len = static_cast<int>(need);
    return bad ? ERR_INVALID_PARAMETER : ERR_OK;
}

// hex must hold 2 * blen + 1 bytes. The product is taken in long long so that a large blen cannot
// overflow int, and since the buffer was cleared, the byte after the last digit is already the
// terminator. blen 3 needs cap 7 and gives a length of 6.
int bin2hex(const unsigned char* bin, int blen, char* hex, int* len) {
    TSRK_RETURN_IF_NOT(hex, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(bin, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(len, ERR_NULL_POINTER);
    const int cap = *len > 0 ? *len : 0;
    *len = 0;
    if (cap > 0) std::memset(hex, 0, static_cast<size_t>(cap));
    TSRK_RETURN_IF_NOT(blen >= 0, ERR_INVALID_PARAMETER);
    TSRK_RETURN_IF_NOT(static_cast<long long>(blen) * 2 + 1 <= cap, ERR_BUF_LEN);
    for (int i = 0; i < blen; i++) b2h(bin[i], hex + 2 * i);
    *len = blen * 2;
    return ERR_OK;
}

// Returns the text length, or -1 after an error that comes after the argument checks. The text is
// kept on one line only while it fits in 64 characters, because the encoder breaks its output into
// lines.
int encode(const unsigned char* raw, int rawlen, unsigned char* buf, int* buflen) {
    TSRK_RETURN_IF_NOT(raw, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(buf, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(buflen, ERR_NULL_POINTER);
    const int cap = *buflen > 0 ? *buflen : 0;
    *buflen = 0;
    if (cap > 0) std::memset(buf, 0, static_cast<size_t>(cap));
    TSRK_RETURN_VALUE_IF_NOT(rawlen >= 0, ERR_INVALID_PARAMETER, -1);
    try {
        std::vector<unsigned char> text;
        if (!base64Encode(raw, static_cast<size_t>(rawlen), text)) {
            TSRK_SET_ERROR(ERR_BAD_ALLOC);
            return -1;
        }
        // Only the final line feed is removed; breaks between lines remain.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // Strictly less than cap, so that the zero left by the memset follows the text: 3 raw
        // bytes give 4 characters and need a cap of 5.
        TSRK_RETURN_VALUE_IF_NOT(text.size() < static_cast<size_t>(cap), ERR_BUF_LEN, -1);
        std::memcpy(buf, text.data(), text.size());
        *buflen = static_cast<int>(text.size());
        return *buflen;
    }
    TSRK_CATCH_ALLOC(-1)
}

// Inserts a line feed before every 64th character except the first, giving (n - 1) / 64 breaks. n
// 130 gives 64, a line feed, 64, a line feed and 2, which is 132 characters; n 64 gets no break.
// The caller frees the result.
char* breakToLinesOf64(const char* raw, int rawlen) {
    if (!raw || rawlen < 0) return nullptr;
    const size_t n = static_cast<size_t>(rawlen);
    const size_t breaks = n ? (n - 1) / 64 : 0;
    char* out = static_cast<char*>(std::calloc(n + breaks + 1, 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        if (i && i % 64 == 0) out[o++] = '\n';
        out[o++] = raw[i];
    }
    out[o] = 0;
    return out;
}

// The Base64 alphabet plus '='; whitespace and line breaks are rejected.
int isb64char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// Returns 1 on a clean decode and -1 after an error that comes after the argument checks. The
// decoded bytes must fit in cap, but unlike encode no room is needed for a terminator.
int decode(const unsigned char* raw, int rawlen, unsigned char* buf, int* buflen) {
    TSRK_RETURN_IF_NOT(raw, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(buf, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(buflen, ERR_NULL_POINTER);
    const int cap = *buflen > 0 ? *buflen : 0;
    *buflen = 0;
    if (cap > 0) std::memset(buf, 0, static_cast<size_t>(cap));
    TSRK_RETURN_VALUE_IF_NOT(rawlen >= 0, ERR_INVALID_PARAMETER, -1);
    try {
        const size_t n = static_cast<size_t>(rawlen);
        const char* text = reinterpret_cast<const char*>(raw);
        const bool hasLf = std::memchr(text, '\n', n) != nullptr;
        const bool hasCr = std::memchr(text, '\r', n) != nullptr;
        std::vector<unsigned char> out;
        int status;
        // Text longer than 64 characters that does not already hold both a carriage return and a
        // line feed is rebroken into 64-character lines before decoding; other text goes to the
        // decoder as it is.
        if (!(hasLf && hasCr) && n > 64) {
            tessark::MallocPtr lines(breakToLinesOf64(text, rawlen));
            if (!lines) {
                TSRK_SET_ERROR(ERR_BAD_ALLOC);
                return -1;
            }
            const char* p = static_cast<const char*>(lines.get());
            status = base64Decode(reinterpret_cast<const unsigned char*>(p), std::strlen(p), out);
        } else {
            status = base64Decode(raw, n, out);
        }
        if (status < 0) {
            TSRK_SET_ERROR(ERR_INVALID_PARAMETER);
            return -1;
        }
        TSRK_RETURN_VALUE_IF_NOT(out.size() <= static_cast<size_t>(cap), ERR_BUF_LEN, -1);
        if (!out.empty()) std::memcpy(buf, out.data(), out.size());
        *buflen = static_cast<int>(out.size());
        return status;
    }
    TSRK_CATCH_ALLOC(-1)
}

// The destination gets as many bytes as the source, which always covers the decoded size, since 4
// characters make at most 3 bytes.
int tsrkDecodeBase64(const TessarkMemBuf* pMBufSrc, TessarkMemBuf* pMBufDest) {
    TSRK_RETURN_IF_NOT(pMBufSrc, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(pMBufDest, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(pMBufSrc->pMem || pMBufSrc->nLen == 0, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(pMBufSrc->nLen >= 0, ERR_INVALID_PARAMETER);
    pMBufDest->pMem = nullptr;
    pMBufDest->nLen = 0;
    TSRK_RETURN_IF_ERR(tsrkMemSetLength(pMBufDest, pMBufSrc->nLen));
    const long cap = pMBufDest->nLen;
    unsigned char* out = static_cast<unsigned char*>(pMBufDest->pMem);
    const char* src = static_cast<const char*>(pMBufSrc->pMem);
    tessark::EvpEncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
    TSRK_RETURN_IF_BAD_ALLOC(ctx);
    EVP_DecodeInit(ctx.get());
    long total = 0;
    bool bad = false;
    unsigned char line[70];
    unsigned char piece[2 * 48 + 16];  // one 64-character block gives 48 bytes
    for (long i = 0; i < pMBufSrc->nLen && !bad;) {
        int l = 0;
        // Any character outside the alphabet is skipped, so whitespace and existing breaks have no
        // effect; each line fed to the decoder holds up to 64 alphabet characters.
        while (i < pMBufSrc->nLen && l < 64) {
            char c = src[i++];
            if (isb64char(c)) line[l++] = static_cast<unsigned char>(c);
        }
        // Only characters outside the alphabet were left, so decoding ends.
        if (l == 0) break;
        line[l++] = '\n';
        int outl = 0;
        if (EVP_DecodeUpdate(ctx.get(), piece, &outl, line, l) < 0) {
            bad = true;
            break;
        }
        if (outl > cap - total) {  // cannot happen: 64 characters give at most 48 bytes
            bad = true;
            break;
        }
        std::memcpy(out + total, piece, static_cast<size_t>(outl));
        total += outl;
    }
    if (!bad) {
        int outl = 0;
        if (EVP_DecodeFinal(ctx.get(), piece, &outl) < 0) {
            bad = true;
        } else if (outl > 0 && outl <= cap - total) {
            std::memcpy(out + total, piece, static_cast<size_t>(outl));
            total += outl;
        }
    }
    // Clear what the decoder reserved but did not fill, then shorten.
    std::memset(out + total, 0, static_cast<size_t>(cap - total) + 1);
    // The length is set even on failure, so the bytes decoded before the error stay available to
    // the caller.
    pMBufDest->nLen = total;
    if (bad) TSRK_RETURN_ERROR(ERR_INVALID_PARAMETER, "");
    return ERR_OK;
}

// len -1 means data is a terminated string and its length is taken with strlen; any other negative
// length is rejected.
int tsrkDecodeBase64Data(const void* data, long len, TessarkMemBuf* pMBufDest) {
    TSRK_RETURN_IF_NOT(data, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(pMBufDest, ERR_NULL_POINTER);
    if (len == -1) len = static_cast<long>(std::strlen(static_cast<const char*>(data)));
    TSRK_RETURN_IF_NOT(len >= 0, ERR_INVALID_PARAMETER);
    // A descriptor that only borrows the caller's bytes.
    TessarkMemBuf src{const_cast<void*>(data), len};
    return tsrkDecodeBase64(&src, pMBufDest);
}

int tsrkEncodeBase64(const TessarkMemBuf* pMBufSrc, TessarkMemBuf* pMBufDest) {
    TSRK_RETURN_IF_NOT(pMBufSrc, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(pMBufDest, ERR_NULL_POINTER);
    TSRK_RETURN_IF_NOT(pMBufSrc->pMem || pMBufSrc->nLen == 0, ERR_NULL_POINTER);
    // The upper bound keeps nLen * 2 + 10 from overflowing long.
    TSRK_RETURN_IF_NOT(pMBufSrc->nLen >= 0 && pMBufSrc->nLen <= (LONG_MAX - 10) / 2, ERR_INVALID_PARAMETER);
    pMBufDest->pMem = nullptr;
    pMBufDest->nLen = 0;
    // 3 bytes give 4 characters plus the final line feed, so 5 characters against 16 bytes
    // reserved.
    TSRK_RETURN_IF_ERR(tsrkMemSetLength(pMBufDest, pMBufSrc->nLen * 2 + 10));
    try {
        std::vector<unsigned char> text;
        if (!base64Encode(static_cast<const unsigned char*>(pMBufSrc->pMem), static_cast<size_t>(pMBufSrc->nLen),
                          text)) {
            TSRK_RETURN_ERROR(ERR_BAD_ALLOC, "");
        }
        // 4 characters per 3 bytes plus one line feed per 64 characters
        // always fit into twice the input plus 10.
        TSRK_RETURN_IF_NOT(static_cast<long>(text.size()) <= pMBufDest->nLen, ERR_BUF_LEN);
        unsigned char* out = static_cast<unsigned char*>(pMBufDest->pMem);
        if (!text.empty()) std::memcpy(out, text.data(), text.size());
        // Unlike encode, the text keeps its closing line feed.
        pMBufDest->nLen = static_cast<long>(text.size());
        // The reservation is larger than the encoded text, so this terminator stays inside the
        // buffer.
        out[pMBufDest->nLen] = 0;
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

// ---- Time conversions ----

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Decodes the digit pairs of an ASN.1 time text: `yearDigits` digits of
// year, then month, day, hour and minute, then optional seconds.
int decodeAsn1Digits(const ASN1_TIME* tm, int yearDigits, int* y, int* M, int* d, int* h, int* m, int* s) {
    const unsigned char* p = ASN1_STRING_get0_data(tm);
    int n = ASN1_STRING_length(tm);
    if (!p) n = 0;
    // yearDigits digits of year followed by 8 digits for month, day, hour and minute.
    const int need = yearDigits + 8;
    bool ok = n >= need;
    for (int i = 0; i < need && i < n; i++)
        if (!isDigit(p[i])) ok = false;
    // A field whose characters are missing or not digits reads as 0.
    auto number = [&](int from, int count) {
        int v = 0;
        for (int i = from; i < from + count; i++) {
            if (i >= n || !isDigit(p[i])) return 0;
            v = v * 10 + (p[i] - '0');
        }
        return v;
    };
    *y = number(0, yearDigits);
    *M = number(yearDigits, 2);
    *d = number(yearDigits + 2, 2);
    *h = number(yearDigits + 4, 2);
    *m = number(yearDigits + 6, 2);
    if (n >= need + 2 && isDigit(p[need]) && isDigit(p[need + 1])) *s = number(need, 2);
    // Only the month is range-checked; day, hour and minute are taken as they stand.
    if (*M < 1 || *M > 12) ok = false;
    if (!ok) TSRK_RETURN_ERROR(ERR_TIMESTAMP_DECODE, "");
    return ERR_OK;
}

// Broken-down time of an ASN.1 time: year counted from 1900, month 0-11.
int asn1ToTm(const ASN1_TIME* tm, struct tm& out, int yearAdd) {
    int y = 0, M = 0, d = 0, h = 0, m = 0, sec = 0;
    int err = ERR_OK;
    switch (ASN1_STRING_type(tm)) {
        case V_ASN1_UTCTIME:
            err = decodeUTCTime(tm, &y, &M, &d, &h, &m, &sec);
            break;
        case V_ASN1_GENERALIZEDTIME:
            err = decodeGeneralizedTime(tm, &y, &M, &d, &h, &m, &sec);
            // Generalized time carries the full year, so it is shifted to count from 1900, the way
            // decodeUTCTime already counts.
            y -= 1900;
            break;
        default:
            TSRK_RECORD(ERR_TIMESTAMP_DECODE, "(ASN1_STRING_type(tm) == V_ASN1_UTCTIME)");
            err = ERR_TIMESTAMP_DECODE;
            break;
    }
    out = {};
    out.tm_year = y + yearAdd;
    out.tm_mon = M - 1;
    out.tm_mday = d;
    out.tm_hour = h;
    out.tm_min = m;
    out.tm_sec = sec;
    out.tm_isdst = tessark::capturedDaylight();
    if (err != ERR_OK) TSRK_SET_ERROR(err);
    return err;
}

// Writes into a caller buffer of len bytes; a text that does not fit is
// cut, recorded and reported as 5.
int boundedPrint(char* buf, int len, const char* format, ...) __attribute__((format(printf, 3, 4)));
int boundedPrint(char* buf, int len, const char* format, ...) {
    TSRK_RETURN_IF_NOT(len > 0, ERR_BUF_LEN);
    // The buffer is cleared first, and vsnprintf never writes past len. With len 20, a
    // 20-character timestamp returns n 20, which fails the check, and buf keeps its first 19
    // characters.
    std::memset(buf, 0, static_cast<size_t>(len));
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, static_cast<size_t>(len), format, args);
    va_end(args);
    TSRK_RETURN_IF_NOT(n >= 0 && n < len, ERR_BUF_LEN);
    return ERR_OK;
}

bool fieldsInRange(const int f[6]) {
    // Seconds may reach 60. The day is checked only against 31, not against the length of its
    // month.
    return f[0] >= 0 && f[0] <= 9999 && f[1] >= 1 && f[1] <= 12 && f[2] >= 1 && f[2] <= 31 && f[3] >= 0 &&
           f[3] <= 23 && f[4] >= 0 && f[4] <= 59 && f[5] >= 0 && f[5] <= 60;
}

// Reads a UTC container time text. The separator of the date is the one of
// the version; the other one is accepted too, so that a text of another
// version is not misread.
bool parseUtcText(const char* s, bool dashedFirst, int f[6]) {
    const char* formats[2] = {"%04d-%02d-%04dT%02d:%02d:%02dZ", "%04d.%02d.%04dT%02d:%02d:%02dZ"};
    for (int k = 0; k < 2; k++) {
        // The separator that belongs to the version is tried first. "2005-03-15T12:30:45Z" with
        // dashedFirst false fails the dotted pattern at the dash and then matches the dashed one.
        const char* format = formats[dashedFirst ? k : 1 - k];
        if (std::sscanf(s, format, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) == 6 && fieldsInRange(f)) return true;
    }
    return false;
}

// f holds the full year and a month from 1 to 12; they are shifted to the struct tm conventions of
// years from 1900 and months from 0.
struct tm fieldsToTm(const int f[6]) {
    struct tm t {};
    t.tm_year = f[0] - 1900;
    t.tm_mon = f[1] - 1;
    t.tm_mday = f[2];
    t.tm_hour = f[3];
    t.tm_min = f[4];
    t.tm_sec = f[5];
    t.tm_isdst = tessark::capturedDaylight();
    return t;
}

}  // namespace

int decodeUTCTime(const ASN1_TIME* tm, int* y, int* M, int* d, int* h, int* m, int* s) {
    TSRK_RETURN_IF_NULL_PARAM(tm);
    TSRK_RETURN_IF_NULL_PARAM(y);
    TSRK_RETURN_IF_NULL_PARAM(M);
    TSRK_RETURN_IF_NULL_PARAM(d);
    TSRK_RETURN_IF_NULL_PARAM(h);
    TSRK_RETURN_IF_NULL_PARAM(m);
    TSRK_RETURN_IF_NULL_PARAM(s);
    int err = decodeAsn1Digits(tm, 2, y, M, d, h, m, s);
    if (*y < 50) *y += 100;  // counted from 1900: 00-49 are 2000-2049
    return err;
}

int decodeGeneralizedTime(const ASN1_TIME* tm, int* y, int* M, int* d, int* h, int* m, int* s) {
    TSRK_RETURN_IF_NULL_PARAM(tm);
    TSRK_RETURN_IF_NULL_PARAM(y);
    TSRK_RETURN_IF_NULL_PARAM(M);
    TSRK_RETURN_IF_NULL_PARAM(d);
    TSRK_RETURN_IF_NULL_PARAM(h);
    TSRK_RETURN_IF_NULL_PARAM(m);
    TSRK_RETURN_IF_NULL_PARAM(s);
    // The year comes back in full, for example 2005, and is not counted from 1900.
    return decodeAsn1Digits(tm, 4, y, M, d, h, m, s);
}

namespace {

// The fields of tm read as local time (mktime, which looks up the zone
// itself) or as UTC; 0 when tm cannot be read.
int asn1ToTimeT(const ASN1_TIME* tm, time_t* pT, bool local) {
    struct tm t {};
    int err = asn1ToTm(tm, t, 0);
    if (err != ERR_OK) {
        *pT = 0;
        return err;
    }
    *pT = local ? mktime(&t) : tessark::utcSeconds(t);
    return ERR_OK;
}

}  // namespace

// Null arguments are rejected before *pT is written.
int asn1time2time_t(const ASN1_TIME* tm, time_t* pT) {
    TSRK_RETURN_IF_NULL_PARAM(tm);
    TSRK_RETURN_IF_NULL_PARAM(pT);
    // The UTC fields read as local time.
    return asn1ToTimeT(tm, pT, true);
}

int asn1time2time_t_local(const ASN1_TIME* tm, time_t* pT) {
    TSRK_RETURN_IF_NULL_PARAM(tm);
    TSRK_RETURN_IF_NULL_PARAM(pT);
    // The instant itself: the UTC fields taken as UTC.
    return asn1ToTimeT(tm, pT, false);
}

// year is added to the decoded tm_year. For both UTC kinds the text is printed even when decoding
// failed, and the decoding error is returned ahead of any print error.
int asn1time2strYear(const SignedDoc* pSigDoc, const ASN1_TIME* tm, char* buf, int year, int len) {
    TSRK_RETURN_IF_NULL_PARAM(tm);
    TSRK_RETURN_IF_NULL_PARAM(buf);
    if (len > 0) std::memset(buf, 0, static_cast<size_t>(len));
    struct tm t {};
    int err = asn1ToTm(tm, t, year);
    const int Y = t.tm_year + (ASN1_STRING_type(tm) == V_ASN1_UTCTIME ? 0 : 1900);
    switch (tessark::timeTextKind(pSigDoc)) {
        case tessark::TimeTextKind::DashedUtc: {
            int e = boundedPrint(buf, len, "%04d-%02d-%02dT%02d:%02d:%02dZ", Y, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                                 t.tm_min, t.tm_sec);
            return err != ERR_OK ? err : e;
        }
        case tessark::TimeTextKind::DottedUtc: {
            int e = boundedPrint(buf, len, "%04d.%02d.%02dT%02d:%02d:%02dZ", Y, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                                 t.tm_min, t.tm_sec);
            return err != ERR_OK ? err : e;
        }
        case tessark::TimeTextKind::DottedLocal:
            break;
    }
    // The local form is never printed from fields that failed to decode.
    if (err != ERR_OK) return err;
    // The instant shown as local time with the offset in force at it.
    struct tm u = t;
    // Y holds the full year, so it is turned back into a count from 1900 before the instant is
    // computed.
    u.tm_year = Y - 1900;
    time_t instant = tessark::utcSeconds(u);
    struct tm local {};
    tsrkLocalTime(&instant, &local, 1);
    // The offset is in whole hours: a tm_gmtoff of 7200 is printed as "+02:00".
    const int tz = static_cast<int>(local.tm_gmtoff / 3600);
    int e = boundedPrint(buf, len, "%04d.%02d.%02dT%02d:%02d:%02d%+03d:00", local.tm_year + 1900, local.tm_mon + 1,
                         local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, tz);
    const unsigned char* raw = ASN1_STRING_get0_data(tm);
    // ASN.1 string data carries an explicit length, so the debug copy is built from that length
    // rather than by looking for a terminator.
    std::string asn1(raw ? reinterpret_cast<const char*>(raw) : "", raw ? static_cast<size_t>(ASN1_STRING_length(tm)) : 0);
    tsrkDebug(5, "asn1time2strYear", "ASN1 time: %s, tz: %d, string: %s\n", asn1.c_str(), tz, buf);
    return e;
}

// Same as asn1time2strYear with no year added.
int asn1time2str(const SignedDoc* pSigDoc, const ASN1_TIME* tm, char* buf, int len) {
    return asn1time2strYear(pSigDoc, tm, buf, 0, len);
}

int str2asn1time(const SignedDoc* pSigDoc, const char* str, ASN1_GENERALIZEDTIME* asn1tm) {
    TSRK_RETURN_IF_NULL_PARAM(str);
    TSRK_RETURN_IF_NULL_PARAM(asn1tm);
    int f[6] = {0, 0, 0, 0, 0, 0};
    const tessark::TimeTextKind kind = tessark::timeTextKind(pSigDoc);
    // The offset is optional, since 6 fields are enough, and a missing one leaves zone 0.
    // "2005.03.15T14:30:45+02:00" gives zone 2, an instant two hours earlier, and finally
    // "20050315123045Z".
    if (kind == tessark::TimeTextKind::DottedLocal) {
        int zone = 0;
        int n = std::sscanf(str, "%04d.%02d.%04dT%02d:%02d:%02d%3d:00", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5],
                            &zone);
        TSRK_RETURN_IF_NOT(n >= 6 && fieldsInRange(f), ERR_TIMESTAMP_DECODE);
        // Local fields with their offset: back to UTC.
        struct tm t = fieldsToTm(f);
        time_t instant = tessark::utcSeconds(t) - static_cast<time_t>(zone) * 3600;
        struct tm u {};
        tsrkLocalTime(&instant, &u, 0);
        f[0] = u.tm_year + 1900;
        f[1] = u.tm_mon + 1;
        f[2] = u.tm_mday;
        f[3] = u.tm_hour;
        f[4] = u.tm_min;
        f[5] = u.tm_sec;
    } else {
        TSRK_RETURN_IF_NOT(parseUtcText(str, kind == tessark::TimeTextKind::DashedUtc, f), ERR_TIMESTAMP_DECODE);
    }
    char text[50];
    // Four-digit-year generalized time text, always ending in Z.
    std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02dZ", f[0], f[1], f[2], f[3], f[4], f[5]);
    // ASN1_GENERALIZEDTIME_set_string returns 1 only when it accepts the text.
    TSRK_RETURN_IF_NOT(ASN1_GENERALIZEDTIME_set_string(asn1tm, text) == 1, ERR_TIMESTAMP_DECODE);
    return ERR_OK;
}

// len includes the terminator, so the 20-character text needs at least 21 bytes.
int time_t2str(time_t t, char* szTimestamp, int len) {
    TSRK_RETURN_IF_NULL_PARAM(szTimestamp);
    struct tm u {};
    tsrkLocalTime(&t, &u, 0);
    return boundedPrint(szTimestamp, len, "%04d-%02d-%02dT%02d:%02d:%02dZ", u.tm_year + 1900, u.tm_mon + 1,
                        u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec);
}

// Returns 0 for a null or unreadable timestamp. In the dotted local form, mktime reads the fields
// as local time and the result is then shifted by zoneCorrectionHours whole hours.
time_t convertStringToTimeT(const SignedDoc* pSigDoc, const char* szTimestamp) {
    TSRK_RETURN_VALUE_IF_NULL_PARAM(szTimestamp, 0);
    int f[6] = {0, 0, 0, 0, 0, 0};
    const tessark::TimeTextKind kind = tessark::timeTextKind(pSigDoc);
    if (kind == tessark::TimeTextKind::DottedLocal) {
        int zone = 0;  // read and not used
        int n = std::sscanf(szTimestamp, "%04d.%02d.%02dT%02d:%02d:%02d+%03d:00", &f[0], &f[1], &f[2], &f[3], &f[4],
                            &f[5], &zone);
        TSRK_RETURN_VALUE_IF_NOT(n >= 6 && fieldsInRange(f), ERR_TIMESTAMP_DECODE, 0);
        struct tm t = fieldsToTm(f);
        return mktime(&t) - static_cast<time_t>(tessark::zoneCorrectionHours()) * 3600;
    }
    TSRK_RETURN_VALUE_IF_NOT(parseUtcText(szTimestamp, kind == tessark::TimeTextKind::DashedUtc, f),
                             ERR_TIMESTAMP_DECODE, 0);
    struct tm t = fieldsToTm(f);
    return tessark::utcSeconds(t);
}
