// Digests of buffers and files, RSA-SHA1 signatures with key files, and the
// small XML text operations of the writers.
#include <tessark/tessark.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestPki.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

// Two lowercase hex characters per byte, high nibble first; a byte 0xa9 becomes "a9", so a 20-byte
// SHA-1 digest gives 40 characters.
std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Verifies an RSA-SHA1 PKCS#1 v1.5 signature over `data` with the public key
// of a certificate of the test PKI.
bool verifiesWith(const std::string& certName, const std::string& data, const unsigned char* sig, size_t sigLen) {
    // The key from X509_get0_pubkey is borrowed from the certificate and not freed here, so cert
    // has to stay alive until the verify calls below are done.
    X509Owner cert = pkiCert(certName);
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The && chain stops at the first step that does not return 1, so a failed init skips update
    // and final. EVP_DigestVerifyFinal returns 1 only for a matching signature, and any other
    // result becomes false.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, pub) == 1 &&
              EVP_DigestVerifyUpdate(ctx, data.data(), data.size()) == 1 &&
              EVP_DigestVerifyFinal(ctx, sig, sigLen) == 1;
    // Reached on every path, because ok is computed without an early return.
    EVP_MD_CTX_free(ctx);
    return ok;
}

// gtest builds a new fixture object for each test, so every test gets its own TempDir and an error
// stack cleared in SetUp.
class DigestSign : public ::testing::Test {
protected:
    // Clears errors left by earlier tests, so drainErrors in a test sees only the codes pushed by
    // that test.
    void SetUp() override { clearErrors(); }
    TempDir dir;
};

}  // namespace

TEST_F(DigestSign, DigestOfAbcAndBufferChecks) {
    // The 32-byte buffer is larger than SHA-1's 20 bytes. len goes in as the capacity and comes
    // back as the length written.
    unsigned char buf[32];
    int len = sizeof(buf);
    ASSERT_EQ(0, calculateDigest(reinterpret_cast<const unsigned char*>("abc"), 3, DIGEST_SHA1, buf, &len));
    EXPECT_EQ(20, len);
    // The well-known SHA-1 of "abc". Only the first 20 of the 32 bytes are compared.
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hex(buf, 20));

    // Filling the buffer with 0xAA shows which bytes the refused call below overwrites.
    std::memset(buf, 0xAA, sizeof(buf));
    // 19 is one byte short of a SHA-1 digest, so the call must refuse.
    len = 19;
    EXPECT_EQ(ERR_DIGEST_LEN, calculateDigest(reinterpret_cast<const unsigned char*>("abc"), 3, 0, buf, &len));
    // The first 19 bytes, the capacity given in len, must be zero even though the call fails.
    // Bytes after them are not checked.
    for (int i = 0; i < 19; i++) EXPECT_EQ(0, buf[i]) << "buffer is zero-filled before the size check";
    len = 20;
    // Type 1 is refused here, while type 0 yields SHA-1 in the calls below.
    EXPECT_EQ(ERR_UNSUPPORTED_DIGEST, calculateDigest(reinterpret_cast<const unsigned char*>("abc"), 3, 1, buf, &len));
    // A null input with a nonzero length is refused.
    EXPECT_EQ(ERR_NULL_PARAM, calculateDigest(nullptr, 3, 0, buf, &len));
}

