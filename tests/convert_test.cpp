/*
 * Tests the conversion helpers: copying file names under a length limit, the hex alphabet and XML
 * escape tables, and the CP1252 mapping table. It also covers Latin-1/UTF-8 conversion,
 * certificate-name escapes, file-name letter mapping, XML reference decoding, hexadecimal coding,
 * and Base64 in both caller-buffer and TessarkMemBuf forms. Capacity tests give the functions a
 * Guarded buffer, so any write past the stated capacity shows as a changed guard byte. Error
 * checks read the codes left in the error ring through drainErrors, and through contains when only
 * one of several codes matters.
 */
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/ocsp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"

namespace {

using tsrktest::drainErrors;

// Linear search used where a call may record several codes and the test cares only that one of
// them is present.
bool contains(const std::vector<int>& codes, int code) {
    for (int c : codes)
        if (c == code) return true;
    return false;
}

// Builds a std::string from an explicit byte count, so embedded zero bytes are kept and compared.
std::string bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// A buffer with guard bytes after the stated capacity: any write past the
// capacity shows up as a changed guard.
struct Guarded {
    // Sixteen bytes past the capacity are enough to catch the off-by-one and small overruns these
    // tests look for.
    static constexpr size_t kGuard = 16;
    std::vector<unsigned char> mem;
    size_t cap;
    // The whole block, output area included, starts filled with 0xA5. An unterminated or short
    // write therefore leaves visible filler rather than zeros.
    explicit Guarded(size_t capacity) : mem(capacity + kGuard, 0xA5), cap(capacity) {}
    unsigned char* data() { return mem.data(); }
    char* chars() { return reinterpret_cast<char*>(mem.data()); }
    // Checks only the bytes from cap onward; anything written inside the capacity is the
    // function's business.
    bool guardIntact() const {
        for (size_t i = cap; i < mem.size(); i++)
            if (mem[i] != 0xA5) return false;
        return true;
    }
};

// ---- Tables ----

TEST(ConvertFileName, NamesThatDoNotFitFail) {
    clearErrors();
    char dest[8];
    // Capacity 8 fits seven characters plus the terminator, so "1234567" is the longest name
    // accepted.
    EXPECT_EQ(tsrkConvertFileName(dest, sizeof dest, "a.txt"), 0);
    EXPECT_STREQ(dest, "a.txt");
    EXPECT_EQ(tsrkConvertFileName(dest, sizeof dest, "1234567"), 0);
    EXPECT_STREQ(dest, "1234567");
    EXPECT_EQ(drainErrors(), std::vector<int>{});
    // One byte too long: the cut copy would name another file.
    EXPECT_EQ(tsrkConvertFileName(dest, sizeof dest, "12345678"), ERR_BUF_LEN);
    EXPECT_STREQ(dest, "1234567");
    EXPECT_EQ(tsrkConvertFileName(dest, 0, "x"), ERR_BUF_LEN);
    EXPECT_EQ(tsrkConvertFileName(nullptr, 8, "x"), ERR_NULL_PARAM);
    EXPECT_EQ(tsrkConvertFileName(dest, 8, nullptr), ERR_NULL_PARAM);
    // Drained newest first: the two null-argument calls, then the zero-capacity and the
    // one-byte-too-long calls.
    EXPECT_EQ(drainErrors(), (std::vector<int>{ERR_NULL_PARAM, ERR_NULL_PARAM, ERR_BUF_LEN, ERR_BUF_LEN}));
}

TEST(ConvertFileName, OcspFilesWithNamesTooLongAreNotCutToAnotherFile) {
    tsrktest::TempDir dir;
    // The name cut to the library's file-name limit (4096 bytes with the
    // terminator, the system's own) would be this existing file.
    const size_t limit = 4096;
    // Directories of 50 'd's are nested until the path is within 200 bytes of 4096. Example: once
    // sub reaches at least 3896 bytes, adding "/" and 250 'r's makes longName at least 4147 bytes,
    // well past 4095.
    std::string sub = dir.path();
    while (sub.size() < limit - 200) {
        sub += "/" + std::string(50, 'd');
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    }
    std::string longName = sub + "/" + std::string(250, 'r');
    std::string cut = longName.substr(0, limit - 1);
    OCSP_RESPONSE* tryLater = OCSP_response_create(OCSP_RESPONSE_STATUS_TRYLATER, nullptr);
    ASSERT_NE(tryLater, nullptr);
    // Writing must not create the file the cut name would name.
    EXPECT_NE(WriteOCSPResponse(longName.c_str(), tryLater), 0);
    EXPECT_NE(access(cut.c_str(), F_OK), 0);
    // Reading must not read a valid response that sits at the cut name.
    unsigned char* der = nullptr;
    // A valid DER response is placed at exactly the cut path, so reading it through longName would
    // succeed if the name were cut.
    int len = i2d_OCSP_RESPONSE(tryLater, &der);
    ASSERT_GT(len, 0);
    tsrktest::writeFile(cut, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
    OPENSSL_free(der);
    OCSP_RESPONSE_free(tryLater);
    OCSP_RESPONSE* resp = nullptr;
    EXPECT_NE(ReadOCSPResponse(&resp, longName.c_str()), 0);
    // On failure resp stays null; OCSP_RESPONSE_free accepts null, so the free is harmless either
    // way.
    EXPECT_EQ(resp, nullptr);
    OCSP_RESPONSE_free(resp);
    clearErrors();
}

// One limit for every file the library opens: names longer than the old
// per-module buffers (200, 250 and 300 bytes) are written, read, digested
// and found alike.
TEST(ConvertFileName, EveryOpenerTakesNamesUpToTheLimit) {
    tsrktest::TempDir dir;
    std::string sub = dir.path();
    // The directory path grows past 600 bytes, so every file below has a name longer than 600
    // bytes.
    while (sub.size() < 600) {
        sub += "/" + std::string(50, 'd');
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    }
    const std::string doc = sub + "/doc.txt", container = sub + "/c.xml", resp = sub + "/r.der";
    tsrktest::writeFile(doc, "payload");
    EXPECT_EQ(checkFileExists(doc.c_str()), 1);
    unsigned char dig[20];
    int dlen = sizeof dig;
    long size = 0;
    // The digest call reports the file size; 7 is the length of "payload".
    EXPECT_EQ(calculateFileDigest(doc.c_str(), DIGEST_SHA1, dig, &dlen, &size), ERR_OK);
    EXPECT_EQ(size, 7);
    SignedDoc* pDoc = nullptr;
    ASSERT_EQ(SignedDoc_new(&pDoc, "TESSARK-XML", "1.3"), ERR_OK);
    DataFile* df = nullptr;
    ASSERT_EQ(DataFile_new(&df, pDoc, nullptr, doc.c_str(), CONTENT_EMBEDDED_BASE64, "text/plain", 0, nullptr, 0,
                           nullptr, nullptr),
              ERR_OK);
    EXPECT_EQ(calculateDataFileSizeAndDigest(pDoc, df->szId, doc.c_str(), DIGEST_SHA1), ERR_OK);
    // The document with one embedded data file is written to the long-named container, then read
    // back to confirm that the reader opens the same name.
    EXPECT_EQ(createSignedDoc(pDoc, nullptr, container.c_str()), ERR_OK);
    SignedDoc* back = nullptr;
    EXPECT_EQ(tsrkSaxReadSignedDocFromFile(&back, container.c_str(), 1, 0), ERR_OK);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->nDataFiles, 1);
    SignedDoc_free(back);
    SignedDoc_free(pDoc);
    OCSP_RESPONSE* tryLater = OCSP_response_create(OCSP_RESPONSE_STATUS_TRYLATER, nullptr);
    ASSERT_NE(tryLater, nullptr);
    // The OCSP response is written and read back under a long but legal name, the success path of
    // the previous test.
    EXPECT_EQ(WriteOCSPResponse(resp.c_str(), tryLater), ERR_OK);
    OCSP_RESPONSE_free(tryLater);
    OCSP_RESPONSE* read = nullptr;
    EXPECT_EQ(ReadOCSPResponse(&read, resp.c_str()), ERR_OK);
    EXPECT_NE(read, nullptr);
    OCSP_RESPONSE_free(read);
    EXPECT_EQ(hasUnreadErrors(), 0);
    clearErrors();
}

TEST(ConvertTables, HexAlphabetAndXmlSymbols) {
    EXPECT_STREQ(g_hexChars, "0123456789ABCDEF");
    // Five escape entries, in the order newline, carriage return, '<', '>', '&', each paired with
    // its reference text.
    ASSERT_EQ(g_xmlsyms, 5);
    const char syms[5] = {'\n', '\r', '<', '>', '&'};
    const char* texts[5] = {"&#xA;", "&#xD;", "&lt;", "&gt;", "&amp;"};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(g_xmlsym[i].cSymbol, syms[i]);
        EXPECT_STREQ(g_xmlsym[i].szEscape, texts[i]);
    }
}

