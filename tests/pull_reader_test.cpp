// The pull reader against the SAX reader: both read every container the
// suite has (writer output of every version and content type, signed and
// confirmed; a tamper set; hostile inputs; the fuzz corpora) from a file and
// from memory, must give the same verdict and, on success, the same model,
// and the models must verify alike. Then what only the pull reader has: its
// streaming of long Base64 bodies, its recording functions, its node handler
// in a caller's own loop.
//
// What the pull reader leaves out: nothing of the model. It hands every
// node to the SAX reader's handlers, so it reads every element the SAX
// reader reads (certified roles and production place included), and the
// models are compared field by field, the kept signature texts byte for
// byte. The text reader names an element's namespace declarations before
// its other attributes; the pull reader's own reads take the document's
// order from the bytes they hand to libxml2, but the node handler in a
// caller's own loop has no such bytes: there a start tag that declares a
// namespace after another attribute is recorded with the declaration
// first (same canonical form; tsrkmodel::attributesOf lists extra data
// file attributes with declarations first for that reason).
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ContainerFixtures.h"
#include "ModelText.h"
#include "TestPki.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

std::string canonicalSha(const TessarkMemBuf& b) {
    if (!b.pMem || b.nLen <= 0) return "-";
    char* c = canonicalizeXML(static_cast<const char*>(b.pMem), static_cast<int>(b.nLen));
    std::string out = c ? tsrkmodel::bytesOf(c, static_cast<long>(std::strlen(c))) : "uncanonical";
    std::free(c);
    return out;
}

// The model as text, with the kept signature texts canonicalized.
// The model as text, the kept signature texts byte for byte.
std::string modelText(const SignedDoc* d) { return tsrkmodel::describe(d, true); }

// The same with the kept signature texts canonicalized: a node handler in a
// caller's own loop has no bytes to take attribute order from.
std::string modelTextCanonical(const SignedDoc* d) {
    std::string s = tsrkmodel::describe(d, false);
    for (int i = 0; d && i < d->nSignatures; i++)
        if (d->pSignatures[i]) s += "kept text " + canonicalSha(d->pSignatures[i]->mbufOrigContent) + "\n";
    return s;
}

struct Reads {
    int sax = -1, pull = -1, saxMem = -1, pullMem = -1;
    DocPtr saxDoc, pullDoc;
};

// Reads the bytes with both readers, from a file and from memory.
Reads readBoth(const TempDir& dir, const std::string& bytes, long maxDf = 1 << 20) {
    Reads r;
    const std::string path = dir.file("in.tsrk");
    writeFile(path, bytes);
    SignedDoc* d = nullptr;
    r.sax = tsrkSaxReadSignedDocFromFile(&d, path.c_str(), 0, maxDf);
    r.saxDoc.reset(d);
    d = nullptr;
    r.pull = tsrkXRdrReadSignedDocFromFile(path.c_str(), &d, maxDf);
    r.pullDoc.reset(d);
    d = nullptr;
    r.saxMem = tsrkSaxReadSignedDocFromMemory(&d, bytes.data(), static_cast<int>(bytes.size()), maxDf);
    DocPtr saxMem(d);
    d = nullptr;
    r.pullMem = tsrkXRdrReadSignedDocFromMemory(bytes.data(), static_cast<int>(bytes.size()), &d, maxDf);
    DocPtr pullMem(d);
    if (r.saxMem == 0 && r.pullMem == 0) {
        EXPECT_EQ(modelText(saxMem.get()), modelText(pullMem.get())) << "from memory";
    }
    clearErrors();
    return r;
}

// Same verdict, and on success the same model. Returns the SAX verdict.
int expectAgreement(const TempDir& dir, const std::string& bytes, const std::string& label) {
    SCOPED_TRACE(label);
    Reads r = readBoth(dir, bytes);
    EXPECT_EQ(r.sax == 0, r.pull == 0) << "verdicts from a file: sax " << r.sax << ", pull " << r.pull;
    EXPECT_EQ(r.saxMem == 0, r.pullMem == 0) << "verdicts from memory: sax " << r.saxMem << ", pull " << r.pullMem;
    if (r.sax == 0 && r.pull == 0) {
        EXPECT_EQ(modelText(r.saxDoc.get()), modelText(r.pullDoc.get()));
    }
    return r.sax;
}