TEST_F(DigestSign, FileDigestAndSize) {
    std::string empty = dir.file("empty"), big = dir.file("big");
    writeFile(empty, "");
    // 40000 = 2 × 16384 + 7232, so reading in 16 KiB blocks ends on a partial block.
    std::string content(40000, 'x');  // several 16 KiB blocks
    writeFile(big, content);
    unsigned char buf[20];
    int len = 20;
    // Starts at -1 so the test can tell that the call wrote a length of 0 for the empty file.
    long flen = -1;
    ASSERT_EQ(0, calculateFileDigest(empty.c_str(), 0, buf, &len, &flen));
    // The well-known SHA-1 of zero bytes.
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", hex(buf, 20));
    EXPECT_EQ(0, flen);

    // Reset because the previous call wrote the digest length into len, which is also the capacity
    // for the next call.
    len = 20;
    ASSERT_EQ(0, calculateFileDigest(big.c_str(), 0, buf, &len, &flen));
    unsigned char want[20];
    int wlen = 20;
    // The expected value is the buffer digest of the same 40000 bytes, so the file and buffer
    // paths must agree across block boundaries.
    ASSERT_EQ(0, calculateDigest(reinterpret_cast<const unsigned char*>(content.data()), 40000, 0, want, &wlen));
    EXPECT_EQ(hex(want, 20), hex(buf, 20));
    EXPECT_EQ(40000, flen);

    long size = -1;
    EXPECT_EQ(0, calculateFileSize(big.c_str(), &size));
    EXPECT_EQ(40000, size);
    // A missing file gives ERR_FILE_READ from both the size call and the digest call.
    EXPECT_EQ(ERR_FILE_READ, calculateFileSize(dir.file("missing").c_str(), &size));
    len = 20;
    EXPECT_EQ(ERR_FILE_READ, calculateFileDigest(dir.file("missing").c_str(), 0, buf, &len, &flen));
}

// Every accepted key size signs, and the value verifies with the certificate.
TEST_F(DigestSign, SignDataWithEveryKeySize) {
    TSRK_REQUIRE_TEST_PKI();
    const std::string data = "<SignedInfo>data to sign</SignedInfo>";
    // An RSA signature is as long as the modulus, so the 1024-, 2048- and 4096-bit keys give 128,
    // 256 and 512 bytes. The first key file is read with an empty password, the other two with
    // kPkiPassword.
    struct Case {
        const char* key;
        const char* pass;
        const char* cert;
        int bytes;
    } cases[] = {
        {"signer1024.key", "", "signer1024.pem", 128},
        {"signer2048.key.enc.pem", kPkiPassword, "signer2048.pem", 256},
        {"signer4096.key.des3.pem", kPkiPassword, "signer4096.pem", 512},
    };
    for (const Case& c : cases) {
        // Names the key file in every failure message from this iteration.
        SCOPED_TRACE(c.key);
        unsigned char sig[SIGNATURE_MAX_LEN];
        // len goes in as the full SIGNATURE_MAX_LEN capacity and comes back as the signature
        // length.
        int len = sizeof(sig);
        ASSERT_EQ(0, signData(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()), sig,
                              &len, 0, pkiPath(c.key).c_str(), c.pass));
        EXPECT_EQ(c.bytes, len);
        // OpenSSL checks the signature against the matching certificate, apart from the library
        // that made it.
        EXPECT_TRUE(verifiesWith(c.cert, data, sig, static_cast<size_t>(len)));

        // A file signature over the same bytes is the same value (PKCS#1 v1.5
        // is deterministic).
        std::string f = dir.file("data.txt");
        // Each iteration writes the same bytes to the same path.
        writeFile(f, data);
        unsigned char sig2[SIGNATURE_MAX_LEN];
        int len2 = sizeof(sig2);
        // Signs the file content from its path, hashed separately from the in-memory call above.
        ASSERT_EQ(0, calculateFileSignature(f.c_str(), 0, sig2, &len2, pkiPath(c.key).c_str(), c.pass));
        // A length mismatch stops the iteration before memcmp could read past the shorter
        // signature.
        ASSERT_EQ(len, len2);
        EXPECT_EQ(0, std::memcmp(sig, sig2, static_cast<size_t>(len)));
    }
}

