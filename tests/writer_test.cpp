// The container writer: file layout, DataFile elements and their digests,
// the in-memory form, limits and failures.
#include <tessark/tessark.h>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TestModel.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

const std::string kNs = "http://www.tessark.example/Tessark/v1.3.0#";
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string digestOf(DataFile* df) {
    return std::string(static_cast<char*>(df->mbufDigest.pMem), static_cast<size_t>(df->mbufDigest.nLen));
}

// Parses XML with libxml2; returns the number of DataFile elements, or -1
// when the text is not well-formed (or an element repeats an attribute).
int parseAndCountDataFiles(const std::string& xml, std::vector<std::map<std::string, std::string>>* attrs = nullptr) {
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "mem.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return -1;
    int n = 0;
    for (xmlNodePtr c = xmlDocGetRootElement(doc)->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(c->name), "DataFile") != 0)
            continue;
        n++;
        if (attrs) {
            std::map<std::string, std::string> m;
            for (xmlAttrPtr a = c->properties; a; a = a->next) {
                xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
                m[reinterpret_cast<const char*>(a->name)] = reinterpret_cast<const char*>(v);
                xmlFree(v);
            }
            attrs->push_back(m);
        }
    }
    xmlFreeDoc(doc);
    return n;
}

class Writer : public ::testing::Test {
protected:
    void SetUp() override { clearErrors(); }
    void TearDown() override { clearErrors(); }

    DataFile* addFile(SignedDoc* doc, const std::string& name, const std::string& content, const char* type,
                      const char* mime = "text/plain", const char* charset = nullptr) {
        const std::string path = dir.file(name);
        writeFile(path, content);
        DataFile* df = nullptr;
        EXPECT_EQ(0, DataFile_new(&df, doc, nullptr, path.c_str(), type, mime, static_cast<long>(content.size()),
                                  nullptr, 0, nullptr, charset));
        return df;
    }

    std::string writeTo(SignedDoc* doc, const std::string& name, int expect = 0) {
        const std::string out = dir.file(name);
        EXPECT_EQ(expect, createSignedDoc(doc, nullptr, out.c_str()));
        // A failed write leaves nothing behind.
        if (expect) {
            EXPECT_EQ(0, checkFileExists(out.c_str())) << name;
            return std::string();
        }
        return readFile(out);
    }

    TempDir dir;
};

}  // namespace

// The worked form: a "1.3" EMBEDDED_BASE64 data file holding "abc".
TEST_F(Writer, WorkedFormBase64DataFile13) {
    DocPtr doc = newDoc("TESSARK-XML", "1.3");
    DataFile* df = addFile(doc.get(), "a.txt", "abc", CONTENT_EMBEDDED_BASE64);
    const std::string file = writeTo(doc.get(), "c.xml");
    const std::string element = "<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"a.txt\" Id=\"D0\" "
                                "MimeType=\"text/plain\" Size=\"3\" xmlns=\"" + kNs + "\">YWJj\n</DataFile>";
    EXPECT_EQ(kDecl + "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\" xmlns=\"" + kNs + "\">\n" + element +
                  "\n</SignedDoc>",
              file);
    const std::string digested = "<DataFile xmlns=\"" + kNs +
                                 "\" ContentType=\"EMBEDDED_BASE64\" Filename=\"a.txt\" Id=\"D0\" "
                                 "MimeType=\"text/plain\" Size=\"3\">YWJj\n</DataFile>";
    EXPECT_EQ(sha1Of(digested), digestOf(df));
    EXPECT_STREQ("sha1", df->szDigestType);
}

