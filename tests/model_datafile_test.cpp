// Containers, data files, the content cache and digest values.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestModel.h"
#include "TestSupport.h"

namespace {

using tsrktest::DocPtr;
using tsrktest::memText;
using tsrktest::newDoc;

using tsrktest::drainErrors;

// Adds a data file with the given id (null for an automatic one), no digest and the default
// charset. EXPECT rather than ASSERT lets a failure return a null pointer instead of ending the
// helper.
DataFile* addFile(SignedDoc* doc, const char* id = nullptr, const char* name = "a.txt",
                  const char* type = CONTENT_EMBEDDED_BASE64, long size = 3) {
    DataFile* df = nullptr;
    EXPECT_EQ(DataFile_new(&df, doc, id, name, type, "text/plain", size, nullptr, 0, nullptr, nullptr), 0);
    return df;
}

// The container's data-file ids in array order, so whole sequences can be compared at once.
std::vector<std::string> ids(const SignedDoc* doc) {
    std::vector<std::string> out;
    for (int i = 0; i < doc->nDataFiles; ++i) out.push_back(doc->pDataFiles[i]->szId);
    return out;
}

TEST(SignedDoc, AcceptsExactlyTheFourFormatVersionPairs) {
    struct Row {
        const char* format;
        const char* version;
        int expected;
    } rows[] = {{"ZT-XML", "1.0", 0},        {"TESSARK-XML", "1.1", 0}, {"TESSARK-XML", "1.2", 0},
                {"TESSARK-XML", "1.3", 0},   {"TESSARK-XML", "1.0", 90}, {"ZT-XML", "1.3", 90},
                {"tessark-xml", "1.3", 90},  {"TESSARK-XML", "1.4", 90}, {"", "", 90}};
    // Case matters ("tessark-xml" fails); ZT-XML pairs only with 1.0 and TESSARK-XML only with 1.1
    // to 1.3. Every other row returns 90.
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.format) + " " + r.version);
        clearErrors();
        SignedDoc* doc = nullptr;
        EXPECT_EQ(SignedDoc_new(&doc, r.format, r.version), r.expected);
        if (r.expected == 0) {
            ASSERT_NE(doc, nullptr);
            EXPECT_STREQ(doc->szFormat, r.format);
            EXPECT_STREQ(doc->szFormatVer, r.version);
            EXPECT_NE(doc->szFormat, r.format);  // a private copy
            EXPECT_EQ(doc->nDataFiles, 0);
            EXPECT_EQ(doc->pDataFiles, nullptr);
            EXPECT_EQ(doc->nSignatures, 0);
            EXPECT_EQ(doc->pSignatures, nullptr);
            SignedDoc_free(doc);
        } else {
            EXPECT_EQ(doc, nullptr);
            // A refused pair leaves doc null and records exactly one error, 90.
            EXPECT_EQ(drainErrors(), std::vector<int>{90});
        }
    }
}

TEST(SignedDoc, MissingArgumentsGive97) {
    SignedDoc* doc = nullptr;
    clearErrors();
    EXPECT_EQ(SignedDoc_new(&doc, nullptr, "1.3"), 97);
    // The format is checked first, so its assertion is the one reported while the version is still
    // present.
    EXPECT_STREQ(getErrorInfo()->assertion, "((format))");
    EXPECT_EQ(SignedDoc_new(&doc, "TESSARK-XML", nullptr), 97);
    EXPECT_EQ(SignedDoc_new(nullptr, "TESSARK-XML", "1.3"), 97);
    EXPECT_EQ(doc, nullptr);
    clearErrors();
    // Freeing a null container records 38 rather than passing silently; the data-file count of a
    // null container is 0.
    SignedDoc_free(nullptr);
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 38);
    EXPECT_STREQ(e->assertion, "(pSigDoc)");
    EXPECT_EQ(getCountOfDataFiles(nullptr), 0);
    clearErrors();
}

