// Data file extraction: the scanner (to a file) and the SAX extractor (into
// memory), decoded and as the container has it, from a loaded container's
// cache and from the file; the Base64 bypass; the digest of XML bodies
// covering exactly what is delivered.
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

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

class Extract : public ::testing::Test {
protected:
    void SetUp() override { clearErrors(); }
    void TearDown() override { clearErrors(); }

    // Scanner output, or "<error N>".
    std::string scan(SignedDoc* doc, const std::string& container, const std::string& id, const char* charset) {
        const std::string out = dir.file("out-" + std::to_string(n_++));
        int err = tsrkExtractDataFile(doc, container.c_str(), out.c_str(), id.c_str(), charset);
        if (err) return "<error " + std::to_string(err) + ">";
        return readFile(out);
    }
    std::string sax(SignedDoc* doc, const std::string& container, const std::string& id, int keep) {
        TessarkMemBuf buf = {nullptr, 0};
        int err = tsrkSAXGetDataFile(doc, container.c_str(), id.c_str(), &buf, keep);
        std::string s = memText(buf);
        tsrkMemBuf_free(&buf);
        if (err) return "<error " + std::to_string(err) + ">";
        return s;
    }
    std::string container(const std::string& body) {
        const std::string path = dir.file("c" + std::to_string(n_++) + ".tsrk");
        writeFile(path, kDecl + "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\">\n" + body + "\n</SignedDoc>");
        return path;
    }
    TempDir dir;
    int n_ = 0;
};

// Every content type of every version, by both extractors, from the file and
// from the cache, decoded and as the container has it.
TEST_F(Extract, EveryContentTypeByBothExtractors) {
    TSRK_REQUIRE_TEST_PKI();
    for (const char* ver : {"1.0", "1.1", "1.2", "1.3"}) {
        SCOPED_TRACE(ver);
        ContainerPlan plan = allTypes(ver);
        const std::string path = dir.file(std::string("c") + ver);
        DocPtr written = makeContainer(dir, plan, path);
        DocPtr cached = readContainer(path, 1 << 20);
        DocPtr uncached = readContainer(path, 0);
        for (size_t i = 0; i < plan.files.size(); i++) {
            const auto& f = plan.files[i];
            const std::string id = "D" + std::to_string(i);
            SCOPED_TRACE(f.type);
            std::string decoded, asStored;
            if (std::strcmp(f.type, CONTENT_EMBEDDED_BASE64) == 0) {
                decoded = f.content;
                asStored = base64Of(f.content);
            } else if (std::strcmp(f.type, CONTENT_EMBEDDED) == 0) {
                decoded = asStored = f.content;
            }
            EXPECT_NE(nullptr, uncached.get());
            for (SignedDoc* doc : {static_cast<SignedDoc*>(nullptr), uncached.get(), cached.get()}) {
                EXPECT_EQ(decoded, scan(doc, path, id, "UTF-8"));
                EXPECT_EQ(asStored, scan(doc, path, id, "NO-CHANGE"));
                EXPECT_EQ(decoded, sax(doc, path, id, 0));
                EXPECT_EQ(asStored, sax(doc, path, id, 1));
            }
        }
        EXPECT_EQ("<error 43>", scan(nullptr, path, "D9", "UTF-8"));
        EXPECT_EQ("<error 43>", sax(nullptr, path, "D9", 0));
        drainErrors();
    }
}

