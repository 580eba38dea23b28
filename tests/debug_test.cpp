/*
 * Tests the tracing functions, which write lines of the form "func\t[stamp] message" to standard
 * error, or to the file named by DEBUG_FILE, when the call's level is within DEBUG_LEVEL. The
 * tests also cover reading the log back, deleting it, dumping buffers to a file, and tracing
 * recorded errors. Each test sets private config items through setPrivate and captures or reads
 * the output. parseLine and messages then turn that output into comparable strings. The fixture
 * clears recorded errors before and after each test, and a ConfigSandbox holds the config and the
 * log path.
 */
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using tsrktest::ConfigSandbox;
using tsrktest::readFile;
using tsrktest::writeFile;

namespace {

// Runs `f` with standard error going to a file; returns what was written.
template <typename F>
std::string captureStderr(F&& f) {
    return tsrktest::captureOutput(stderr, std::forward<F>(f));
}

void setPrivate(const char* key, const std::string& value) {
    // ASSERT_EQ only works in a void function; on failure it returns from this helper, and the
    // calling test carries on with the failure recorded.
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, key, value.c_str()), 0);
}

// One trace line "func\t[YYYY-MM-DD hh:mm:ss] message\n".
struct TraceLine {
    std::string func;
    int stamp[6] = {0, 0, 0, 0, 0, 0};  // year, month, day, hours, minutes, seconds
    std::string message;
};

// Parses the line that starts at `pos` (a hand-written parser: lines may be
// too long for a regular expression engine); false when it is malformed.
bool parseLine(const std::string& text, size_t& pos, TraceLine& out) {
    size_t tab = text.find('\t', pos);
    size_t nl = text.find('\n', pos);
    // tab > nl means the first tab is on a later line, so the current line has no tab.
    if (tab == std::string::npos || nl == std::string::npos || tab > nl) return false;
    out.func = text.substr(pos, tab - pos);
    // Each 'd' must be a digit and every other character must match exactly; the shape is 22
    // characters, and the last one is the space before the message.
    const char* shape = "[dddd-dd-dd dd:dd:dd] ";
    size_t p = tab + 1;
    size_t n = std::strlen(shape);
    // The whole stamp must fit before the newline, so a short line fails here instead of being
    // read past its end.
    if (p + n > nl) return false;
    for (size_t k = 0; k < n; k++) {
        char c = text[p + k];
        if (shape[k] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[k]) return false;
    }
    // Pairs of {offset, length} measured from '['; for example, offset 6 with length 2 is the
    // month and offset 18 with length 2 is the seconds. std::stoi cannot throw here because every
    // character was already checked to be a digit.
    const size_t at[6][2] = {{1, 4}, {6, 2}, {9, 2}, {12, 2}, {15, 2}, {18, 2}};
    for (int k = 0; k < 6; k++) out.stamp[k] = std::stoi(text.substr(p + at[k][0], at[k][1]));
    // The message may be empty; a line ending right after the stamp yields "".
    out.message = text.substr(p + n, nl - p - n);
    // pos only moves on success, so after a failure the caller still points at the start of the
    // bad line.
    pos = nl + 1;
    return true;
}

// "func: message" for each line, or a marker for a malformed rest.
std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        TraceLine l;
        if (!parseLine(text, pos, l)) {
            // Shows at most 200 characters of the unparsed rest and stops, so a bad line makes the
            // vector comparison fail visibly.
            out.push_back("<malformed: " + text.substr(pos, 200) + ">");
            break;
        }
        out.push_back(l.func + ": " + l.message);
    }
    return out;
}

class Debug : public ::testing::Test {
protected:
    // Recorded errors persist between calls, so clearing them on both sides keeps one test's
    // errors out of the next test's checks.
    void SetUp() override { clearErrors(); }
    void TearDown() override { clearErrors(); }
    ConfigSandbox sandbox;
    // Declared after sandbox, so sandbox is built first and the path can come from its directory.
    std::string log = sandbox.dir().file("trace.log");
};

