// Large and hostile containers read in linear time and bounded memory must
// still be read exactly as before, by every reader: the limit on attributes
// per element is exact and the same everywhere; many data files, references
// and signatures are found by Id as a scan would find them; an EMBEDDED
// body digested as it streams gets the digest of its canonical form, and a
// raw body handed out as the parser consumes it is delivered byte for byte.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../fuzz/OneReading.h"
#include "TestModel.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string root(const std::string& version) {
    return version == "1.0" ? "<SignedDoc format=\"ZT-XML\" version=\"1.0\">"
                            : "<SignedDoc format=\"TESSARK-XML\" version=\"" + version + "\">";
}

std::string container(const std::string& inner, const std::string& version = "1.3") {
    return kDecl + root(version) + inner + "</SignedDoc>";
}

std::string dataFile(const std::string& id, const std::string& type, const std::string& body,
                     const std::string& extra = "") {
    return "<DataFile ContentType=\"" + type + "\" Filename=\"" + id + ".bin\" Id=\"" + id +
           "\" MimeType=\"m\" Size=\"3\"" + extra + ">" + body + "</DataFile>";
}

std::string attrs(long n, const std::string& value = "x", char quote = '"') {
    std::string s;
    for (long i = 0; i < n; i++) s += " a" + std::to_string(i) + "=" + quote + value + quote;
    return s;
}

// The readers of a container: the SAX reader and the pull reader, each from
// a file and from memory.
struct Reader {
    const char* name;
    std::function<int(const std::string& path, const std::string& text, SignedDoc** out)> read;
};

std::vector<Reader> readers() {
    return {
        {"SAX file", [](const std::string& p, const std::string&, SignedDoc** d) {
             return tsrkSaxReadSignedDocFromFile(d, p.c_str(), 0, 0);
         }},
        {"SAX memory", [](const std::string&, const std::string& t, SignedDoc** d) {
             return tsrkSaxReadSignedDocFromMemory(d, t.data(), static_cast<int>(t.size()), 0);
         }},
        {"pull file", [](const std::string& p, const std::string&, SignedDoc** d) {
             return tsrkXRdrReadSignedDocFromFile(p.c_str(), d, 0);
         }},
        {"pull memory", [](const std::string&, const std::string& t, SignedDoc** d) {
             return tsrkXRdrReadSignedDocFromMemory(t.data(), static_cast<int>(t.size()), d, 0);
         }},
    };
}

class ReadingScale : public ::testing::Test {
protected:
    void SetUp() override { clearErrors(); }
    void TearDown() override { clearErrors(); }

    std::string put(const std::string& text) {
        const std::string path = dir_.file("c" + std::to_string(n_++) + ".tsrk");
        writeFile(path, text);
        return path;
    }
    // The codes of every reader and of both extractors (data file D0).
    std::vector<int> codes(const std::string& text) {
        const std::string path = put(text);
        std::vector<int> out;
        for (const Reader& r : readers()) {
            SignedDoc* d = nullptr;
            out.push_back(r.read(path, text, &d));
            if (d) SignedDoc_free(d);
            clearErrors();
        }
        onereading::Outputs o = onereading::extractAll(path, "D0", dir_.file("out"));
        out.push_back(o.fileErr);
        out.push_back(o.memErr);
        return out;
    }

    TempDir dir_;
    int n_ = 0;
};

// The limit counts every attribute of one start tag (namespace declarations
// too), wherever the tag stands, and nothing else: not an "=" in a value, a
// comment, a CDATA section or a processing instruction.
TEST_F(ReadingScale, AttributeLimitIsExactForEveryReader) {
    const long max = TSRK_SAX_MAX_ATTRS;
    const std::string b64 = "EMBEDDED_BASE64";
    const std::string many(3 * max, '=');
    struct Case {
        const char* what;
        std::string text;
        int err;
    } cases[] = {
        // The data file's own five attributes count.
        {"data file at the limit", container(dataFile("D0", b64, "YWJj", attrs(max - 5))), ERR_OK},
        {"data file over the limit", container(dataFile("D0", b64, "YWJj", attrs(max - 4))), ERR_XML_PARSE},
        {"namespace declarations count",
         container(dataFile("D0", b64, "YWJj", attrs(max - 6) + " xmlns=\"urn:x\" xmlns:p=\"urn:p\"")), ERR_XML_PARSE},
        {"root over the limit", kDecl + "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\"" + attrs(max - 1) + ">" +
                                    dataFile("D0", b64, "YWJj") + "</SignedDoc>",
         ERR_XML_PARSE},
        {"XML content at the limit", container(dataFile("D0", "EMBEDDED", "<e" + attrs(max) + "/>")), ERR_OK},
        {"XML content over the limit", container(dataFile("D0", "EMBEDDED", "<e" + attrs(max + 1) + "/>")),
         ERR_XML_PARSE},
        {"over the limit after a \">\" in a value",
         container(dataFile("D0", "EMBEDDED", "<e b=\"a > b\" c='\">'" + attrs(max - 1) + "/>")), ERR_XML_PARSE},
        {"\"=\" in values", container(dataFile("D0", "EMBEDDED", "<e" + attrs(max, many) + "/>")), ERR_OK},
        {"\"=\" in single-quoted values", container(dataFile("D0", "EMBEDDED", "<e" + attrs(max, "a=\"=", '\'') + "/>")),
         ERR_OK},
        {"\"=\" in a comment, CDATA and an instruction",
         container(dataFile("D0", "EMBEDDED",
                            "<!--" + many + "--><e><![CDATA[<x " + many + ">]]><?pi " + many + "?></e>")),
         ERR_OK},
        {"\"=\" in text", container(dataFile("D0", "EMBEDDED", "<e>" + many + "</e>")), ERR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int code : codes(c.text)) EXPECT_EQ(c.err, code);
    }
}

