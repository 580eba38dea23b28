// The streaming Base64 codec of the bulk paths against OpenSSL's EVP codec:
// the same text for every length from 0 to 1000 and for a large buffer, fed
// in pieces of every kind, and the same verdict on malformed text.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/Base64.h"

namespace {

using tessark::Base64Decoder;
using tessark::Base64LineEncoder;

// Deleter that lets std::unique_ptr release an EVP_ENCODE_CTX; the same context type serves both
// OpenSSL's encoder and decoder below.
struct EncodeCtxFree {
    void operator()(EVP_ENCODE_CTX* c) const { EVP_ENCODE_CTX_free(c); }
};
using EncodeCtx = std::unique_ptr<EVP_ENCODE_CTX, EncodeCtxFree>;

// The reference encoding. It hands OpenSSL the whole input in one update call, so its line breaks
// are the ones the streaming encoder must reproduce.
std::string evpEncode(const std::vector<unsigned char>& data) {
    EncodeCtx ctx(EVP_ENCODE_CTX_new());
    EVP_EncodeInit(ctx.get());
    // EVP writes 65 characters (64 plus a line feed) for each 48 input bytes, and the 200 spare
    // bytes hold the short last line. For 100 bytes that is 2*65+200 = 330 reserved, against 130 +
    // 9 written.
    std::string out(data.size() / 48 * 65 + 200, '\0');
    int len = 0, total = 0;
    // An empty input "fails" (0) and writes nothing.
    EXPECT_EQ(EVP_EncodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &len, data.data(),
                               static_cast<int>(data.size())),
              data.empty() ? 0 : 1);
    total = len;
    // Final output goes right after the update output, so it is written at offset `total`.
    EVP_EncodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(&out[static_cast<size_t>(total)]), &len);
    // Trims the buffer to the bytes EVP actually wrote.
    out.resize(static_cast<size_t>(total + len));
    return out;
}

// EVP's decoder given the whole text in one call: success and the bytes.
bool evpDecode(const std::string& text, std::string& out) {
    EncodeCtx ctx(EVP_ENCODE_CTX_new());
    EVP_DecodeInit(ctx.get());
    // Decoded bytes never outnumber the text's characters, so text length plus slack is room
    // enough.
    out.assign(text.size() + 80, '\0');
    int len = 0, fin = 0;
    // A negative result from update or final means EVP rejected the text.
    if (EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &len,
                         reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) < 0)
        return false;
    if (EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(&out[static_cast<size_t>(len)]), &fin) < 0)
        return false;
    out.resize(static_cast<size_t>(len + fin));
    return true;
}

// Ours, fed in pieces whose sizes come from `rng` (1 to `maxPiece`).
std::string ourEncode(const std::vector<unsigned char>& data, std::mt19937& rng, size_t maxPiece) {
    Base64LineEncoder enc;
    std::string out;
    size_t at = 0;
    while (at < data.size()) {
        // Each piece size is drawn from 1 to maxPiece, and the next line clamps it to what is
        // left, so the last piece is usually shorter.
        size_t n = std::uniform_int_distribution<size_t>(1, maxPiece)(rng);
        if (n > data.size() - at) n = data.size() - at;
        // The buffer is sized by the encoder's own per-update bound, then cut down to the count
        // update returns.
        std::string buf(Base64LineEncoder::maxUpdateOutput(n), '\0');
        buf.resize(enc.update(data.data() + at, n, &buf[0]));
        out += buf;
        at += n;
    }
    // Whatever the encoder still holds (a partial group and the last line end) comes out at
    // finish, within kMaxFinishOutput.
    std::string last(Base64LineEncoder::kMaxFinishOutput, '\0');
    last.resize(enc.finish(&last[0]));
    return out + last;
}

bool ourDecode(const std::string& text, std::mt19937& rng, size_t maxPiece, std::string& out,
               bool skipWhiteSpace = false) {
    // Built with skipWhiteSpace false, the decoder refuses line feeds, as the last check of the
    // first test shows.
    Base64Decoder dec(skipWhiteSpace);
    out.clear();
    size_t at = 0;
    while (at < text.size()) {
        size_t n = std::uniform_int_distribution<size_t>(1, maxPiece)(rng);
        if (n > text.size() - at) n = text.size() - at;
        std::string buf(Base64Decoder::maxUpdateOutput(n), '\0');
        size_t got = 0;
        // A refused piece ends the run at once; the bytes in `out` so far are left as they are.
        if (!dec.update(text.data() + at, n, reinterpret_cast<unsigned char*>(&buf[0]), &got)) return false;
        // Checks the bound the buffer was sized by, for every piece.
        EXPECT_LE(got, Base64Decoder::maxUpdateOutput(n));
        out.append(buf.data(), got);
        at += n;
    }
    // The finish verdict decides acceptance of text that every update took, such as a trailing
    // incomplete group.
    return dec.finish();
}

// Strips EVP's line feeds so the text suits a decoder that does not skip white space.
std::string withoutLineFeeds(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
    return s;
}

