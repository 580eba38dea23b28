// The SAX container reader: round trips through the writer in every format
// version, recomputed digests, unchanged signature text, merging new
// signatures, and hand-written containers in the forms the format defines.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ContainerFixtures.h"
#include "TestPki.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

const std::string kNs = "http://www.tessark.example/Tessark/v1.3.0#";
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Each test starts and ends with an empty error list, so the codes that drainErrors returns come
// only from that test; dir holds the container files each test writes.
class Reader : public ::testing::Test {
protected:
    void SetUp() override {
        clearErrors();
    }
    void TearDown() override { clearErrors(); }
    TempDir dir;
};

// One round-trip case: a format version plus three flags that are copied onto the ContainerPlan;
// roundTripCases always sets roles and place together.
struct RoundTripCase {
    std::string version;
    bool roles, place, confirm;
};

// gtest prints the parameter through this in failure messages; the roles flag names place as well,
// since the cases never set them apart.
void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << "version " << c.version << (c.roles ? " with roles, place" : "") << (c.confirm ? ", confirmation" : "");
}

class ReaderRoundTrip : public Reader, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(ReaderRoundTrip, WriterOutputReadsBackIntoTheSameModel) {
    TSRK_REQUIRE_TEST_PKI();
    const RoundTripCase& c = GetParam();
    ContainerPlan plan = allTypes(c.version);
    plan.roles = c.roles;
    plan.place = c.place;
    plan.confirm = c.confirm;
    plan.secondSignature = true;
    const std::string path = dir.file("c.tsrk");
    DocPtr written = makeContainer(dir, plan, path);
    // The writer must leave no errors behind, so the read is compared against a clean write.
    ASSERT_EQ(std::vector<int>{}, drainErrors());
    DocPtr read = readContainer(path);
    expectSameModel(written.get(), read.get());

    // The signature text kept from the file is the element byte for byte.
    const std::string file = readFile(path);
    for (int i = 0; i < read->nSignatures; i++) {
        // mbufOrigContent holds the signature element as read from the file. It must be non-empty,
        // appear verbatim in the file and start at the Signature start tag with its Id attribute.
        const std::string orig = memText(read->pSignatures[i]->mbufOrigContent);
        ASSERT_FALSE(orig.empty());
        EXPECT_NE(std::string::npos, file.find(orig)) << orig;
        EXPECT_EQ(0u, orig.find("<Signature Id=\""));
    }

    // Writing the container that was read, unchanged, gives the same file.
    const std::string again = dir.file("again.tsrk");
    // The source path is passed along with the target. On failure the collected error codes are
    // printed.
    ASSERT_EQ(0, createSignedDoc(read.get(), path.c_str(), again.c_str())) << ::testing::PrintToString(drainErrors());
    EXPECT_EQ(file, readFile(again));
    // So does writing it back onto its own file (from a fresh read: a write
    // updates the model it writes).
    DocPtr fresh = readContainer(path);
    // The source and the target are the same path here, and the bytes must still match the first
    // write.
    ASSERT_EQ(0, createSignedDoc(fresh.get(), path.c_str(), path.c_str()));
    EXPECT_EQ(file, readFile(path));
}

std::vector<RoundTripCase> roundTripCases() {
    std::vector<RoundTripCase> v;
    // Two cases per version, eight in all; the plain case turns every flag off.
    for (const char* ver : {"1.0", "1.1", "1.2", "1.3"}) {
        v.push_back({ver, false, false, false});
        // The model binds confirmations to containers of version 1.1 and later.
        v.push_back({ver, true, true, std::string(ver) != "1.0"});
    }
    return v;
}

// Builds the case names: "1.3" loses its dot to give "13", so the cases are named v13_plain and
// v13_full. Every version holds a dot, so find never returns npos here.
INSTANTIATE_TEST_SUITE_P(AllVersions, ReaderRoundTrip, ::testing::ValuesIn(roundTripCases()),
                         [](const ::testing::TestParamInfo<RoundTripCase>& i) {
                             std::string v = i.param.version;
                             v.erase(v.find('.'), 1);
                             return "v" + v + (i.param.roles ? "_full" : "_plain");
                         });

TEST_F(Reader, FromMemoryEqualsFromFile) {
    TSRK_REQUIRE_TEST_PKI();
    ContainerPlan plan = allTypes("1.3");
    plan.confirm = true;
    const std::string path = dir.file("c.tsrk");
    DocPtr written = makeContainer(dir, plan, path);
    const std::string file = readFile(path);
    SignedDoc* d = nullptr;
    // The whole file goes in as one buffer with its byte count; 1 << 20 is 1048576.
    ASSERT_EQ(0, tsrkSaxReadSignedDocFromMemory(&d, file.data(), static_cast<int>(file.size()), 1 << 20));
    DocPtr read(d);
    expectSameModel(written.get(), read.get());
}

