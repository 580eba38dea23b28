/*
 * Tests the library's per-thread error ring, its code-to-message and code-to-class table,
 * resetError, and the two checks that print pending errors. Errors go in through addError.
 * getErrorInfo reads them newest first until the ring is empty, and clearErrors empties it. The
 * printing checks write to the debug log, which is standard error by default, and never to
 * standard output. The thread tests show each thread having its own ring, which can be freed by
 * its kernel thread id.
 */
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "TestSupport.h"

using tsrktest::drainErrors;

namespace {

class ErrorRegistry : public ::testing::Test {
protected:
    // Clearing before and after each test keeps entries left by a failing test out of the next
    // test's counts and drains.
    void SetUp() override { clearErrors(); }
    void TearDown() override { clearErrors(); }
};

TEST_F(ErrorRegistry, EmptyRingHasNothingToRead) {
    EXPECT_EQ(hasUnreadErrors(), 0);
    EXPECT_EQ(getLastError(), 0);
    EXPECT_EQ(getErrorInfo(), nullptr);
}

TEST_F(ErrorRegistry, RecordedErrorIsReadOnceWithItsFields) {
    addError(38, "TessarkObj.cpp", 123, "(pSigDoc)");
    // hasUnreadErrors yields the newest unread code itself (38 here), not a count, and 0 once
    // nothing is left to read.
    EXPECT_EQ(hasUnreadErrors(), 38);
    EXPECT_EQ(getLastError(), 38);
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 38);
    EXPECT_STREQ(e->fileName, "TessarkObj.cpp");
    EXPECT_EQ(e->line, 123);
    EXPECT_STREQ(e->assertion, "(pSigDoc)");
    // A read consumes the entry, so a second read of a one-entry ring yields null.
    EXPECT_EQ(getErrorInfo(), nullptr);
    EXPECT_EQ(hasUnreadErrors(), 0);
}

TEST_F(ErrorRegistry, RingKeepsNineteenNewestFirst) {
    // Twenty-five errors go into a ring that holds nineteen, so codes 1 to 6 are overwritten and
    // the drain runs 25, 24, …, 7.
    for (int i = 1; i <= 25; i++) addError(i, "f", i, "");
    std::vector<int> codes = drainErrors();
    ASSERT_EQ(codes.size(), 19u);
    EXPECT_EQ(codes.front(), 25);
    EXPECT_EQ(codes.back(), 7);
    for (size_t i = 0; i < codes.size(); i++) EXPECT_EQ(codes[i], 25 - static_cast<int>(i));
}

TEST_F(ErrorRegistry, NewErrorRestartsReadingFromNewest) {
    addError(1, "f", 1, "");
    addError(2, "f", 2, "");
    addError(3, "f", 3, "");
    ASSERT_EQ(getErrorInfo()->code, 3);
    // Adding an error moves the read position back to the newest entry, so 3 comes out again even
    // though it was already read.
    addError(4, "f", 4, "");
    EXPECT_EQ(drainErrors(), (std::vector<int>{4, 3, 2, 1}));
}

TEST_F(ErrorRegistry, ClearEmptiesTheRing) {
    addError(5, "f", 1, "");
    clearErrors();
    EXPECT_EQ(getErrorInfo(), nullptr);
    addError(6, "f", 1, "");
    EXPECT_EQ(drainErrors(), std::vector<int>{6});
}

TEST_F(ErrorRegistry, CodesOutsideTheTableAreKept) {
    addError(1000, "f", 1, "");
    addError(-3, "f", 1, "");
    // Codes the table does not know, 1000 and -3, are stored unchanged and drained newest first.
    EXPECT_EQ(drainErrors(), (std::vector<int>{-3, 1000}));
}

TEST(ErrorTable, MessagesAndClasses) {
    struct Row {
        int code;
        const char* message;
        ErrorClass cls;
    } rows[] = {
        {0, "No errors", NO_ERRORS},
        {1, "Digest type is not supported", LIBRARY},
        {13, "Wrong signed document format", TECHNICAL},
        {16, "Error in document parsing", USER},
        {20, "Wrong signature", USER},
        {23, "Wrong signature", TECHNICAL},
        {27, "No OCSP basic responce", TECHNICAL},
        {88, "Wrong certificate in cache. Please try again.", USER},
        {97, "Mandatory parameter is NULL", LIBRARY},
        {98, "Memory allocation error", LIBRARY},
        {102, "Certificate status unknow! Not supported by this CA?", USER},
        {126, "OCSP responder is not trusted! No certificate for this responder in local certstore!", USER},
        {156, "Mobile signing service internal error!", USER},
        {157, "", NO_ERRORS},
    };
    for (const Row& r : rows) {
        EXPECT_STREQ(getErrorString(r.code), r.message) << r.code;
        EXPECT_EQ(getErrorClass(r.code), r.cls) << r.code;
    }
    // Only the first 60 characters of message 92 are compared.
    EXPECT_EQ(std::strncmp(getErrorString(92), "PKCS#12 certificate has expired. Please get a new onew from ", 60), 0);
    // Codes past the table, like 158 and -1, get the fallback message and class NO_ERRORS. Code
    // 157 instead has an empty message.
    EXPECT_STREQ(getErrorString(158), "No error message defined for this error");
    EXPECT_STREQ(getErrorString(-1), "No error message defined for this error");
    EXPECT_EQ(getErrorClass(158), NO_ERRORS);
    EXPECT_EQ(getErrorClass(-1), NO_ERRORS);
}