TEST(DataFile, AutomaticIdentifiersFollowTheLargestNumber) {
    auto doc = newDoc();
    addFile(doc.get());
    addFile(doc.get());
    addFile(doc.get());
    EXPECT_EQ(ids(doc.get()), (std::vector<std::string>{"D0", "D1", "D2"}));
    // An explicit id D7 raises the largest number, so the next automatic id is D8, not D3.
    addFile(doc.get(), "D7");
    addFile(doc.get());
    EXPECT_EQ(ids(doc.get()).back(), "D8");
    ASSERT_EQ(DataFile_delete(doc.get(), "D8"), 0);
    ASSERT_EQ(DataFile_delete(doc.get(), "D7"), 0);
    ASSERT_EQ(DataFile_delete(doc.get(), "D1"), 0);
    EXPECT_EQ(ids(doc.get()), (std::vector<std::string>{"D0", "D2"}));
    // After D8, D7 and D1 are deleted the largest number left is 2 (D2), so the next is 3.
    EXPECT_EQ(getNextDataFileId(doc.get()), 3);
    clearErrors();
}

TEST(DataFile, OneCharacterIdentifierBreaksTheNextNumber) {
    auto doc = newDoc();
    addFile(doc.get(), "X");
    clearErrors();
    // A one-character id has no number after its letter, so the scan fails with 42 and returns 0.
    EXPECT_EQ(getNextDataFileId(doc.get()), 0);
    ErrorInfo* e = getErrorInfo();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 42);
    EXPECT_STREQ(e->assertion, "(strlen(pDataFile->szId) > 1)");
    clearErrors();
}