TEST_F(DigestSign, SignDataRefusals) {
    TSRK_REQUIRE_TEST_PKI();
    // The array holds "x" and its terminator, but only 1 byte is signed.
    const unsigned char data[] = "x";
    unsigned char sig[SIGNATURE_MAX_LEN];

    // Too small a buffer fails before the key file is read (the file does
    // not even exist here).
    int len = 64;
    // 64 bytes is less than the smallest signature of the test keys, which is 128 bytes.
    EXPECT_EQ(ERR_SIGNATURE_LEN, signData(data, 1, sig, &len, 0, "/nonexistent/key.pem", ""));

    // A 2048-bit key needs 256 bytes.
    len = 128;
    // 128 bytes would be enough for a 1024-bit key, so this refusal shows that the check uses the
    // size of the key actually read.
    EXPECT_EQ(ERR_SIGNATURE_LEN, signData(data, 1, sig, &len, 0, pkiPath("signer2048.key").c_str(), ""));

    len = sizeof(sig);
    // Digest type 1 is refused here as in calculateDigest, with a key that otherwise signs.
    EXPECT_EQ(ERR_UNSUPPORTED_DIGEST, signData(data, 1, sig, &len, 1, pkiPath("signer1024.key").c_str(), ""));

    // Missing file, wrong password and a key that is not RSA: 7, never success.
    len = sizeof(sig);
    // len is reset before each call in case a refused call changed it. Three different causes all
    // map to ERR_PRIVKEY_READ.
    EXPECT_EQ(ERR_PRIVKEY_READ, signData(data, 1, sig, &len, 0, dir.file("missing.key").c_str(), ""));
    len = sizeof(sig);
    EXPECT_EQ(ERR_PRIVKEY_READ, signData(data, 1, sig, &len, 0, pkiPath("signer2048.key.enc.pem").c_str(), "wrong"));
    len = sizeof(sig);
    EXPECT_EQ(ERR_PRIVKEY_READ, signData(data, 1, sig, &len, 0, pkiPath("ec.key").c_str(), ""));
    // Codes pushed since SetUp cleared the stack. At least one of them must be ERR_PRIVKEY_READ.
    std::vector<int> codes = drainErrors();
    EXPECT_NE(codes.end(), std::find(codes.begin(), codes.end(), ERR_PRIVKEY_READ));
}

TEST_F(DigestSign, SigPrefixIsTheSha1DigestInfoHeader) {
    // sizeof takes the whole array, so g_sigPrefix must be an array of exactly these 15 bytes (30
    // hex characters), not a pointer.
    EXPECT_EQ("3021300906052b0e03021a05000414", hex(g_sigPrefix, sizeof(g_sigPrefix)));
}

TEST(GenText, ElementPieces) {
    // Starts empty with no memory and length 0, and the generator calls append to it.
    TessarkMemBuf b = {nullptr, 0};
    // startElemBegin leaves the start tag open for attributes until startElemEnd closes it.
    // startElem at the next step writes a complete start tag.
    ASSERT_EQ(0, tsrkGen_startElemBegin(&b, "A"));
    // The value is written as given: the expected text keeps 1&2 without escaping.
    ASSERT_EQ(0, tsrkGen_addAtribute(&b, "x", "1&2"));
    ASSERT_EQ(0, tsrkGen_startElemEnd(&b));
    ASSERT_EQ(0, tsrkGen_startElem(&b, "B"));
    ASSERT_EQ(0, tsrkGen_endElem(&b, "B"));
    ASSERT_EQ(0, tsrkGen_endElem(&b, "A"));
    // Built from pMem and nLen, so the check does not depend on a terminator after the text.
    EXPECT_EQ("<A x=\"1&2\"><B></B></A>", std::string(static_cast<char*>(b.pMem), static_cast<size_t>(b.nLen)));
    // Null arguments are refused while the buffer holds content, and the buffer is still freed
    // below.
    EXPECT_EQ(ERR_NULL_PARAM, tsrkGen_addAtribute(&b, "x", nullptr));
    EXPECT_EQ(ERR_NULL_PARAM, tsrkGen_startElem(nullptr, "x"));
    tsrkMemBuf_free(&b);
    // A plain TEST has no SetUp, so the errors from the two refused calls are cleared by hand.
    clearErrors();
}