TEST(ConvertTables, Cp1252RowsAndTheirUtf8Forms) {
    int rows = 0;
    while (uni2cp1252[rows].nUnicode) rows++;
    EXPECT_EQ(rows, 35);
    const Uni2Cp1252& end = uni2cp1252[35];
    EXPECT_EQ(end.cCp1252 | end.cAlt | end.cUtf8[0] | end.cUtf8[1], 0);
    int withUtf8 = 0;
    for (int i = 0; i < rows; i++) {
        const Uni2Cp1252& r = uni2cp1252[i];
        if (r.cUtf8[0] || r.cUtf8[1]) {
            withUtf8++;
            // The two bytes are the UTF-8 form of the code point.
            EXPECT_EQ(r.cUtf8[0], 0xC0 | (r.nUnicode >> 6)) << std::hex << r.nUnicode;
            EXPECT_EQ(r.cUtf8[1], 0x80 | (r.nUnicode & 0x3F)) << std::hex << r.nUnicode;
            EXPECT_NE(r.cAlt, 0);
        } else {
            EXPECT_EQ(r.cAlt, 0);
        }
        // Rows for code points below 0x100 map to the same byte in both cCp1252 and cAlt.
        if (r.nUnicode < 0x100) {
            EXPECT_EQ(r.cAlt, r.nUnicode);
            EXPECT_EQ(r.cCp1252, r.nUnicode);
        }
    }
    EXPECT_EQ(withUtf8, 12);
}