TEST(DataFile, NewCopiesEveryFieldAndDefaultsTheCharset) {
    auto doc = newDoc();
    const unsigned char dig[20] = {1, 2, 3, 0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    std::string name = "file.bin";
    DataFile* df = nullptr;
    ASSERT_EQ(DataFile_new(&df, doc.get(), nullptr, name.c_str(), CONTENT_DETATCHED, "application/x", 1234, dig, 20,
                           "sha1", nullptr),
              0);
    ASSERT_EQ(df, doc->pDataFiles[0]);
    EXPECT_STREQ(df->szId, "D0");
    EXPECT_STREQ(df->szFileName, "file.bin");
    // Every given value is copied; the stored name is a different pointer from the source string.
    EXPECT_NE(df->szFileName, name.c_str());
    EXPECT_STREQ(df->szContentType, "DETATCHED");
    EXPECT_STREQ(df->szMimeType, "application/x");
    EXPECT_EQ(df->nSize, 1234);
    EXPECT_STREQ(df->szDigestType, "sha1");
    // With a null charset ISO-8859-1 is stored as the default.
    EXPECT_STREQ(df->szCharset, "ISO-8859-1");
    ASSERT_EQ(df->mbufDigest.nLen, 20);
    EXPECT_EQ(std::memcmp(df->mbufDigest.pMem, dig, 20), 0);

    DataFile* df2 = nullptr;
    // A null name, type and digest, an empty digest type and an explicit charset: of these, only
    // the charset ends up stored.
    ASSERT_EQ(DataFile_new(&df2, doc.get(), "X1", nullptr, nullptr, nullptr, 0, nullptr, 0, "", "UTF-8"), 0);
    EXPECT_STREQ(df2->szCharset, "UTF-8");
    EXPECT_EQ(df2->szFileName, nullptr);
    EXPECT_EQ(df2->szDigestType, nullptr);  // an empty digest type is not stored
    EXPECT_EQ(df2->mbufDigest.pMem, nullptr);
    EXPECT_EQ(getCountOfDataFiles(doc.get()), 2);
}

TEST(DataFile, NewRejectsMissingArgumentsAndInconsistentContainers) {
    auto doc = newDoc();
    DataFile* df = nullptr;
    clearErrors();
    EXPECT_EQ(DataFile_new(nullptr, doc.get(), nullptr, "a", nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr), 97);
    EXPECT_EQ(DataFile_new(&df, nullptr, nullptr, "a", nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr), 97);
    // A count that disagrees with the array changes nothing.
    SignedDoc broken = *doc;
    // broken shares the real container's fields but points at a one-slot array while its count
    // stays 0. DataFile_new then fails with 44 and changes neither the count nor the array.
    DataFile* fake[1] = {nullptr};
    broken.pDataFiles = fake;
    EXPECT_EQ(DataFile_new(&df, &broken, "D5", "a", nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr), 44);
    EXPECT_EQ(broken.nDataFiles, 0);
    EXPECT_EQ(broken.pDataFiles, fake);
    clearErrors();
}

TEST(DataFile, EmbeddedXmlWithDeclarationIsAddedButReported) {
    tsrktest::TempDir dir;
    tsrktest::writeFile(dir.file("decl.xml"), "<?xml version=\"1.0\"?>\n<a/>\n");
    tsrktest::writeFile(dir.file("plain.xml"), "<a/>\n");
    auto doc = newDoc();
    clearErrors();
    DataFile* df = nullptr;
    std::string decl = dir.file("decl.xml");
    // An embedded file that starts with an XML declaration is still added (0 and a count of 1) but
    // records error 89.
    EXPECT_EQ(DataFile_new(&df, doc.get(), nullptr, decl.c_str(), CONTENT_EMBEDDED, "text/xml", 28, nullptr, 0,
                           nullptr, nullptr),
              0);
    EXPECT_EQ(getCountOfDataFiles(doc.get()), 1);
    EXPECT_EQ(drainErrors(), std::vector<int>{89});
    std::string plain = dir.file("plain.xml");
    EXPECT_EQ(DataFile_new(&df, doc.get(), nullptr, plain.c_str(), CONTENT_EMBEDDED, "text/xml", 5, nullptr, 0,
                           nullptr, nullptr),
              0);
    // Base64 content is not inspected, nor a file that does not exist.
    EXPECT_EQ(DataFile_new(&df, doc.get(), nullptr, decl.c_str(), CONTENT_EMBEDDED_BASE64, "text/xml", 28, nullptr,
                           0, nullptr, nullptr),
              0);
    EXPECT_EQ(DataFile_new(&df, doc.get(), nullptr, "/nonexistent/x.xml", CONTENT_EMBEDDED, "text/xml", 1, nullptr,
                           0, nullptr, nullptr),
              0);
    // The plain file, the Base64 copy and the missing file record no error.
    EXPECT_TRUE(drainErrors().empty());
}

TEST(DataFile, DeleteKeepsOrderAndRefusesSignedContainers) {
    auto doc = newDoc();
    for (int i = 0; i < 3; ++i) addFile(doc.get());
    clearErrors();
    // An unknown id and a null id give 43; a null container gives 97.
    EXPECT_EQ(DataFile_delete(doc.get(), "D9"), 43);
    EXPECT_EQ(DataFile_delete(doc.get(), nullptr), 43);
    EXPECT_EQ(DataFile_delete(nullptr, "D0"), 97);
    ASSERT_EQ(DataFile_delete(doc.get(), "D1"), 0);
    EXPECT_EQ(ids(doc.get()), (std::vector<std::string>{"D0", "D2"}));

    SignatureInfo* sig = nullptr;
    ASSERT_EQ(SignatureInfo_new(&sig, doc.get(), nullptr), 0);
    clearErrors();
    // While any signature exists, deleting a data file fails with 83 and leaves both files in
    // place; removing S0 allows deletion again.
    EXPECT_EQ(DataFile_delete(doc.get(), "D0"), 83);
    EXPECT_EQ(drainErrors(), std::vector<int>{83});
    EXPECT_EQ(getCountOfDataFiles(doc.get()), 2);
    ASSERT_EQ(SignatureInfo_delete(doc.get(), "S0"), 0);

    ASSERT_EQ(DataFile_delete(doc.get(), "D0"), 0);
    ASSERT_EQ(DataFile_delete(doc.get(), "D2"), 0);
    // Removing the last file also drops the array, leaving it null.
    EXPECT_EQ(doc->nDataFiles, 0);
    EXPECT_EQ(doc->pDataFiles, nullptr);
    // The emptied container takes new files again.
    EXPECT_STREQ(addFile(doc.get())->szId, "D0");
}

TEST(DataFile, IndexedAccessReportsRangeErrors) {
    auto doc = newDoc();
    clearErrors();
    // On an empty container the last-file lookup fails its index assertion with 43.
    EXPECT_EQ(tsrkGetLastDataFile(doc.get()), nullptr);
    EXPECT_EQ(getLastError(), 43);
    EXPECT_STREQ(getErrorInfo()->assertion, "nIdx >= 0");
    DataFile* d0 = addFile(doc.get());
    DataFile* d1 = addFile(doc.get());
    EXPECT_EQ(getDataFile(doc.get(), 0), d0);
    EXPECT_EQ(tsrkGetLastDataFile(doc.get()), d1);
    // Every out-of-range index, negative or past the end, records 43 with the same assertion text.
    for (int idx : {-1, 2, 100}) {
        clearErrors();
        EXPECT_EQ(getDataFile(doc.get(), idx), nullptr);
        ErrorInfo* e = getErrorInfo();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, 43);
        EXPECT_STREQ(e->assertion, "nIdx < pSigDoc->nDataFiles");
    }
    clearErrors();
    EXPECT_EQ(getDataFile(nullptr, 0), nullptr);
    EXPECT_EQ(getLastError(), 38);
    clearErrors();
    EXPECT_EQ(getDataFileWithId(doc.get(), "D1"), d1);
    EXPECT_EQ(getDataFileWithId(doc.get(), "D5"), nullptr);
    // An unknown id returns null without recording an error; only a null id records 38.
    EXPECT_EQ(getLastError(), 0);
    EXPECT_EQ(getDataFileWithId(doc.get(), nullptr), nullptr);
    EXPECT_EQ(getLastError(), 38);
    clearErrors();
}

