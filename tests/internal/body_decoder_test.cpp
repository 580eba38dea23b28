// The one decoder of data file bodies (decodeBase64Piece) against OpenSSL's
// EVP decoder handed the body one line of 64 characters at a time, the way
// every reader decoded bodies before the decoder became table-driven: the
// same bytes, the same verdict and the same bytes handed out before a
// failure, for well-formed bodies of every length 0 to 1000, for bodies
// with padding ending a line in the middle, and for random text made of
// Base64 characters, "=", white space and a few strangers, fed in pieces
// of every size.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <tessark/TessarkError.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "read/SaxShared.h"

namespace {

struct EncodeCtxFree {
    void operator()(EVP_ENCODE_CTX* c) const { EVP_ENCODE_CTX_free(c); }
};
using EncodeCtx = std::unique_ptr<EVP_ENCODE_CTX, EncodeCtxFree>;

struct Outcome {
    bool ok = false;
    std::string bytes;  // handed out (before the failure, when it failed)
    bool operator==(const Outcome& o) const { return ok == o.ok && bytes == o.bytes; }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << (o.ok ? "ok, " : "failed, ") << o.bytes.size() << " bytes";
}

// The oracle: white space skipped, only Base64 characters taken, each line
// of 64 characters (and the last, shorter one) handed to EVP_DecodeUpdate
// with a line feed, then EVP_DecodeFinal.
Outcome oracle(const std::string& text) {
    Outcome r;
    EncodeCtx ctx(EVP_ENCODE_CTX_new());
    EVP_DecodeInit(ctx.get());
    char line[66];
    int pos = 0;
    auto decodeLine = [&]() {
        unsigned char out[70];
        int outl = 0;
        line[pos] = '\n';
        if (EVP_DecodeUpdate(ctx.get(), out, &outl, reinterpret_cast<unsigned char*>(line), pos + 1) < 0) return false;
        pos = 0;
        r.bytes.append(reinterpret_cast<char*>(out), static_cast<size_t>(outl));
        return true;
    };
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        const bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                         c == '/' || c == '=';
        if (!b64) return r;
        line[pos++] = c;
        if (pos == 64 && !decodeLine()) return r;
    }
    if (pos > 0 && !decodeLine()) return r;
    unsigned char out[70];
    int outl = 0;
    if (EVP_DecodeFinal(ctx.get(), out, &outl) < 0) return r;
    r.bytes.append(reinterpret_cast<char*>(out), static_cast<size_t>(outl));
    r.ok = true;
    return r;
}

// The library's decoder, the text fed in pieces of 1 to maxPiece characters
// (without a sink when `checkOnly`: then only the verdict counts).
Outcome ours(const std::string& text, std::mt19937& rng, size_t maxPiece, bool checkOnly = false) {
    Outcome r;
    EncodeCtx ctx(EVP_ENCODE_CTX_new());
    char line[66];
    int pos = 0;
    std::function<int(const unsigned char*, int)> sink;
    if (!checkOnly)
        sink = [&r](const unsigned char* d, int n) {
            r.bytes.append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
            return ERR_OK;
        };
    clearErrors();
    size_t at = 0;
    int err = ERR_OK;
    do {
        const size_t piece = std::min(text.size() - at, std::uniform_int_distribution<size_t>(1, maxPiece)(rng));
        const bool last = at + piece == text.size();
        err = tessark::sax::decodeBase64Piece(ctx.get(), line, pos, text.data() + at, static_cast<int>(piece), last,
                                              sink);
        at += piece;
    } while (err == ERR_OK && at < text.size());
    if (err == ERR_OK && text.empty())
        err = tessark::sax::decodeBase64Piece(ctx.get(), line, pos, nullptr, 0, true, sink);
    if (err != ERR_OK) {
        EXPECT_EQ(err, ERR_INVALID_PARAMETER);
    }
    clearErrors();
    r.ok = err == ERR_OK;
    return r;
}