TEST_F(Extract, LongBase64BodyThroughTheBypass) {
    std::string payload;
    for (int i = 0; i < 10000; i++) payload += static_cast<char>((i * 7 + i / 13) & 0xFF);
    std::string b64 = base64Of(payload);
    const std::string path = container("<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"p.bin\" Id=\"D0\" "
                                       "MimeType=\"application/octet-stream\" Size=\"10000\">" +
                                       b64 + "</DataFile>\n<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"q\" "
                                             "Id=\"D1\" MimeType=\"m\" Size=\"3\">YWJj\n</DataFile>");
    EXPECT_TRUE(payload == sax(nullptr, path, "D0", 0));
    EXPECT_TRUE(b64 == sax(nullptr, path, "D0", 1));
    EXPECT_EQ("abc", sax(nullptr, path, "D1", 0));
    EXPECT_TRUE(payload == scan(nullptr, path, "D0", "UTF-8"));
    // The reader digests the same body it streams.
    DocPtr doc = readContainer(path, 0);
    EXPECT_EQ(20, doc->pDataFiles[0]->mbufDigest.nLen);
    // A body of several blocks, with CR LF line ends: the parser's line ends.
    payload.resize(9999);
    b64 = base64Of(payload);
    std::string crlf;
    for (size_t i = 0; i < b64.size(); i++) crlf += b64[i] == '\n' ? std::string("\r\n") : std::string(1, b64[i]);
    std::string big;
    for (int i = 0; i < 20; i++) big += crlf;
    std::string bigPayload;
    for (int i = 0; i < 20; i++) bigPayload += payload;
    const std::string path2 = container("<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"p.bin\" Id=\"D0\" "
                                        "MimeType=\"m\" Size=\"199980\">" + big + "</DataFile>");
    EXPECT_TRUE(bigPayload == sax(nullptr, path2, "D0", 0));
    EXPECT_TRUE(bigPayload == scan(nullptr, path2, "D0", "UTF-8"));
    std::string lf;
    for (int i = 0; i < 20; i++) lf += b64;
    EXPECT_TRUE(lf == sax(nullptr, path2, "D0", 1));
    EXPECT_TRUE(lf == scan(nullptr, path2, "D0", "NO-CHANGE"));
}

// An XML body with nested markup: the scanner delivers it as it stands, the
// SAX extractor rebuilds it; the data file that looks like D0 inside D1 is
// content, never the container's D0.
TEST_F(Extract, XmlBodiesAreContent) {
    const std::string inner =
        "<x a=\"1 &amp; 2\" b='q\"'>t &lt; u<![CDATA[a>b</DataFile> ]]><?pi some data?><!-- c > d --><DataFile "
        "Id=\"D0\">fake</DataFile><e/></x>";
    const std::string path = container(
        "<DataFile ContentType=\"EMBEDDED\" Filename=\"x.xml\" Id=\"D1\" MimeType=\"text/xml\" Size=\"1\">" + inner +
        "</DataFile>\n<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"r\" Id=\"D0\" MimeType=\"m\" "
        "Size=\"4\">cmVhbA==</DataFile>");
    EXPECT_EQ(inner, scan(nullptr, path, "D1", "UTF-8"));
    EXPECT_EQ(inner, scan(nullptr, path, "D1", "NO-CHANGE"));
    const std::string rebuilt =
        "<x a=\"1 &amp; 2\" b=\"q&quot;\">t &lt; ua&gt;b&lt;/DataFile&gt; <?pi some data?><DataFile "
        "Id=\"D0\">fake</DataFile><e/></x>";
    EXPECT_EQ(rebuilt, sax(nullptr, path, "D1", 0));
    EXPECT_EQ("real", scan(nullptr, path, "D0", "UTF-8"));
    EXPECT_EQ("real", sax(nullptr, path, "D0", 0));
    // The reader caches what the SAX extractor delivers, and digests it;
    // the scanner still delivers the body as the container has it.
    DocPtr doc = readContainer(path, 1 << 20);
    ASSERT_EQ(2, doc->nDataFiles);
    EXPECT_EQ(rebuilt, sax(doc.get(), path, "D1", 0));
    EXPECT_EQ(inner, scan(doc.get(), path, "D1", "UTF-8"));
    EXPECT_EQ(inner, scan(doc.get(), path, "D1", "NO-CHANGE"));
    const std::string canonical = "<DataFile ContentType=\"EMBEDDED\" Filename=\"x.xml\" Id=\"D1\" MimeType=\"text/xml\" "
                                  "Size=\"1\">" + rebuilt + "</DataFile>";
    char* c = canonicalizeXML(canonical.data(), static_cast<int>(canonical.size()));
    ASSERT_TRUE(c);
    EXPECT_EQ(sha1Of(c), memText(doc->pDataFiles[0]->mbufDigest));
    std::free(c);
}