std::vector<unsigned char> randomBytes(std::mt19937& rng, size_t n) {
    std::vector<unsigned char> v(n);
    // Each byte is the low eight bits of one generator draw.
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
}

TEST(Base64Stream, EveryLengthUpTo1000EncodesAndDecodesAsOpenSsl) {
    std::mt19937 rng(20261213);
    for (size_t len = 0; len <= 1000; len++) {
        const auto data = randomBytes(rng, len);
        const std::string expected = evpEncode(data);
        // Piece sizes 1, 7, 48 (EVP's input per line) and 1000, which can cover the whole input in
        // one update. The shared generator varies the actual cuts from call to call.
        for (size_t piece : {size_t(1), size_t(7), size_t(48), size_t(1000)}) {
            ASSERT_EQ(ourEncode(data, rng, piece), expected) << "length " << len << ", pieces up to " << piece;
            std::string decoded, evp;
            const std::string text = withoutLineFeeds(expected);
            ASSERT_TRUE(ourDecode(text, rng, piece, decoded)) << "length " << len;
            ASSERT_TRUE(evpDecode(text, evp));
            ASSERT_EQ(decoded, evp) << "length " << len;
            ASSERT_EQ(decoded, std::string(data.begin(), data.end()));
            // With its line feeds (and a carriage return and blanks), skipping white space.
            std::string spaced = " " + expected;
            // A blank leads, and CR, LF, blank and tab go in at the middle. For 3 bytes the
            // expected text "XXXX\n" becomes 6 characters, with the insert at offset 3.
            spaced.insert(spaced.size() / 2, "\r\n \t");
            ASSERT_TRUE(ourDecode(spaced, rng, piece, decoded, true)) << "length " << len;
            ASSERT_EQ(decoded, evp) << "length " << len;
            // A trailing '*' is not white space and must be refused even when skipping.
            ASSERT_FALSE(ourDecode(spaced + "*", rng, piece, decoded, true));
            // At length 0 the expected text is empty, with no line feed to refuse.
            if (!expected.empty()) {
                ASSERT_FALSE(ourDecode(expected, rng, piece, decoded)) << "white space not skipped";
            }
        }
    }
}

TEST(Base64Stream, LargeBufferEncodesAndDecodesAsOpenSsl) {
    std::mt19937 rng(7);
    // 48 MiB is a whole number of 48-byte lines, and the 17 extra bytes leave a short last line
    // ending in one '=' (17 mod 3 is 2).
    const auto data = randomBytes(rng, 48 * 1024 * 1024 + 17);
    const std::string expected = evpEncode(data);
    ASSERT_EQ(ourEncode(data, rng, 3 * 1024 * 1024), expected);
    const std::string text = withoutLineFeeds(expected);
    std::string decoded;
    ASSERT_TRUE(ourDecode(text, rng, 5 * 1024 * 1024, decoded));
    // Compared with == so that a mismatch does not make gtest print both 48 MiB strings.
    ASSERT_TRUE(decoded == std::string(data.begin(), data.end()));
}

// Short texts over a few characters, padding among them: ours accepts exactly
// what OpenSSL accepts in one call, and yields the same bytes.
TEST(Base64Stream, MalformedTextGetsOpenSslsVerdict) {
    std::mt19937 rng(99);
    // Four Base64 characters, '=' twice so that padding comes up often, and '*' as a character
    // outside the alphabet.
    const char chars[] = {'A', 'Q', 'w', '/', '=', '=', '*'};
    for (int round = 0; round < 200000; round++) {
        // Lengths 0 to 13 cover up to three full groups plus any remainder.
        const size_t len = std::uniform_int_distribution<size_t>(0, 13)(rng);
        std::string text;
        for (size_t i = 0; i < len; i++) text += chars[std::uniform_int_distribution<int>(0, 6)(rng)];
        std::string evp, ours;
        const bool evpOk = evpDecode(text, evp);
        // Each round draws its own maximum piece size, from 1 to 5.
        const bool ourOk = ourDecode(text, rng, 1 + rng() % 5, ours);
        ASSERT_EQ(ourOk, evpOk) << "text '" << text << "'";
        if (ourOk) {
            ASSERT_EQ(ours, evp) << "text '" << text << "'";
        }
    }
}

TEST(Base64Stream, DecoderStaysFailed) {
    Base64Decoder dec;
    unsigned char out[16];
    size_t got = 0;
    // "YW==" is one group with two padding characters and yields one byte.
    EXPECT_TRUE(dec.update("YW==", 4, out, &got));
    EXPECT_EQ(got, 1u);
    EXPECT_TRUE(dec.finish());
    // After padding has ended the data, further text is refused.
    EXPECT_FALSE(dec.update("YWJj", 4, out, &got));  // data after the padding
    EXPECT_TRUE(dec.failed());
    // Once failed, the decoder refuses even well-formed text, and finish reports the failure too.
    EXPECT_FALSE(dec.update("YWJj", 4, out, &got));
    EXPECT_FALSE(dec.finish());
}

}  // namespace