// The test merges signatures from a second copy of the container. A read of the original starts
// with one signature. The merge adds the one new signature from the second file, and a repeated
// merge adds nothing. A missing file gives ERR_FILE_READ and a null document gives ERR_NULL_PARAM.
TEST_F(Reader, NewSignaturesOfASecondCopyAreMerged) {
    TSRK_REQUIRE_TEST_PKI();
    ContainerPlan plan = allTypes("1.3");
    const std::string path = dir.file("c.tsrk");
    DocPtr written = makeContainer(dir, plan, path);
    // A second copy gets one more signature, with a confirmation.
    DocPtr copy = readContainer(path);
    ContainerPlan more = plan;
    more.confirm = true;
    more.roles = true;
    addSignature(copy.get(), more, nullptr);
    const std::string second = dir.file("second.tsrk");
    ASSERT_EQ(0, createSignedDoc(copy.get(), path.c_str(), second.c_str()));

    DocPtr mine = readContainer(path);
    // allTypes without secondSignature gives exactly one signature.
    ASSERT_EQ(1, mine->nSignatures);
    ASSERT_EQ(0, tsrkReadNewSignaturesFromTsrk(mine.get(), second.c_str()));
    ASSERT_EQ(2, mine->nSignatures);
    DocPtr both = readContainer(second);
    expectSameModel(both.get(), mine.get());
    // The merged signature keeps the element text of the file it came from, so a later write can
    // reproduce it.
    EXPECT_EQ(memText(both->pSignatures[1]->mbufOrigContent), memText(mine->pSignatures[1]->mbufOrigContent));
    // Nothing new: nothing changes.
    ASSERT_EQ(0, tsrkReadNewSignaturesFromTsrk(mine.get(), second.c_str()));
    EXPECT_EQ(2, mine->nSignatures);
    EXPECT_EQ(ERR_FILE_READ, tsrkReadNewSignaturesFromTsrk(mine.get(), dir.file("none").c_str()));
    EXPECT_EQ(ERR_NULL_PARAM, tsrkReadNewSignaturesFromTsrk(nullptr, second.c_str()));
}

// The worked form of a version 1.3 Base64 data file: its digest covers the
// canonical start tag, the body as written and the end tag.
TEST_F(Reader, WorkedBase64DataFileDigest) {
    // Version 1.2 carries no namespace. In 1.3 the DataFile repeats the root's xmlns, and the
    // canonical form places that declaration first, before the sorted attributes. The body,
    // including its line feed, is digested as written.
    for (const std::string ver : {"1.2", "1.3"}) {
        const std::string ns = ver == "1.3" ? " xmlns=\"" + kNs + "\"" : "";
        const std::string xml = kDecl + "<SignedDoc format=\"TESSARK-XML\" version=\"" + ver + "\"" + ns +
                                ">\n<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"a.txt\" Id=\"D0\" "
                                "MimeType=\"text/plain\" Size=\"3\"" + ns + ">YWJj\n</DataFile>\n</SignedDoc>";
        const std::string path = dir.file("w" + ver);
        writeFile(path, xml);
        // A limit of 100 is above the Size of 3, so the content is cached; see
        // CachingFollowsTheLimit.
        DocPtr doc = readContainer(path, 100);
        ASSERT_EQ(1, doc->nDataFiles);
        DataFile* df = doc->pDataFiles[0];
        const std::string canonical = "<DataFile" + ns +
                                      " ContentType=\"EMBEDDED_BASE64\" Filename=\"a.txt\" Id=\"D0\" "
                                      "MimeType=\"text/plain\" Size=\"3\">YWJj\n</DataFile>";
        EXPECT_EQ(sha1Of(canonical), memText(df->mbufDigest)) << ver;
        EXPECT_EQ("sha1", str(df->szDigestType));
        EXPECT_EQ("YWJj\n", memText(df->mbufContent));
        EXPECT_EQ("a.txt", str(df->szFileName));
    }
}

// Content is cached only when the limit exceeds the Size attribute. With Size="3", limits 0 and 3
// leave mbufContent empty and 4 keeps "YWJj\n", even though that body is five bytes. A 20-byte
// digest is computed at every limit, including for the empty D1 with Size 0.
TEST_F(Reader, CachingFollowsTheLimit) {
    const std::string xml = kDecl +
                            "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\">\n<DataFile ContentType=\"EMBEDDED_BASE64\" "
                            "Filename=\"a.txt\" Id=\"D0\" MimeType=\"text/plain\" Size=\"3\">YWJj\n</DataFile>\n"
                            "<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"e.txt\" Id=\"D1\" "
                            "MimeType=\"text/plain\" Size=\"0\"></DataFile>\n</SignedDoc>";
    const std::string path = dir.file("c");
    writeFile(path, xml);
    for (long limit : {0L, 3L, 4L}) {
        DocPtr doc = readContainer(path, limit);
        EXPECT_EQ(limit > 3 ? "YWJj\n" : "", memText(doc->pDataFiles[0]->mbufContent)) << limit;
        EXPECT_EQ(20, doc->pDataFiles[0]->mbufDigest.nLen);
        EXPECT_EQ(20, doc->pDataFiles[1]->mbufDigest.nLen);
    }
}

