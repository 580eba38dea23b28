// The pull reader's extraction: the body of one data file, to a file or to
// memory, decoded or as the container holds it, compared with the other
// extractors; delivered only when the container reads; and the node-level
// extraction handler in a caller's own loop.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <libxml/xmlreader.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ContainerFixtures.h"
#include "TestPki.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

bool exists(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

// Parameterized by container version. Each test gets a fresh TempDir, and errors are cleared
// before and after so that one test's recorded errors never reach the next.
class PullExtract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        clearErrors();
    }
    void TearDown() override { clearErrors(); }
    TempDir dir;
};

TEST_P(PullExtract, EveryDataFileAsTheOtherExtractorsDeliverIt) {
    ContainerPlan plan = allTypes(GetParam());
    const std::string c = dir.file("c.tsrk");
    makeContainer(dir, plan, c);
    for (size_t i = 0; i < plan.files.size(); i++) {
        // Data file Ids follow plan order: the file at index i is D followed by i.
        const std::string id = "D" + std::to_string(i);
        SCOPED_TRACE(id + " " + plan.files[i].type);
        const bool embedded = std::string(plan.files[i].type) == CONTENT_EMBEDDED;
        const bool base64 = std::string(plan.files[i].type) == CONTENT_EMBEDDED_BASE64;
        // Decoded, to a file, against the scanner.
        ASSERT_EQ(0, tsrkXRdrExtractDataFile(nullptr, c.c_str(), dir.file("pull").c_str(), id.c_str(), "UTF-8"));
        // The scanner's decoding extraction is the reference for the pull reader's. Both write to
        // fixed names in the same directory, which are overwritten on each pass.
        ASSERT_EQ(0, tsrkExtractDataFile(nullptr, c.c_str(), dir.file("scan").c_str(), id.c_str(), "UTF-8"));
        EXPECT_EQ(readFile(dir.file("scan")), readFile(dir.file("pull")));
        if (base64) {
            // A Base64 body must decode to exactly the bytes the plan wrote.
            EXPECT_EQ(plan.files[i].content, readFile(dir.file("pull")));
        }
        // As the container holds it.
        ASSERT_EQ(0, tsrkXRdrCopyDataFile(nullptr, c.c_str(), dir.file("pull").c_str(), id.c_str(), "UTF-8"));
        // The scanner with NO-CHANGE is the reference for the pull reader's copy of the body as
        // the container stores it.
        ASSERT_EQ(0, tsrkExtractDataFile(nullptr, c.c_str(), dir.file("scan").c_str(), id.c_str(), "NO-CHANGE"));
        EXPECT_EQ(readFile(dir.file("scan")), readFile(dir.file("pull")));
        // To memory, against the SAX extractor (an XML body as delivered,
        // without escaping).
        MemBuf pull, sax;
        ASSERT_EQ(0, tsrkXRdrGetDataFile(nullptr, c.c_str(), id.c_str(), &pull.b));
        ASSERT_EQ(0, tsrkSAXGetDataFile(nullptr, c.c_str(), id.c_str(), &sax.b, 0));
        if (embedded) {
            // The pull reader hands an embedded XML body over unescaped, so here it is checked
            // against a fixed text rather than the SAX extractor's output.
            EXPECT_EQ("<a x=\"1\">text & more<b/></a>", pull.text());
        } else {
            EXPECT_EQ(sax.text(), pull.text());
        }
    }
}

