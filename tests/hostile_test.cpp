// Hostile containers: the reader and both extractors answer with an error
// code, never with a crash, a write past a buffer, unbounded memory, a file
// read or a network access.
#include <tessark/tessark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ContainerFixtures.h"
#include "TestPki.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const std::string kRoot = "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\">";

// Builds one DataFile element from a raw attribute string and body; nothing is escaped, so cases
// can pass malformed, missing or oversized attributes exactly as written.
std::string df(const std::string& attrs, const std::string& body) {
    return "<DataFile " + attrs + ">" + body + "</DataFile>";
}
// Attributes of a well-formed Base64 data file D0 whose declared Size of 3 matches the three bytes
// that the four characters YWJj decode to.
const std::string kB64Attrs = "ContentType=\"EMBEDDED_BASE64\" Filename=\"a\" Id=\"D0\" MimeType=\"m\" Size=\"3\"";

// Wraps inner markup in the declaration, the root and its closing tag with no whitespace added, so
// the text is exactly what the caller concatenated.
std::string doc(const std::string& inner) { return kDecl + kRoot + inner + "</SignedDoc>"; }

// A signature around unsigned properties.
std::string sig(const std::string& inner, const std::string& id = "S0") {
    // The Id defaults to S0; the nested case passes S1 for the inner one, and the duplicate case
    // relies on two calls both giving S0.
    return "<Signature Id=\"" + id + "\" xmlns=\"http://www.w3.org/2000/09/xmldsig#\">" + inner + "</Signature>";
}

// Each read writes its text to a fresh file in the fixture's temporary directory and runs the file
// reader, the memory reader and both extractors over it.
class Hostile : public ::testing::Test {
protected:
    // Error state is cleared on both sides of every test so codes left by one test cannot leak
    // into the next.
    void SetUp() override { clearErrors(); }
    void TearDown() override { clearErrors(); }

    // Reads the text as a container file; also runs both extractors over it
    // (their codes go to *scanErr and *saxErr).
    int read(const std::string& text, DocPtr* out = nullptr, int* scanErr = nullptr, int* saxErr = nullptr,
             long maxLen = 1 << 20) {
        // n_ grows with every call, giving h0, h1 and so on, so a read never overwrites the file
        // of an earlier one.
        const std::string path = dir.file("h" + std::to_string(n_++));
        writeFile(path, text);
        SignedDoc* d = nullptr;
        // maxLen is handed on as the limit for cached bodies; DataFileWhoseSizeLies passes 10 to
        // show that a larger body stays out of the model.
        int err = tsrkSaxReadSignedDocFromFile(&d, path.c_str(), 0, maxLen);
        // With out given, the DocPtr takes the model even when err is nonzero, which
        // PartialModelIsUsable relies on; otherwise the model is freed here.
        if (out)
            out->reset(d);
        else if (d)
            SignedDoc_free(d);
        // The scanner writes D0 into the one shared file x, which each call overwrites, so a test
        // must read x right after the read that produced it.
        int e1 = tsrkExtractDataFile(nullptr, path.c_str(), dir.file("x").c_str(), "D0", "UTF-8");
        TessarkMemBuf buf = {nullptr, 0};
        // The buffer starts empty and is freed whatever the extraction returned.
        int e2 = tsrkSAXGetDataFile(nullptr, path.c_str(), "D0", &buf, 0);
        tsrkMemBuf_free(&buf);
        if (scanErr) *scanErr = e1;
        if (saxErr) *saxErr = e2;
        // The memory read gives the same answer as the file read.
        SignedDoc* m = nullptr;
        // The size is cast to int; the largest text here, a little over 2 MiB, fits easily.
        int em = tsrkSaxReadSignedDocFromMemory(&m, text.data(), static_cast<int>(text.size()), maxLen);
        if (m) SignedDoc_free(m);
        // Only the codes are compared; the memory model is freed without being inspected.
        EXPECT_EQ(err, em);
        clearErrors();
        return err;
    }
    TempDir dir;
    int n_ = 0;
};