TEST(ConvertChars, Uni2CharAndUni2Utf8) {
    struct Case {
        uint32_t c;
        unsigned char asChar, utf0, utf1;
    } cases[] = {
        {0x0160, 0xD0, 0xC5, 0xA0}, {0x017D, 0xDE, 0xC5, 0xBD}, {0x0161, 0xF0, 0xC5, 0xA1},
        {0x017E, 0xFE, 0xC5, 0xBE}, {0x00F6, 0xF6, 0xC3, 0xB6}, {0x00C4, 0xC4, 0xC3, 0x84},
        {0x20AC, 0x80, 0x80, 0x80}, {0x0178, 0x9F, 0x9F, 0x9F}, {0x0041, ' ', ' ', ' '},
        {0x0000, ' ', ' ', ' '},
    };
    for (const Case& c : cases) {
        // uni2char returns the row's alternate byte. A row without a two-byte form returns its
        // CP1252 byte from all three calls, as for 0x20AC. Code points with no row, such as 0x41
        // and 0, give a space.
        EXPECT_EQ(uni2char(c.c), c.asChar) << std::hex << c.c;
        EXPECT_EQ(uni2utf8(c.c, 0), c.utf0) << std::hex << c.c;
        EXPECT_EQ(uni2utf8(c.c, 1), c.utf1) << std::hex << c.c;
    }
}

TEST(ConvertChars, Umlauts) {
    // True for bytes that are a row's CP1252 value; 0xD0 appears only as an alternate byte and
    // gives 0.
    EXPECT_EQ(isUmlaut(static_cast<char>(0x80)), 1);
    EXPECT_EQ(isUmlaut(static_cast<char>(0x8A)), 1);
    EXPECT_EQ(isUmlaut(static_cast<char>(0xF6)), 1);
    EXPECT_EQ(isUmlaut(static_cast<char>(0xD0)), 0);  // an alternate byte only
    EXPECT_EQ(isUmlaut('a'), 0);
    EXPECT_EQ(isUmlaut(0), 0);
    EXPECT_EQ(hasUmlauts("plain text"), 0);
    EXPECT_EQ(hasUmlauts("k\xF6ik"), 1);
    EXPECT_EQ(hasUmlauts(""), 0);
}

TEST(ConvertChars, Latin1AndUtf8) {
    char out[16];
    int len = sizeof(out);
    // Each byte above 0x7F becomes two UTF-8 bytes while ASCII stays. len goes in as the capacity
    // and comes back as the length without the terminator, and the output pointer is returned.
    EXPECT_EQ(ascii2utf8("\xC4ra \xF6\xF6", out, &len), out);
    EXPECT_EQ(bytes(out, static_cast<size_t>(len)), "\xC3\x84ra \xC3\xB6\xC3\xB6");
    EXPECT_EQ(out[len], 0);
    char back[16];
    int blen = sizeof(back);
    EXPECT_EQ(utf82ascii(out, back, &blen), back);
    EXPECT_EQ(std::string(back, static_cast<size_t>(blen)), "\xC4ra \xF6\xF6");
    EXPECT_TRUE(drainErrors().empty());

    // Both directions handle arguments alike. Empty input gives length 0 and a terminator. A null
    // input, output or length returns nullptr and records code 38, one per call.
    for (auto fn : {ascii2utf8, utf82ascii}) {
        char e[4] = {'x', 'x', 'x', 'x'};
        int elen = sizeof(e);
        EXPECT_EQ(fn("", e, &elen), e);
        EXPECT_EQ(elen, 0);
        EXPECT_EQ(e[0], 0);
        EXPECT_EQ(fn(nullptr, e, &elen), nullptr);
        EXPECT_EQ(fn("a", nullptr, &elen), nullptr);
        EXPECT_EQ(fn("a", e, nullptr), nullptr);
        EXPECT_EQ(drainErrors(), (std::vector<int>{38, 38, 38}));
    }

    // A character with no Latin-1 form.
    blen = sizeof(back);
    // The three-byte sequence has no Latin-1 form, so code 120 is recorded among the errors.
    utf82ascii("a\xE2\x82\xAC", back, &blen);
    EXPECT_TRUE(contains(drainErrors(), 120));
}

TEST(ConvertChars, Latin1ToUtf8NeverPassesTheCapacity) {
    for (size_t cap = 1; cap < 10; cap++) {
        Guarded g(cap);
        int len = static_cast<int>(cap);
        // Five bytes need ten output bytes plus a terminator. Every capacity from 1 to 9 is too
        // small, so the output is cut, terminated within the capacity, and code 5 is recorded.
        ascii2utf8("\xE4\xE4\xE4\xE4\xE4", g.chars(), &len);
        EXPECT_TRUE(g.guardIntact()) << cap;
        EXPECT_LT(len, static_cast<int>(cap));
        EXPECT_EQ(g.chars()[len], 0);
        EXPECT_TRUE(contains(drainErrors(), 5)) << cap;
    }
    for (size_t cap = 1; cap < 6; cap++) {
        Guarded g(cap);
        int len = static_cast<int>(cap);
        // The input becomes six Latin-1 bytes, which need seven with the terminator, so capacities
        // 1 to 5 all fail with code 5 and no overrun.
        utf82ascii("\xC3\xB6\xC3\xB6\xC3\xB6xyz", g.chars(), &len);
        EXPECT_TRUE(g.guardIntact()) << cap;
        EXPECT_LT(len, static_cast<int>(cap));
        EXPECT_TRUE(contains(drainErrors(), 5)) << cap;
    }
}