// The digest of an XML body is that of its canonical element, whatever
// well-formed content it holds: a container the writer made with such
// content verifies, and content slipped into a signed one is seen.
TEST_F(Extract, XmlBodyDigestCoversWhatIsDelivered) {
    TSRK_REQUIRE_TEST_PKI();
    ContainerPlan plan;
    plan.version = "1.3";
    const std::string content =
        "<r q=\"a&amp;b &lt; &quot;c&quot;\"><![CDATA[x < y & z]]><?target data here?><!-- note -->t&amp;u</r>";
    plan.files = {{"doc.xml", content, CONTENT_EMBEDDED, "text/xml"}};
    const std::string path = dir.file("c.tsrk");
    DocPtr written = makeContainer(dir, plan, path);
    DocPtr read = readContainer(path);
    expectSameModel(written.get(), read.get());

    const std::string file = readFile(path);
    struct Change {
        std::string from, to;
    };
    const std::vector<Change> changes = {
        {"x &lt; y", "x &lt; y!"},                              // CDATA text
        {"<?target data here?>", "<?target other?>"},          // processing instruction
        {"t&amp;u</r>", "t&amp;u<![CDATA[more]]></r>"},       // added CDATA
        {"</r>", "<?added?></r>"},                             // added instruction
        {"&lt; &quot;c&quot;", "&lt; &quot;C&quot;"},          // attribute value
    };
    for (const auto& ch : changes) {
        std::string f = file;
        // The container holds the content as the writer wrote it.
        size_t at = f.find(ch.from == "x &lt; y" ? "x < y" : ch.from);
        ASSERT_NE(std::string::npos, at) << ch.from;
        f.replace(at, (ch.from == "x &lt; y" ? std::string("x < y") : ch.from).size(),
                  ch.from == "x &lt; y" ? "x < y!" : ch.to);
        const std::string changed = dir.file("changed.tsrk");
        writeFile(changed, f);
        DocPtr doc = readContainer(changed);
        ASSERT_EQ(1, doc->nDataFiles) << ch.to;
        EXPECT_NE(memText(written->pDataFiles[0]->mbufDigest), memText(doc->pDataFiles[0]->mbufDigest)) << ch.to;
    }
    // A comment is not content: adding one changes nothing.
    std::string f = file;
    f.replace(f.find("</r>"), 4, "<!-- more --></r>");
    writeFile(dir.file("comment.tsrk"), f);
    DocPtr doc = readContainer(dir.file("comment.tsrk"));
    EXPECT_EQ(memText(written->pDataFiles[0]->mbufDigest), memText(doc->pDataFiles[0]->mbufDigest));
}

TEST_F(Extract, FilesThatCannotBeOpened) {
    const std::string path = container("<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"r\" Id=\"D0\" "
                                       "MimeType=\"m\" Size=\"4\">cmVhbA==</DataFile>");
    EXPECT_EQ(ERR_FILE_READ, tsrkExtractDataFile(nullptr, dir.file("none").c_str(), dir.file("o").c_str(), "D0", "x"));
    TessarkMemBuf buf = {nullptr, 0};
    EXPECT_EQ(ERR_FILE_READ, tsrkSAXGetDataFile(nullptr, dir.file("none").c_str(), "D0", &buf, 0));
    EXPECT_EQ(ERR_FILE_WRITE,
              tsrkExtractDataFile(nullptr, path.c_str(), dir.file("no/such/dir").c_str(), "D0", "UTF-8"));
    EXPECT_EQ(ERR_NULL_PARAM, tsrkExtractDataFile(nullptr, path.c_str(), nullptr, "D0", "UTF-8"));
    EXPECT_EQ(ERR_NULL_PARAM, tsrkSAXGetDataFile(nullptr, path.c_str(), nullptr, &buf, 0));
    EXPECT_EQ(ERR_NULL_PARAM, tsrkSaxExtractDataFile(nullptr, path.c_str(), dir.file("o").c_str(), "D0", nullptr));
    EXPECT_EQ(0, tsrkSaxExtractDataFile(nullptr, path.c_str(), dir.file("o").c_str(), "D0", "UTF-8"));
    EXPECT_EQ("real", readFile(dir.file("o")));
    drainErrors();
}