TEST(DataFile, AttributesKeepInsertionOrderAndCheckIndexes) {
    auto doc = newDoc();
    DataFile* df = addFile(doc.get());
    EXPECT_EQ(getCountOfDataFileAttributes(df), 0);
    ASSERT_EQ(addDataFileAttribute(df, "a", "1"), 0);
    ASSERT_EQ(addDataFileAttribute(df, "b", "2"), 0);
    ASSERT_EQ(addDataFileAttribute(df, "a", "3"), 0);  // duplicates are kept
    EXPECT_EQ(getCountOfDataFileAttributes(df), 3);
    char* name = nullptr;
    char* value = nullptr;
    ASSERT_EQ(getDataFileAttribute(df, 2, &name, &value), 0);
    EXPECT_STREQ(name, "a");
    EXPECT_STREQ(value, "3");
    EXPECT_EQ(name, df->pAttNames[2]);  // the data file's own strings
    clearErrors();
    // Index 3 is past the end and -1 is negative, and both give 46. A null output or a null name
    // or value gives 97, and a null data file's count is -1.
    EXPECT_EQ(getDataFileAttribute(df, 3, &name, &value), 46);
    EXPECT_STREQ(getErrorInfo()->assertion, "(idx < pDataFile->nAttributes)");
    EXPECT_EQ(getDataFileAttribute(df, -1, &name, &value), 46);
    EXPECT_EQ(getDataFileAttribute(df, 0, nullptr, &value), 97);
    EXPECT_EQ(addDataFileAttribute(df, nullptr, "x"), 97);
    EXPECT_EQ(addDataFileAttribute(df, "x", nullptr), 97);
    EXPECT_EQ(getCountOfDataFileAttributes(nullptr), -1);

    DataFile* other = addFile(doc.get());
    char* stray[1] = {nullptr};
    // Names present while the count is 0 make the add fail with 45; the pointer is set back to
    // null before the container is freed.
    other->pAttNames = stray;
    EXPECT_EQ(addDataFileAttribute(other, "n", "v"), 45);
    other->pAttNames = nullptr;
    clearErrors();
}

