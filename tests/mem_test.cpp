/*
 * Exercises the growable byte buffer: appending, setting the length, assigning, replacing
 * substrings, comparing and freeing. After each step it checks that nLen matches the content and
 * that a zero byte sits just past it. Each test keeps its buffers in a MemBuf's b member and reads
 * them back through memText. Where a call fails, the test reads the recorded assertion texts
 * through getErrorInfo and clears the error list so no errors carry into the next test.
 */
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TestModel.h"
#include "TestSupport.h"

namespace {

using tsrktest::MemBuf;
using tsrktest::memText;

TEST(MemBuf, AppendKeepsATerminatingZero) {
    MemBuf x;
    // A length of -1 makes the append measure the source as a C string, so "abc" gives nLen 3 and
    // the terminator sits at index 3.
    ASSERT_EQ(tsrkMemAppendData(&x.b, "abc", -1), 0);
    EXPECT_EQ(x.b.nLen, 3);
    EXPECT_EQ(static_cast<char*>(x.b.pMem)[3], 0);
    // An explicit length of 2 takes only "xy" from "xyz", so the content becomes "abcxy" and the
    // zero moves to index 5.
    ASSERT_EQ(tsrkMemAppendData(&x.b, "xyz", 2), 0);
    EXPECT_EQ(memText(x.b), "abcxy");
    EXPECT_EQ(static_cast<char*>(x.b.pMem)[5], 0);
}

// A buffer built by appends of every size, with its length lowered and set
// on the way as callers do, holds what a string built the same way holds,
// always followed by the zero byte.
TEST(MemBuf, ManyAppendsOfEverySizeKeepContentAndTerminator) {
    MemBuf x;
    std::string want;
    unsigned seed = 12345;
    // A fixed linear congruential step (multiply by 1103515245, add 12345, wrapping at 32 bits)
    // makes every run replay the same sequence of actions.
    auto next = [&seed]() { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 20000; round++) {
        // After the low 8 bits are dropped, r picks the action: about one round in 97 halves the
        // content, one in 89 grows it by 7 bytes, and the rest append r % 300 letters (0 to 299,
        // so empty appends happen too).
        const unsigned r = next() >> 8;
        // Halving is done only above 10 bytes. Writing at pMem[nLen] stays inside the block
        // because the new length is below the old one.
        if (r % 97 == 0 && want.size() > 10) {
            // Lowered by its owner, who writes the zero byte.
            want.resize(want.size() / 2);
            x.b.nLen = static_cast<long>(want.size());
            static_cast<char*>(x.b.pMem)[x.b.nLen] = 0;
            continue;
        }
        if (r % 89 == 0) {
            // Growing through tsrkMemSetLength must add zero bytes, which is why want gets seven
            // '\0' characters rather than anything else.
            ASSERT_EQ(tsrkMemSetLength(&x.b, x.b.nLen + 7), 0);
            want.append(7, '\0');
            continue;
        }
        std::string piece(r % 300, '\0');
        for (char& c : piece) c = static_cast<char>('a' + next() % 26);
        ASSERT_EQ(tsrkMemAppendData(&x.b, piece.data(), static_cast<long>(piece.size())), 0);
        want += piece;
        // Checked on every append, not only at the end, so the round that first breaks the length
        // or the terminator is the one that fails.
        ASSERT_EQ(x.b.nLen, static_cast<long>(want.size()));
        ASSERT_EQ(static_cast<char*>(x.b.pMem)[x.b.nLen], 0);
    }
    // The comparison covers nLen bytes rather than stopping at a zero, because the runs added by
    // tsrkMemSetLength hold zeros that would cut a C-string comparison short.
    EXPECT_TRUE(std::string(static_cast<char*>(x.b.pMem), static_cast<size_t>(x.b.nLen)) == want);
}

TEST(MemBuf, AppendingNothingLeavesAnEmptyTerminatedBlock) {
    MemBuf x;
    // Even an empty append leaves a block behind, so pMem is non-null and holds only the
    // terminator.
    ASSERT_EQ(tsrkMemAppendData(&x.b, "", 0), 0);
    EXPECT_EQ(x.b.nLen, 0);
    ASSERT_NE(x.b.pMem, nullptr);
    EXPECT_EQ(static_cast<char*>(x.b.pMem)[0], 0);
}

TEST(MemBuf, SetLengthZeroFillsTheNewRoom) {
    MemBuf x;
    ASSERT_EQ(tsrkMemAppendData(&x.b, "abc", -1), 0);
    ASSERT_EQ(tsrkMemSetLength(&x.b, 10), 0);
    EXPECT_EQ(x.b.nLen, 10);
    // Eleven bytes are compared: the new length of 10 plus the terminator. The seven added bytes
    // must read zero, not leftover memory.
    EXPECT_EQ(std::memcmp(x.b.pMem, "abc\0\0\0\0\0\0\0\0", 11), 0);
}

TEST(MemBuf, AssignReplacesTheContent) {
    MemBuf x;
    ASSERT_EQ(tsrkMemAppendData(&x.b, "a long old content", -1), 0);
    // memText reading exactly "new" shows the length was reset to 3 and the 18-byte old content is
    // gone, not appended to.
    ASSERT_EQ(tsrkMemAssignData(&x.b, "new", -1), 0);
    EXPECT_EQ(memText(x.b), "new");
}

TEST(MemBuf, ReplaceSubstr) {
    struct Case {
        const char* in;
        const char* search;
        const char* repl;
        const char* out;
    } cases[] = {
        {"a&#38;b&#38;&#38;c", "&#38;", "&", "a&b&&c"},
        {"ab", "abcdef", "x", "ab"},
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "aab", "aaba"},
        {"&#38", "&#38;", "&", "&#38"},
    };
    // "aaaa" with "aa" gives "bb", so matches do not overlap. "aaa" with "aa" replaced by "aab"
    // gives "aaba", so the inserted text is not scanned again. A search longer than the input, or
    // cut short at the end as in "&#38", copies the input unchanged.
    for (const Case& c : cases) {
        MemBuf in, out;
        ASSERT_EQ(tsrkMemAppendData(&in.b, c.in, -1), 0);
        // out starts as "old", so each case shows that the result replaces the destination instead
        // of being appended to it.
        ASSERT_EQ(tsrkMemAppendData(&out.b, "old", -1), 0);
        ASSERT_EQ(tsrkMemReplaceSubstr(&in.b, &out.b, c.search, c.repl), 0);
        EXPECT_EQ(memText(out.b), c.out) << c.in;
    }
}