TEST(ConvertChars, CertificateNameEscapes) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"\\x00\\xC4", "\xC4"},                  // two-byte form of a Latin-1 letter
        {"\\x00A", "A"},                         // upper-case letter after \x00
        {"\\x00\\x41", "A"},                     // \x00 then a hex pair
        {"\\xC4RA", "\xC4RA"},                   // a hex pair
        {"CN=\\xF5\\xE4", "CN=\xF5\xE4"},
        {"\\xA0", "xA0"},                        // second character 0: only the backslash goes
        {"\\x041", "  "},                        // value 1025 has no table row
        {"\\x", "\\x"},                          // cut short: copied
        {"ab\\x0", "ab\\x0"},
        {"ab\\x00", "ab\\x00"},
        {"ab\\xC", "ab\\xC"},
        {"\\", "\\"},
    };
    for (const Case& c : cases) {
        // The output is never longer than the input, so strlen + 1 bytes are enough. The 'Z'
        // filler would show if the terminator were missing.
        std::vector<char> dest(std::strlen(c.in) + 1, 'Z');
        ASSERT_EQ(unicode2ascii(c.in, dest.data()), 0) << c.in;
        EXPECT_EQ(std::string(dest.data()), c.out) << c.in;
    }
    char d[4];
    // A null source or destination gives code 38.
    EXPECT_EQ(unicode2ascii(nullptr, d), 38);
    EXPECT_EQ(unicode2ascii("a", nullptr), 38);
    drainErrors();
}

TEST(ConvertChars, FileNameLetterMapping) {
    struct Pair {
        const char* fname;
        const char* win;
    } pairs[] = {
        {"\xC5\xA1", "\xC3\xB0"}, {"\xC5\xA0", "\xC3\x90"}, {"\xC5\xBE", "\xC3\xBE"}, {"\xC5\xBD", "\xC3\x9E"},
        {"a\xC5\xA1" "b\xC5\xBD.txt", "a\xC3\xB0" "b\xC3\x9E.txt"}, {"\xC3\xB6.txt", "\xC3\xB6.txt"}, {"", ""},
    };
    for (const Pair& p : pairs) {
        char out[32];
        // Four two-byte UTF-8 letters are mapped to other two-byte forms; every other byte,
        // including the already-UTF-8 "\xC3\xB6", passes through unchanged.
        ASSERT_EQ(convFNameToWin(p.fname, out, sizeof(out)), 0);
        EXPECT_STREQ(out, p.win);
    }
    for (const Pair& p : pairs) {
        char out[32];
        // convWinToFName reverses the mapping for the four pairs, so each original name comes back
        // except the one skipped below.
        ASSERT_EQ(convWinToFName(p.win, out, sizeof(out)), 0);
        // Latin-1 letters already in the source turn into the mapped ones too.
        if (std::strcmp(p.fname, "\xC3\xB6.txt") != 0) {
            EXPECT_STREQ(out, p.fname);
        }
    }
    EXPECT_TRUE(drainErrors().empty());
}

TEST(ConvertChars, FileNameMappingStopsAtTheCapacity) {
    Guarded g(3);
    // With capacity 3, "a" fits, but the two-byte letter plus terminator would not. The output is
    // cut before the whole character, and the call returns 5.
    EXPECT_EQ(convFNameToWin("a\xC5\xA1", g.chars(), 3), 5);
    EXPECT_STREQ(g.chars(), "a");
    EXPECT_TRUE(g.guardIntact());
    EXPECT_TRUE(contains(drainErrors(), 5));

    Guarded g2(4);
    // Capacity 4 takes "ab" and the terminator but not the next two-byte letter, so the copy stops
    // at "ab".
    EXPECT_EQ(convWinToFName("ab\xC3\xB0zz", g2.chars(), 4), 5);
    EXPECT_STREQ(g2.chars(), "ab");
    EXPECT_TRUE(g2.guardIntact());
    drainErrors();

    char one[1] = {'x'};
    // Capacity 1 holds only the terminator, and capacity 0 fails without a byte to write it in;
    // both return 5.
    EXPECT_EQ(convFNameToWin("abc", one, 1), 5);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(convFNameToWin("abc", one, 0), 5);
    drainErrors();
}

TEST(ConvertChars, InputCopyAndLibraryMemory) {
    char* copy = nullptr;
    ASSERT_EQ(tsrkConvertInput("abc", &copy), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    for (int i = 3; i < 9; i++) EXPECT_EQ(copy[i], 0);  // 2 * 3 + 3 bytes, zero-filled
    // freeLibMem releases library-allocated memory and also accepts null.
    freeLibMem(copy);
    freeLibMem(nullptr);
}

// ---- XML references ----

TEST(ConvertXml, FindEscape) {
    // findEscape returns the length of a known reference at the start of the text and stores its
    // symbol. An unknown or incomplete reference returns 0 and stores 0 as the symbol.
    char sym = 'x';
    EXPECT_EQ(findEscape("&gt;rest", &sym), 4);
    EXPECT_EQ(sym, '>');
    EXPECT_EQ(findEscape("&#xA;", &sym), 5);
    EXPECT_EQ(sym, '\n');
    EXPECT_EQ(findEscape("&quot;", &sym), 0);
    EXPECT_EQ(sym, 0);
    EXPECT_EQ(findEscape("&am", &sym), 0);
    EXPECT_EQ(findEscape("", &sym), 0);
}

TEST(ConvertXml, Escape2XmlSym) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"&lt;", "<"},
        {"&amp;lt;", "&lt;"},
        {"&quot;", "&quot;"},
        {"a&#xA;b&#xD;c", "a\nb\rc"},
        {"x &lt;y&gt; &amp; z", "x <y> & z"},
        {"&", "&"},
        {"&amp", "&amp"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // Each reference is decoded once, in a single pass, so "&amp;lt;" becomes "&lt;" rather
        // than "<". Unknown or incomplete references are copied as they are, and the result is new
        // memory freed with freeLibMem.
        char* r = escape2xmlsym(c.in);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, c.out) << c.in;
        freeLibMem(r);
    }
    // A null input returns nullptr and records code 38.
    EXPECT_EQ(escape2xmlsym(nullptr), nullptr);
    EXPECT_TRUE(contains(drainErrors(), 38));
}