TEST(DataFile, DigestAccessorsReplaceTheBuffers) {
    auto doc = newDoc();
    DataFile* df = addFile(doc.get());
    const unsigned char a[4] = {1, 2, 3, 4};
    const unsigned char b[2] = {9, 9};
    ASSERT_EQ(tsrkDataFile_SetDigestValue(df, a, 4), 0);
    // Each setter replaces the earlier value, so after 4 and then 2 bytes only the two 9s remain.
    ASSERT_EQ(tsrkDataFile_SetDigestValue(df, b, 2), 0);
    // The getter returns the address of the data file's own buffer, not a copy.
    EXPECT_EQ(tsrkDataFile_GetDigestValue(df), &df->mbufDigest);
    EXPECT_EQ(memText(df->mbufDigest), std::string("\x09\x09", 2));
    ASSERT_EQ(tsrkDataFile_SetDetachedDigestValue(df, a, 4), 0);
    EXPECT_EQ(tsrkDataFile_GetDetachedDigestValue(df)->nLen, 4);
    clearErrors();
    EXPECT_EQ(tsrkDataFile_GetDigestValue(nullptr), nullptr);
    EXPECT_EQ(getLastError(), 38);
    EXPECT_EQ(tsrkDataFile_SetDigestValue(df, nullptr, 1), 97);
    EXPECT_EQ(tsrkDataFile_SetDetachedDigestValue(nullptr, a, 1), 97);
    clearErrors();
}

TEST(ContentCache, CachesOnlyFilesBelowTheLimit) {
    auto doc = newDoc();
    DataFile* df = addFile(doc.get(), nullptr, "a.txt", CONTENT_EMBEDDED, 5);
    // With a limit of 5 nothing is kept for this 5-byte file. With 6 both pieces, 3 bytes and then
    // 2, are appended to the cache.
    tsrkAppendDataFileData(df, 5, "hello", 5);
    EXPECT_EQ(df->mbufContent.nLen, 0);
    tsrkAppendDataFileData(df, 6, "hel", 3);
    tsrkAppendDataFileData(df, 6, "lo", 2);
    EXPECT_EQ(memText(df->mbufContent), "hello");
    tsrkAppendDataFileData(nullptr, 100, "x", 1);  // harmless

    void* buf = nullptr;
    long len = -1;
    // A copy comes back that the test frees, and it reads as a C string, so a zero byte follows
    // the 5 bytes.
    ASSERT_EQ(tsrkGetDataFileCachedData(doc.get(), "D0", &buf, &len), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(len, 5);
    EXPECT_STREQ(static_cast<char*>(buf), "hello");
    std::free(buf);
}

TEST(ContentCache, HandsOutDecodedCopiesByContentType) {
    auto doc = newDoc();
    DataFile* b64 = addFile(doc.get(), nullptr, "b.bin", CONTENT_EMBEDDED_BASE64, 4);
    const char* enc = "AAECAw==\n";  // bytes 0 1 2 3
    // The Base64 text is cached as given; the call at 1035 hands back the decoded 4 bytes.
    tsrkAppendDataFileData(b64, 1000, enc, static_cast<long>(std::strlen(enc)));
    DataFile* det = addFile(doc.get(), nullptr, "c.bin", CONTENT_DETATCHED, 4);
    tsrkAppendDataFileData(det, 1000, "abcd", 4);

    void* buf = nullptr;
    long len = 0;
    ASSERT_EQ(tsrkGetDataFileCachedData(doc.get(), "D0", &buf, &len), 0);
    ASSERT_EQ(len, 4);
    EXPECT_EQ(std::memcmp(buf, "\x00\x01\x02\x03", 4), 0);
    std::free(buf);

    // buf is preset to a non-null value to show that the call writes null; detached content is not
    // handed out even though data was appended.
    buf = reinterpret_cast<void*>(1);
    ASSERT_EQ(tsrkGetDataFileCachedData(doc.get(), "D1", &buf, &len), 0);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0);
    // An unknown id and a null container also return 0 with a null buffer; only a null id or null
    // output pointers give 97.
    ASSERT_EQ(tsrkGetDataFileCachedData(doc.get(), "D9", &buf, &len), 0);
    EXPECT_EQ(buf, nullptr);
    ASSERT_EQ(tsrkGetDataFileCachedData(nullptr, "D0", &buf, &len), 0);
    EXPECT_EQ(buf, nullptr);
    clearErrors();
    EXPECT_EQ(tsrkGetDataFileCachedData(doc.get(), nullptr, &buf, &len), 97);
    EXPECT_EQ(tsrkGetDataFileCachedData(doc.get(), "D0", nullptr, &len), 97);
    EXPECT_EQ(tsrkGetDataFileCachedData(doc.get(), "D0", &buf, nullptr), 97);
    clearErrors();
}