TEST_F(Extract, DecodingPieces) {
    SigDocParse p;
    std::memset(&p, 0, sizeof(p));
    TessarkMemBuf out = {nullptr, 0};
    p.pMemBufDF = &out;
    EXPECT_EQ(0, extractDecodeB64(&p, "YW", 2, 0));
    EXPECT_EQ(0, extractDecodeB64(&p, "Jj\nZGVm", 7, 0));
    EXPECT_EQ(0, extractDecodeB64(&p, nullptr, 0, 1));
    EXPECT_EQ("abcdef", memText(out));
    EXPECT_EQ(6, p.lSize);
    EXPECT_EQ(ERR_INVALID_PARAMETER, extractDecodeB64(&p, "Y*", 2, 0));
    drainErrors();
    tsrkMemBuf_free(&out);
    p.pMemBufDF = nullptr;
    EXPECT_EQ(ERR_FILE_WRITE, extractBodyHandler(&p, "YWJj", 4));
    drainErrors();
    p.pMemBufDF = &out;
    p.bKeepBase64 = 1;
    EXPECT_EQ(0, extractBodyHandler(&p, "YWJj", 4));
    std::strcpy(p.ctx4, "EMBEDDED");
    EXPECT_EQ(0, extractNoChangeHandler(&p, "a<b", 3));
    EXPECT_EQ("YWJja&lt;b", memText(out));
    tsrkMemBuf_free(&out);
    tsrkSAXCleanup(&p);
    drainErrors();
}

}  // namespace

namespace {

// The names in a directory, sorted, one per line.
std::string listing(const std::string& dir) { return runCommand("ls -A " + shellQuote(dir)).out; }

// The checked extraction: what it reports of the data file for every
// content type, what it refuses, and that only a success leaves output.
TEST_F(Extract, CheckedExtractionReportsAndRefuses) {
    const std::string xml = "<x a=\"1\">t &amp; u<e/></x>";
    const std::string path = container(
        "<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"a\" Id=\"D0\" MimeType=\"m\" Size=\"3\">YWJj\n"
        "</DataFile>\n<DataFile ContentType=\"EMBEDDED\" Filename=\"x.xml\" Id=\"D1\" MimeType=\"text/xml\" Size=\"" +
        std::to_string(xml.size()) + "\">" + xml +
        "</DataFile>\n<DataFile ContentType=\"DETATCHED\" Filename=\"d\" Id=\"D2\" MimeType=\"m\" Size=\"10\" "
        "DigestType=\"sha1\" DigestValue=\"AAAAAAAAAAAAAAAAAAAAAAAAAAA=\"/>\n"
        "<DataFile ContentType=\"HASHCODE\" Filename=\"h\" Id=\"D3\" MimeType=\"m\" Size=\"7\" DigestType=\"sha1\" "
        "DigestValue=\"AAAAAAAAAAAAAAAAAAAAAAAAAAA=\"></DataFile>\n"
        "<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"b\" Id=\"D4\" MimeType=\"m\" Size=\"5\">YWJj</DataFile>\n"
        "<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"c\" Id=\"D5\" MimeType=\"m\" Size=\"0\"></DataFile>");
    struct Case {
        const char* id;
        const char* charset;
        int err;
        const char* ctype;  // nullptr: not found
        long size, written;
        int refused;
        const char* out;  // nullptr: the old file stays
    };
    const std::vector<Case> cases = {
        {"D0", "UTF-8", 0, "EMBEDDED_BASE64", 3, 3, 0, "abc"},
        {"D0", "NO-CHANGE", 0, "EMBEDDED_BASE64", 3, 5, 0, "YWJj\n"},
        {"D1", "UTF-8", 0, "EMBEDDED", static_cast<long>(xml.size()), static_cast<long>(xml.size()), 0, xml.c_str()},
        {"D1", "NO-CHANGE", 0, "EMBEDDED", static_cast<long>(xml.size()), static_cast<long>(xml.size()), 0,
         xml.c_str()},
        {"D2", "UTF-8", ERR_BAD_DATAFILE_CONTENT_TYPE, "DETATCHED", 10, 0, TSRK_EXTRACT_NO_BODY, nullptr},
        {"D2", "NO-CHANGE", ERR_BAD_DATAFILE_CONTENT_TYPE, "DETATCHED", 10, 0, TSRK_EXTRACT_NO_BODY, nullptr},
        {"D3", "UTF-8", ERR_BAD_DATAFILE_CONTENT_TYPE, "HASHCODE", 7, 0, TSRK_EXTRACT_NO_BODY, nullptr},
        // A body shorter or longer than its Size: refused when decoding,
        // written as it stands otherwise (Size is the decoded length).
        {"D4", "UTF-8", ERR_XML_PARSE, "EMBEDDED_BASE64", 5, 3, TSRK_EXTRACT_SIZE_MISMATCH, nullptr},
        {"D4", "NO-CHANGE", 0, "EMBEDDED_BASE64", 5, 4, 0, "YWJj"},
        {"D5", "UTF-8", 0, "EMBEDDED_BASE64", 0, 0, 0, ""},
        {"D9", "UTF-8", ERR_BAD_DATAFILE_INDEX, nullptr, 0, 0, 0, nullptr},
    };
    const std::string out = dir.file("out");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + c.charset);
        writeFile(out, "old contents");
        TessarkExtractInfo info;
        std::memset(&info, 0x5a, sizeof(info));
        EXPECT_EQ(c.err, tsrkExtractDataFileChecked(nullptr, path.c_str(), out.c_str(), c.id, c.charset, &info));
        EXPECT_EQ(c.ctype != nullptr, info.bFound);
        EXPECT_STREQ(c.ctype ? c.ctype : "", info.szContentType);
        EXPECT_EQ(c.size, info.nSize);
        EXPECT_EQ(c.written, info.nWritten);
        EXPECT_EQ(c.refused, info.nRefused);
        EXPECT_EQ(c.out ? c.out : "old contents", readFile(out));
        // The unchecked extraction writes the same on success, and without
        // a report the checked one refuses the same.
        if (!c.err) {
            EXPECT_EQ(c.out, scan(nullptr, path, c.id, c.charset));
        } else {
            EXPECT_EQ(c.err, tsrkExtractDataFileChecked(nullptr, path.c_str(), out.c_str(), c.id, c.charset, nullptr));
            EXPECT_EQ("old contents", readFile(out));
        }
        drainErrors();
    }
    // What the unchecked extraction does with the same data files stays as
    // it was: an empty file for a data file without a body, and the body
    // whatever its Size.
    EXPECT_EQ("", scan(nullptr, path, "D2", "UTF-8"));
    EXPECT_EQ("abc", scan(nullptr, path, "D4", "UTF-8"));
    // Nothing is left beside the output.
    std::remove(out.c_str());
    for (int i = 0; i < n_; i++) std::remove(dir.file("out-" + std::to_string(i)).c_str());
    EXPECT_EQ("c0.tsrk\n", listing(dir.path()));
}