// ---- Hexadecimal ----

TEST(ConvertHex, Digits) {
    // hex2char reads upper-case digits only and gives 0 for 'a' without recording an error, as the
    // empty drain below shows.
    EXPECT_EQ(hex2char('0'), 0);
    EXPECT_EQ(hex2char('F'), 15);
    EXPECT_EQ(hex2char('a'), 0);  // upper case only
    EXPECT_EQ(h2b('a'), 10);
    EXPECT_EQ(h2b('F'), 15);
    EXPECT_EQ(h2b('7'), 7);
    EXPECT_TRUE(drainErrors().empty());
    // h2b reads both cases, but for a non-hex character it returns 0 and records code 130.
    EXPECT_EQ(h2b('g'), 0);
    EXPECT_EQ(drainErrors(), std::vector<int>{130});
    char two[3] = {'x', 'x', 'x'};
    // b2h writes exactly two upper-case digits and no terminator, so the third byte keeps its 'x'.
    EXPECT_EQ(b2h(0xAB, two), 0);
    EXPECT_EQ(bytes(two, 3), "ABx");
    EXPECT_EQ(b2h(0x05, two), 0);
    EXPECT_EQ(bytes(two, 2), "05");
}

TEST(ConvertHex, Hex2Bin) {
    struct Case {
        const char* hex;
        std::string bin;
        int rc;
    } cases[] = {
        {"0a1B", std::string("\x0A\x1B", 2), 0},
        {"ABC", std::string("\xAB\xC0", 2), 130},
        {"00ff7F", std::string("\x00\xFF\x7F", 3), 0},
        {"", "", 0},
        {"zz", std::string("\x00", 1), 130},
        {"1G", std::string("\x10", 1), 130},
    };
    // Odd-length text pads the last low nibble with 0 ("ABC" gives AB C0) and returns 130. An
    // invalid digit counts as 0 and also gives 130, so "1G" gives 0x10.
    for (const Case& c : cases) {
        unsigned char bin[8];
        std::memset(bin, 0xEE, sizeof(bin));
        int len = sizeof(bin);
        EXPECT_EQ(hex2bin(c.hex, bin, &len), c.rc) << c.hex;
        EXPECT_EQ(bytes(bin, static_cast<size_t>(len)), c.bin) << c.hex;
        // Bytes past the returned length up to the given capacity are zeroed, replacing the 0xEE
        // filler.
        for (size_t i = static_cast<size_t>(len); i < sizeof(bin); i++) EXPECT_EQ(bin[i], 0) << c.hex;
        EXPECT_EQ(contains(drainErrors(), 130), c.rc == 130) << c.hex;
    }
}

TEST(ConvertHex, Hex2BinRefusesASmallTarget) {
    for (const char* hex : {"AABBCC", "AABBC"}) {
        Guarded g(2);
        int len = 2;
        // Both texts need three bytes ("AABBC" rounds up), more than capacity 2. The call returns
        // 5 with length 0 and writes nothing past the capacity.
        EXPECT_EQ(hex2bin(hex, g.data(), &len), 5) << hex;
        EXPECT_EQ(len, 0);
        EXPECT_TRUE(g.guardIntact());
        EXPECT_TRUE(contains(drainErrors(), 5));
    }
    Guarded g(3);
    int len = 3;
    // Three bytes fit exactly, so the odd final digit is reported with 130, not as a capacity
    // error.
    EXPECT_EQ(hex2bin("AABBC", g.data(), &len), 130);  // fits exactly
    EXPECT_EQ(len, 3);
    EXPECT_TRUE(g.guardIntact());
    drainErrors();
}

