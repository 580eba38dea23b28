// SHA-1 on a second thread against the one-thread digest: the same 20 bytes
// for random data of many lengths around the block size, handed over in
// pieces of every kind (single bytes, pieces larger than a block, random
// splits), for a fresh digest and for one continued from a context the
// caller started; and a clean stop (no hang, no digest) when the caller
// gives up early, whether the thread is busy or the blocks are all full.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/Sha1.h"
#include "internal/Sha1Worker.h"

namespace {

std::string hex(const unsigned char* d) {
    static const char* const kDigits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < tessark::kSha1Len; i++) {
        s += kDigits[d[i] >> 4];
        s += kDigits[d[i] & 15];
    }
    return s;
}

std::string oneThread(const std::vector<unsigned char>& data) {
    unsigned char d[tessark::kSha1Len];
    EXPECT_TRUE(tessark::sha1Bytes(data.data(), data.size(), d));
    return hex(d);
}

std::vector<unsigned char> randomBytes(std::mt19937& rng, size_t n) {
    std::vector<unsigned char> v(n);
    for (auto& c : v) c = static_cast<unsigned char>(rng());
    return v;
}

// Feeds `data` in pieces whose sizes `next` picks.
template <class Next>
bool feed(tessark::Sha1Worker& w, const std::vector<unsigned char>& data, Next next) {
    size_t i = 0;
    while (i < data.size()) {
        size_t n = next();
        if (n > data.size() - i) n = data.size() - i;
        if (!w.update(data.data() + i, n)) return false;
        i += n;
    }
    return true;
}

struct Split {
    const char* name;
    size_t blockSize, blocks;
};

TEST(Sha1Worker, SameDigestAsOneThreadForEveryLengthAndSplit) {
    const Split kSplits[] = {{"tiny blocks", 64, 2}, {"odd blocks", 1000, 3}, {"default blocks", 0, 0}};
    std::mt19937 rng(1812);
    for (const Split& s : kSplits) {
        const size_t block = s.blockSize ? s.blockSize : tessark::Sha1Worker::kDefaultBlockSize;
        const size_t blocks = s.blocks ? s.blocks : tessark::Sha1Worker::kDefaultBlocks;
        // Lengths around one block and around the whole ring of blocks.
        std::vector<size_t> lengths = {0, 1, 55, 56, 63, 64, 65, block - 1, block, block + 1, 2 * block,
                                       blocks * block - 1, blocks * block, blocks * block + 1, 5 * block + 17};
        for (int k = 0; k < 5; k++) lengths.push_back(rng() % (6 * block + 1));
        for (size_t len : lengths) {
            const std::vector<unsigned char> data = randomBytes(rng, len);
            const std::string want = oneThread(data);
            // Whole, byte by byte (small inputs only), in pieces larger
            // than a block, and in random pieces.
            std::vector<std::function<size_t()>> pieces = {
                [&] { return data.size() ? data.size() : 1; },
                [&] { return 2 * block + 3; },
                [&] { return 1 + rng() % (block + block / 2); },
            };
            if (len <= 4 * 1024) pieces.push_back([] { return size_t{1}; });
            for (size_t p = 0; p < pieces.size(); p++) {
                tessark::Sha1Worker w(s.blockSize, s.blocks);
                ASSERT_TRUE(w.ok());
                ASSERT_TRUE(feed(w, data, pieces[p])) << s.name << " len " << len << " pieces " << p;
                unsigned char d[tessark::kSha1Len];
                ASSERT_TRUE(w.finish(d));
                EXPECT_EQ(hex(d), want) << s.name << " len " << len << " pieces " << p;
                EXPECT_FALSE(w.ok());
                EXPECT_FALSE(w.finish(d)) << "a second finish";
            }
        }
    }
}

TEST(Sha1Worker, ContinuesADigestTheCallerStarted) {
    std::mt19937 rng(7);
    for (size_t head : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{5000}}) {
        const std::vector<unsigned char> data = randomBytes(rng, head + 3 * 4096 + 11);
        tessark::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        ASSERT_TRUE(ctx);
        ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), tessark::sha1Md(), nullptr), 1);
        ASSERT_EQ(EVP_DigestUpdate(ctx.get(), data.data(), head), 1);
        tessark::Sha1Worker w(std::move(ctx), 4096, 2);
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w.update(data.data() + head, data.size() - head));
        unsigned char d[tessark::kSha1Len];
        ASSERT_TRUE(w.finish(d));
        EXPECT_EQ(hex(d), oneThread(data)) << "head " << head;
    }
}

TEST(Sha1Worker, RefusesAContextThatIsNotAStartedSha1) {
    tessark::EvpMdCtxPtr sha256(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr), 1);
    tessark::EvpMdCtxPtr unstarted(EVP_MD_CTX_new());
    tessark::EvpMdCtxPtr none;
    for (tessark::EvpMdCtxPtr* c : {&sha256, &unstarted, &none}) {
        tessark::Sha1Worker w(std::move(*c));
        EXPECT_FALSE(w.ok());
        EXPECT_FALSE(w.update("abc", 3));
        unsigned char d[tessark::kSha1Len];
        EXPECT_FALSE(w.finish(d));
    }
}

TEST(Sha1Worker, StopsCleanlyWhenTheCallerGivesUpEarly) {
    std::mt19937 rng(99);
    const std::vector<unsigned char> data = randomBytes(rng, 1 << 20);
    // Stopped with blocks queued, then used: refused at once, never a hang.
    {
        tessark::Sha1Worker w(4096, 3);
        ASSERT_TRUE(w.update(data.data(), data.size()));
        w.stop();
        EXPECT_FALSE(w.ok());
        EXPECT_FALSE(w.update(data.data(), 10));
        unsigned char d[tessark::kSha1Len];
        EXPECT_FALSE(w.finish(d));
        w.stop();
    }
    // Destroyed in the middle of a stream, with every block full.
    for (int round = 0; round < 20; round++) {
        tessark::Sha1Worker w(1024, 2);
        ASSERT_TRUE(w.update(data.data(), 2048 + static_cast<size_t>(round) * 333));
    }
    // Destroyed before any byte.
    { tessark::Sha1Worker w; }
}

}  // namespace
