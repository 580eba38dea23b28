/*
 * Checks the library's plain C entry points against fixed answers: the identification strings and
 * null-ended format tables, format and version checks, the GUI version buffer, whole-file reads
 * into a memory buffer, path splitting, full names, temporary files, string copies and local time,
 * along with the error codes and error state each call leaves on bad arguments. All tests share
 * one process and its state, so tests that change it put it back: FullFileName returns to the
 * starting directory, and GuiVersion ends with initTessarkLib emptying the version.
 */
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "TestSupport.h"

namespace {

// Both tables end with a null entry rather than a count, so a caller walks them until it meets
// null: one format, then four format and version pairs.
TEST(Lib, Identification) {
    EXPECT_STREQ(getLibName(), "CTessark");
    EXPECT_STREQ(getLibVersion(), "2.6.0.17");
    const char** formats = getSupportedFormats();
    EXPECT_STREQ(formats[0], "ZT-XML");
    EXPECT_EQ(formats[1], nullptr);
    FormatAndVer* f = getSupportedFormatsAndVersions();
    const char* expected[4][2] = {{"ZT-XML", "1.0"}, {"TESSARK-XML", "1.1"}, {"TESSARK-XML", "1.2"},
                                  {"TESSARK-XML", "1.3"}};
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(f[i].szFormat, expected[i][0]);
        EXPECT_STREQ(f[i].szVersion, expected[i][1]);
    }
    EXPECT_EQ(f[4].szFormat, nullptr);
    EXPECT_EQ(f[4].szVersion, nullptr);
}

// Only an exact supported pair passes, case included, so "tessark-xml" and a known name with
// another name's version both give 13; a null format gives 13 too, and none of these refusals
// leaves an unread error.
TEST(Lib, CheckFormatAndVersion) {
    clearErrors();
    EXPECT_EQ(tsrkCheckFormatAndVer("TESSARK-XML", "1.0"), 13);
    EXPECT_EQ(tsrkCheckFormatAndVer("ZT-XML", "1.1"), 13);
    EXPECT_EQ(tsrkCheckFormatAndVer("tessark-xml", "1.3"), 13);
    EXPECT_EQ(tsrkCheckFormatAndVer("TESSARK-XML", "1.3"), 0);
    EXPECT_EQ(tsrkCheckFormatAndVer("ZT-XML", "1.0"), 0);
    EXPECT_EQ(tsrkCheckFormatAndVer(nullptr, "1.0"), 13);
    EXPECT_EQ(hasUnreadErrors(), 0);
}

// A 150-character text is kept as its first 99 characters, and initTessarkLib empties whatever was
// set.
TEST(Lib, GuiVersionIsCutTo99Characters) {
    std::string longText(150, 'v');
    setGUIVersion(longText.c_str());
    EXPECT_EQ(std::string(getGUIVersion()), std::string(99, 'v'));
    setGUIVersion("app 1.0");
    EXPECT_STREQ(getGUIVersion(), "app 1.0");
    initTessarkLib();
    EXPECT_STREQ(getGUIVersion(), "");
}

TEST(Lib, ReadFileOfEveryShape) {
    tsrktest::TempDir dir;
    // The empty file and sizes on either side of 2048 and 4096, each read back whole with nLen
    // equal to the file size.
    for (size_t size : {0u, 1u, 2047u, 2048u, 2049u, 4096u, 10000u}) {
        std::string content;
        for (size_t i = 0; i < size; i++) content += static_cast<char>(i * 7 + 1);
        tsrktest::writeFile(dir.file("f"), content);
        TessarkMemBuf b{nullptr, 0};
        ASSERT_EQ(tsrkReadFile(dir.file("f").c_str(), &b), 0) << size;
        EXPECT_EQ(b.nLen, static_cast<long>(size));
        EXPECT_EQ(std::string(static_cast<char*>(b.pMem), b.nLen), content);
        tsrkMemBuf_free(&b);
    }
    clearErrors();
    TessarkMemBuf b{nullptr, 0};
    // A missing file gives 2 and an error whose assertion text is the failed open; a null path or
    // null buffer gives 97.
    EXPECT_EQ(tsrkReadFile(dir.file("missing").c_str(), &b), 2);
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->assertion, "(hFile)");
    EXPECT_EQ(tsrkReadFile(nullptr, &b), 97);
    EXPECT_EQ(tsrkReadFile("x", nullptr), 97);
    clearErrors();
}