TEST(ConvertHex, Bin2Hex) {
    unsigned char in[20];
    // Bytes step by 13 from 0xA0 and wrap past 0xFF, giving both letter and digit hex forms.
    for (int i = 0; i < 20; i++) in[i] = static_cast<unsigned char>(i * 13 + 0xA0);
    char hex[41];
    int len = sizeof(hex);
    // Twenty bytes give forty upper-case digits, and the terminator makes 41 bytes, which the
    // buffer provides.
    ASSERT_EQ(bin2hex(in, 20, hex, &len), 0);
    EXPECT_EQ(len, 40);
    EXPECT_EQ(std::string(hex), "A0ADBAC7D4E1EEFB0815222F3C495663707D8A97");
    EXPECT_EQ(std::strlen(hex), 40u);

    unsigned char back[20];
    int blen = sizeof(back);
    ASSERT_EQ(hex2bin(hex, back, &blen), 0);
    EXPECT_EQ(blen, 20);
    EXPECT_EQ(std::memcmp(back, in, 20), 0);

    // Twice the input plus one is the least capacity.
    Guarded g(40);
    len = 40;
    // Capacity 40 leaves no room for the terminator, so the call fails with 5 and length 0.
    EXPECT_EQ(bin2hex(in, 20, g.chars(), &len), 5);
    EXPECT_EQ(len, 0);
    EXPECT_TRUE(g.guardIntact());
    EXPECT_TRUE(contains(drainErrors(), 5));

    len = 1;
    char empty[1] = {'x'};
    // Zero input bytes give an empty string; a capacity of 1 is enough for the terminator alone.
    EXPECT_EQ(bin2hex(in, 0, empty, &len), 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(empty[0], 0);
}

TEST(ConvertHex, MissingArguments) {
    unsigned char b[4];
    char h[4];
    int len = 4;
    // Each of the seven calls with a null argument returns 38 and records one code 38.
    EXPECT_EQ(hex2bin(nullptr, b, &len), 38);
    EXPECT_EQ(hex2bin("00", nullptr, &len), 38);
    EXPECT_EQ(hex2bin("00", b, nullptr), 38);
    EXPECT_EQ(bin2hex(nullptr, 1, h, &len), 38);
    EXPECT_EQ(bin2hex(b, 1, nullptr, &len), 38);
    EXPECT_EQ(bin2hex(b, 1, h, nullptr), 38);
    EXPECT_EQ(b2h(1, nullptr), 38);
    auto codes = drainErrors();
    EXPECT_EQ(codes.size(), 7u);
    for (int c : codes) EXPECT_EQ(c, 38);
}

// ---- Base64 ----

struct B64Vector {
    std::string raw, text;
};
// Raw and Base64 text pairs covering each padding case: lengths 0 to 6 give no '=', two or one,
// plus a case with bytes outside ASCII.
const B64Vector kB64[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
    {std::string("\x00\xFF\xFE", 3), "AP/+"},
};

std::string sequence(size_t n) {
    std::string s;
    // A deterministic byte pattern, i*37+11 modulo 256, so round trips cover many byte values
    // without a fixed file.
    for (size_t i = 0; i < n; i++) s += static_cast<char>((i * 37 + 11) & 0xFF);
    return s;
}

TEST(ConvertBase64, EncodeVectors) {
    for (const B64Vector& v : kB64) {
        unsigned char buf[64];
        int len = sizeof(buf);
        // encode returns the text length, also stores it in len, and writes a terminator after it.
        EXPECT_EQ(encode(reinterpret_cast<const unsigned char*>(v.raw.data()), static_cast<int>(v.raw.size()), buf,
                         &len),
                  static_cast<int>(v.text.size()));
        EXPECT_EQ(len, static_cast<int>(v.text.size()));
        EXPECT_EQ(bytes(buf, static_cast<size_t>(len)), v.text);
        EXPECT_EQ(buf[len], 0);
    }
}

TEST(ConvertBase64, EncodeBreaksLinesButDropsTheLastLineFeed) {
    std::string raw = sequence(100);  // 136 characters: 64 + 64 + 8
    std::vector<unsigned char> buf(200);
    int len = static_cast<int>(buf.size());
    // 138 is those 136 characters plus two line feeds. The first is at index 64; the next 64
    // characters fill 65 to 128, so the second is at 129. No line feed follows the last 8.
    ASSERT_EQ(encode(reinterpret_cast<const unsigned char*>(raw.data()), 100, buf.data(), &len), 138);
    std::string text = bytes(buf.data(), static_cast<size_t>(len));
    EXPECT_EQ(text[64], '\n');
    EXPECT_EQ(text[129], '\n');
    EXPECT_NE(text.back(), '\n');

    // 96 bytes fill exactly two lines.
    len = static_cast<int>(buf.size());
    // 96 bytes give 128 characters. Only the break between the two lines is written, 129 bytes in
    // all, with the terminator at 129.
    ASSERT_EQ(encode(reinterpret_cast<const unsigned char*>(raw.data()), 96, buf.data(), &len), 129);
    EXPECT_EQ(buf[64], '\n');
    EXPECT_EQ(buf[129], 0);
    EXPECT_NE(buf[128], '\n');
}

TEST(ConvertBase64, EncodeRefusesASmallTarget) {
    // "YWJj" needs 5 bytes with its terminator.
    Guarded g(4);
    int len = 4;
    // A refused target returns -1 with len 0 and code 5, while a null input returns 38.
    EXPECT_EQ(encode(reinterpret_cast<const unsigned char*>("abc"), 3, g.data(), &len), -1);
    EXPECT_EQ(len, 0);
    EXPECT_TRUE(g.guardIntact());
    EXPECT_TRUE(contains(drainErrors(), 5));
    len = 4;
    EXPECT_EQ(encode(nullptr, 3, g.data(), &len), 38);
    drainErrors();
}

TEST(ConvertBase64, DecodeVectors) {
    for (const B64Vector& v : kB64) {
        unsigned char buf[64];
        int len = sizeof(buf);
        int rc = decode(reinterpret_cast<const unsigned char*>(v.text.data()), static_cast<int>(v.text.size()), buf,
                        &len);
        // decode returns 1 on success, not 0, and len holds the number of raw bytes.
        EXPECT_EQ(rc, 1) << v.text;
        EXPECT_EQ(bytes(buf, static_cast<size_t>(len)), v.raw) << v.text;
    }
}

TEST(ConvertBase64, DecodeLongTextWithOrWithoutLineBreaks) {
    // 75 bytes give exactly 100 characters, one break after 64, so all three forms hold the same
    // data.
    std::string raw = sequence(75);  // 100 characters
    unsigned char enc[200];
    int elen = sizeof(enc);
    ASSERT_GT(encode(reinterpret_cast<const unsigned char*>(raw.data()), 75, enc, &elen), 0);
    std::string broken = bytes(enc, static_cast<size_t>(elen));
    std::string flat;
    for (char c : broken)
        if (c != '\n') flat += c;
    ASSERT_EQ(flat.size(), 100u);
    std::string crlf = flat.substr(0, 64) + "\r\n" + flat.substr(64);
    // decode accepts the text with LF breaks, without breaks, and with a CRLF break.
    for (const std::string& text : {broken, flat, crlf}) {
        unsigned char out[100];
        int len = sizeof(out);
        EXPECT_EQ(decode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), out,
                         &len),
                  1);
        EXPECT_EQ(bytes(out, static_cast<size_t>(len)), raw);
    }
}