TEST(GenText, EscapeXmlSymbols) {
    // len -1 reads the input up to its terminator. A positive len limits the bytes escaped: 2
    // bytes of "<<<" give two &lt;. CR becomes &#xD;, while LF stays as it is.
    struct Case {
        const char* in;
        int len;
        const char* out;
    } cases[] = {
        {"a<&\"'", -1, "a&lt;&amp;&quot;&apos;"},
        {"", -1, ""},
        {"x\r\n>", -1, "x&#xD;\n&gt;"},
        {"<<<", 2, "&lt;&lt;"},
    };
    for (const Case& c : cases) {
        char* out = nullptr;
        // The function allocates out, and each case releases it with std::free.
        ASSERT_EQ(0, escapeXMLSymbols(c.in, c.len, &out));
        ASSERT_NE(nullptr, out);
        EXPECT_STREQ(c.out, out);
        std::free(out);
    }
}

TEST(GenText, CanonicalizeXml) {
    // Attributes sorted, namespace first, line feeds in values normalised,
    // empty elements as pairs.
    const std::string in = "<A z=\"1\" xmlns=\"urn:x\" b=\"x\ny\"><B/></A>";
    // Returns allocated text freed with std::free, or null when the input does not parse, as the
    // malformed case below shows.
    char* c = canonicalizeXML(in.data(), static_cast<int>(in.size()));
    ASSERT_NE(nullptr, c);
    // xmlns comes first, then b before z. The LF in b's value is normalised to a space, and <B/>
    // becomes a start-end pair.
    EXPECT_STREQ("<A xmlns=\"urn:x\" b=\"x y\" z=\"1\"><B></B></A>", c);
    std::free(c);
    const std::string bad = "<A><</A>";
    // Malformed markup gives null, not partial output.
    EXPECT_EQ(nullptr, canonicalizeXML(bad.data(), static_cast<int>(bad.size())));
}

// Hostile input: external entities are never fetched or expanded, and the
// parse does not blow up on nested entities.
TEST(GenText, CanonicalizeXmlLoadsNothing) {
    // The secret file exists so that a resolved entity would bring its text into the output.
    TempDir dir;
    writeFile(dir.file("secret.txt"), "SECRET");
    const std::string ext = "<!DOCTYPE A [<!ENTITY e SYSTEM \"file://" + dir.file("secret.txt") +
                            "\">]><A>&e;</A>";
    char* c = canonicalizeXML(ext.data(), static_cast<int>(ext.size()));
    // A refused parse (null) passes, and so does output without the secret text.
    if (c) {
        EXPECT_EQ(nullptr, std::strstr(c, "SECRET"));
    }
    std::free(c);
    // Ten levels of entities each doubling the one before.
    std::string lol = "<!DOCTYPE A [<!ENTITY a \"aaaaaaaaaa\">";
    for (char e = 'b'; e <= 'j'; e++) {
        const char prev = static_cast<char>(e - 1);
        lol += std::string("<!ENTITY ") + e + " \"&" + prev + ";&" + prev + ";\">";
    }
    lol += "]><A>&j;</A>";
    c = canonicalizeXML(lol.data(), static_cast<int>(lol.size()));
    if (c) {
        EXPECT_LT(std::strlen(c), 1000u);
    }
    std::free(c);
}