// A fault anywhere in the container fails the checked extraction, after the
// body has been seen whole, and leaves nothing; the report says what was
// found, with no refusal of its own.
TEST_F(Extract, CheckedExtractionOfAMalformedContainer) {
    const std::string df = "<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"a\" Id=\"D0\" MimeType=\"m\" "
                           "Size=\"3\">YWJj</DataFile>\n";
    const std::string sig = "<Signature Id=\"S0\">";
    struct Case {
        std::string text;
        int err;
        bool found;
    };
    const std::vector<Case> cases = {
        // A malformed end after the data file.
        {kDecl + "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\">\n" + df + "</SignedDoc><x>", ERR_XML_PARSE, true},
        {kDecl + "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\">\n" + df + sig, ERR_XML_PARSE, true},
        // A second data file with the Id, and one of the other content
        // types (refused as a fault of the container, not as no body).
        {kDecl + "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\">\n" + df + df + "</SignedDoc>", ERR_XML_PARSE, true},
        {kDecl + "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\">\n<DataFile ContentType=\"DETATCHED\" "
                 "Filename=\"a\" Id=\"D0\" MimeType=\"m\" Size=\"3\"/>\n<DataFile ContentType=\"OTHER\" Filename=\"b\" "
                 "Id=\"D1\" MimeType=\"m\" Size=\"3\"/></SignedDoc>",
         ERR_BAD_DATAFILE_CONTENT_TYPE, true},
        // A body that is not Base64, and a Size mismatch in a malformed one.
        {kDecl + "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\">\n<DataFile ContentType=\"EMBEDDED_BASE64\" "
                 "Filename=\"a\" Id=\"D0\" MimeType=\"m\" Size=\"3\">YW*j</DataFile></SignedDoc>",
         ERR_INVALID_PARAMETER, true},
        {kDecl + "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\">\n<DataFile ContentType=\"EMBEDDED_BASE64\" "
                 "Filename=\"a\" Id=\"D0\" MimeType=\"m\" Size=\"9\">YWJj</DataFile></SignedDoc><x>",
         ERR_XML_PARSE, true},
        // Another data file's Base64 body that the reader refuses: a
        // character that is not Base64, a last line that is not whole.
        {kDecl + "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\">\n" + df +
             "<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"b\" Id=\"D1\" MimeType=\"m\" "
             "Size=\"3\">YW*j</DataFile></SignedDoc>",
         ERR_INVALID_PARAMETER, true},
        {kDecl + "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\">\n<DataFile ContentType=\"EMBEDDED_BASE64\" "
                 "Filename=\"b\" Id=\"D1\" MimeType=\"m\" Size=\"3\">YWJjZ\n</DataFile>" + df + "</SignedDoc>",
         ERR_INVALID_PARAMETER, false},
        {kDecl + "<Foo/>", ERR_UNSUPPORTED_FORMAT, false},
    };
    const std::string out = dir.file("out");
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].text);
        const std::string path = dir.file("bad.tsrk");
        writeFile(path, cases[i].text);
        writeFile(out, "old contents");
        TessarkExtractInfo info;
        std::memset(&info, 0, sizeof(info));
        EXPECT_EQ(cases[i].err, tsrkExtractDataFileChecked(nullptr, path.c_str(), out.c_str(), "D0", "UTF-8", &info));
        EXPECT_EQ(cases[i].found, info.bFound != 0);
        EXPECT_EQ(0, info.nRefused);
        EXPECT_EQ("old contents", readFile(out));
        // The reader refuses the container too.
        SignedDoc* doc = nullptr;
        EXPECT_NE(0, tsrkSaxReadSignedDocFromFile(&doc, path.c_str(), 0, 0));
        SignedDoc_free(doc);
        drainErrors();
    }
    // The unchecked extraction reads other data files' bodies as it always
    // has: it does not look into them.
    const std::string other = dir.file("other.tsrk");
    writeFile(other, cases[6].text);
    EXPECT_EQ("abc", scan(nullptr, other, "D0", "UTF-8"));
    std::remove(other.c_str());
    for (int i = 0; i < n_; i++) std::remove(dir.file("out-" + std::to_string(i)).c_str());
    drainErrors();
    // A new output is not made at all.
    std::remove(out.c_str());
    EXPECT_EQ(ERR_UNSUPPORTED_FORMAT, tsrkExtractDataFileChecked(nullptr, dir.file("bad.tsrk").c_str(), out.c_str(),
                                                                 "D0", "UTF-8", nullptr));
    EXPECT_EQ("bad.tsrk\n", listing(dir.path()));
    // Files that cannot be opened, and missing arguments.
    TessarkExtractInfo info;
    EXPECT_EQ(ERR_FILE_READ,
              tsrkExtractDataFileChecked(nullptr, dir.file("none").c_str(), out.c_str(), "D0", "UTF-8", &info));
    EXPECT_EQ(0, info.bFound);
    EXPECT_EQ(ERR_NULL_PARAM, tsrkExtractDataFileChecked(nullptr, dir.file("bad.tsrk").c_str(), out.c_str(), nullptr,
                                                         "UTF-8", &info));
    drainErrors();
}