std::string encodeLines(const std::string& data) {
    std::string out(data.size() / 48 * 65 + 100, '\0');
    EncodeCtx ctx(EVP_ENCODE_CTX_new());
    EVP_EncodeInit(ctx.get());
    int len = 0, fin = 0;
    EVP_EncodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    EVP_EncodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(&out[static_cast<size_t>(len)]), &fin);
    out.resize(static_cast<size_t>(len + fin));
    return out;
}

std::string randomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

TEST(BodyDecoder, WellFormedBodiesOfEveryLengthDecodeToTheirBytes) {
    std::mt19937 rng(18);
    for (size_t n = 0; n <= 1000; n++) {
        const std::string data = randomBytes(rng, n);
        std::string text = encodeLines(data);
        // As the writer stores it, and with CRLF line ends and indentation.
        for (const std::string& t : {text, [&] {
                                         std::string u;
                                         for (char c : text) u += c == '\n' ? std::string("\r\n  ") : std::string(1, c);
                                         return u;
                                     }()}) {
            const Outcome want = oracle(t);
            ASSERT_TRUE(want.ok) << n;
            ASSERT_EQ(want.bytes, data) << n;
            ASSERT_EQ(ours(t, rng, 1 + n % 300), want) << n;
        }
    }
}

TEST(BodyDecoder, LargeBodyInLargePieces) {
    std::mt19937 rng(7);
    const std::string data = randomBytes(rng, (1 << 20) + 17);
    const std::string text = encodeLines(data);
    const Outcome got = ours(text, rng, 300000);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.bytes, data);
}

TEST(BodyDecoder, PaddingMayEndAnyLineAsTheLineDecoderAllows) {
    // Lines that end in "=" or "==" and go on: OpenSSL's decoder, given a
    // line at a time, takes them; so does ours, with the same bytes.
    std::mt19937 rng(3);
    for (const char* tail : {"QQ==", "QUE=", "Q===", "QQ=A", "=QQA", "QQ", "QUE", "Q"}) {
        for (int lines = 1; lines <= 3; lines++) {
            std::string text;
            for (int l = 0; l < lines; l++) {
                text += encodeLines(randomBytes(rng, 45)).substr(0, 60);
                text += tail;
                text += "\n";
            }
            text += encodeLines(randomBytes(rng, 10));
            const Outcome want = oracle(text);
            EXPECT_EQ(ours(text, rng, 7), want) << tail << " x" << lines;
            EXPECT_EQ(ours(text, rng, 1000), want) << tail << " x" << lines;
        }
    }
}

TEST(BodyDecoder, RandomTextGetsTheOraclesVerdictAndBytes) {
    std::mt19937 rng(1818);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string others = std::string("= \t\r\n-*<&.\x80", 11) + std::string(1, '\0');
    auto any = [&](const std::string& from) { return from[rng() % from.size()]; };
    int failures = 0;
    const int rounds = 20000;
    for (int round = 0; round < rounds; round++) {
        std::string text;
        if (round % 2 == 0) {
            // A well-formed body with up to three characters inserted,
            // replaced or removed.
            text = encodeLines(randomBytes(rng, rng() % 300));
            for (unsigned k = static_cast<unsigned>(rng() % 4); k > 0 && !text.empty(); k--) {
                const size_t at = rng() % text.size();
                const unsigned op = static_cast<unsigned>(rng() % 3);
                if (op == 0)
                    text.insert(at, 1, any(others));
                else if (op == 1)
                    text[at] = rng() % 2 ? any(others) : any(alphabet);
                else
                    text.erase(at, 1);
            }
        } else {
            // Mostly Base64, with "=", white space and strangers at rates
            // that vary by round.
            const size_t n = std::uniform_int_distribution<size_t>(0, 400)(rng);
            const unsigned padRate = static_cast<unsigned>(rng() % 200), spaceRate = static_cast<unsigned>(rng() % 40),
                           strangeRate = static_cast<unsigned>(rng() % 3000);
            for (size_t i = 0; i < n; i++) {
                const unsigned r = static_cast<unsigned>(rng() % 10000);
                if (r < padRate)
                    text += '=';
                else if (r < padRate + spaceRate * 10)
                    text += " \t\r\n"[rng() % 4];
                else if (r < padRate + spaceRate * 10 + strangeRate / 10)
                    text += any(others);
                else
                    text += any(alphabet);
            }
        }
        const Outcome want = oracle(text);
        failures += want.ok ? 0 : 1;
        ASSERT_EQ(ours(text, rng, 1 + rng() % 200), want) << round << ": " << text;
        ASSERT_EQ(ours(text, rng, 1 + rng() % 200, true).ok, want.ok) << round << ": " << text;
    }
    // Both verdicts were exercised.
    EXPECT_GT(failures, rounds / 10);
    EXPECT_LT(failures, rounds * 9 / 10);
}

}  // namespace