// A HASHCODE data file embeds no content. Its DigestValue attribute is decoded, trailing line feed
// and all, into mbufDetachedDigest. Attributes the reader does not know go into pAttNames and
// pAttValues in document order with entities resolved, while the known ones are not counted.
TEST_F(Reader, DataFileAttributes) {
    const std::string xml = kDecl +
                            "<SignedDoc format=\"TESSARK-XML\" version=\"1.2\">\n<DataFile ContentType=\"HASHCODE\" "
                            "Filename=\"a&amp;b.txt\" Id=\"D0\" MimeType=\"text/plain\" Size=\"5\" DigestType=\"sha1\" "
                            "DigestValue=\"qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\n\" Extra=\"x &lt; y\" xmlns:q=\"urn:q\">"
                            "</DataFile>\n</SignedDoc>";
    const std::string path = dir.file("c");
    writeFile(path, xml);
    DocPtr doc = readContainer(path);
    DataFile* df = doc->pDataFiles[0];
    EXPECT_EQ("a&b.txt", str(df->szFileName));
    EXPECT_EQ(5, df->nSize);
    EXPECT_EQ(sha1Of("abc"), memText(df->mbufDetachedDigest));
    ASSERT_EQ(2, df->nAttributes);
    EXPECT_EQ("Extra", str(df->pAttNames[0]));
    EXPECT_EQ("x < y", str(df->pAttValues[0]));
    EXPECT_EQ("xmlns:q", str(df->pAttNames[1]));
    // The DigestValue attribute's line feed is a blank in the canonical form.
    const std::string canonical =
        "<DataFile xmlns:q=\"urn:q\" ContentType=\"HASHCODE\" DigestType=\"sha1\" "
        "DigestValue=\"qZk+NkcGgWq6PiVxeFDCbJzQ2J0= \" Extra=\"x &lt; y\" Filename=\"a&amp;b.txt\" Id=\"D0\" "
        "MimeType=\"text/plain\" Size=\"5\"></DataFile>";
    // The canonical tag lists the namespace declaration first, then the other attributes by name.
    // It escapes & and < again.
    EXPECT_EQ(sha1Of(canonical), memText(df->mbufDigest));
}

// The three-byte UTF-8 byte order mark before the declaration must not stop the read.
TEST_F(Reader, ByteOrderMarkBeforeTheDeclaration) {
    const std::string xml = "\xEF\xBB\xBF" + kDecl +
                            "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\"><DataFile ContentType=\"EMBEDDED_BASE64\" "
                            "Filename=\"a\" Id=\"D0\" MimeType=\"m\" Size=\"3\">YWJj</DataFile></SignedDoc>";
    const std::string path = dir.file("bom");
    writeFile(path, xml);
    DocPtr doc = readContainer(path);
    EXPECT_EQ(1, doc->nDataFiles);
}

// A null output pointer or a null path gives ERR_NULL_PARAM. A missing file gives ERR_FILE_READ
// and leaves the output pointer null.
TEST_F(Reader, ArgumentsAndMissingFile) {
    SignedDoc* d = nullptr;
    EXPECT_EQ(ERR_NULL_PARAM, tsrkSaxReadSignedDocFromFile(nullptr, "x", 0, 0));
    EXPECT_EQ(ERR_NULL_PARAM, tsrkSaxReadSignedDocFromFile(&d, nullptr, 0, 0));
    EXPECT_EQ(ERR_FILE_READ, tsrkSaxReadSignedDocFromFile(&d, dir.file("none").c_str(), 0, 0));
    EXPECT_EQ(nullptr, d);
    EXPECT_EQ(ERR_NULL_PARAM, tsrkSaxReadSignedDocFromMemory(&d, nullptr, 0, 0));
}