TEST(MemBuf, Compare) {
    MemBuf abc, abd, abc2, ab;
    tsrkMemAppendData(&abc.b, "abc", -1);
    tsrkMemAppendData(&abd.b, "abd", -1);
    tsrkMemAppendData(&abc2.b, "abc", -1);
    tsrkMemAppendData(&ab.b, "ab", -1);
    // A later differing byte and a longer first buffer both give 1; only the equal pair gives 0.
    EXPECT_EQ(tsrkMemCompareMemBufs(&abc.b, &abd.b), 1);
    EXPECT_EQ(tsrkMemCompareMemBufs(&abc.b, &abc2.b), 0);
    EXPECT_EQ(tsrkMemCompareMemBufs(&abc.b, &ab.b), 1);
    TessarkMemBuf empty1{nullptr, 0}, empty2{nullptr, 0};
    clearErrors();
    // Two buffers with no block fail the check on the first one with 97, and that assertion text
    // is the one recorded.
    EXPECT_EQ(tsrkMemCompareMemBufs(&empty1, &empty2), 97);
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->assertion, "((pBuf1->pMem))");
}

TEST(MemBuf, FreeTwiceIsHarmless) {
    TessarkMemBuf b{nullptr, 0};
    tsrkMemAppendData(&b, "x", -1);
    EXPECT_EQ(tsrkMemBuf_free(&b), 0);
    // The first free leaves pMem null and nLen 0, so the second call sees an empty buffer and
    // still returns 0.
    EXPECT_EQ(tsrkMemBuf_free(&b), 0);
    EXPECT_EQ(b.pMem, nullptr);
    EXPECT_EQ(b.nLen, 0);
}

TEST(MemBuf, NullArgumentsAreRecorded) {
    clearErrors();
    TessarkMemBuf b{nullptr, 0};
    EXPECT_EQ(tsrkMemAppendData(nullptr, "x", 1), 97);
    EXPECT_EQ(tsrkMemAppendData(&b, nullptr, 1), 97);
    EXPECT_EQ(tsrkMemSetLength(nullptr, 1), 97);
    EXPECT_EQ(tsrkMemBuf_free(nullptr), 97);
    EXPECT_EQ(tsrkMemAssignString(nullptr, "x"), 97);
    // The same buffer serves as source and destination, and it has no block yet, so the call fails
    // on the source's pMem check.
    EXPECT_EQ(tsrkMemReplaceSubstr(&b, &b, "a", "b"), 97);
    std::vector<std::string> assertions;
    while (ErrorInfo* e = getErrorInfo()) assertions.push_back(e->assertion);
    // getErrorInfo yields the newest error first, so the expected list runs from the last failing
    // call back to the first.
    EXPECT_EQ(assertions, (std::vector<std::string>{"((pBuf1->pMem))", "((dest))", "((pBuf))", "((pBuf))",
                                                    "((data))", "((pBuf))"}));
    clearErrors();
}

TEST(MemBuf, AssignString) {
    char* s = nullptr;
    ASSERT_EQ(tsrkMemAssignString(&s, "first"), 0);
    // The second assign replaces the first string through the same char*, and the caller releases
    // the final one with free.
    ASSERT_EQ(tsrkMemAssignString(&s, "second"), 0);
    EXPECT_STREQ(s, "second");
    free(s);
}

}  // namespace