TEST_F(Debug, DefaultLevelWritesOnlyLevelOneToStandardError) {
    // The stamp has one-second resolution, so before and after bracket it inclusively.
    time_t before = std::time(nullptr);
    std::string err = captureStderr([] {
        tsrkDebug(1, "readConfigFile", "value %d of %s", 42, "x");
        tsrkDebug(2, "readConfigFile", "dropped");
        tsrkDebug(4, "readConfigFile", "dropped");
    });
    time_t after = std::time(nullptr);
    TraceLine l;
    size_t pos = 0;
    ASSERT_TRUE(parseLine(err, pos, l)) << err;
    // pos reaching the end proves that the level 2 and level 4 calls wrote nothing.
    EXPECT_EQ(pos, err.size()) << err;
    EXPECT_EQ(l.func, "readConfigFile");
    EXPECT_EQ(l.message, "value 42 of x");
    // The time is local time, taken during the call.
    struct tm t {};
    t.tm_year = l.stamp[0] - 1900;
    t.tm_mon = l.stamp[1] - 1;
    t.tm_mday = l.stamp[2];
    t.tm_hour = l.stamp[3];
    t.tm_min = l.stamp[4];
    t.tm_sec = l.stamp[5];
    // -1 lets mktime decide whether daylight saving applies to the stamp.
    t.tm_isdst = -1;
    time_t stamped = std::mktime(&t);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

TEST_F(Debug, LevelDecidesWhatIsWritten) {
    struct Case {
        const char* level;  // nullptr: key absent
        std::vector<int> written;
    } cases[] = {
        {nullptr, {1}}, {"0", {}}, {"1", {1}}, {"3", {1, 2, 3}}, {"8", {1, 2, 3, 4, 5, 6, 7, 8}}, {"junk", {}},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh store, so the previous case's DEBUG_LEVEL does not carry
        // over.
        cleanupConfigStore(nullptr);
        if (c.level) setPrivate("DEBUG_LEVEL", c.level);
        std::string err = captureStderr([] {
            for (int level = 1; level <= 9; level++) tsrkDebug(level, "f", "%d", level);
        });
        std::vector<std::string> expected;
        for (int l : c.written) expected.push_back("f: " + std::to_string(l));
        EXPECT_EQ(messages(err), expected) << (c.level ? c.level : "absent");
    }
}

TEST_F(Debug, PrivateLevelOverridesGlobal) {
    writeFile(sandbox.global(), "DEBUG_LEVEL=0\nDEBUG_FILE=" + log + "\n");
    ASSERT_EQ(initConfigStore(nullptr), 0);
    tsrkDebug(1, "f", "hidden");
    // Level 0 suppresses even level 1, so the file is never created.
    EXPECT_EQ(access(log.c_str(), F_OK), -1);
    // The private item wins over the global DEBUG_LEVEL=0, while DEBUG_FILE still comes from the
    // global file.
    setPrivate("DEBUG_LEVEL", "2");
    tsrkDebug(2, "f", "shown");
    EXPECT_EQ(messages(readFile(log)), std::vector<std::string>{"f: shown"});
}

TEST_F(Debug, LinesGoToTheConfiguredFile) {
    setPrivate("DEBUG_FILE", log);
    std::string err = captureStderr([] {
        tsrkDebug(1, "one", "first %s", "line");
        // A null function name gives an empty func field, hence ": no function".
        tsrkDebug(1, nullptr, "no function");
        tsrkDebug(1, "three", "%s", "");
    });
    // Once a file is configured, standard error stays empty.
    EXPECT_EQ(err, "");
    EXPECT_EQ(messages(readFile(log)), (std::vector<std::string>{"one: first line", ": no function", "three: "}));
}

TEST_F(Debug, UnopenableFileFallsBackToStandardError) {
    // The directory does not exist, so opening fails and the line goes to standard error, as it
    // does for an empty name.
    setPrivate("DEBUG_FILE", sandbox.dir().file("no/such/dir/trace.log"));
    std::string err = captureStderr([] { tsrkDebug(1, "f", "to stderr"); });
    EXPECT_EQ(messages(err), std::vector<std::string>{"f: to stderr"});
    setPrivate("DEBUG_FILE", "");
    err = captureStderr([] { tsrkDebug(1, "f", "empty name"); });
    EXPECT_EQ(messages(err), std::vector<std::string>{"f: empty name"});
}

void viaVaArgs(int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    tsrkDebugVaArgs(level, "viaVaArgs", fmt, args);
    va_end(args);
}

TEST_F(Debug, VaArgsAndLongMessages) {
    setPrivate("DEBUG_FILE", log);
    std::string big(20000, 'm');
    // The 20000-character argument checks that long messages reach the file whole.
    viaVaArgs(1, "%s|%d", big.c_str(), 7);
    viaVaArgs(2, "dropped");
    EXPECT_EQ(messages(readFile(log)), std::vector<std::string>{"viaVaArgs: " + big + "|7"});
}

TEST_F(Debug, RecordedErrorsAreTracedAtLevelFour) {
    setPrivate("DEBUG_FILE", log);
    setPrivate("DEBUG_LEVEL", "4");
    // At level 4, each addError traces its index (counting from 0), code, file, line and assertion
    // text.
    addError(38, "TessarkObj.cpp", 7, "(pSigDoc)");
    addError(97, "TessarkMem.cpp", 9, "((pBuf))");
    EXPECT_EQ(messages(readFile(log)),
              (std::vector<std::string>{"addError: Index: 0 Error : 38 at TessarkObj.cpp line 7, assertion (pSigDoc)",
                                        "addError: Index: 1 Error : 97 at TessarkMem.cpp line 9, assertion ((pBuf))"}));
}

TEST_F(Debug, ReadLog) {
    TessarkMemBuf buf{nullptr, 0};
    // No trace file configured: 2, and nothing recorded.
    EXPECT_EQ(tsrkDebugReadLog(&buf), ERR_FILE_READ);
    // This failure records no error, unlike the null-buffer call below.
    EXPECT_EQ(hasUnreadErrors(), 0);
    EXPECT_EQ(buf.pMem, nullptr);

    setPrivate("DEBUG_FILE", log);
    // A configured but missing file is success with an empty buffer.
    EXPECT_EQ(tsrkDebugReadLog(&buf), 0);  // configured but not there yet
    EXPECT_EQ(buf.pMem, nullptr);
    EXPECT_EQ(buf.nLen, 0);

    writeFile(log, "");
    EXPECT_EQ(tsrkDebugReadLog(&buf), 0);
    EXPECT_EQ(buf.nLen, 0);
    tsrkMemBuf_free(&buf);

    // Several chunks, exactly.
    std::string content;
    // 3000 letters plus "\nend\n" makes 3005 bytes, with a newline in the middle.
    for (int i = 0; i < 3000; i++) content += static_cast<char>('a' + i % 26);
    content += "\nend\n";
    writeFile(log, content);
    ASSERT_EQ(tsrkDebugReadLog(&buf), 0);
    ASSERT_EQ(buf.nLen, static_cast<long>(content.size()));
    EXPECT_EQ(std::string(static_cast<char*>(buf.pMem), buf.nLen), content);
    // The byte after nLen is 0, so the buffer is NUL-terminated beyond its length.
    EXPECT_EQ(static_cast<char*>(buf.pMem)[buf.nLen], 0);
    tsrkMemBuf_free(&buf);

    // A null buffer returns ERR_NULL_PARAM and records an error whose assertion text is
    // "((pMemBuf))".
    EXPECT_EQ(tsrkDebugReadLog(nullptr), ERR_NULL_PARAM);
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->assertion, "((pMemBuf))");
}