TEST_F(Writer, WorkedFormBase64DataFileOlderVersions) {
    for (const char* v : {"1.0", "1.1", "1.2"}) {
        SCOPED_TRACE(v);
        DocPtr doc = newDoc(formatOf(v), v);
        DataFile* df = addFile(doc.get(), "a.txt", "abc", CONTENT_EMBEDDED_BASE64);
        if (std::string(v) == "1.0") {
            // The oldest form always carries the document digest.
            ASSERT_EQ(0, tsrkDataFile_SetDigestValue(df, reinterpret_cast<const unsigned char*>(sha1Of("abc").data()), 20));
            ASSERT_EQ(0, setString(&df->szDigestType, "sha1", -1));
        }
        const std::string file = writeTo(doc.get(), "c.xml");
        std::string start = "<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"a.txt\" Id=\"D0\" "
                            "MimeType=\"text/plain\" Size=\"3\"";
        std::string canonStart = start;
        if (std::string(v) == "1.0") {
            const std::string dv = base64Of(sha1Of("abc"));  // ends with a line feed
            start += " DigestType=\"sha1\" DigestValue=\"" + dv + "\"";
            // Canonical attribute order, the line feed normalised to a blank.
            canonStart = "<DataFile ContentType=\"EMBEDDED_BASE64\" DigestType=\"sha1\" DigestValue=\"" +
                         dv.substr(0, dv.size() - 1) +
                         " \" Filename=\"a.txt\" Id=\"D0\" MimeType=\"text/plain\" Size=\"3\"";
        }
        EXPECT_EQ(kDecl + "<SignedDoc format=\"" + formatOf(v) + "\" version=\"" + v + "\">\n" + start +
                      ">YWJj\n</DataFile>\n</SignedDoc>",
                  file);
        // A "1.0" data file keeps the document digest its element carries:
        // the digest its signatures refer to and a reader recomputes.
        EXPECT_EQ(std::string(v) == "1.0" ? sha1Of("abc") : sha1Of(canonStart + ">YWJj\n</DataFile>"), digestOf(df));
    }
}

// 100 bytes give lines of 64, 64 and 8 characters; the digest covers the
// canonical start tag, these 139 bytes and the end tag. The same holds for
// a body of many blocks.
TEST_F(Writer, Base64BodyLinesAndDigest) {
    for (size_t size : {size_t(100), size_t(0), size_t(2048 * 3 + 17)}) {
        SCOPED_TRACE(size);
        DocPtr doc = newDoc("TESSARK-XML", "1.2");
        std::string content;
        for (size_t i = 0; i < size; i++) content += static_cast<char>(i * 7 + 3);
        DataFile* df = addFile(doc.get(), "b.bin", content, CONTENT_EMBEDDED_BASE64, "application/octet-stream");
        const std::string file = writeTo(doc.get(), "c.xml");
        const std::string body = base64Of(content);
        if (size == 100) {
            EXPECT_EQ(139u, body.size());
            EXPECT_EQ('\n', body[64]);
            EXPECT_EQ('\n', body[129]);
        }
        const std::string start = "<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"b.bin\" Id=\"D0\" "
                                  "MimeType=\"application/octet-stream\" Size=\"" + std::to_string(size) + "\">";
        EXPECT_NE(std::string::npos, file.find(start + body + "</DataFile>\n</SignedDoc>"));
        EXPECT_EQ(sha1Of(start + body + "</DataFile>"), digestOf(df));
    }
}

TEST_F(Writer, FilenameAttribute) {
    DocPtr doc = newDoc("TESSARK-XML", "1.3");
    addFile(doc.get(), "a&b.txt", "x", CONTENT_EMBEDDED_BASE64);
    const std::string file = writeTo(doc.get(), "c.xml");
    EXPECT_NE(std::string::npos, file.find(" Filename=\"a&amp;b.txt\" "));
    EXPECT_EQ(std::string::npos, file.find(dir.path())) << "only the last path component is written";
}