TEST_P(PullExtract, NothingIsDeliveredFromAContainerThatDoesNotRead) {
    ContainerPlan plan = allTypes(GetParam());
    const std::string c = dir.file("c.tsrk");
    makeContainer(dir, plan, c);
    std::string text = readFile(c);
    // A second D0 after the genuine one: the reader refuses the container.
    size_t a = text.find("<DataFile");
    size_t b = text.find("</DataFile>", a);
    ASSERT_NE(std::string::npos, b);
    // 11 is the length of "</DataFile>". The copy spans from the first start tag through its end
    // tag and is inserted right after it. If the end tag begins at 500, bytes 500 to 510 close the
    // element and the copy goes in at 511.
    std::string evil = text.substr(a, b + 11 - a);
    text.insert(b + 11, evil);
    writeFile(dir.file("evil.tsrk"), text);
    // A file that already exists must keep its content when extraction fails.
    writeFile(dir.file("out"), "keep me");
    EXPECT_EQ(ERR_XML_PARSE,
              tsrkXRdrExtractDataFile(nullptr, dir.file("evil.tsrk").c_str(), dir.file("out").c_str(), "D0", "UTF-8"));
    EXPECT_EQ("keep me", readFile(dir.file("out"))) << "the caller's file is untouched";
    EXPECT_EQ(ERR_XML_PARSE,
              tsrkXRdrExtractDataFile(nullptr, dir.file("evil.tsrk").c_str(), dir.file("new").c_str(), "D0", "UTF-8"));
    EXPECT_FALSE(exists(dir.file("new"))) << "nothing is left behind";
    MemBuf m;
    EXPECT_EQ(ERR_XML_PARSE, tsrkXRdrGetDataFile(nullptr, dir.file("evil.tsrk").c_str(), "D0", &m.b));
    // On failure the output buffer stays unallocated.
    EXPECT_EQ(nullptr, m.b.pMem);
    // No such data file; no such container; no such output directory.
    EXPECT_EQ(ERR_BAD_DATAFILE_INDEX, tsrkXRdrGetDataFile(nullptr, c.c_str(), "D9", &m.b));
    EXPECT_EQ(ERR_FILE_READ, tsrkXRdrGetDataFile(nullptr, dir.file("none").c_str(), "D0", &m.b));
    EXPECT_EQ(ERR_FILE_WRITE,
              tsrkXRdrExtractDataFile(nullptr, c.c_str(), dir.file("no/such/dir").c_str(), "D0", "UTF-8"));
    // A null encoding, like a null output buffer on the next line, is refused as a null argument.
    EXPECT_EQ(ERR_NULL_PARAM, tsrkXRdrExtractDataFile(nullptr, c.c_str(), dir.file("x").c_str(), "D0", nullptr));
    EXPECT_EQ(ERR_NULL_PARAM, tsrkXRdrGetDataFile(nullptr, c.c_str(), "D0", nullptr));
}

TEST_P(PullExtract, CachedContentComesFirst) {
    ContainerPlan plan = allTypes(GetParam());
    const std::string c = dir.file("c.tsrk");
    makeContainer(dir, plan, c);
    SignedDoc* d = nullptr;
    ASSERT_EQ(0, tsrkXRdrReadSignedDocFromFile(c.c_str(), &d, 1 << 20));
    DocPtr doc(d);
    MemBuf viaCache, viaFile;
    // The path does not exist, so success shows that the content came from the model read above,
    // not from the container file.
    ASSERT_EQ(0, tsrkXRdrGetDataFile(doc.get(), "/nonexistent", "D1", &viaCache.b));
    ASSERT_EQ(0, tsrkXRdrGetDataFile(nullptr, c.c_str(), "D1", &viaFile.b));
    EXPECT_EQ(plan.files[1].content, viaCache.text());
    EXPECT_EQ(viaFile.text(), viaCache.text());
}

INSTANTIATE_TEST_SUITE_P(AllVersions, PullExtract, ::testing::Values("1.0", "1.1", "1.2", "1.3"),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                             // Builds the name from the first and third characters, so "1.3" gives
                             // "v13". This holds only while both version parts are single digits.
                             return "v" + std::string(1, i.param[0]) + std::string(1, i.param[2]);
                         });