TEST(ErrorTable, EveryCodeBelow157HasAMessage) {
    // Codes 0 to 156 all have a non-empty message; 157, checked above, is the first that does not.
    for (int c = 0; c < 157; c++) EXPECT_GT(std::strlen(getErrorString(c)), 0u) << c;
}

TEST(ErrorReset, ResetErrorEmptiesTheRecord) {
    ErrorInfo e{42, "x", 7, "y"};
    // resetError zeroes the code and line, and leaves the file name and assertion as empty
    // strings.
    resetError(&e);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.line, 0);
    EXPECT_STREQ(e.fileName, "");
    EXPECT_STREQ(e.assertion, "");
}

// Captures standard output and standard error of a call.
struct Captured {
    std::string out, err;
};
template <typename F>
Captured captureBoth(F&& f) {
    Captured c;
    // The inner capture collects standard output inside the outer capture of standard error, so
    // both streams of one call are recorded.
    c.err = tsrktest::captureOutput(stderr, [&] { c.out = tsrktest::captureOutput(stdout, std::forward<F>(f)); });
    return c;
}

// The message parts of debug lines "FUNC\t[YYYY-MM-DD hh:mm:ss] MESSAGE\n".
std::vector<std::string> debugMessages(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        size_t msg = line.find("] ");
        // Everything up to and including the first "] " is dropped, and a line without it is kept
        // whole. A final '\n' adds no empty element, because pos then equals the text size and the
        // loop ends.
        out.push_back(msg == std::string::npos ? line : line.substr(msg + 2));
        pos = nl + 1;
    }
    return out;
}

// The printed errors go to the debug log (standard error by default): a
// caller's standard output is never written by the library.
TEST_F(ErrorRegistry, CheckTessarkErrorsLogsNewestFirstAndClears) {
    addError(97, "TessarkMem.cpp", 10, "((pBuf))");
    addError(38, "TessarkObj.cpp", 20, "(pSigDoc)");
    int rc = 0;
    // rc is 97, the first code recorded, while the log below lists the newest entry (38) before
    // it.
    Captured c = captureBoth([&] { rc = checkTessarkErrors(); });
    EXPECT_EQ(rc, 97);
    EXPECT_EQ(c.out, "");
    // rfind with start 0 tests that the log begins with the function name and a tab.
    EXPECT_EQ(c.err.rfind("checkTessarkErrors\t[", 0), 0u) << c.err;
    EXPECT_EQ(debugMessages(c.err),
              (std::vector<std::string>{
                  "Error: 38 - Null pointer exception; file: TessarkObj.cpp line: 20; failed condition: (pSigDoc), "
                  "error class : LIBRARY",
                  "Error: 97 - Mandatory parameter is NULL; file: TessarkMem.cpp line: 10; failed condition: "
                  "((pBuf)), error class : LIBRARY"}));
    EXPECT_EQ(hasUnreadErrors(), 0);
    EXPECT_EQ(getErrorInfo(), nullptr);
}

TEST_F(ErrorRegistry, CheckErrorsDrainsTheOpenSslQueueIntoTheDebugLog) {
    // This puts one entry on OpenSSL's per-thread error queue. checkErrors prints it as a single
    // "ERROR: " line and empties the queue, as ERR_peek_error returning 0 shows.
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    int rc = 0;
    Captured c = captureBoth([&] { rc = checkErrors(); });
    EXPECT_NE(rc, 0);
    EXPECT_EQ(c.out, "");
    std::vector<std::string> lines = debugMessages(c.err);
    ASSERT_EQ(lines.size(), 1u) << c.err;
    EXPECT_EQ(lines[0].rfind("ERROR: ", 0), 0u) << c.err;
    EXPECT_NE(lines[0].find("bad decrypt"), std::string::npos) << c.err;
    EXPECT_EQ(ERR_peek_error(), 0u);
    // With the queue empty, checkErrors returns 0 and prints nothing.
    Captured none = captureBoth([&] { rc = checkErrors(); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "");
}

TEST(ErrorThreads, EachThreadKeepsItsOwnRing) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 500;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < kRounds; round++) {
                clearErrors();
                // Each thread's codes start at its own multiple of 1000, and the line field
                // carries the round. An entry from another thread's ring, or a stale round,
                // therefore counts as a failure.
                int base = (t + 1) * 1000;
                for (int k = 0; k < 5; k++) addError(base + k, "thread", round, "");
                for (int k = 4; k >= 0; k--) {
                    ErrorInfo* e = getErrorInfo();
                    if (!e || e->code != base + k || e->line != round) failures++;
                }
                if (getErrorInfo() != nullptr) failures++;
            }
            // The ring is freed by the kernel thread id from SYS_gettid before the thread exits.
            freeThreadErrorsByTid(static_cast<pid_t>(syscall(SYS_gettid)));
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(ErrorThreads, FreeingARingLetsTheThreadStartAfresh) {
    std::thread th([] {
        addError(11, "f", 1, "");
        // After its ring is freed, the thread starts with an empty one, and the next addError
        // leaves only code 12.
        freeThreadErrorsByTid(static_cast<pid_t>(syscall(SYS_gettid)));
        EXPECT_EQ(getErrorInfo(), nullptr);
        addError(12, "f", 1, "");
        EXPECT_EQ(drainErrors(), std::vector<int>{12});
    });
    th.join();
    freeThreadErrorsByTid(-12345);  // no such ring: nothing happens
}

}  // namespace