// Extra attributes are escaped; the namespace comes last in "1.3".
TEST_F(Writer, ExtraAttributes) {
    DocPtr doc = newDoc("TESSARK-XML", "1.3");
    DataFile* df = addFile(doc.get(), "a.txt", "x", CONTENT_EMBEDDED_BASE64);
    ASSERT_EQ(0, addDataFileAttribute(df, "Note", "a<b\"c"));
    const std::string file = writeTo(doc.get(), "c.xml");
    EXPECT_NE(std::string::npos, file.find(" Size=\"1\" Note=\"a&lt;b&quot;c\" xmlns=\"" + kNs + "\">"));
    EXPECT_EQ(1, parseAndCountDataFiles(file));
}

// "HASHCODE" and "DETATCHED" elements carry the digest in their start tag,
// with the Base64 line feed before the closing quote; the digest of the
// element is taken over its canonical form, where that line feed is a blank.
TEST_F(Writer, DigestFormsOfHashcodeAndDetached) {
    const std::string docHash = sha1Of("document");
    for (const char* v : {"1.1", "1.3"}) {
        for (const char* type : {CONTENT_HASHCODE, CONTENT_DETATCHED}) {
            SCOPED_TRACE(std::string(v) + " " + type);
            DocPtr doc = newDoc("TESSARK-XML", v);
            DataFile* df = addFile(doc.get(), "h.txt", "document", type);
            ASSERT_EQ(0, setString(&df->szDigestType, "sha1", -1));
            const unsigned char* h = reinterpret_cast<const unsigned char*>(docHash.data());
            if (std::string(type) == CONTENT_HASHCODE)
                ASSERT_EQ(0, tsrkDataFile_SetDigestValue(df, h, 20));
            else
                ASSERT_EQ(0, tsrkDataFile_SetDetachedDigestValue(df, h, 20));
            std::string file = writeTo(doc.get(), "c.xml");
            const std::string dv = base64Of(docHash);
            ASSERT_EQ('=', dv[dv.size() - 2]);
            std::string tail = std::string(v) == "1.3" ? " xmlns=\"" + kNs + "\"" : "";
            std::string start = std::string("<DataFile ContentType=\"") + type +
                                "\" Filename=\"h.txt\" Id=\"D0\" MimeType=\"text/plain\" Size=\"8\" DigestType=\"sha1\" "
                                "DigestValue=\"" + dv + "\"" + tail + ">";
            EXPECT_NE(std::string::npos, file.find(start + "</DataFile>\n")) << file;
            std::string ns = std::string(v) == "1.3" ? "xmlns=\"" + kNs + "\" " : "";
            std::string canon = std::string("<DataFile ") + ns + "ContentType=\"" + type +
                                "\" DigestType=\"sha1\" DigestValue=\"" + dv.substr(0, dv.size() - 1) +
                                " \" Filename=\"h.txt\" Id=\"D0\" MimeType=\"text/plain\" Size=\"8\"></DataFile>";
            EXPECT_EQ(sha1Of(canon), digestOf(df));
            // Writing again keeps the carried digest: the element does not
            // change between writes.
            EXPECT_EQ(file, writeTo(doc.get(), "c2.xml"));
        }
    }
}

TEST_F(Writer, EmbeddedContentCharsets) {
    DocPtr doc = newDoc("TESSARK-XML", "1.3");
    DataFile* utf8 = addFile(doc.get(), "u.xml", "<a>\xC3\xBC</a>", CONTENT_EMBEDDED, "text/xml", "UTF-8");
    DataFile* latin = addFile(doc.get(), "l.xml", "<a>\xFC</a>", CONTENT_EMBEDDED, "text/xml", "ISO-8859-1");
    const std::string file = writeTo(doc.get(), "c.xml");
    EXPECT_NE(std::string::npos, file.find("Id=\"D0\" MimeType=\"text/xml\" Size=\"9\" xmlns=\"" + kNs +
                                           "\"><a>\xC3\xBC</a></DataFile>"));
    EXPECT_NE(std::string::npos, file.find("Id=\"D1\" MimeType=\"text/xml\" Size=\"8\" xmlns=\"" + kNs +
                                           "\"><a>\xC3\xBC</a></DataFile>"));
    const std::string canon0 = "<DataFile xmlns=\"" + kNs +
                               "\" ContentType=\"EMBEDDED\" Filename=\"u.xml\" Id=\"D0\" MimeType=\"text/xml\" "
                               "Size=\"9\"><a>\xC3\xBC</a></DataFile>";
    EXPECT_EQ(sha1Of(canon0), digestOf(utf8));
    EXPECT_EQ(20, latin->mbufDigest.nLen);
    EXPECT_EQ(2, parseAndCountDataFiles(file));
}