TEST(Lib, SimpleFileName) {
    EXPECT_STREQ(getSimpleFileName("C:\\dir\\sub\\file.txt"), "file.txt");
    EXPECT_STREQ(getSimpleFileName("/home/u/file.txt"), "file.txt");
    EXPECT_STREQ(getSimpleFileName("mixed/a\\b.txt"), "b.txt");
    EXPECT_STREQ(getSimpleFileName("plain"), "plain");
    // Either slash ends the directory part, so a trailing slash leaves an empty name; null returns
    // null and records error 38.
    EXPECT_STREQ(getSimpleFileName("dir/"), "");
    EXPECT_STREQ(getSimpleFileName(""), "");
    clearErrors();
    EXPECT_EQ(getSimpleFileName(nullptr), nullptr);
    EXPECT_EQ(getLastError(), 38);
    clearErrors();
}

// Only backslashes split, so a path with forward slashes has an empty directory part; with 5 bytes
// the result is "ab\\", which keeps its closing backslash.
TEST(Lib, FileNamePathUsesOnlyBackslashes) {
    char path[100];
    EXPECT_EQ(getFileNamePath("C:\\dir\\file.txt", path, sizeof(path)), 0);
    EXPECT_STREQ(path, "C:\\dir\\");
    EXPECT_EQ(getFileNamePath("/usr/share/file.txt", path, sizeof(path)), 0);
    EXPECT_STREQ(path, "");
    char tiny[5];
    EXPECT_EQ(getFileNamePath("ab\\cdefgh\\x", tiny, sizeof(tiny)), 0);
    EXPECT_STREQ(tiny, "ab\\");
}

TEST(Lib, FullFileName) {
    char cwd[512];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    char dest[600];
    getFullFileName("name.txt", dest, sizeof(dest));
    EXPECT_EQ(std::string(dest), std::string(cwd) + "/name.txt");
    getFullFileName("dir/name.txt", dest, sizeof(dest));
    EXPECT_STREQ(dest, "dir/name.txt");
    ASSERT_EQ(chdir("/"), 0);
    getFullFileName("name.txt", dest, sizeof(dest));
    // In the root the prefix is "/" plus a separator, hence "//name.txt"; with only 8 bytes the
    // result is just "//".
    EXPECT_STREQ(dest, "//name.txt");
    char small[8];
    getFullFileName("longername.txt", small, sizeof(small));
    EXPECT_STREQ(small, "//");
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(Lib, TempFileIsCreated) {
    char name[100];
    ASSERT_EQ(getTempFileName(name, sizeof(name)), 0);
    EXPECT_EQ(std::strncmp(name, "/tmp/tsrk", 9), 0);
    // "/tmp/tsrk" plus six more characters: 15 in all, and the file exists once the name is
    // returned.
    EXPECT_EQ(std::strlen(name), 15u);
    EXPECT_EQ(checkFileExists(name), 1);
    unlink(name);
    EXPECT_EQ(checkFileExists(name), 0);
    EXPECT_EQ(checkFileExists(""), 0);
    EXPECT_EQ(checkFileExists(nullptr), 0);
    std::string tooLong(400, 'a');
    clearErrors();
    // A 400-character name is reported as absent without recording an error.
    EXPECT_EQ(checkFileExists(tooLong.c_str()), 0);
    EXPECT_EQ(hasUnreadErrors(), 0);
}

TEST(Lib, SetStringCopiesTextAndBinary) {
    char* s = nullptr;
    // Length -1 copies up to and including the terminator, while an explicit length copies binary
    // bytes, including the zero at index 5.
    ASSERT_EQ(setString(&s, "abc", -1), 0);
    EXPECT_EQ(std::memcmp(s, "abc", 4), 0);
    unsigned char digest[20];
    for (int i = 0; i < 20; i++) digest[i] = static_cast<unsigned char>(i == 5 ? 0 : 200 + i);
    ASSERT_EQ(setString(&s, reinterpret_cast<const char*>(digest), 20), 0);
    EXPECT_EQ(std::memcmp(s, digest, 20), 0);
    free(s);
    clearErrors();
    EXPECT_EQ(setString(nullptr, "x", -1), 97);
    char* t = nullptr;
    EXPECT_EQ(setString(&t, nullptr, -1), 97);
    clearErrors();
}

TEST(Lib, LocalTimeArguments) {
    time_t t = 0;
    struct tm tm {};
    EXPECT_EQ(tsrkLocalTime(&t, &tm, 0), 0);
    EXPECT_EQ(tm.tm_year, 70);
    clearErrors();
    // A null time or a null output gives 97, whatever the third argument.
    EXPECT_EQ(tsrkLocalTime(nullptr, &tm, 0), 97);
    EXPECT_EQ(tsrkLocalTime(&t, nullptr, 1), 97);
    clearErrors();
}

}  // namespace