// One row of the table; a negative readErr means any nonzero code is accepted, as the loop below
// checks.
struct Case {
    const char* what;
    std::string text;
    int readErr;
};

TEST_F(Hostile, AnswersWithAClearCode) {
    // A 2 MiB attribute value.
    const std::string big(2 * 1024 * 1024, 'A');
    // A 400-character Id, used for both the data file Id and a reference URI, where the cases
    // expect ERR_BUF_LEN.
    const std::string longId(400, 'D');
    std::string nested;
    // Ten thousand opening tags that are never closed.
    for (int i = 0; i < 10000; i++) nested += "<e>";
    // Entity chain: a is 10 characters and each following letter is ten references to the one
    // before, so b is 100 characters and j, the ninth, would be 10^10.
    std::string laughs = kDecl + "<!DOCTYPE SignedDoc [<!ENTITY a \"aaaaaaaaaa\">";
    for (int i = 1; i < 10; i++) {
        laughs += "<!ENTITY " + std::string(1, static_cast<char>('a' + i)) + " \"";
        for (int k = 0; k < 10; k++) laughs += "&" + std::string(1, static_cast<char>('a' + i - 1)) + ";";
        laughs += "\">";
    }
    // Only j is referenced, from an EMBEDDED body, so reading it would need the full expansion.
    laughs += "]>" + kRoot + df("ContentType=\"EMBEDDED\" Filename=\"a\" Id=\"D0\" MimeType=\"m\" Size=\"3\"", "&j;") +
              "</SignedDoc>";
    // A complete signed reference to D0, placed by the last case straight under the root with no
    // signature around it.
    const std::string ref = "<SignedInfo><Reference URI=\"#D0\"><DigestValue>qZk+NkcGgWq6PiVxeFDCbJzQ2J0=</DigestValue>"
                            "</Reference></SignedInfo>";
    const std::vector<Case> cases = {
        {"empty file", "", ERR_XML_PARSE},
        {"only a declaration", kDecl, ERR_XML_PARSE},
        {"not XML", "hello world", ERR_XML_PARSE},
        {"another root", kDecl + "<Foo format=\"TESSARK-XML\" version=\"1.3\"/>", ERR_UNSUPPORTED_FORMAT},
        {"unsupported version", kDecl + "<SignedDoc format=\"TESSARK-XML\" version=\"9.9\"></SignedDoc>",
         ERR_UNSUPPORTED_FORMAT},
        {"no format", kDecl + "<SignedDoc></SignedDoc>", ERR_UNSUPPORTED_FORMAT},
        {"two containers", doc("<SignedDoc format=\"ZT-XML\" version=\"1.0\"/>"), ERR_XML_PARSE},
        {"unknown content type", doc(df("ContentType=\"DETACHED\" Filename=\"a\" Id=\"D0\" MimeType=\"m\" Size=\"1\"", "")),
         ERR_BAD_DATAFILE_CONTENT_TYPE},
        {"missing MimeType", doc(df("ContentType=\"EMBEDDED_BASE64\" Filename=\"a\" Id=\"D0\" Size=\"1\"", "")),
         ERR_XML_PARSE},
        {"negative Size", doc(df("ContentType=\"HASHCODE\" Filename=\"a\" Id=\"D0\" MimeType=\"m\" Size=\"-4\"", "")),
         ERR_XML_PARSE},
        {"attribute of megabytes", doc(df(kB64Attrs + " Extra=\"" + big + "\"", "YWJj")), ERR_XML_PARSE},
        {"data file Id longer than its field",
         doc(df("ContentType=\"HASHCODE\" Filename=\"a\" Id=\"" + longId + "\" MimeType=\"m\" Size=\"1\"", "")), ERR_BUF_LEN},
        {"reference URI longer than its field", doc(sig("<SignedInfo><Reference URI=\"#" + longId + "\"/></SignedInfo>")),
         ERR_BUF_LEN},
        {"reference id cut by the routing buffer",
         doc(sig("<SignedInfo><Reference URI=\"#D1234567890\"><DigestValue>qZk+NkcGgWq6PiVxeFDCbJzQ2J0=</DigestValue>"
                 "</Reference></SignedInfo>")),
         ERR_BUF_LEN},
        {"ten thousand nested elements",
         doc(df("ContentType=\"EMBEDDED\" Filename=\"a\" Id=\"D0\" MimeType=\"m\" Size=\"3\"", nested)), ERR_XML_PARSE},
        {"entity expansion bomb", laughs, ERR_XML_PARSE},
        {"undeclared entity", doc(df(kB64Attrs, "&x;")), ERR_XML_PARSE},
        {"duplicate data file Id", doc(df(kB64Attrs, "YWJj") + df(kB64Attrs, "YWJj")), ERR_XML_PARSE},
        {"markup inside a Base64 body", doc(df(kB64Attrs, "YW<b>Jj</b>")), ERR_XML_PARSE},
        {"instruction inside a Base64 body", doc(df(kB64Attrs, "YW<?p x?>Jj")), ERR_XML_PARSE},
        {"data file inside a signature", doc(sig(df(kB64Attrs, "YWJj"))), ERR_XML_PARSE},
        {"nested signatures", doc(sig(sig("", "S1"))), ERR_XML_PARSE},
        {"signature without Id", doc("<Signature><SignedInfo></SignedInfo></Signature>"), ERR_NULL_POINTER},
        {"duplicate signature Id", doc(sig("") + sig("")), ERR_XML_PARSE},
        {"nested SignedInfo", doc(sig("<SignedInfo><SignedInfo></SignedInfo></SignedInfo>")), ERR_XML_PARSE},
        {"second SignedInfo", doc(sig("<SignedInfo></SignedInfo><SignedInfo></SignedInfo>")), ERR_XML_PARSE},
        {"data file digest from the unsigned part",
         doc(sig("<Object><UnsignedSignatureProperties><OCSPIdentifier URI=\"#D0\"/><DigestValue>"
                 "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=</DigestValue></UnsignedSignatureProperties></Object>")),
         ERR_XML_PARSE},
        {"signer reference from the unsigned part",
         doc(sig("<Cert Id=\"S0-CERTINFO\"><DigestValue>qZk+NkcGgWq6PiVxeFDCbJzQ2J0=</DigestValue></Cert>")),
         ERR_XML_PARSE},
        {"OCSP value without confirmation", doc(sig("<EncapsulatedOCSPValue>AAAA</EncapsulatedOCSPValue>")),
         ERR_NULL_POINTER},
        {"responder id without confirmation", doc(sig("<ResponderID>CN=x,C=XX</ResponderID>")), ERR_NULL_POINTER},
        {"unknown certificate reference without one",
         doc(sig("<CompleteCertificateRefs><IssuerSerial>12</IssuerSerial></CompleteCertificateRefs>")), ERR_OK},
        {"notary digest without notary",
         doc(sig("<Object><OCSPIdentifier URI=\"#N0\"/><DigestValue>qZk+NkcGgWq6PiVxeFDCbJzQ2J0=</DigestValue></Object>")),
         ERR_NULL_POINTER},
        {"invalid Base64 in a digest", doc(sig("<SignedInfo><Reference URI=\"#D0\"><DigestValue>q*k</DigestValue>"
                                               "</Reference></SignedInfo>")),
         ERR_INVALID_PARAMETER},
        {"invalid OCSP value", doc(sig("<UnsignedSignatureProperties><EncapsulatedOCSPValue>AAAA</EncapsulatedOCSPValue>"
                                       "</UnsignedSignatureProperties>")),
         -1},
        {"invalid certificate", doc(sig("<X509Certificate>AAAA</X509Certificate>")), -1},
        {"signed parts outside a signature are ignored", doc(ref), ERR_OK},
    };
    // Each case also runs both extractors, but their codes are collected without being checked
    // here.
    for (const Case& c : cases) {
        int scanErr = 0, saxErr = 0;
        int err = read(c.text, nullptr, &scanErr, &saxErr);
        if (c.readErr >= 0)
            EXPECT_EQ(c.readErr, err) << c.what;
        else
            EXPECT_NE(0, err) << c.what;
    }
}