// A loaded container's cache is used as by the unchecked extraction, with
// the same report and refusals.
TEST_F(Extract, CheckedExtractionFromTheCache) {
    const std::string path = container(
        "<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"a\" Id=\"D0\" MimeType=\"m\" Size=\"3\">YWJj\n"
        "</DataFile>\n<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"b\" Id=\"D1\" MimeType=\"m\" "
        "Size=\"5\">YWJj</DataFile>");
    DocPtr doc = readContainer(path, 1 << 20);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(doc->pDataFiles[0]->mbufContent.pMem);
    // The container file is gone: only the cache can answer.
    std::remove(path.c_str());
    const std::string out = dir.file("out");
    TessarkExtractInfo info;
    EXPECT_EQ(0, tsrkExtractDataFileChecked(doc.get(), path.c_str(), out.c_str(), "D0", "UTF-8", &info));
    EXPECT_EQ("abc", readFile(out));
    EXPECT_EQ(1, info.bFound);
    EXPECT_STREQ("EMBEDDED_BASE64", info.szContentType);
    EXPECT_EQ(3, info.nSize);
    EXPECT_EQ(3, info.nWritten);
    ASSERT_TRUE(doc->pDataFiles[1]->mbufContent.pMem);
    {
        EXPECT_EQ(ERR_XML_PARSE, tsrkExtractDataFileChecked(doc.get(), path.c_str(), out.c_str(), "D1", "UTF-8", &info));
        EXPECT_EQ(TSRK_EXTRACT_SIZE_MISMATCH, info.nRefused);
        EXPECT_EQ("abc", readFile(out));
    }
    drainErrors();
}

}  // namespace