TEST_F(Writer, Failures) {
    {
        // EMBEDDED content that is not well-formed XML: 38, and nothing is
        // written over the target.
        DocPtr doc = newDoc("TESSARK-XML", "1.3");
        addFile(doc.get(), "bad.xml", "<", CONTENT_EMBEDDED, "text/xml", "UTF-8");
        addFile(doc.get(), "ok.txt", "ok", CONTENT_EMBEDDED_BASE64);
        const std::string out = dir.file("kept.xml");
        writeFile(out, "the caller's container");
        EXPECT_EQ(ERR_NULL_POINTER, createSignedDoc(doc.get(), nullptr, out.c_str()));
        EXPECT_EQ("the caller's container", readFile(out));
    }
    {
        DocPtr doc = newDoc("TESSARK-XML", "1.3");
        addFile(doc.get(), "x.xml", "<a/>", CONTENT_EMBEDDED, "text/xml", "KOI8-R");
        writeTo(doc.get(), "c.xml", ERR_UNSUPPORTED_CHARSET);
    }
    {
        // A data file that cannot be read: 2.
        DocPtr doc = newDoc("TESSARK-XML", "1.3");
        DataFile* df = nullptr;
        ASSERT_EQ(0, DataFile_new(&df, doc.get(), nullptr, dir.file("missing.bin").c_str(), CONTENT_EMBEDDED_BASE64,
                                  "x/y", 0, nullptr, 0, nullptr, nullptr));
        writeTo(doc.get(), "c.xml", ERR_FILE_READ);
    }
    {
        // Output that cannot be created: 3; a foreign format: 13.
        DocPtr doc = newDoc("TESSARK-XML", "1.3");
        EXPECT_EQ(ERR_FILE_WRITE, createSignedDoc(doc.get(), nullptr, dir.file("no/such/dir.xml").c_str()));
        ASSERT_EQ(0, setString(&doc->szFormat, "OTHER", -1));
        EXPECT_EQ(ERR_UNSUPPORTED_FORMAT, createSignedDoc(doc.get(), nullptr, dir.file("c.xml").c_str()));
        TessarkMemBuf m = {nullptr, 0};
        EXPECT_EQ(ERR_UNSUPPORTED_FORMAT, createSignedDocInMemory(doc.get(), nullptr, &m));
        EXPECT_EQ(ERR_NULL_PARAM, createSignedDoc(doc.get(), nullptr, nullptr));
        EXPECT_EQ(ERR_NULL_PARAM, createSignedXMLDoc(doc.get(), nullptr, nullptr, nullptr));
        tsrkMemBuf_free(&m);
    }
}