// decodeURI splits "#id" from an address that follows "-" or "@". A missing address gives an empty
// string. The sizes 10 and 20 include the terminating zero.
TEST_F(Reader, PseudoUris) {
    char id[10], adr[20];
    EXPECT_EQ(0, decodeURI("#D0", id, 10, adr, 20));
    EXPECT_STREQ("D0", id);
    EXPECT_STREQ("", adr);
    EXPECT_EQ(0, decodeURI("#S0-SignedProperties", id, 10, adr, 20));
    EXPECT_STREQ("S0", id);
    EXPECT_STREQ("SignedProperties", adr);
    EXPECT_EQ(0, decodeURI("#D0@MimeType", id, 10, adr, 20));
    EXPECT_STREQ("D0", id);
    EXPECT_STREQ("MimeType", adr);
    // Nine characters fit; the address after them still counts.
    EXPECT_EQ(0, decodeURI("#S12345678-CERTINFO", id, 10, adr, 20));
    EXPECT_STREQ("S12345678", id);
    EXPECT_STREQ("CERTINFO", adr);
    // A cut id would name another object: an error, never a silent cut.
    EXPECT_EQ(ERR_BUF_LEN, decodeURI("#D1234567890", id, 10, adr, 20));
    // The 24-character address cannot fit the 20-byte buffer, so the address length is checked
    // too.
    EXPECT_EQ(ERR_BUF_LEN, decodeURI("#S0-AVeryLongAddressPartHere", id, 10, adr, 20));
    EXPECT_EQ(ERR_NULL_POINTER, decodeURI(nullptr, id, 10, adr, 20));
    drainErrors();
}

TEST_F(Reader, CollectionHelpers) {
    SigDocParse p;
    // Zeroing the parser state turns every collecting flag off and leaves every buffer empty
    // before the helpers run.
    std::memset(&p, 0, sizeof(p));
    const char* atts[] = {"A", "1 & \"2\"", "B", "<x>", nullptr};
    // FindAttrib walks name/value pairs up to the null entry and returns the given default when
    // the name is absent.
    EXPECT_STREQ("<x>", tsrkSaxParseFindAttrib(atts, "B", "def"));
    EXPECT_STREQ("def", tsrkSaxParseFindAttrib(atts, "C", "def"));
    EXPECT_EQ(0, tsrkSaxParseStartCollecting(&p, 1, 0));
    EXPECT_EQ(1, p.bCollectElemData);
    EXPECT_EQ(0, tsrkSaxParseCollectStartTag(&p, "e", atts, &p.bCollectElemData, &p.mbufElemData));
    EXPECT_EQ(0, tsrkSaxParseCollectEndElement(&p, "e", &p.bCollectElemData, &p.mbufElemData));
    // Attribute values are written escaped, so the text stays well-formed.
    EXPECT_EQ("<e A=\"1 &amp; &quot;2&quot;\" B=\"&lt;x>\"></e>", memText(p.mbufElemData));
    // Ending the collection clears the flag, sets bNoXMLElemData and releases the collected text,
    // so pMem becomes null.
    EXPECT_EQ(0, tsrkSaxParseEndCollecting(&p, 1, 1));
    EXPECT_EQ(0, p.bCollectElemData);
    EXPECT_EQ(1, p.bNoXMLElemData);
    EXPECT_EQ(nullptr, p.mbufElemData.pMem);
    EXPECT_EQ(ERR_NULL_PARAM, tsrkSaxParseStartCollecting(nullptr, 1, 0));
    // tsrkSAXCleanup releases whatever the parser state still holds.
    tsrkSAXCleanup(&p);
    drainErrors();
}

}  // namespace

namespace {

// The handler tables are SAX1 tables (no namespace callbacks) with the
// callbacks the readers need: CDATA as text and processing instructions
// collected by the reader; the extractor gets CDATA through characters.
TEST(ReaderTables, Members) {
    // The exported handler pointers point at the static tables, so both names reach the same
    // callbacks.
    EXPECT_EQ(&debugSAXHandlerStruct, debugSAXHandler);
    EXPECT_EQ(&extractSAXHandlerStruct, extractSAXHandler);
    for (xmlSAXHandler* h : {debugSAXHandler, extractSAXHandler}) {
        // In libxml2 an initialized value of 1, rather than the SAX2 magic, marks a SAX1 table.
        EXPECT_EQ(1u, h->initialized);
        EXPECT_TRUE(h->startElement && h->endElement && h->characters && h->processingInstruction);
        EXPECT_TRUE(h->warning && h->error && h->fatalError);
        EXPECT_EQ(nullptr, h->startElementNs);
        EXPECT_EQ(nullptr, h->getEntity);
        EXPECT_EQ(nullptr, h->externalSubset);
        EXPECT_EQ(nullptr, h->resolveEntity);
        EXPECT_EQ(nullptr, h->comment);
    }
    // Only the debug table handles CDATA itself.
    EXPECT_NE(nullptr, debugSAXHandler->cdataBlock);
    EXPECT_EQ(nullptr, extractSAXHandler->cdataBlock);
    // The flush texts are an end tag and a printf format that takes the Id and then the
    // ContentType.
    EXPECT_STREQ("</DataFile>", g_szDataFileFlush1);
    EXPECT_STREQ("<DataFile Id=\"%s\" ContentType=\"%s\">", g_szDataFileFlush2);
}

}  // namespace