// Every prefix of a genuine confirmed container must fail to read; cuts start at 0 and step by 61,
// e.g. 0, 61, 122, 183 for a 200-byte file, and the condition cut + 1 < size keeps the whole file
// out.
TEST_F(Hostile, TruncatedContainers) {
    // Building the signed, confirmed container needs the test PKI.
    TSRK_REQUIRE_TEST_PKI();
    ContainerPlan plan = allTypes("1.3");
    plan.confirm = true;
    const std::string path = dir.file("c.tsrk");
    makeContainer(dir, plan, path);
    const std::string file = readFile(path);
    for (size_t cut = 0; cut + 1 < file.size(); cut += 61) {
        int scanErr = 0, saxErr = 0;
        EXPECT_NE(0, read(file.substr(0, cut), nullptr, &scanErr, &saxErr)) << cut;
    }
}

TEST_F(Hostile, ExternalEntitiesAndDtdsAreNeverLoaded) {
    const std::string secret = dir.file("secret.txt");
    writeFile(secret, "SECRET-MARKER-4711");
    // A listening socket on the loopback: nothing may connect to it.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    socklen_t alen = sizeof(a);
    ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&a), &alen));
    // Listening means any connect from the parser would be queued and show up at the accept below.
    ASSERT_EQ(0, listen(s, 8));
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
    const std::string body = df("ContentType=\"EMBEDDED\" Filename=\"a\" Id=\"D0\" MimeType=\"m\" Size=\"3\"", "<t>&e;</t>");
    // General entities by file URL, by plain path and by HTTP URL; an external DTD subset by URL
    // and by path; parameter entities by URL and by path.
    const std::vector<std::string> texts = {
        kDecl + "<!DOCTYPE SignedDoc [<!ENTITY e SYSTEM \"file://" + secret + "\">]>" + kRoot + body + "</SignedDoc>",
        kDecl + "<!DOCTYPE SignedDoc [<!ENTITY e SYSTEM \"" + secret + "\">]>" + kRoot + body + "</SignedDoc>",
        kDecl + "<!DOCTYPE SignedDoc [<!ENTITY e SYSTEM \"" + url + "\">]>" + kRoot + body + "</SignedDoc>",
        kDecl + "<!DOCTYPE SignedDoc SYSTEM \"" + url + "\">" + kRoot + body + "</SignedDoc>",
        kDecl + "<!DOCTYPE SignedDoc SYSTEM \"" + secret + "\">" + kRoot + body + "</SignedDoc>",
        kDecl + "<!DOCTYPE SignedDoc [<!ENTITY % p SYSTEM \"" + url + "\"> %p;]>" + kRoot + body + "</SignedDoc>",
        kDecl + "<!DOCTYPE SignedDoc [<!ENTITY % p SYSTEM \"" + secret + "\"> %p;]>" + kRoot + body + "</SignedDoc>",
    };
    for (const auto& t : texts) {
        DocPtr d;
        int err = read(t, &d);
        EXPECT_NE(0, err) << t;
        // A partial model may come back with an error; none of its bodies may hold the marker
        // text.
        for (int i = 0; d && i < d->nDataFiles; i++)
            EXPECT_EQ(std::string::npos, memText(d->pDataFiles[i]->mbufContent).find("SECRET")) << t;
        TessarkMemBuf buf = {nullptr, 0};
        const std::string path = dir.file("e.tsrk");
        writeFile(path, t);
        tsrkSAXGetDataFile(nullptr, path.c_str(), "D0", &buf, 0);
        EXPECT_EQ(std::string::npos, memText(buf).find("SECRET")) << t;
        tsrkMemBuf_free(&buf);
        clearErrors();
    }
    // Non-blocking, so accept returns at once; EAGAIN or EWOULDBLOCK then shows that no connection
    // was ever queued.
    fcntl(s, F_SETFL, O_NONBLOCK);
    int c = accept(s, nullptr, nullptr);
    EXPECT_LT(c, 0) << "the parser connected to " << url;
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    if (c >= 0) close(c);
    close(s);
}