// Names beyond the element's limits are never cut: error 5 and nothing is
// written for that data file.
TEST_F(Writer, OverlongNamesAreRefused) {
    struct Case {
        std::string name;
        std::string mime;
    } cases[] = {
        {std::string(200, 'n'), "text/plain"},           // file name of 200 characters
        {"short.txt", std::string(260, 'm')},            // start tag over 299 characters
    };
    for (const Case& c : cases) {
        DocPtr doc = newDoc("TESSARK-XML", "1.3");
        DataFile* df = nullptr;
        ASSERT_EQ(0, DataFile_new(&df, doc.get(), nullptr, c.name.c_str(), CONTENT_HASHCODE, c.mime.c_str(), 1,
                                  nullptr, 0, nullptr, nullptr));
        TessarkMemBuf mem = {nullptr, 0};
        EXPECT_EQ(ERR_BUF_LEN, generateDataFileXML(doc.get(), df, c.name.c_str(), nullptr, &mem));
        EXPECT_EQ(0, mem.nLen);
        EXPECT_EQ(0, df->mbufDigest.nLen);
        tsrkMemBuf_free(&mem);
        TempDir d;
        EXPECT_NE(0, createSignedDoc(doc.get(), nullptr, d.file("c.xml").c_str()));
        std::vector<int> codes = drainErrors();
        EXPECT_NE(codes.end(), std::find(codes.begin(), codes.end(), ERR_BUF_LEN));
        if (checkFileExists(d.file("c.xml").c_str())) {
            EXPECT_EQ(std::string::npos, readFile(d.file("c.xml")).find("<DataFile"));
        }
    }
}

// The in-memory form, for every version and content type: well-formed XML
// in which every data file is a HASHCODE element with DigestType and
// DigestValue exactly once, and no content.
TEST_F(Writer, InMemoryFormIsWellFormedForAllVersionsAndTypes) {
    const std::string docHash = sha1Of("hash me");
    for (const char* v : {"1.0", "1.1", "1.2", "1.3"}) {
        SCOPED_TRACE(v);
        DocPtr doc = newDoc(formatOf(v), v);
        DataFile* b = addFile(doc.get(), "b.bin", "binary content", CONTENT_EMBEDDED_BASE64);
        DataFile* e = addFile(doc.get(), "e.xml", "<x>embedded</x>", CONTENT_EMBEDDED, "text/xml", "UTF-8");
        DataFile* d = addFile(doc.get(), "d.txt", "detached", CONTENT_DETATCHED);
        DataFile* h = addFile(doc.get(), "h.txt", "hash me", CONTENT_HASHCODE);
        for (DataFile* df : {b, e, d, h}) ASSERT_EQ(0, setString(&df->szDigestType, "sha1", -1));
        const unsigned char* hp = reinterpret_cast<const unsigned char*>(docHash.data());
        ASSERT_EQ(0, tsrkDataFile_SetDigestValue(h, hp, 20));
        ASSERT_EQ(0, tsrkDataFile_SetDetachedDigestValue(d, hp, 20));
        if (std::string(v) == "1.0") {
            ASSERT_EQ(0, tsrkDataFile_SetDigestValue(b, hp, 20));
            ASSERT_EQ(0, tsrkDataFile_SetDigestValue(e, hp, 20));
        }
        TessarkMemBuf mem = {nullptr, 0};
        ASSERT_EQ(0, createSignedDocInMemory(doc.get(), nullptr, &mem));
        const std::string xml = memText(mem);
        tsrkMemBuf_free(&mem);
        std::vector<std::map<std::string, std::string>> attrs;
        ASSERT_EQ(4, parseAndCountDataFiles(xml, &attrs)) << xml;
        EXPECT_EQ(std::string::npos, xml.find("embedded")) << "content is not written into memory";
        EXPECT_EQ(std::string::npos, xml.find("YmluYXJ5"));
        const DataFile* dfs[] = {b, e, d, h};
        for (size_t i = 0; i < 4; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ("HASHCODE", attrs[i]["ContentType"]);
            EXPECT_EQ("sha1", attrs[i]["DigestType"]);
            const bool carriesOwn = std::string(v) == "1.0" || i >= 2;
            // Data files whose element already carries a digest keep it (the
            // digest the signatures refer to); the others carry the digest
            // of their file-form element.
            const std::string want =
                carriesOwn ? base64Of(docHash)
                           : base64Of(std::string(static_cast<char*>(dfs[i]->mbufDigest.pMem), 20));
            std::string got = attrs[i]["DigestValue"];
            EXPECT_EQ(want.substr(0, 28), got.substr(0, 28));
        }
        EXPECT_EQ(0, xml.find(kDecl));
        EXPECT_EQ(xml.size() - 12, xml.rfind("</SignedDoc>"));
    }
}