namespace {

// The bulk checks of body text agree with the character tests for every
// byte value, at every place of strings of every length up to 40.
TEST(BodyDecoder, BulkChecksAgreeWithTheCharacterTests) {
    using namespace tessark::sax;
    for (int v = 0; v < 256; v++) {
        const char c = static_cast<char>(v);
        const bool text = isBase64Char(c) || isXmlSpace(c);
        for (size_t len = 1; len <= 40; len++) {
            for (size_t at = 0; at < len; at++) {
                std::string s(len, 'Q');
                s[at] = c;
                ASSERT_EQ(base64TextOnly(s.data(), s.size()), text) << v << " " << len << " " << at;
                ASSERT_EQ(plainBodyText(s.data(), s.size()), text && c != '\r') << v << " " << len << " " << at;
            }
        }
    }
    EXPECT_TRUE(base64TextOnly("", 0));
    EXPECT_TRUE(plainBodyText("", 0));
}

}  // namespace

namespace {

// The reader's one-pass check of a plain chunk (checkPlainBodyText) against
// the two checks it stands in for, plainBodyText and decodeBase64Piece
// without a sink: the same verdict for every piece of well-formed, slightly
// damaged and random bodies, the same state after a piece it takes, and the
// state untouched by a piece it refuses.
TEST(BodyDecoder, OnePassCheckOfAPlainChunkIsBothChecks) {
    using namespace tessark::sax;
    std::mt19937 rng(4711);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string others = "= \t\r\n*<&";
    EncodeCtx ctx(EVP_ENCODE_CTX_new());
    int refusedPieces = 0, takenPieces = 0;
    for (int round = 0; round < 3000; round++) {
        std::string text = encodeLines(randomBytes(rng, rng() % 2000));
        if (round % 3 == 1) {
            // Lines joined or split, and "=" or a stranger in a few places.
            for (unsigned k = 1 + static_cast<unsigned>(rng() % 3); k > 0 && !text.empty(); k--)
                text[rng() % text.size()] = rng() % 2 ? others[rng() % others.size()] : alphabet[rng() % 64];
        } else if (round % 3 == 2) {
            for (char& c : text)
                if (rng() % 50 == 0) c = rng() % 4 ? alphabet[rng() % 64] : others[rng() % others.size()];
        }
        char refLine[66], line[66];
        int refPos = 0, pos = 0;
        size_t at = 0;
        while (at < text.size()) {
            const size_t piece = std::min(text.size() - at, std::uniform_int_distribution<size_t>(1, 400)(rng));
            const char* p = text.data() + at;
            at += piece;
            const int posBefore = pos;
            const std::string lineBefore(line, static_cast<size_t>(pos));
            const bool got = checkPlainBodyText(line, pos, p, piece);
            bool want = plainBodyText(p, piece);
            if (want)
                want = decodeBase64Piece(ctx.get(), refLine, refPos, p, static_cast<int>(piece), false, nullptr) ==
                       ERR_OK;
            clearErrors();
            ASSERT_EQ(got, want) << round << " piece at " << at - piece << ": " << text;
            if (!got) {
                ASSERT_EQ(pos, posBefore);
                ASSERT_EQ(std::string(line, static_cast<size_t>(pos)), lineBefore);
                refusedPieces++;
                break;
            }
            ASSERT_EQ(pos, refPos);
            ASSERT_EQ(std::string(line, static_cast<size_t>(pos)), std::string(refLine, static_cast<size_t>(refPos)));
            takenPieces++;
        }
    }
    EXPECT_GT(refusedPieces, 300);
    EXPECT_GT(takenPieces, 3000);
}

}  // namespace