TEST(ConvertBase64, DecodeBadInput) {
    // decode refuses characters outside the alphabet, a length that is not a multiple of 4, data
    // after padding, and a control byte. Each returns -1 with len 0, writes nothing past the
    // capacity, and records code 130.
    const char* bad[] = {"!!!!", "YWJ", "Y", "Zg==Zg==x", "YW*j", "Zm9v\x01Yg=="};
    for (const char* t : bad) {
        Guarded g(32);
        int len = 32;
        EXPECT_EQ(decode(reinterpret_cast<const unsigned char*>(t), static_cast<int>(std::strlen(t)), g.data(), &len),
                  -1)
            << t;
        EXPECT_EQ(len, 0) << t;
        EXPECT_TRUE(g.guardIntact());
        EXPECT_TRUE(contains(drainErrors(), 130)) << t;
    }
}

TEST(ConvertBase64, DecodeRefusesASmallTarget) {
    std::string raw = sequence(100);
    TessarkMemBuf src{const_cast<char*>(raw.data()), 100}, text{nullptr, 0};
    ASSERT_EQ(tsrkEncodeBase64(&src, &text), 0);
    // 100 raw bytes need capacity 100; every smaller capacity, 99 included, fails with code 5
    // before writing.
    for (size_t cap : {0u, 1u, 48u, 99u}) {
        Guarded g(cap);
        int len = static_cast<int>(cap);
        EXPECT_EQ(decode(static_cast<unsigned char*>(text.pMem), static_cast<int>(text.nLen), g.data(), &len), -1);
        EXPECT_EQ(len, 0);
        EXPECT_TRUE(g.guardIntact()) << cap;
        EXPECT_TRUE(contains(drainErrors(), 5)) << cap;
    }
    Guarded g(100);
    int len = 100;
    // decode accepts text from tsrkEncodeBase64, including its final line feed, and fills exactly
    // the 100 bytes.
    EXPECT_EQ(decode(static_cast<unsigned char*>(text.pMem), static_cast<int>(text.nLen), g.data(), &len), 1);
    EXPECT_EQ(bytes(g.data(), 100), raw);
    EXPECT_TRUE(g.guardIntact());
    tsrkMemBuf_free(&text);
}

TEST(ConvertBase64, BreakToLinesOf64) {
    std::string raw(130, 'Q');
    // A line feed follows each full 64 characters except at the very end. 130 characters give 64,
    // LF, 64, LF, 2, while 128 give no trailing LF.
    char* r = breakToLinesOf64(raw.c_str(), 130);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), std::string(64, 'Q') + "\n" + std::string(64, 'Q') + "\nQQ");
    freeLibMem(r);
    r = breakToLinesOf64(raw.c_str(), 128);
    EXPECT_EQ(std::string(r), std::string(64, 'Q') + "\n" + std::string(64, 'Q'));
    freeLibMem(r);
    r = breakToLinesOf64("", 0);
    EXPECT_STREQ(r, "");
    freeLibMem(r);
    // isb64char accepts the alphabet plus '=' and rejects whitespace, URL-safe characters and
    // bytes above 0x7F.
    for (char c : std::string("AZaz09+/=")) EXPECT_EQ(isb64char(c), 1) << c;
    for (char c : std::string(" \n\r-_.!\x80")) EXPECT_EQ(isb64char(c), 0) << c;
}

TEST(ConvertBase64, MemBufVectors) {
    for (const B64Vector& v : kB64) {
        TessarkMemBuf src{const_cast<char*>(v.raw.data()), static_cast<long>(v.raw.size())}, enc{nullptr, 0};
        ASSERT_EQ(tsrkEncodeBase64(&src, &enc), 0);
        // tsrkEncodeBase64 ends non-empty text with a line feed, unlike encode, and gives empty
        // text for empty input.
        std::string expected = v.text.empty() ? "" : v.text + "\n";
        EXPECT_EQ(bytes(enc.pMem, static_cast<size_t>(enc.nLen)), expected);
        // The memory holds a terminator one byte past nLen in both results.
        EXPECT_EQ(static_cast<char*>(enc.pMem)[enc.nLen], 0);
        TessarkMemBuf dec{nullptr, 0};
        ASSERT_EQ(tsrkDecodeBase64(&enc, &dec), 0);
        EXPECT_EQ(bytes(dec.pMem, static_cast<size_t>(dec.nLen)), v.raw);
        EXPECT_EQ(static_cast<char*>(dec.pMem)[dec.nLen], 0);
        tsrkMemBuf_free(&enc);
        tsrkMemBuf_free(&dec);
    }
    TessarkMemBuf src{const_cast<char*>("abc"), 3}, enc{nullptr, 0};
    ASSERT_EQ(tsrkEncodeBase64(&src, &enc), 0);
    // "YWJj" plus the final line feed is 5.
    EXPECT_EQ(enc.nLen, 5);
    tsrkMemBuf_free(&enc);
}