TEST_F(Debug, TruncateThenWriteLeavesOnlyTheNewLine) {
    setPrivate("DEBUG_FILE", log);
    tsrkDebug(1, "f", "old one");
    tsrkDebug(1, "f", "old two");
    tsrkDebugTruncateLog();
    // Truncating removes the file instead of leaving an empty one.
    EXPECT_EQ(access(log.c_str(), F_OK), -1);
    tsrkDebugTruncateLog();  // nothing there: nothing happens
    tsrkDebug(1, "f", "new");
    TessarkMemBuf buf{nullptr, 0};
    ASSERT_EQ(tsrkDebugReadLog(&buf), 0);
    EXPECT_EQ(messages(std::string(static_cast<char*>(buf.pMem), buf.nLen)), std::vector<std::string>{"f: new"});
    tsrkMemBuf_free(&buf);

    // Without a configured file nothing is deleted.
    ConfigItem_delete("DEBUG_FILE");
    tsrkDebugTruncateLog();
    EXPECT_EQ(access(log.c_str(), F_OK), 0);
}

TEST_F(Debug, WriteFileDumpsBuffers) {
    std::string dump = sandbox.dir().file("df-data.txt");
    // The length argument keeps the embedded NUL and the 0xff byte, so the dump is checked as
    // binary.
    std::string bytes("a\0b\xff\n", 5);
    TessarkMemBuf buf{nullptr, 0};
    ASSERT_EQ(tsrkMemAppendData(&buf, bytes.data(), static_cast<long>(bytes.size())), 0);

    // Level 4 is above the default level 1, so nothing is written and the call still returns 0.
    EXPECT_EQ(tsrkDebugWriteFile(4, dump.c_str(), &buf), 0);  // default level 1 suppresses it
    EXPECT_EQ(access(dump.c_str(), F_OK), -1);

    setPrivate("DEBUG_LEVEL", "4");
    EXPECT_EQ(tsrkDebugWriteFile(4, dump.c_str(), &buf), 0);
    // The second call appends instead of overwriting, giving bytes + bytes.
    EXPECT_EQ(tsrkDebugWriteFile(4, dump.c_str(), &buf), 0);
    EXPECT_EQ(readFile(dump), bytes + bytes);

    TessarkMemBuf empty{nullptr, 0};
    // An empty buffer adds nothing, and an unopenable path still returns 0 without recording an
    // error.
    EXPECT_EQ(tsrkDebugWriteFile(1, dump.c_str(), &empty), 0);
    EXPECT_EQ(readFile(dump), bytes + bytes);
    EXPECT_EQ(tsrkDebugWriteFile(1, sandbox.dir().file("no/dir/x").c_str(), &buf), 0);
    EXPECT_EQ(hasUnreadErrors(), 0);

    setPrivate("DEBUG_LEVEL", "1");
    EXPECT_EQ(tsrkDebugWriteFile(1, nullptr, &buf), ERR_NULL_PARAM);
    EXPECT_EQ(tsrkDebugWriteFile(1, dump.c_str(), nullptr), ERR_NULL_PARAM);
    // Errors come back newest first: the null-buffer error was recorded second but is read first.
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->assertion, "((pMemBuf))");
    e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->assertion, "((szFileName))");
    tsrkMemBuf_free(&buf);
}

// Lines written by several threads at once stay whole.
TEST_F(Debug, ConcurrentWritersKeepLinesWhole) {
    setPrivate("DEBUG_FILE", log);
    constexpr int kThreads = 6;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            // Each thread writes its own letter with a different length (200, 700, ... 2700
            // characters), so any interleaving inside a line would break the exact match below.
            std::string payload(200 + t * 500, static_cast<char>('A' + t));
            for (int i = 0; i < kLines; i++) tsrkDebug(1, "worker", "%d %d %s", t, i, payload.c_str());
        });
    }
    for (auto& th : threads) th.join();
    std::vector<std::string> lines = messages(readFile(log));
    // 6 × 300 = 1800 lines, so none may be lost or merged.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const std::string& l : lines) {
        int t = -1, i = -1;
        // The thread and index read from the line rebuild the exact line that thread should have
        // written.
        ASSERT_EQ(std::sscanf(l.c_str(), "worker: %d %d", &t, &i), 2) << l.substr(0, 80);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        std::string payload(200 + t * 500, static_cast<char>('A' + t));
        EXPECT_EQ(l, "worker: " + std::to_string(t) + " " + std::to_string(i) + " " + payload);
    }
}

}  // namespace