// A thread parses one canonical form after another with the parser it
// keeps: each comes out as a parser made for it alone gives it, whatever
// came before (declared default attributes and entities, a malformed text,
// more names than the kept parser holds), in one thread and in several at
// once.
std::string freshCanonicalForm(const std::string& in) {
    // The reference is a fresh libxml2 parse with network access off and messages suppressed, then
    // C14N 1.0 over the whole document without comments. Each result therefore depends on its own
    // input alone.
    xmlDocPtr doc = xmlReadMemory(in.data(), static_cast<int>(in.size()), "noname.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // "(none)" marks a failed parse, the same marker keptCanonicalForm uses for null, so failures
    // compare equal.
    if (!doc) return "(none)";
    xmlChar* raw = nullptr;
    // n is the result length, or negative on failure. The null node set covers the whole document,
    // and with_comments 0 drops comments.
    const int n = xmlC14NDocDumpMemory(doc, nullptr, XML_C14N_1_0, nullptr, 0, &raw);
    std::string out = n >= 0 && raw ? std::string(reinterpret_cast<char*>(raw), static_cast<size_t>(n)) : "(none)";
    xmlFree(raw);
    xmlFreeDoc(doc);
    return out;
}

std::string keptCanonicalForm(const std::string& in) {
    // Goes through the library's canonicalizeXML, so the parser it keeps carries over from the
    // previous call in this thread.
    char* c = canonicalizeXML(in.data(), static_cast<int>(in.size()));
    std::string out = c ? c : "(none)";
    std::free(c);
    return out;
}

TEST(GenText, CanonicalizeXmlOneAfterAnother) {
    // 5000 children, each with its own element name and attribute name: 10000 distinct names in
    // one document.
    std::string manyNames = "<R>";
    for (int i = 0; i < 5000; i++) manyNames += "<n" + std::to_string(i) + " a" + std::to_string(i) + "=\"v\"/>";
    manyNames += "</R>";
    const std::vector<std::string> inputs = {
        "<!DOCTYPE A [<!ATTLIST A d CDATA \"default\"><!ENTITY e \"text\">]><A x=\"&e;\">&e;</A>",
        "<A/>",
        "<A z=\"1\" xmlns=\"urn:x\" b=\"x\ny\"><B xmlns:p=\"urn:p\" p:q=\"2\"/></A>",
        "<A><</A>",
        "<ds:SignedInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:Reference URI=\"#D0\">"
        "<ds:DigestValue>abc=</ds:DigestValue></ds:Reference></ds:SignedInfo>",
        manyNames,
        "<A>&amp;&#x41;<![CDATA[<c>]]><!-- c --><?pi x?></A>",
        "<A xmlns=\"urn:a\"><B xmlns=\"\"/></A>",
    };
    std::vector<std::string> expected;
    for (const std::string& in : inputs) expected.push_back(freshCanonicalForm(in));
    // Checks the reference: input 3 does not parse, and the empty element of input 1 becomes a
    // start-end pair.
    EXPECT_EQ(expected[3], "(none)");
    EXPECT_EQ(expected[1], "<A></A>");
    // Two rounds in one thread, so every input, the malformed one included, is followed by a
    // different input.
    for (int round = 0; round < 2; round++)
        for (size_t i = 0; i < inputs.size(); i++) EXPECT_EQ(keptCanonicalForm(inputs[i]), expected[i]) << i;
    // One counter per thread. Each thread writes only its own slot, and the slots are read only
    // after join.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < wrong.size(); t++) {
        // t is captured by value. Thread t starts at input t, so the threads work on different
        // inputs at the same time.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; round++)
                for (size_t i = 0; i < inputs.size(); i++)
                    if (keptCanonicalForm(inputs[(i + t) % inputs.size()]) != expected[(i + t) % inputs.size()])
                        wrong[t]++;
        });
    }
    // All threads must finish before their counters are read.
    for (std::thread& th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(GenText, CanonicalizePcdata) {
    // The string is a, CR, LF, b, CR. Every CR is dropped in place, leaving a, LF, b.
    char t[] = "a\r\nb\r";
    ASSERT_EQ(0, tsrkCanonicalizePCDATA(t));
    EXPECT_STREQ("a\nb", t);
    EXPECT_EQ(ERR_NULL_PARAM, tsrkCanonicalizePCDATA(nullptr));
    clearErrors();
}