// The model every reader builds from many data files and a signature with
// many references: the same objects under the same Ids as a scan finds.
TEST_F(ReadingScale, ManyDataFilesAndReferencesReadAlikeByEveryReader) {
    const int n = 3000;
    std::string files, refs;
    for (int i = n - 1; i >= 0; i--) {
        // Ids in no order, of several lengths, many sharing a prefix.
        const std::string id = "D" + std::to_string(i * 7 % n) + (i % 3 == 0 ? "" : i % 3 == 1 ? "x" : "yz");
        if (i % 4 == 0)
            files += dataFile(id, "EMBEDDED", "<doc n=\"" + std::to_string(i) + "\">" + id + "</doc>");
        else
            files += dataFile(id, "EMBEDDED_BASE64", "YWJj");
        // Each data file twice (digest and MIME digest), with distinct digests.
        char digest[41];
        std::snprintf(digest, sizeof digest, "%020d%020d", i, i);
        std::vector<unsigned char> raw(reinterpret_cast<unsigned char*>(digest), reinterpret_cast<unsigned char*>(digest) + 20);
        unsigned char enc[64];
        EVP_EncodeBlock(enc, raw.data(), 20);
        refs += "<Reference URI=\"#" + id + "\"><DigestValue>" + reinterpret_cast<char*>(enc) + "</DigestValue></Reference>";
        refs += "<Reference URI=\"#" + id + "@MimeType\"><DigestValue>" + reinterpret_cast<char*>(enc) +
                "</DigestValue></Reference>";
    }
    const std::string text =
        container(files + "<Signature Id=\"S0\" xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>" + refs +
                  "</SignedInfo></Signature>");
    const std::string path = put(text);
    std::vector<std::string> first;
    for (const Reader& r : readers()) {
        SCOPED_TRACE(r.name);
        SignedDoc* raw = nullptr;
        ASSERT_EQ(ERR_OK, r.read(path, text, &raw));
        DocPtr d(raw);
        ASSERT_EQ(n, getCountOfDataFiles(d.get()));
        ASSERT_EQ(1, getCountOfSignatures(d.get()));
        SignatureInfo* s = getSignature(d.get(), 0);
        ASSERT_EQ(n, getCountOfDocInfos(s));
        std::vector<std::string> seen;
        for (int i = 0; i < n; i++) {
            DataFile* df = getDataFile(d.get(), i);
            ASSERT_TRUE(df && df->szId);
            EXPECT_EQ(df, getDataFileWithId(d.get(), df->szId));
            EXPECT_EQ(20, df->mbufDigest.nLen);
            DocInfo* di = getDocInfo(s, i);
            ASSERT_TRUE(di && di->szDocId);
            // Both digests of a reference land on its one DocInfo.
            EXPECT_EQ(di, getDocInfoWithId(s, di->szDocId));
            ASSERT_EQ(20, di->nDigestLen);
            ASSERT_EQ(20, di->nMimeDigestLen);
            EXPECT_EQ(0, std::memcmp(di->szDigest, di->szMimeDigest, 20));
            seen.push_back(std::string(df->szId) + "/" + di->szDocId + "/" +
                           std::string(static_cast<char*>(df->mbufDigest.pMem), 20) + std::string(di->szDigest, 20));
        }
        if (first.empty())
            first = seen;
        else
            EXPECT_EQ(first, seen);
    }
    // The extractors find the first, a middle and the last data file.
    for (int k : {0, n / 2, n - 1}) {
        SignedDoc* raw = nullptr;
        ASSERT_EQ(ERR_OK, tsrkSaxReadSignedDocFromFile(&raw, path.c_str(), 0, 0));
        DocPtr d(raw);
        const std::string id = getDataFile(d.get(), k)->szId;
        const bool xml = std::strcmp(getDataFile(d.get(), k)->szContentType, "EMBEDDED") == 0;
        onereading::Outputs o = onereading::extractAll(path, id, dir_.file("out"));
        EXPECT_EQ(0, o.fileErr + o.memErr) << id;
        if (xml) {
            EXPECT_NE(std::string::npos, o.file.find(">" + id + "</doc>")) << id;
        } else {
            EXPECT_EQ("abc", o.file) << id;
        }
    }
    // A repeated Id at the very end is found as quickly.
    const std::string dup = container(files + dataFile("D0", "EMBEDDED_BASE64", "YWJj"));
    for (int code : codes(dup)) EXPECT_EQ(ERR_XML_PARSE, code);
}