TEST(ContentCache, FileNameIsAHeapCopy) {
    auto doc = newDoc();
    addFile(doc.get(), nullptr, "dir/name.txt");
    char* name = nullptr;
    int len = 0;
    // The name comes back as a heap copy together with its length of 12.
    ASSERT_EQ(tsrkGetDataFileFilename(doc.get(), "D0", &name, &len), 0);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "dir/name.txt");
    EXPECT_EQ(len, 12);
    EXPECT_NE(name, doc->pDataFiles[0]->szFileName);
    std::free(name);
    // An unknown id still returns 0, with a null name and a length of 0.
    ASSERT_EQ(tsrkGetDataFileFilename(doc.get(), "D3", &name, &len), 0);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(len, 0);

    // A 1.2 container hands back the stored name as well.
    auto old = newDoc("TESSARK-XML", "1.2");
    addFile(old.get(), nullptr, "plain.txt");
    ASSERT_EQ(tsrkGetDataFileFilename(old.get(), "D0", &name, &len), 0);
    EXPECT_STREQ(name, "plain.txt");
    std::free(name);
    clearErrors();
    EXPECT_EQ(tsrkGetDataFileFilename(nullptr, "D0", &name, &len), 97);
    clearErrors();
}

TEST(DigestValue, DefaultsToTheSha1MethodAndCopiesTheValue) {
    DigestValue* dv = nullptr;
    const unsigned char dig[3] = {7, 8, 9};
    // A null method takes the SHA-1 URI as default, and the value bytes are copied.
    ASSERT_EQ(tsrkDigestValue_new(&dv, nullptr, dig, 3), 0);
    EXPECT_STREQ(tsrkDigestValue_GetDigestMethod(dv), "http://www.w3.org/2000/09/xmldsig#sha1");
    EXPECT_EQ(memText(*tsrkDigestValue_GetDigestValue(dv)), std::string("\x07\x08\x09", 3));
    ASSERT_EQ(tsrkDigestValue_SetDigestMethod(dv, "urn:other"), 0);
    EXPECT_STREQ(dv->szDigestMethod, "urn:other");
    ASSERT_EQ(tsrkDigestValue_SetDigestValue(dv, dig, 1), 0);
    EXPECT_EQ(dv->mbufDigestValue.nLen, 1);
    EXPECT_EQ(tsrkDigestValue_free(dv), 0);

    // A null value with a nonzero length stores no buffer at all.
    ASSERT_EQ(tsrkDigestValue_new(&dv, "urn:m", nullptr, 20), 0);
    EXPECT_EQ(dv->mbufDigestValue.pMem, nullptr);
    EXPECT_EQ(tsrkDigestValue_free(dv), 0);
    clearErrors();
    EXPECT_EQ(tsrkDigestValue_new(nullptr, nullptr, nullptr, 0), 97);
    EXPECT_EQ(tsrkDigestValue_free(nullptr), 97);
    EXPECT_EQ(tsrkDigestValue_GetDigestMethod(nullptr), nullptr);
    EXPECT_EQ(tsrkDigestValue_GetDigestValue(nullptr), nullptr);
    EXPECT_EQ(tsrkDigestValue_SetDigestMethod(nullptr, "x"), 97);
    clearErrors();
}