// Every file of the fuzz corpora and kept findings of every target.
std::vector<std::string> corpusFiles() {
    std::vector<std::string> out;
    for (const char* top : {"/tests/fuzz/corpus", "/tests/fuzz/regressions"}) {
        const std::string root = std::string(TESSARK_SOURCE_DIR) + top;
        DIR* d = opendir(root.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string sub = root + "/" + e->d_name;
            DIR* s = opendir(sub.c_str());
            if (!s) continue;
            while (dirent* f = readdir(s)) {
                const std::string path = sub + "/" + f->d_name;
                struct stat st {};
                if (f->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(path);
            }
            closedir(s);
        }
        closedir(d);
    }
    return out;
}

bool replaceFirst(std::string& s, const std::string& from, const std::string& to) {
    size_t p = s.find(from);
    if (p == std::string::npos) return false;
    s.replace(p, from.size(), to);
    return true;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// The text of the first element `tag` (start tag to end tag).
std::string elementText(const std::string& s, const std::string& tag) {
    size_t a = s.find("<" + tag);
    size_t b = s.find("</" + tag + ">", a);
    return a == std::string::npos || b == std::string::npos ? "" : s.substr(a, b + tag.size() + 3 - a);
}

struct Change {
    const char* name;
    std::function<bool(std::string&)> apply;
};

// Changes to a genuine container: the tamper set and hostile forms.
std::vector<Change> changes() {
    return {
        {"a Base64 body character", [](std::string& s) { return replaceFirst(s, "AAEC/v9wYXlsb2Fk", "AAEC/v9wYXlsb2FK"); }},
        {"a reference digest",
         [](std::string& s) {
             size_t p = s.find("<DigestValue>");
             if (p == std::string::npos) return false;
             p += 13;
             s[p] = s[p] == 'A' ? 'B' : 'A';
             return true;
         }},
        {"the signing time", [](std::string& s) { return replaceFirst(s, "<SigningTime>2", "<SigningTime>3"); }},
        {"a signature value character",
         [](std::string& s) {
             size_t p = s.find("<SignatureValue");
             p = p == std::string::npos ? p : s.find('>', p);
             if (p == std::string::npos) return false;
             s[p + 2] = s[p + 2] == 'A' ? 'B' : 'A';
             return true;
         }},
        {"a second D0", [](std::string& s) {
             std::string df = elementText(s, "DataFile");
             size_t p = s.find("</DataFile>");
             if (df.empty() || p == std::string::npos) return false;
             s.insert(p + 11, df);
             return true;
         }},
        {"a data file wrapped in an unknown element", [](std::string& s) {
             std::string df = elementText(s, "DataFile");
             return !df.empty() && replaceFirst(s, df, "<Wrap>" + df + "</Wrap>");
         }},
        {"a data file inside a signature", [](std::string& s) {
             std::string df = elementText(s, "DataFile");
             return !df.empty() && replaceFirst(s, "<SignedInfo", df + "<SignedInfo");
         }},
        {"a nested signature", [](std::string& s) {
             std::string sig = elementText(s, "Signature");
             return !sig.empty() && replaceFirst(s, "<SignatureValue", sig + "<SignatureValue");
         }},
        {"CDATA, a comment, a character reference and CR LF in a Base64 body",
         [](std::string& s) {
             replaceAll(s, "\n", "\r\n");
             return replaceFirst(s, "AAEC/v9w", "AA<![CDATA[EC]]><!-- x -->&#47;v9w") ;
         }},
        {"a processing instruction in a Base64 body", [](std::string& s) { return replaceFirst(s, "AAEC/v9w", "AAEC<?pi x?>/v9w"); }},
        {"markup in a Base64 body", [](std::string& s) { return replaceFirst(s, "AAEC/v9w", "AAEC<b/>/v9w"); }},
        {"empty-element tags", [](std::string& s) {
             replaceAll(s, "></DigestMethod>", "/>");
             replaceAll(s, "></SignatureMethod>", "/>");
             replaceAll(s, "></CanonicalizationMethod>", "/>");
             return true;
         }},
        {"an empty Base64 data file written as an empty-element tag",
         [](std::string& s) {
             size_t a = s.find("ContentType=\"EMBEDDED_BASE64\"");
             size_t gt = a == std::string::npos ? a : s.find('>', a);
             size_t end = gt == std::string::npos ? gt : s.find("</DataFile>", gt);
             if (end == std::string::npos) return false;
             s.replace(gt, end + 11 - gt, "/>");
             return true;
         }},
        {"prefixed signature elements", [](std::string& s) {
             replaceAll(s, "<Signature ", "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" ");
             replaceAll(s, "</Signature>", "</ds:Signature>");
             return true;
         }},
        {"an ampersand and a less-than sign in a file name",
         [](std::string& s) { return replaceFirst(s, "Filename=\"", "Filename=\"a&amp;b&lt;c&#38;#38;"); }},
        {"an extra attribute and a namespace declaration on a data file",
         [](std::string& s) { return replaceFirst(s, "<DataFile ", "<DataFile Extra=\"1&amp;2\" xmlns:q=\"urn:q\" "); }},
        {"an undeclared entity", [](std::string& s) { return replaceFirst(s, "<SigningTime>", "<SigningTime>&e;"); }},
        {"a document type with an entity used in text",
         [](std::string& s) {
             return replaceFirst(s, "<SignedDoc", "<!DOCTYPE SignedDoc [<!ENTITY e \"x\">]><SignedDoc") &&
                    replaceFirst(s, "<SigningTime>", "<SigningTime>&e;");
         }},
        {"a document type with an entity used in an attribute",
         [](std::string& s) {
             return replaceFirst(s, "<SignedDoc", "<!DOCTYPE SignedDoc [<!ENTITY e \"x\">]><SignedDoc") &&
                    replaceFirst(s, "Filename=\"", "Filename=\"&e;");
         }},
        {"a document type that declares an unused entity",
         [](std::string& s) { return replaceFirst(s, "<SignedDoc", "<!DOCTYPE SignedDoc [<!ENTITY e \"x\">]><SignedDoc"); }},
        {"a second root element", [](std::string& s) { return replaceFirst(s, "</SignedDoc>", "</SignedDoc><SignedDoc/>"); }},
        {"text after the root", [](std::string& s) { s += "trailing"; return true; }},
        {"a comment and a processing instruction after the root", [](std::string& s) { s += "<!-- c --><?pi d?>\n"; return true; }},
        {"a truncated container", [](std::string& s) { s.resize(s.size() * 2 / 3); return true; }},
        {"a duplicate attribute", [](std::string& s) { return replaceFirst(s, "<DataFile ", "<DataFile Size=\"1\" "); }},
        {"an unknown content type", [](std::string& s) { return replaceFirst(s, "ContentType=\"EMBEDDED_BASE64\"", "ContentType=\"EMBEDDED_X\""); }},
        {"a data file without Id", [](std::string& s) { return replaceFirst(s, "Id=\"D0\"", "Idx=\"D0\""); }},
        {"a signature without Id", [](std::string& s) { return replaceFirst(s, "<Signature Id=\"S0\"", "<Signature"); }},
        {"a long Id", [](std::string& s) { return replaceFirst(s, "Id=\"D0\"", "Id=\"D" + std::string(400, '0') + "\""); }},
        {"deep nesting in an XML data file",
         [](std::string& s) {
             std::string deep;
             for (int i = 0; i < 300; i++) deep += "<e>";
             for (int i = 0; i < 300; i++) deep += "</e>";
             size_t a = s.find("ContentType=\"EMBEDDED\"");
             size_t gt = a == std::string::npos ? a : s.find('>', a);
             if (gt == std::string::npos) return false;
             s.insert(gt + 1, deep);
             return true;
         }},
        {"an attribute value above the limit",
         [](std::string& s) { return replaceFirst(s, "<DataFile ", "<DataFile X=\"" + std::string(TSRK_SAX_MAX_ATTR_LEN + 1, 'x') + "\" "); }},
        {"a byte-order mark", [](std::string& s) { s.insert(0, "\xEF\xBB\xBF"); return true; }},
        {"an ISO-8859-1 declaration and a Latin-1 file name",
         [](std::string& s) {
             return replaceFirst(s, "encoding=\"UTF-8\"", "encoding=\"ISO-8859-1\"") &&
                    replaceFirst(s, "Filename=\"", "Filename=\"\xE4");
         }},
    };
}

// A deterministic set of small random byte changes of a container.
std::vector<std::string> mutations(const std::string& base, unsigned seed, int n) {
    static const std::string kBytes = "<>&\"'=/!?-[]#;\r\n AZaz09+:xX\xC3\xBF";
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
        std::string s = base;
        int edits = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < edits && !s.empty(); k++) {
            size_t at = rng() % s.size();
            switch (rng() % 4) {
                case 0: s[at] = kBytes[rng() % kBytes.size()]; break;
                case 1: s.erase(at, 1 + rng() % 8); break;
                case 2: s.insert(at, 1, kBytes[rng() % kBytes.size()]); break;
                default: {
                    size_t len = 1 + rng() % 64;
                    s.insert(rng() % s.size(), s.substr(at, len));
                    break;
                }
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

class PullAgainstSax : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        clearErrors();
    }
    void TearDown() override { clearErrors(); }

    // A signed, confirmed container of every content type, with roles, a
    // production place and a second signature.
    std::string genuine() {
        ContainerPlan plan = allTypes(GetParam());
        plan.roles = plan.place = plan.confirm = plan.secondSignature = true;
        makeContainer(dir, plan, dir.file("c.tsrk"));
        return readFile(dir.file("c.tsrk"));
    }

    // Both models verify alike.
    void expectSameVerification(const std::string& bytes, const std::string& label) {
        SCOPED_TRACE(label);
        Reads r = readBoth(dir, bytes);
        if (r.sax != 0 || r.pull != 0) return;
        OcspChain chain;
        chain.load();
        const std::string path = dir.file("in.tsrk");
        int a = verifySigDocCERT(r.saxDoc.get(), chain.inter.get(), chain.cas.data(), nullptr, chain.ocsp.get(),
                                 path.c_str(), 1, nullptr, 0);
        clearErrors();
        int b = verifySigDocCERT(r.pullDoc.get(), chain.inter.get(), chain.cas.data(), nullptr, chain.ocsp.get(),
                                 path.c_str(), 1, nullptr, 0);
        clearErrors();
        EXPECT_EQ(a, b);
        for (int i = 0; i < r.saxDoc->nSignatures && i < r.pullDoc->nSignatures; i++) {
            EXPECT_EQ(verifySignatureInfoCERT(r.saxDoc.get(), r.saxDoc->pSignatures[i], chain.inter.get(),
                                              path.c_str(), 1, nullptr, 0),
                      verifySignatureInfoCERT(r.pullDoc.get(), r.pullDoc->pSignatures[i], chain.inter.get(),
                                              path.c_str(), 1, nullptr, 0));
            clearErrors();
        }
    }

    TempDir dir;
};

TEST_P(PullAgainstSax, GenuineContainersReadAndVerifyAlike) {
    const std::string text = genuine();
    EXPECT_EQ(0, expectAgreement(dir, text, "genuine"));
    expectSameVerification(text, "genuine");
    // Unsigned, and each content type alone.
    for (const auto& f : allTypes(GetParam()).files) {
        ContainerPlan plan;
        plan.version = GetParam();
        plan.files = {f};
        plan.sign = std::strcmp(f.type, CONTENT_HASHCODE) != 0;
        makeContainer(dir, plan, dir.file("one.tsrk"));
        EXPECT_EQ(0, expectAgreement(dir, readFile(dir.file("one.tsrk")), f.type));
    }
}

TEST_P(PullAgainstSax, TamperedAndHostileFormsGetTheSameVerdict) {
    const std::string text = genuine();
    for (const Change& c : changes()) {
        std::string s = text;
        if (!c.apply(s)) continue;
        expectAgreement(dir, s, c.name);
        expectSameVerification(s, c.name);
    }
}

TEST_P(PullAgainstSax, SmallRandomChangesGetTheSameVerdict) {
    const std::string text = genuine();
    int i = 0;
    for (const std::string& s : mutations(text, 16u + static_cast<unsigned>(GetParam().back()), 150))
        expectAgreement(dir, s, "mutation " + std::to_string(i++));
}

INSTANTIATE_TEST_SUITE_P(AllVersions, PullAgainstSax, ::testing::Values("1.0", "1.1", "1.2", "1.3"),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                             std::string n = "v" + i.param;
                             n.erase(std::remove(n.begin(), n.end(), '.'), n.end());
                             return n;
                         });

TEST(PullReaderCorpus, EveryFuzzInputGetsTheSameVerdict) {
    TempDir dir;
    std::vector<std::string> files = corpusFiles();
    ASSERT_FALSE(files.empty());
    for (const std::string& f : files) expectAgreement(dir, readFile(f), f);
}

// ---- What only the pull reader does ----

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string base64Container(const std::string& body, const std::string& version = "1.3") {
    return kDecl + "<SignedDoc format=\"" + formatOf(version) + "\" version=\"" + version +
           "\"><DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"b.bin\" Id=\"D0\" MimeType=\"application/x\" "
           "Size=\"1\">" +
           body + "</DataFile></SignedDoc>";
}

TEST(PullReader, VersionOneXmlBodiesAreDigestedFromTheBytesAsTheSaxReaderDigestsThem) {
    // Version 1.0 digests an XML body as the container holds it. Markup that
    // a scan for "<" and ">" would misread must not move where the body
    // begins or ends: quoted ">" and "/>" in attribute values, an end tag of
    // a data file inside a comment, a CDATA section or a processing
    // instruction, a DataFile element inside the content, white space in the
    // end tag, carriage returns, and a second data file behind it.
    const std::string bodies[] = {
        "<a x=\"1>2\" y='/>'>text &amp; more<b/></a>",
        "\r\n  <a><!-- </DataFile> --><![CDATA[</DataFile> ]]> ]]&gt;<?p </DataFile>?></a>\r\n",
        "lead text <DataFile Id=\"inner\"><x/></DataFile><c>&#62;</c>",
        "<a/>",
        "",
        "no markup at all",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        const std::string doc =
            kDecl + "<SignedDoc format=\"" + formatOf("1.0") + "\" version=\"1.0\">" +
            "<DataFile ContentType=\"EMBEDDED\" Filename=\"d.xml\" Id=\"D0\" MimeType=\"text/xml\" Size=\"1\">" +
            body + "</DataFile  >\n<DataFile ContentType=\"EMBEDDED\" Filename=\"e.xml\" Id=\"D1\" " +
            "MimeType=\"text/xml\" Size=\"1\"><e>x</e></DataFile><DataFile ContentType=\"EMBEDDED\" " +
            "Filename=\"f.xml\" Id=\"D2\" MimeType=\"text/xml\" Size=\"0\"/></SignedDoc>";
        TempDir dir;
        Reads r = readBoth(dir, doc);
        EXPECT_EQ(0, r.sax);
        EXPECT_EQ(0, r.pull);
        if (r.sax == 0 && r.pull == 0) {
            EXPECT_EQ(modelText(r.saxDoc.get()), modelText(r.pullDoc.get()));
        }
    }
}

TEST(PullReader, LongBase64BodiesStreamBeyondLibxml2sTextLimit) {
    // 12 MiB of Base64 in 64-character lines: above the 10 MB that libxml2
    // holds in one text node. Once with line feeds; once with carriage
    // returns and line feeds, a character reference and a comment inside.
    const size_t lines = (12u << 20) / 65;
    std::string lf, crlf;
    lf.reserve(13u << 20);
    crlf.reserve(13u << 20);
    for (size_t i = 0; i < lines; i++) {
        lf += std::string(64, 'Q') + "\n";
        crlf += std::string(64, 'Q') + "\r\n";
        if (i == 1000) crlf += "QQQ&#81;<!-- c -->QQQQ\r";
    }
    for (const std::string& version : {std::string("1.3"), std::string("1.0")}) {
        for (const std::string* body : {&lf, &crlf}) {
            SCOPED_TRACE(version + (body == &lf ? " LF" : " CR LF"));
            TempDir dir;
            Reads r = readBoth(dir, base64Container(*body, version), 0);
            EXPECT_EQ(0, r.sax);
            EXPECT_EQ(0, r.pull);
            if (r.sax == 0 && r.pull == 0) {
                EXPECT_EQ(modelText(r.saxDoc.get()), modelText(r.pullDoc.get()));
            }
        }
    }
}

TEST(PullReader, TheContainerBeginsWithItsDeclaration) {
    TempDir dir;
    const std::string good = base64Container("QUJD");
    struct Case {
        const char* name;
        std::string bytes;
        int expected;
    } cases[] = {
        {"plain", good, 0},
        {"byte-order mark", "\xEF\xBB\xBF" + good, 0},
        {"comment first", "<!-- x -->" + good, ERR_XML_PARSE},
        {"white space first", " " + good, ERR_XML_PARSE},
        {"no declaration", good.substr(kDecl.size()), ERR_XML_PARSE},
        {"UTF-7", kDecl.substr(0, 30) + "UTF-7\"?>\n" + good.substr(kDecl.size()), ERR_XML_PARSE},
        {"UTF-16 byte-order mark", "\xFF\xFE" + good, ERR_XML_PARSE},
        // A document type declaration is refused by every reader, whatever
        // it declares.
        {"attribute type declaration",
         kDecl + "<!DOCTYPE SignedDoc [<!ATTLIST DataFile Id ID #IMPLIED>]>" + good.substr(kDecl.size()), ERR_XML_PARSE},
        {"character data attribute declaration",
         kDecl + "<!DOCTYPE SignedDoc [<!ATTLIST DataFile X CDATA #IMPLIED>]>" + good.substr(kDecl.size()),
         ERR_XML_PARSE},
        {"external document type", kDecl + "<!DOCTYPE SignedDoc SYSTEM \"x.dtd\">" + good.substr(kDecl.size()),
         ERR_XML_PARSE},
        {"empty", "", ERR_XML_PARSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedDoc* d = nullptr;
        EXPECT_EQ(c.expected, tsrkXRdrReadSignedDocFromMemory(c.bytes.data(), static_cast<int>(c.bytes.size()), &d, 0));
        SignedDoc_free(d);
        clearErrors();
    }
}

TEST(PullReader, AnotherRootYieldsNoContainer) {
    const std::string xml = kDecl + "<Other/>";
    SignedDoc* d = nullptr;
    EXPECT_EQ(ERR_UNSUPPORTED_FORMAT, tsrkXRdrReadSignedDocFromMemory(xml.data(), static_cast<int>(xml.size()), &d, 0));
    EXPECT_EQ(nullptr, d);
    clearErrors();
}

TEST(PullReader, ArgumentsAndMissingFile) {
    SignedDoc* d = nullptr;
    EXPECT_EQ(ERR_NULL_PARAM, tsrkXRdrReadSignedDocFromFile(nullptr, &d, 0));
    EXPECT_EQ(ERR_NULL_PARAM, tsrkXRdrReadSignedDocFromFile("x", nullptr, 0));
    EXPECT_EQ(ERR_NULL_PARAM, tsrkXRdrReadSignedDocFromMemory(nullptr, 1, &d, 0));
    EXPECT_EQ(ERR_FILE_READ, tsrkXRdrReadSignedDocFromFile("/nonexistent/c.tsrk", &d, 0));
    EXPECT_EQ(nullptr, d);
    clearErrors();
}

TEST(PullReader, RecordingEscapesAsCanonicalXml) {
    const std::string xml = "<a x=\"1 &amp; &lt;2&quot;\"><b>t &amp; &lt; &gt;<![CDATA[<c>]]></b><e/></a>";
    xmlTextReaderPtr r = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
    ASSERT_NE(nullptr, r);
    ElementEntry head{};
    MemBuf rec;
    ASSERT_EQ(0, tsrkXRdrStartCollecting(&rec.b, "a"));
    while (xmlTextReaderRead(r) == 1) {
        switch (xmlTextReaderNodeType(r)) {
            case XML_READER_TYPE_ELEMENT: {
                ElementEntry* e = nullptr;
                ASSERT_EQ(0, tsrkStackPushElement(&head, r, &e));
                ASSERT_EQ(0, tsrkXRdrRecordElementStart(r, e, &rec.b));
                if (xmlTextReaderIsEmptyElement(r)) tsrkStackPopElement(&head, 0, nullptr);
                break;
            }
            case XML_READER_TYPE_END_ELEMENT:
                ASSERT_EQ(0, tsrkXRdrRecordElementEnd(tsrkStackFindEnd(&head), &rec.b));
                tsrkStackPopElement(&head, 0, nullptr);
                break;
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_CDATA:
                ASSERT_EQ(0, tsrkXRdrRecordElementContent(xmlTextReaderConstValue(r), &rec.b));
                break;
            default: break;
        }
    }
    xmlFreeTextReader(r);
    tsrkStackPopElement(&head, 1, nullptr);
    EXPECT_EQ("<a x=\"1 &amp; &lt;2&quot;\"><b>t &amp; &lt; &gt;&lt;c&gt;</b><e/></a>", rec.text());
    char* dig = nullptr;
    int len = 0;
    ASSERT_EQ(0, tsrkXRdrStopCollectingAndCalcDigest(&rec.b, "a", &dig, &len));
    EXPECT_EQ(nullptr, rec.b.pMem) << "the recording is released";
    ASSERT_EQ(20, len);
    char* canon = canonicalizeXML(xml.data(), static_cast<int>(xml.size()));
    ASSERT_NE(nullptr, canon);
    EXPECT_EQ(sha1Of(canon), std::string(dig, 20));
    std::free(canon);
    std::free(dig);
    // A text that is no XML has no digest: an error, never a missing value.
    MemBuf bad, out;
    ASSERT_EQ(0, tsrkXRdrStartCollecting(&bad.b, "x"));
    ASSERT_EQ(0, tsrkMemAppendData(&bad.b, "<a><b></a>", -1));
    EXPECT_EQ(ERR_NULL_POINTER, tsrkXRdrStopCollectingAndAssignDigest(&bad.b, "x", &out.b));
    EXPECT_EQ(nullptr, out.b.pMem);
    EXPECT_EQ(0, tsrkXRdrRecordElementContent(BAD_CAST "ignored", &bad.b)) << "not recording: nothing to do";
    EXPECT_EQ(nullptr, bad.b.pMem);
    clearErrors();
}

TEST(PullReader, NodeHandlerInACallersOwnLoopBuildsTheSameModel) {
    TSRK_REQUIRE_TEST_PKI();
    TempDir dir;
    ContainerPlan plan = allTypes("1.3");
    plan.confirm = true;
    makeContainer(dir, plan, dir.file("c.tsrk"));
    SignedDoc* viaRead = nullptr;
    ASSERT_EQ(0, tsrkXRdrReadSignedDocFromFile(dir.file("c.tsrk").c_str(), &viaRead, 1 << 20));
    DocPtr a(viaRead);
    xmlTextReaderPtr r = xmlReaderForFile(dir.file("c.tsrk").c_str(), nullptr, XML_PARSE_NONET);
    ASSERT_NE(nullptr, r);
    ElementEntry head{};
    TessarkMemBuf b1{nullptr, 0}, b2{nullptr, 0};
    SignedDoc* own = nullptr;
    int err = 0;
    while (!err && xmlTextReaderRead(r) == 1) err = tsrkParseProcessNode(r, &own, &head, &b1, &b2, 1 << 20);
    EXPECT_EQ(0, err);
    DocPtr b(own);
    xmlFreeTextReader(r);
    tsrkStackPopElement(&head, 1, nullptr);
    tsrkMemBuf_free(&b1);
    tsrkMemBuf_free(&b2);
    EXPECT_EQ(modelTextCanonical(a.get()), modelTextCanonical(b.get()));
    clearErrors();
}

// Version 1.0 digests an XML body from the bytes the container holds. A
// caller's own loop gives the handler no such bytes: the body is refused,
// never digested as if it were empty.
TEST(PullReader, VersionOneXmlBodyInACallersOwnLoopIsAnErrorNotAnEmptyDigest) {
    TSRK_REQUIRE_TEST_PKI();
    TempDir dir;
    ContainerPlan plan = allTypes("1.0");
    makeContainer(dir, plan, dir.file("c.tsrk"));
    xmlTextReaderPtr r = xmlReaderForFile(dir.file("c.tsrk").c_str(), nullptr, XML_PARSE_NONET);
    ASSERT_NE(nullptr, r);
    ElementEntry head{};
    TessarkMemBuf b1{nullptr, 0}, b2{nullptr, 0};
    SignedDoc* own = nullptr;
    int err = 0;
    while (!err && xmlTextReaderRead(r) == 1) err = tsrkParseProcessNode(r, &own, &head, &b1, &b2, 1 << 20);
    EXPECT_EQ(ERR_XML_PARSE, err);
    SignedDoc_free(own);
    xmlFreeTextReader(r);
    tsrkStackPopElement(&head, 1, nullptr);
    tsrkMemBuf_free(&b1);
    tsrkMemBuf_free(&b2);
    clearErrors();
}

}  // namespace