TEST_F(Hostile, InvalidBase64Body) {
    // Every reader decodes a Base64 body the same way: the reader refuses
    // what the extractors refuse.
    DocPtr d;
    int scanErr = 0, saxErr = 0;
    // An asterisk is not a Base64 character; the file reader and both extractors must all refuse
    // it with the same code.
    EXPECT_EQ(ERR_INVALID_PARAMETER, read(doc(df(kB64Attrs, "YW*j")), &d, &scanErr, &saxErr));
    EXPECT_EQ(ERR_INVALID_PARAMETER, scanErr);
    EXPECT_EQ(ERR_INVALID_PARAMETER, saxErr);
    // A reference in a Base64 body is what the parser makes of it, for
    // every reader.
    EXPECT_EQ(0, read(doc(df(kB64Attrs, "YW&#74;j")), &d, &scanErr, &saxErr));
    // Once the parser has resolved the character reference, the body decodes, and both extractors
    // accept it too.
    EXPECT_EQ(0, scanErr);
    EXPECT_EQ(0, saxErr);
    // A body that ends in the middle of a group does not decode.
    EXPECT_EQ(ERR_INVALID_PARAMETER, read(doc(df(kB64Attrs, "YWJjZ")), &d, &scanErr, &saxErr));
    EXPECT_EQ(ERR_INVALID_PARAMETER, scanErr);
    EXPECT_EQ(ERR_INVALID_PARAMETER, saxErr);
}