TEST(DigestValue, XmlFormIsByteExact) {
    const unsigned char sha1abc[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                                       0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
    DigestValue* dv = nullptr;
    ASSERT_EQ(tsrkDigestValue_new(&dv, nullptr, sha1abc, 20), 0);
    TessarkMemBuf out = {nullptr, 0};
    // The container argument may be null here. The 20-byte value is written in Base64 with a
    // newline before its end tag.
    ASSERT_EQ(tsrkDigestValue_toXML(nullptr, dv, &out), 0);
    EXPECT_EQ(memText(out),
              "<DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>\n"
              "<DigestValue>qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\n</DigestValue>\n");
    tsrkMemBuf_free(&out);
    tsrkDigestValue_free(dv);

    ASSERT_EQ(tsrkDigestValue_new(&dv, nullptr, nullptr, 0), 0);
    ASSERT_EQ(tsrkDigestValue_toXML(nullptr, dv, &out), 0);
    // With no value only the DigestMethod line is written.
    EXPECT_EQ(memText(out), "<DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>\n");
    tsrkMemBuf_free(&out);
    clearErrors();
    EXPECT_EQ(tsrkDigestValue_toXML(nullptr, dv, nullptr), 97);
    EXPECT_EQ(tsrkDigestValue_toXML(nullptr, nullptr, &out), 97);
    clearErrors();
    tsrkDigestValue_free(dv);
}

TEST(DigestValue, CompareTellsEqualDifferentAndEmpty) {
    const unsigned char a[3] = {1, 2, 3};
    const unsigned char b[3] = {1, 2, 4};
    DigestValue *x = nullptr, *y = nullptr, *z = nullptr, *e = nullptr;
    ASSERT_EQ(tsrkDigestValue_new(&x, nullptr, a, 3), 0);
    ASSERT_EQ(tsrkDigestValue_new(&y, nullptr, a, 3), 0);
    ASSERT_EQ(tsrkDigestValue_new(&z, nullptr, b, 3), 0);
    ASSERT_EQ(tsrkDigestValue_new(&e, nullptr, nullptr, 0), 0);
    clearErrors();
    // Equal values give 0 and a differing byte gives 20.
    EXPECT_EQ(tsrkCompareDigestValues(x, y), 0);
    EXPECT_EQ(tsrkCompareDigestValues(x, z), 20);
    ASSERT_EQ(tsrkDigestValue_SetDigestValue(y, a, 2), 0);
    clearErrors();
    // A differing length also gives 20 and records the length assertion.
    EXPECT_EQ(tsrkCompareDigestValues(x, y), 20);
    EXPECT_STREQ(getErrorInfo()->assertion, "(len1 == len2)");
    // An empty value or a null argument gives 97.
    EXPECT_EQ(tsrkCompareDigestValues(x, e), 97);
    EXPECT_EQ(tsrkCompareDigestValues(nullptr, x), 97);
    clearErrors();
    for (DigestValue* d : {x, y, z, e}) tsrkDigestValue_free(d);
}

}  // namespace