// A caller's own loop over a text reader with the node-level handler.
std::string extractWithOwnLoop(const std::string& container, const std::string& out, int op, int* result) {
    // XML_PARSE_NONET keeps libxml2 from fetching anything over the network.
    xmlTextReaderPtr r = xmlReaderForFile(container.c_str(), nullptr, XML_PARSE_NONET);
    EXPECT_NE(nullptr, r);
    FILE* h = nullptr;
    char ctype[50] = {0};
    MemBuf mem;
    int err = 0;
    while (r && xmlTextReaderRead(r) == 1) {
        // Any nonzero result ends the loop, including TSRK_XRDR_DONE, which the tests expect once
        // D0 has been handled.
        err = tsrkExtractProcessNode(r, &h, "D0", out.c_str(), op, ctype, &mem.b);
        if (err) break;
    }
    if (r) xmlFreeTextReader(r);
    // The handler can leave the value 1 in h, which is not a stream, so only a real handle is
    // closed.
    if (h && h != reinterpret_cast<FILE*>(1)) std::fclose(h);
    *result = err;
    // The memory operation returns the buffer's text; the other operations return what was written
    // to the output file.
    return op == TSRK_XRDR_OP_MEMORY ? mem.text() : readFile(out);
}

TEST(PullExtractNode, OperationsInACallersOwnLoop) {
    TempDir dir;
    const std::string c = dir.file("c.xml");
    // D1 comes before D0, so the handler must pick the data file by Id. D0's Base64 spans a line
    // break and decodes to "Hello".
    writeFile(c, "<?xml version=\"1.0\"?><SignedDoc format=\"TESSARK-XML\" version=\"1.3\">"
                 "<DataFile Id=\"D1\" ContentType=\"EMBEDDED_BASE64\">QUJD</DataFile>"
                 "<DataFile Id=\"D0\" ContentType=\"EMBEDDED_BASE64\">SGVs\nbG8=</DataFile>"
                 "</SignedDoc>");
    int err = 0;
    EXPECT_EQ("Hello", extractWithOwnLoop(c, dir.file("o"), TSRK_XRDR_OP_EXTRACT, &err));
    EXPECT_EQ(TSRK_XRDR_DONE, err);
    EXPECT_EQ("Hello", extractWithOwnLoop(c, dir.file("o"), TSRK_XRDR_OP_MEMORY, &err));
    EXPECT_EQ(TSRK_XRDR_DONE, err);
    // Copy keeps the Base64 as stored, line break included; whole writes the complete DataFile
    // element.
    EXPECT_EQ("SGVs\nbG8=", extractWithOwnLoop(c, dir.file("o"), TSRK_XRDR_OP_COPY, &err));
    EXPECT_EQ("<DataFile Id=\"D0\" ContentType=\"EMBEDDED_BASE64\">SGVs\nbG8=</DataFile>",
              extractWithOwnLoop(c, dir.file("o"), TSRK_XRDR_OP_WHOLE, &err));
    EXPECT_EQ(TSRK_XRDR_DONE, err);
    const std::string x = dir.file("x.xml");
    writeFile(x, "<?xml version=\"1.0\"?><SignedDoc><DataFile Id=\"D0\" ContentType=\"EMBEDDED\">"
                 "<p a=\"&amp;\">1 &lt; 2</p><e/></DataFile></SignedDoc>");
    // Written to a file, the XML body keeps its escapes. In memory, text escapes are undone while
    // the attribute's &amp; stays.
    EXPECT_EQ("<p a=\"&amp;\">1 &lt; 2</p><e/>", extractWithOwnLoop(x, dir.file("o"), TSRK_XRDR_OP_EXTRACT, &err));
    EXPECT_EQ("<p a=\"&amp;\">1 < 2</p><e/>", extractWithOwnLoop(x, dir.file("o"), TSRK_XRDR_OP_MEMORY, &err));
    FILE* h = nullptr;
    char ctype[50] = {0};
    // A null reader is refused as a null argument.
    EXPECT_EQ(ERR_NULL_PARAM, tsrkExtractProcessNode(nullptr, &h, "D0", "o", 3, ctype, nullptr));
    clearErrors();
}

}  // namespace