// A declared Size that lies never makes the cache exceed the caller's limit.
TEST_F(Hostile, DataFileWhoseSizeLies) {
    // 300000 bytes become 400000 Base64 characters, far past both the declared Size of 1 and the
    // cache limit of 10.
    std::string payload(300000, 'x');
    const std::string b64 = base64Of(payload);
    DocPtr d;
    int scanErr = 0, saxErr = 0;
    const std::string text =
        doc(df("ContentType=\"EMBEDDED_BASE64\" Filename=\"a\" Id=\"D0\" MimeType=\"m\" Size=\"1\"", b64));
    EXPECT_EQ(0, read(text, &d, &scanErr, &saxErr, 10));
    ASSERT_TRUE(d);
    // The cache stays empty because of the limit, yet the read itself succeeds.
    EXPECT_EQ(0, d->pDataFiles[0]->mbufContent.nLen);
    EXPECT_EQ(0, scanErr);
    EXPECT_EQ(0, saxErr);
    // The scanner still delivers the whole decoded payload to x, regardless of the limit or the
    // declared Size.
    EXPECT_TRUE(payload == readFile(dir.file("x")));
    // An EMBEDDED body likewise.
    const std::string xml = "<r>" + std::string(100000, 'y') + "</r>";
    EXPECT_EQ(0, read(doc(df("ContentType=\"EMBEDDED\" Filename=\"a\" Id=\"D0\" MimeType=\"m\" Size=\"1\"", xml)), &d,
                      &scanErr, &saxErr, 10));
    EXPECT_EQ(0, d->pDataFiles[0]->mbufContent.nLen);
    // x holds the EMBEDDED body markup as it stood in the container.
    EXPECT_TRUE(xml == readFile(dir.file("x")));
}

// Writing the container straight after an error is safe: the model holds
// what was read before the error.
TEST_F(Hostile, PartialModelIsUsable) {
    DocPtr d;
    // The data file is complete before the unfinished tag, so the parse error comes only after it
    // was read.
    EXPECT_EQ(ERR_XML_PARSE, read(doc(df(kB64Attrs, "YWJj") + "<broken"), &d));
    ASSERT_TRUE(d);
    EXPECT_EQ(1, d->nDataFiles);
    // Its 20-byte digest was stored before the error, so the partial model holds finished data.
    EXPECT_EQ(20, d->pDataFiles[0]->mbufDigest.nLen);
}

}  // namespace