// An XML body made of every construct the canonical form treats specially,
// larger than the pieces the reader digests at a time.
std::string trickyBody(size_t minSize) {
    static const char* const kParts[] = {
        "<a z=\"1\" b=\"2\" xmlns:q=\"urn:q\" q:c=\"3\" xmlns:p=\"urn:p\" p:c=\"4\">t</a>",
        "<p:e xmlns:p=\"urn:p\"><p:f xmlns:p=\"urn:p\"/><g xmlns=\"urn:d\"><h xmlns=\"\"/></g></p:e>",
        "<t>&amp; &lt; &gt; \" ' &#13; &#x9; &#169; caf\xc3\xa9</t>",
        "<v a=\"&amp;&lt;&quot;&#x9;&#xA;&#xD;>'\" b='\"'/>",
        "<!-- a comment --><c><![CDATA[<x> & y]]></c>",
        "<?pi some data?><?empty?>",
        "\n  <w>  \t </w>\n",
        "<u:x u:y=\"1\" xml:lang=\"en\"/>",
    };
    std::string body;
    for (size_t i = 0; body.size() < minSize; i++)
        body += "<item n=\"" + std::to_string(i) + "\">" + kParts[i % (sizeof kParts / sizeof kParts[0])] + "</item>";
    return body;
}

// The streamed digest of an EMBEDDED body against the canonical form of the
// element as the container holds it (libxml2's tree of it), in every reader;
// the file extractor hands out the body byte for byte.
TEST_F(ReadingScale, EmbeddedBodiesAreDigestedAsTheirCanonicalForm) {
    // Bodies that end just before, at and after the reader's 64 KiB pieces.
    for (size_t size : {size_t(100), size_t(65536 - 200), size_t(65536 * 2 + 17), size_t(300000)}) {
        for (const std::string version : {"1.1", "1.3"}) {
            SCOPED_TRACE(version + " body of at least " + std::to_string(size));
            const std::string body = trickyBody(size);
            const std::string element =
                "<DataFile ContentType=\"EMBEDDED\" Filename=\"a.xml\" Id=\"D0\" MimeType=\"text/xml\" Size=\"" +
                std::to_string(body.size()) + "\" xmlns=\"urn:x\">" + body + "</DataFile>";
            const std::string text = container(element + dataFile("D1", "EMBEDDED_BASE64", "YWJj"), version);
            const std::string want = onereading::sha1(onereading::canonical(element));
            ASSERT_EQ(20u, want.size());
            const std::string path = put(text);
            for (const Reader& r : readers()) {
                SCOPED_TRACE(r.name);
                SignedDoc* raw = nullptr;
                ASSERT_EQ(ERR_OK, r.read(path, text, &raw));
                DocPtr d(raw);
                const DataFile* df = getDataFileWithId(d.get(), "D0");
                ASSERT_TRUE(df && df->mbufDigest.pMem);
                EXPECT_EQ(want, std::string(static_cast<char*>(df->mbufDigest.pMem), static_cast<size_t>(df->mbufDigest.nLen)));
            }
            onereading::Outputs o = onereading::extractAll(path, "D0", dir_.file("out"));
            EXPECT_EQ(0, o.fileErr);
            EXPECT_TRUE(o.file == body) << "raw body of " << o.file.size() << " bytes, want " << body.size();
        }
    }
}

// Version 1.0 digests an XML body's bytes from its first "<" on; they are
// digested and extracted as the parser consumes them.
TEST_F(ReadingScale, VersionOneXmlBodiesStreamByteForByte) {
    for (size_t lead : {size_t(0), size_t(5), size_t(65536 - 40), size_t(65536 * 2)}) {
        SCOPED_TRACE("leading text of " + std::to_string(lead));
        const std::string body = std::string(lead, ' ') + trickyBody(150000);
        const std::string text = container(dataFile("D0", "EMBEDDED", body), "1.0");
        const std::string signedBytes = body.substr(body.find('<'));
        const std::string path = put(text);
        for (const Reader& r : readers()) {
            SCOPED_TRACE(r.name);
            SignedDoc* raw = nullptr;
            ASSERT_EQ(ERR_OK, r.read(path, text, &raw));
            DocPtr d(raw);
            const DataFile* df = getDataFileWithId(d.get(), "D0");
            ASSERT_TRUE(df && df->mbufDigest.pMem);
            EXPECT_EQ(onereading::sha1(signedBytes),
                      std::string(static_cast<char*>(df->mbufDigest.pMem), static_cast<size_t>(df->mbufDigest.nLen)));
        }
        onereading::Outputs o = onereading::extractAll(path, "D0", dir_.file("out"));
        EXPECT_EQ(0, o.fileErr + o.memErr);
        EXPECT_TRUE(o.file == signedBytes);
        EXPECT_TRUE(o.mem == signedBytes);
    }
}

}  // namespace