// The memory form's digest is that of the file-form element.
TEST_F(Writer, InMemoryDigestMatchesFileForm) {
    DocPtr doc = newDoc("TESSARK-XML", "1.3");
    DataFile* df = addFile(doc.get(), "a.txt", "abc", CONTENT_EMBEDDED_BASE64);
    TessarkMemBuf mem = {nullptr, 0};
    ASSERT_EQ(0, createSignedDocInMemory(doc.get(), nullptr, &mem));
    const std::string digest = digestOf(df);
    const std::string d64 = base64Of(digest);
    EXPECT_EQ(kDecl + "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\" xmlns=\"" + kNs + "\">\n" +
                  "<DataFile ContentType=\"HASHCODE\" Filename=\"a.txt\" Id=\"D0\" MimeType=\"text/plain\" Size=\"3\" "
                  "xmlns=\"" + kNs + "\" DigestType=\"sha1\" DigestValue=\"" + d64.substr(0, d64.size() - 1) +
                  "\"></DataFile>\n</SignedDoc>",
              memText(mem));
    tsrkMemBuf_free(&mem);
    writeTo(doc.get(), "c.xml");
    EXPECT_EQ(digest, digestOf(df));
}

// Only the digest is computed when neither output is given.
TEST_F(Writer, DigestOnlyAndSizeFromFile) {
    DocPtr doc = newDoc("TESSARK-XML", "1.3");
    DataFile* df = addFile(doc.get(), "a.txt", "abc", CONTENT_EMBEDDED_BASE64);
    df->nSize = 0;
    ASSERT_EQ(0, calculateDataFileSizeAndDigest(doc.get(), "D0", nullptr, 0));
    EXPECT_EQ(3, df->nSize);
    EXPECT_EQ(20, df->mbufDigest.nLen);
    const std::string before = digestOf(df);
    writeTo(doc.get(), "c.xml");
    EXPECT_EQ(before, digestOf(df));
    EXPECT_EQ(ERR_UNSUPPORTED_DIGEST, calculateDataFileSizeAndDigest(doc.get(), "D0", nullptr, 1));
    EXPECT_EQ(ERR_NULL_POINTER, calculateDataFileSizeAndDigest(doc.get(), "D9", nullptr, 0));

    DataFile* det = addFile(doc.get(), "d.txt", "detached", CONTENT_DETATCHED);
    ASSERT_EQ(0, calculateDataFileSizeAndDigest(doc.get(), "D1", nullptr, 0));
    EXPECT_EQ(sha1Of("detached"),
              std::string(static_cast<char*>(det->mbufDetachedDigest.pMem), static_cast<size_t>(det->mbufDetachedDigest.nLen)));
}

// Rewriting a container onto the file it names as its old file: data files
// added from files are read again; the old file is replaced.
TEST_F(Writer, RewriteOntoItsOwnFile) {
    DocPtr doc = newDoc("TESSARK-XML", "1.3");
    addFile(doc.get(), "a.txt", "abc", CONTENT_EMBEDDED_BASE64);
    const std::string out = dir.file("c.xml");
    ASSERT_EQ(0, createSignedDoc(doc.get(), nullptr, out.c_str()));
    const std::string first = readFile(out);
    addFile(doc.get(), "b.txt", "more", CONTENT_EMBEDDED_BASE64);
    ASSERT_EQ(0, createSignedDoc(doc.get(), out.c_str(), out.c_str()));
    const std::string second = readFile(out);
    EXPECT_EQ(2, parseAndCountDataFiles(second));
    EXPECT_EQ(0u, second.find(first.substr(0, first.size() - 12)));
}