TEST(ConvertBase64, MemBufDecodeSkipsWhitespaceAnywhere) {
    const char* texts[] = {"Zm9vYmFy", "Zm9v\r\nYmFy\r\n", " Z m9v\tYm\nFy ", "\n\nZm9vYmFy", "Zm9vYmFy\r"};
    for (const char* t : texts) {
        TessarkMemBuf dec{nullptr, 0};
        // Length -1 reads up to the terminator. Spaces, tabs, CR and LF are skipped wherever they
        // stand.
        ASSERT_EQ(tsrkDecodeBase64Data(t, -1, &dec), 0) << t;
        EXPECT_EQ(bytes(dec.pMem, static_cast<size_t>(dec.nLen)), "foobar") << t;
        tsrkMemBuf_free(&dec);
    }
    // Only the given number of bytes is read.
    TessarkMemBuf dec{nullptr, 0};
    // Length 8 reads only "Zm9vYmFy", so the trailing "ZZZZ" is ignored.
    ASSERT_EQ(tsrkDecodeBase64Data("Zm9vYmFyZZZZ", 8, &dec), 0);
    EXPECT_EQ(bytes(dec.pMem, static_cast<size_t>(dec.nLen)), "foobar");
    tsrkMemBuf_free(&dec);
}

TEST(ConvertBase64, MemBufRoundTripOfEverySize) {
    // Sizes sit on either side of the 3-byte group boundary and of 48 and 96 bytes, where output
    // lines of 64 characters fill exactly. 70000 is a large input.
    for (size_t n : {1u, 2u, 3u, 47u, 48u, 49u, 95u, 96u, 97u, 1000u, 70000u}) {
        std::string raw = sequence(n);
        TessarkMemBuf src{const_cast<char*>(raw.data()), static_cast<long>(n)}, enc{nullptr, 0}, dec{nullptr, 0};
        ASSERT_EQ(tsrkEncodeBase64(&src, &enc), 0) << n;
        const char* t = static_cast<const char*>(enc.pMem);
        // Lines of 64 characters, each ended by a line feed.
        for (long i = 0; i < enc.nLen; i++)
            if ((i + 1) % 65 == 0) {
                // Every 65th character, index 64, 129 and so on, is a line feed, and the text also
                // ends with one.
                ASSERT_EQ(t[i], '\n') << n << " at " << i;
            }
        EXPECT_EQ(t[enc.nLen - 1], '\n');
        ASSERT_EQ(tsrkDecodeBase64(&enc, &dec), 0) << n;
        EXPECT_EQ(bytes(dec.pMem, static_cast<size_t>(dec.nLen)), raw) << n;

        // The caller-buffer pair gives the same text without the last line feed.
        std::vector<unsigned char> buf(static_cast<size_t>(enc.nLen) + 1);
        // One byte more than enc.nLen leaves room for encode's terminator. encode gives enc.nLen -
        // 1 characters, the same text minus the final line feed.
        int len = static_cast<int>(buf.size());
        ASSERT_EQ(encode(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(n), buf.data(), &len),
                  enc.nLen - 1);
        EXPECT_EQ(bytes(buf.data(), static_cast<size_t>(len)), std::string(t, static_cast<size_t>(enc.nLen - 1)));
        std::vector<unsigned char> out(n);
        int olen = static_cast<int>(n);
        // decode needs only n bytes for n raw bytes, so the exact size is enough.
        ASSERT_EQ(decode(buf.data(), len, out.data(), &olen), 1) << n;
        EXPECT_EQ(bytes(out.data(), static_cast<size_t>(olen)), raw) << n;
        tsrkMemBuf_free(&enc);
        tsrkMemBuf_free(&dec);
    }
}

TEST(ConvertBase64, MemBufBadInput) {
    const char* bad[] = {"Zm9vY", "Zg==Zg", "Z", "=Zm9"};
    for (const char* t : bad) {
        TessarkMemBuf dec{nullptr, 0};
        // Incomplete groups, data after padding, or leading padding return 130. A terminated
        // buffer of at most the input length is still allocated and must be freed.
        EXPECT_EQ(tsrkDecodeBase64Data(t, -1, &dec), 130) << t;
        ASSERT_NE(dec.pMem, nullptr);
        EXPECT_LE(dec.nLen, static_cast<long>(std::strlen(t)));
        EXPECT_EQ(static_cast<char*>(dec.pMem)[dec.nLen], 0);
        EXPECT_TRUE(contains(drainErrors(), 130)) << t;
        tsrkMemBuf_free(&dec);
    }
    // Characters outside the alphabet are skipped, not errors.
    TessarkMemBuf dec{nullptr, 0};
    // Unlike decode, tsrkDecodeBase64Data skips '-', '_' and '!' as it skips whitespace.
    EXPECT_EQ(tsrkDecodeBase64Data("Zm9v-Ym_Fy!", -1, &dec), 0);
    EXPECT_EQ(bytes(dec.pMem, static_cast<size_t>(dec.nLen)), "foobar");
    tsrkMemBuf_free(&dec);

    TessarkMemBuf empty{nullptr, 0};
    // Missing source, destination or input text gives 38.
    EXPECT_EQ(tsrkDecodeBase64(nullptr, &dec), 38);
    EXPECT_EQ(tsrkDecodeBase64(&empty, nullptr), 38);
    EXPECT_EQ(tsrkEncodeBase64(nullptr, &dec), 38);
    EXPECT_EQ(tsrkDecodeBase64Data(nullptr, 3, &dec), 38);
    // A non-zero length with null memory is refused with 38, and the destination keeps a null
    // pointer.
    TessarkMemBuf broken{nullptr, 5};
    EXPECT_EQ(tsrkDecodeBase64(&broken, &dec), 38);
    EXPECT_EQ(dec.pMem, nullptr);
    drainErrors();
}

}  // namespace