// A data file that came from the old container (a name without a path)
// needs its content saved from the old file first. Until data file
// extraction is available that is refused before the output is opened, so
// the old container stays intact.
TEST_F(Writer, RewriteNeedingOldContentKeepsTheOldFile) {
    DocPtr doc = newDoc("TESSARK-XML", "1.3");
    const std::string out = dir.file("c.xml");
    writeFile(out, "old container");
    DataFile* df = nullptr;
    ASSERT_EQ(0, DataFile_new(&df, doc.get(), "D0", "inside.txt", CONTENT_EMBEDDED_BASE64, "text/plain", 3, nullptr, 0,
                              nullptr, nullptr));
    EXPECT_NE(0, createSignedDoc(doc.get(), out.c_str(), out.c_str()));
    EXPECT_EQ("old container", readFile(out));
}

// The content of a data file taken over from an old container that no longer
// reads is not there to copy: the writing fails with the reader's error and
// leaves the caller's buffer and the target file as they were, whatever was
// written before it.
TEST_F(Writer, RewriteFromAnOldContainerThatDoesNotReadChangesNothing) {
    DocPtr doc = newDoc("TESSARK-XML", "1.3");
    addFile(doc.get(), "a.txt", "abc", CONTENT_EMBEDDED_BASE64);
    DataFile* df = nullptr;
    ASSERT_EQ(0, DataFile_new(&df, doc.get(), "D1", "inside.txt", CONTENT_EMBEDDED_BASE64, "text/plain", 3, nullptr, 0,
                              nullptr, nullptr));
    const std::string old = dir.file("old.xml");
    writeFile(old, "<?xml version=\"1.0\"?><SignedDoc format=\"TESSARK-XML\" version=\"1.3\"><DataFile");
    TessarkMemBuf m = {nullptr, 0};
    ASSERT_EQ(0, tsrkMemAppendData(&m, "keep", -1));
    EXPECT_NE(0, createSignedDocInMemory(doc.get(), old.c_str(), &m));
    EXPECT_EQ("keep", std::string(static_cast<char*>(m.pMem), static_cast<size_t>(m.nLen)));
    EXPECT_EQ(0, static_cast<char*>(m.pMem)[m.nLen]);
    tsrkMemBuf_free(&m);
    TessarkMemBuf empty = {nullptr, 0};
    EXPECT_NE(0, createSignedDocInMemory(doc.get(), old.c_str(), &empty));
    EXPECT_EQ(nullptr, empty.pMem);
    EXPECT_EQ(0, empty.nLen);
    const std::string target = dir.file("target.xml");
    writeFile(target, "target");
    EXPECT_NE(0, createSignedDoc(doc.get(), old.c_str(), target.c_str()));
    EXPECT_EQ("target", readFile(target));
    clearErrors();
}

TEST_F(Writer, IncompleteSignatures) {
    DocPtr doc = newDoc("TESSARK-XML", "1.3");
    SignatureInfo *s0 = nullptr, *s1 = nullptr;
    ASSERT_EQ(0, SignatureInfo_new(&s0, doc.get(), nullptr));
    ASSERT_EQ(0, SignatureInfo_new(&s1, doc.get(), nullptr));
    const unsigned char v[128] = {1};
    // The model's own setter: no signer, no hash, only a value to store.
    ASSERT_EQ(0, tsrkSigInfo_SetSignatureValue(s1, v, 128));
    EXPECT_EQ(ERR_INCOMPLETE_SIGNATURE, hasIncompleteSignatures(doc.get()));
    EXPECT_TRUE(drainErrors().empty()) << "144 is not recorded";
    ASSERT_EQ(0, removeIncompleteSignatures(doc.get()));
    ASSERT_EQ(1, getCountOfSignatures(doc.get()));
    EXPECT_EQ(s1, getSignature(doc.get(), 0));
    EXPECT_EQ(0, hasIncompleteSignatures(doc.get()));
    EXPECT_EQ(ERR_NULL_PARAM, hasIncompleteSignatures(nullptr));
}
