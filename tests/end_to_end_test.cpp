// The whole life of a container in every format version and with every
// content type: create, sign (key file, outside signer, command line),
// confirm with a real `openssl ocsp` responder, write, read back, verify,
// extract, and write again byte for byte.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "TestModel.h"
#include "TestPki.h"
#include "TestServers.h"
#include "TestSupport.h"

namespace {

using tsrktest::CommandResult;
using tsrktest::DocPtr;
using tsrktest::formatOf;
using tsrktest::pkiCert;
using tsrktest::pkiPath;
using tsrktest::readFile;
using tsrktest::sha1Of;
using tsrktest::runCli;
using tsrktest::TempDir;
using tsrktest::writeFile;

// XML content with everything a document may hold between its tags:
// escaped attribute text, character references, a processing instruction,
// a CDATA section, a comment, an empty element and non-ASCII text.
const char kXmlDocument[] =
    "<doc xmlns:x=\"urn:example:x\" a=\"x &amp; y &lt; z &quot;q&quot; &#38; &gt; &apos;\" b='one &apos;two&apos;'>\n"
    "  <?page-break before=\"yes\"?>\n"
    "  <x:item n=\"1\">text &amp; &lt;tag&gt; \xC3\xBC\xC3\xB6 &#x263A; \"quoted\" 'single'</x:item>\n"
    "  <![CDATA[raw <b>bold</b> & more ]] > here]]>\n"
    "  <!-- a comment -->\n"
    "  <empty attr=\"&#9;tab&#10;line\"/>\n"
    "</doc>";

// Builds 3000 bytes from (i * 7 + 3) & 0xFF, so i = 0 gives 3, i = 1 gives 10 and i = 37 gives 262
// & 255 = 6. Because 7 is odd, each run of 256 consecutive bytes holds every byte value once,
// including zero and bytes above 0x7F.
std::string binaryDocument() {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += static_cast<char>((i * 7 + 3) & 0xFF);
    return s;
}

// The calling thread's errors, newest first, with where they were recorded.
std::string errorsText() {
    std::string out;
    // Keeps taking entries until getErrorInfo yields null. A null fileName or assertion prints as
    // empty text.
    while (ErrorInfo* e = getErrorInfo())
        out += std::to_string(e->code) + " " + (e->fileName ? e->fileName : "") + ":" + std::to_string(e->line) + " " +
               (e->assertion ? e->assertion : "") + "; ";
    // Empties the error list after reading it, so the next check reports only errors raised after
    // this point.
    clearErrors();
    return out;
}

// Byte equality, reported as the first difference instead of both texts.
void expectSameBytes(const std::string& got, const std::string& want, const std::string& what) {
    if (got == want) return;
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    // Shows up to 60 bytes before the first difference and 120 bytes in all. A difference at
    // offset 100 prints bytes 40 to 159 of each side; one at offset 20 prints from 0. Since from
    // is never past either size, substr only clips.
    const size_t from = i > 60 ? i - 60 : 0;
    ADD_FAILURE() << what << ": bytes differ at offset " << i << " (sizes " << got.size() << " and " << want.size()
                  << ")\n got: ..." << got.substr(from, 120) << "\nwant: ..." << want.substr(from, 120);
}

// RSA PKCS#1 v1.5 over the 35-byte DigestInfo, made with OpenSSL alone as an
// outside signer would.
std::string signOutside(const std::string& keyName, const std::string& digestInfo) {
    tsrktest::EvpPkeyOwner key = tsrktest::pkiKey(keyName);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    std::string out;
    size_t len = 0;
    // Two-call OpenSSL pattern: the first EVP_PKEY_sign with a null output gives the largest
    // length, and the second writes the signature and sets the real length. Any failed step leaves
    // out empty, which the caller's size check against bits / 8 then catches.
    if (ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(digestInfo.data()),
                      digestInfo.size()) == 1) {
        out.resize(len);
        if (EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(&out[0]), &len,
                          reinterpret_cast<const unsigned char*>(digestInfo.data()), digestInfo.size()) == 1)
            out.resize(len);
        else
            out.clear();
    }
    // EVP_PKEY_CTX_free accepts null, so this runs even when EVP_PKEY_CTX_new failed.
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// One matrix point: format version string, content type constant and RSA key size in bits, which
// also picks the signer key files.
struct Case {
    std::string version;
    std::string contentType;
    int bits;
};

// Lets gtest print a Case as "version type bits" in failure messages instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.version << " " << c.contentType << " " << c.bits; }

// Builds a test name by stripping dots from the version and underscores from the content type.
// Version "1.2" with 1024 bits becomes "v12_<type>_1024", keeping single underscores as the only
// separators.
std::string caseName(const ::testing::TestParamInfo<Case>& i) {
    std::string v = i.param.version;
    v.erase(std::remove(v.begin(), v.end(), '.'), v.end());
    std::string ct = i.param.contentType;
    ct.erase(std::remove(ct.begin(), ct.end(), '_'), ct.end());
    return "v" + v + "_" + ct + "_" + std::to_string(i.param.bits);
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    // 4 versions times 4 content types times 2 key sizes gives 32 parameter sets.
    for (const char* v : {"1.0", "1.1", "1.2", "1.3"})
        for (const char* ct : {CONTENT_EMBEDDED, CONTENT_EMBEDDED_BASE64, CONTENT_DETATCHED, CONTENT_HASHCODE})
            for (int bits : {2048, 1024}) cases.push_back({v, ct, bits});
    return cases;
}

// One responder and the trust material for the whole file.
class EndToEnd : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        // Without a PKI directory no responder is started, and responder_ stays null; SetUp checks
        // the PKI first through TSRK_REQUIRE_TEST_PKI.
        if (tsrktest::pkiDir().empty()) return;
        responder_ = new tsrktest::OcspResponder(tsrktest::pkiResponderOptions());
    }
    static void TearDownTestSuite() {
        delete responder_;
        responder_ = nullptr;
    }

    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        // The responder is shared by every test of the suite. If it did not start, each test stops
        // here with the responder's own error text.
        ASSERT_TRUE(responder_ && responder_->ok()) << (responder_ ? responder_->error() : "");
        // Loads the trust material (CA list, intermediate and OCSP certificates) that confirm and
        // verifyAll pass to the library.
        chain_.load();
    }

    const Case& param() const { return GetParam(); }
    // Yields "signer2048" or "signer1024", the base name of the .key and .pem files under the PKI
    // directory.
    std::string signer() const { return "signer" + std::to_string(param().bits); }
    bool isType(const char* ct) const { return param().contentType == ct; }

    // The document of the case's content type, written to a file.
    std::string document() const {
        // Embedded gets the XML text and base64 gets the binary bytes. Detached and hash code
        // share plain text, since their bodies never enter the container.
        if (isType(CONTENT_EMBEDDED)) return kXmlDocument;
        if (isType(CONTENT_EMBEDDED_BASE64)) return binaryDocument();
        return "a document kept outside the container\nline two\n";
    }
    // Non-XML names carry a space and an ampersand, so a name that needs escaping passes through
    // write and read; extractAll compares it after reading back.
    std::string docName() const { return isType(CONTENT_EMBEDDED) ? "doc.xml" : "doc a&b.bin"; }

    // A new container with two data files of the case's content type.
    DocPtr create() {
        SignedDoc* raw = nullptr;
        // formatOf maps the version string to the format argument SignedDoc_new expects.
        EXPECT_EQ(SignedDoc_new(&raw, formatOf(param().version), param().version.c_str()), 0);
        DocPtr doc(raw);
        // Cleared so that originals_[i] lines up with data file i of this container; extractAll
        // and detachedPaths index it by position.
        originals_.clear();
        for (int i = 0; i < 2; ++i) {
            std::string content = document() + (i ? "" : "");
            if (i == 1 && isType(CONTENT_EMBEDDED)) content = "<second>two &amp; <![CDATA[<x>]]></second>";
            // The second document differs from the first, so two data files never share a digest.
            if (i == 1 && !isType(CONTENT_EMBEDDED)) content = "second\n" + content;
            // The second file gets a "2-" prefix, for example "2-doc.xml".
            const std::string name = (i ? "2-" : "") + docName();
            const std::string path = dir_.file(name);
            writeFile(path, content);
            // Name, path and content are kept for the comparisons after reading back.
            originals_.push_back({name, path, content});
            DataFile* df = nullptr;
            EXPECT_EQ(DataFile_new(&df, doc.get(), nullptr, path.c_str(), param().contentType.c_str(),
                                   isType(CONTENT_EMBEDDED) ? "text/xml" : "application/octet-stream", 0, nullptr, 0,
                                   nullptr, "UTF-8"),
                      0)
                << errorsText();
            // A hash code data file gets no digest from the file here. The SHA-1 digest, its type
            // and the size are set by hand from the content.
            if (isType(CONTENT_HASHCODE)) {
                // A hash code carries the digest of the document.
                const std::string dig = sha1Of(content);
                // 20 is the length of a SHA-1 digest.
                EXPECT_EQ(tsrkDataFile_SetDetachedDigestValue(df, reinterpret_cast<const unsigned char*>(dig.data()),
                                                              20),
                          0);
                EXPECT_EQ(setString(&df->szDigestType, "sha1", -1), 0);
                df->nSize = static_cast<long>(content.size());
                // Only versions other than "1.0" run generateDataFileXML on the document for hash
                // code data files here.
                if (param().version != "1.0") {
                    EXPECT_EQ(generateDataFileXML(doc.get(), df, path.c_str(), nullptr, nullptr), 0) << errorsText();
                }
            } else {
                // Embedded, base64 and detached data files take their size and SHA-1 digest from
                // the file at path.
                EXPECT_EQ(calculateDataFileSizeAndDigest(doc.get(), df->szId, path.c_str(), DIGEST_SHA1), 0)
                    << errorsText();
            }
        }
        return doc;
    }

    // Empty for every content type but detached, and then verifyAll passes null with a count of
    // zero.
    std::vector<FilePath> detachedPaths() {
        std::vector<FilePath> paths;
        if (!isType(CONTENT_DETATCHED)) return paths;
        // By the name a container read back holds, and by the name the
        // model that was written holds (the path it was added with).
        for (auto& o : originals_) {
            // Each original gives two entries, keyed by its bare name and by its full path. The
            // pointers point into originals_, so the result must not outlive it or be kept across
            // a later create().
            paths.push_back({&o.name[0], &o.path[0]});
            paths.push_back({&o.path[0], &o.path[0]});
        }
        return paths;
    }

    // maxDfLen caps how much data file content the reader caches in the model. 1 << 20 is 1048576
    // bytes, far above the 3000-byte binary document, and 0 reads with nothing cached.
    DocPtr read(const std::string& file, long maxDfLen = 1 << 20) {
        SignedDoc* raw = nullptr;
        int err = tsrkSaxReadSignedDocFromFile(&raw, file.c_str(), 0, maxDfLen);
        EXPECT_EQ(err, 0) << file << " " << errorsText();
        return DocPtr(raw);
    }

    void confirm(SignedDoc* doc, SignatureInfo* sig, unsigned long ip = 0) {
        // A nonzero ip chooses getConfirmationWithIp; both ask the shared responder at its URL
        // using the loaded chain.
        int err = ip ? getConfirmationWithIp(doc, sig, chain_.cas.data(), chain_.ocsp.get(), nullptr, nullptr,
                                             responder_->url().c_str(), nullptr, nullptr, ip)
                     : getConfirmation(doc, sig, chain_.cas.data(), chain_.ocsp.get(), nullptr, nullptr,
                                       responder_->url().c_str(), nullptr, nullptr);
        // As a fatal assertion in a void helper, it ends only this helper and not the calling
        // test.
        ASSERT_EQ(err, 0) << errorsText();
        ASSERT_TRUE(sig->pNotary);
    }

    // Every signature and confirmation of the container in `file`, checked
    // with both the certificate-object and the file-name variants.
    void verifyAll(SignedDoc* doc, const std::string& file) {
        std::vector<FilePath> paths = detachedPaths();
        // Cleared before each verify call, so errorsText shows only what that call recorded.
        clearErrors();
        // First variant: the intermediate certificate, CA list and OCSP certificate are passed as
        // loaded objects, together with the container file and any detached paths.
        EXPECT_EQ(verifySigDocCERT(doc, chain_.inter.get(), chain_.cas.data(), nullptr, chain_.ocsp.get(), file.c_str(), 1,
                                   paths.empty() ? nullptr : paths.data(), static_cast<int>(paths.size())),
                  0)
            << errorsText();
        // The two CA file names go in the first two slots, and the third slot stays null.
        const char* caFiles[] = {nullptr, nullptr, nullptr};
        const std::string rootFile = pkiPath("rootca.pem"), interFile = pkiPath("interca.pem");
        caFiles[0] = rootFile.c_str();
        caFiles[1] = interFile.c_str();
        clearErrors();
        EXPECT_EQ(verifySigDoc(doc, interFile.c_str(), caFiles, tsrktest::pkiDir().c_str(), pkiPath("ocsp.pem").c_str(), file.c_str(), 1,
                               paths.empty() ? nullptr : paths.data(), static_cast<int>(paths.size())),
                  0)
            << errorsText();
        // Leaves no errors behind for the next check in the calling test.
        clearErrors();
    }

    // Each data file taken out of the container equals the document it was
    // made from; the documents kept outside leave no body.
    void extractAll(SignedDoc* doc, const std::string& file) {
        // The read container must hold exactly as many data files as create made, in the same
        // order.
        ASSERT_EQ(doc->nDataFiles, static_cast<int>(originals_.size()));
        // Only embedded and base64 keep a body in the container. For detached and hash code,
        // extraction must give an empty file.
        const bool inside = isType(CONTENT_EMBEDDED) || isType(CONTENT_EMBEDDED_BASE64);
        for (int i = 0; i < doc->nDataFiles; ++i) {
            const DataFile* df = doc->pDataFiles[i];
            SCOPED_TRACE(df->szId);
            EXPECT_EQ(std::string(df->szFileName), originals_[i].name);
            EXPECT_EQ(df->nSize, static_cast<long>(originals_[i].content.size()));
            const std::string expected = inside ? originals_[i].content : "";
            // From the container file, and from the cache of the model read.
            for (SignedDoc* from : {static_cast<SignedDoc*>(nullptr), doc}) {
                // Output names such as "x-D0" and "x-D0-cached" keep the two results apart.
                const std::string out = dir_.file(std::string("x-") + df->szId + (from ? "-cached" : ""));
                EXPECT_EQ(tsrkSaxExtractDataFile(from, file.c_str(), out.c_str(), df->szId, "UTF-8"), 0)
                    << errorsText();
                expectSameBytes(readFile(out), expected, from ? "extracted from the cache" : "extracted from the file");
            }
            // Base64 content is also fetched into memory by id and must match the same bytes; the
            // buffer is released with tsrkMemBuf_free.
            if (isType(CONTENT_EMBEDDED_BASE64)) {
                TessarkMemBuf mb = {nullptr, 0};
                EXPECT_EQ(tsrkSAXGetDataFile(nullptr, file.c_str(), df->szId, &mb, 0), 0) << errorsText();
                // A null pMem is replaced by "", so an empty result compares as an empty string.
                EXPECT_EQ(std::string(static_cast<const char*>(mb.pMem ? mb.pMem : ""), static_cast<size_t>(mb.nLen)),
                          expected);
                tsrkMemBuf_free(&mb);
            }
        }
    }

    // Writes the model read from `file` to a new file; the bytes must not change.
    void rewriteUnchanged(SignedDoc* doc, const std::string& file, const std::string& name) {
        const std::string again = dir_.file(name);
        // The file the model was read from is the source, and the copy goes to a new name, so the
        // original stays intact for the byte comparison.
        ASSERT_EQ(createSignedDoc(doc, file.c_str(), again.c_str()), 0) << errorsText();
        expectSameBytes(readFile(again), readFile(file), "rewriting " + file);
    }

    struct Original {
        std::string name, path, content;
    };

    // One responder for the whole suite: created in SetUpTestSuite, deleted in TearDownTestSuite,
    // and read by every test through confirm.
    static tsrktest::OcspResponder* responder_;
    TempDir dir_;
    std::vector<Original> originals_;
    // Loaded anew in each SetUp and used by confirm and verifyAll.
    tsrktest::OcspChain chain_;
};

tsrktest::OcspResponder* EndToEnd::responder_ = nullptr;

TEST_P(EndToEnd, KeyFileSignatureLivesThroughWriteReadVerifyExtractRewrite) {
    DocPtr doc = create();
    ASSERT_EQ(doc->nDataFiles, 2);
    SignatureInfo* sig = nullptr;
    ASSERT_EQ(SignatureInfo_new(&sig, doc.get(), nullptr), 0);
    ASSERT_EQ(addAllDocInfos(doc.get(), sig), 0);
    ASSERT_EQ(setSignatureProductionPlace(sig, "Riverton & Co", "Lakeside", "12345", "XX"), 0);
    ASSERT_EQ(addSignerRole(sig, 0, "Manager", -1, 0), 0);
    ASSERT_EQ(calculateSigInfoSignature(doc.get(), sig, 0, pkiPath(signer() + ".key").c_str(),
                                        tsrktest::kPkiPassword, pkiPath(signer() + ".pem").c_str()),
              0)
        << errorsText();
    // An RSA signature is as long as the modulus: 256 bytes for 2048 bits, 128 bytes for 1024.
    ASSERT_EQ(sig->pSigValue->mbufSignatureValue.nLen, param().bits / 8);
    // Uses the variant that passes an ip, so both confirmation calls get exercised.
    confirm(doc.get(), sig, 0x7F000001UL);

    const std::string first = dir_.file("first.tsrk");
    // No earlier container exists, so the source file is null.
    ASSERT_EQ(createSignedDoc(doc.get(), nullptr, first.c_str()), 0) << errorsText();
    // The model that was written verifies as it stands, too.
    verifyAll(doc.get(), first);

    DocPtr back = read(first);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->nSignatures, 1);
    ASSERT_TRUE(back->pSignatures[0]->pNotary);
    // Only "1.0" embedded and base64 are checked here: the digest read back must be the SHA-1 of
    // the original content.
    if (param().version == "1.0" && (isType(CONTENT_EMBEDDED) || isType(CONTENT_EMBEDDED_BASE64))) {
        // A "1.0" data file read back has the digest of its document: the
        // one its element carries and its signatures refer to.
        for (int i = 0; i < back->nDataFiles; ++i) {
            const DataFile* df = back->pDataFiles[i];
            EXPECT_EQ(std::string(static_cast<const char*>(df->mbufDigest.pMem), df->mbufDigest.nLen),
                      sha1Of(originals_[i].content))
                << df->szId;
        }
    }
    verifyAll(back.get(), first);
    extractAll(back.get(), first);
    rewriteUnchanged(back.get(), first, "second.tsrk");

    // A second signature, with the other key, added to the container read
    // back: it refers to the data files as the reader found them.
    const std::string other = param().bits == 2048 ? "signer1024" : "signer2048";
    SignatureInfo* s1 = nullptr;
    ASSERT_EQ(SignatureInfo_new(&s1, back.get(), nullptr), 0);
    ASSERT_EQ(addAllDocInfos(back.get(), s1), 0);
    ASSERT_EQ(calculateSigInfoSignature(back.get(), s1, 0, pkiPath(other + ".key").c_str(), tsrktest::kPkiPassword,
                                        pkiPath(other + ".pem").c_str()),
              0)
        << errorsText();
    confirm(back.get(), s1);
    const std::string third = dir_.file("third.tsrk");
    // The model came from first, so first is the source file it is written from.
    ASSERT_EQ(createSignedDoc(back.get(), first.c_str(), third.c_str()), 0) << errorsText();
    DocPtr both = read(third);
    ASSERT_TRUE(both);
    ASSERT_EQ(both->nSignatures, 2);
    verifyAll(both.get(), third);
    extractAll(both.get(), third);
    rewriteUnchanged(both.get(), third, "third-again.tsrk");

    // Read with no data cached, then written onto itself.
    DocPtr lean = read(first, 0);
    ASSERT_TRUE(lean);
    const std::string copy = dir_.file("copy.tsrk");
    // Writing onto a copy leaves first unchanged for the byte comparison.
    writeFile(copy, readFile(first));
    // Source and output are the same path.
    ASSERT_EQ(createSignedDoc(lean.get(), copy.c_str(), copy.c_str()), 0) << errorsText();
    expectSameBytes(readFile(copy), readFile(first), "rewriting onto itself");
    DocPtr again = read(copy);
    ASSERT_TRUE(again);
    verifyAll(again.get(), copy);
}

TEST_P(EndToEnd, OutsideSignerAcrossFiles) {
    DocPtr doc = create();
    tsrktest::X509Owner cert = pkiCert(signer() + ".pem");
    SignatureInfo* sig = nullptr;
    // Prepares a signature from the certificate alone, with role, city, postal code and country
    // but no private key.
    ASSERT_EQ(tsrkPrepareSignature(doc.get(), &sig, "Outside role", "City", nullptr, "12345", "XX", cert.get(),
                                   nullptr),
              0)
        << errorsText();
    cert.release();  // the signature owns it now
    const std::string prepared = dir_.file("prepared.tsrk");
    ASSERT_EQ(createSignedDoc(doc.get(), nullptr, prepared.c_str()), 0) << errorsText();
    // The prepared signature has no value yet, so the model reports it as incomplete.
    ASSERT_EQ(hasIncompleteSignatures(doc.get()), ERR_INCOMPLETE_SIGNATURE);

    DocPtr back = read(prepared);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->nSignatures, 1);
    SignatureInfo* rsig = back->pSignatures[0];
    // 64 bytes is room enough. hashLen goes in as the buffer size and comes back as the length
    // written, which must be 35.
    char hash[64];
    int hashLen = sizeof(hash);
    ASSERT_EQ(tsrkGetSignedHash(rsig, hash, &hashLen, 0, 1), 0);
    ASSERT_EQ(hashLen, 35);
    // The hash of the signature read back is the one prepared.
    int origLen = sizeof(hash);
    char orig[64];
    ASSERT_EQ(tsrkGetSignedHash(sig, orig, &origLen, 0, 1), 0);
    // The hash from the container read back must equal the one from the model still in memory,
    // proving the prepared signed data survived the write and read.
    ASSERT_EQ(std::string(hash, 35), std::string(orig, static_cast<size_t>(origLen)));
    const std::string value = signOutside(signer() + ".key", std::string(hash, 35));
    // The outside signature must be as long as the modulus, 256 or 128 bytes.
    ASSERT_EQ(static_cast<int>(value.size()), param().bits / 8);
    ASSERT_EQ(setSignatureValue(rsig, reinterpret_cast<const unsigned char*>(value.data()),
                                static_cast<int>(value.size())),
              0)
        << errorsText();
    confirm(back.get(), rsig);

    const std::string done = dir_.file("done.tsrk");
    // back was read from prepared, so prepared is the source file.
    ASSERT_EQ(createSignedDoc(back.get(), prepared.c_str(), done.c_str()), 0) << errorsText();
    DocPtr final = read(done);
    ASSERT_TRUE(final);
    // With the value set and confirmed, the container read back has no incomplete signatures.
    EXPECT_EQ(hasIncompleteSignatures(final.get()), 0);
    verifyAll(final.get(), done);
    extractAll(final.get(), done);
    rewriteUnchanged(final.get(), done, "done-again.tsrk");
}

// An XML document in ISO-8859-1 (the default charset) is embedded as UTF-8:
// every version signs and verifies what the container holds.
class EndToEndLatin1 : public EndToEnd {};

TEST_P(EndToEndLatin1, XmlDocumentIsSignedAsEmbedded) {
    SignedDoc* raw = nullptr;
    ASSERT_EQ(SignedDoc_new(&raw, formatOf(param().version), param().version.c_str()), 0);
    DocPtr doc(raw);
    const std::string latin = "<p>caf\xE9 \xFC" "ber &amp; na\xEF" "ve</p>";
    const std::string utf8 = "<p>caf\xC3\xA9 \xC3\xBC" "ber &amp; na\xC3\xAF" "ve</p>";
    const std::string path = dir_.file("latin.xml");
    writeFile(path, latin);
    DataFile* df = nullptr;
    // No charset is given, so the default applies to this document.
    ASSERT_EQ(DataFile_new(&df, doc.get(), nullptr, path.c_str(), CONTENT_EMBEDDED, "text/xml", 0, nullptr, 0, nullptr,
                           nullptr),
              0);
    ASSERT_EQ(calculateDataFileSizeAndDigest(doc.get(), df->szId, path.c_str(), DIGEST_SHA1), 0) << errorsText();
    SignatureInfo* sig = nullptr;
    ASSERT_EQ(SignatureInfo_new(&sig, doc.get(), nullptr), 0);
    ASSERT_EQ(addAllDocInfos(doc.get(), sig), 0);
    ASSERT_EQ(calculateSigInfoSignature(doc.get(), sig, 0, pkiPath(signer() + ".key").c_str(),
                                        tsrktest::kPkiPassword, pkiPath(signer() + ".pem").c_str()),
              0)
        << errorsText();
    confirm(doc.get(), sig);
    const std::string file = dir_.file("latin.tsrk");
    ASSERT_EQ(createSignedDoc(doc.get(), nullptr, file.c_str()), 0) << errorsText();
    // The written container holds the UTF-8 form of the text.
    EXPECT_NE(readFile(file).find(utf8), std::string::npos);
    DocPtr back = read(file);
    ASSERT_TRUE(back);
    verifyAll(back.get(), file);
    const std::string out = dir_.file("latin.out");
    // Extracts by id D0, the only data file, straight from the container file, and expects the
    // UTF-8 text.
    EXPECT_EQ(tsrkSaxExtractDataFile(nullptr, file.c_str(), out.c_str(), "D0", "UTF-8"), 0);
    EXPECT_EQ(readFile(out), utf8);
}

// A confirmation kept as files (the OCSP response and the responder's
// certificate) and put back into the signature from them.
class EndToEndNotaryFile : public EndToEnd {};

TEST_P(EndToEndNotaryFile, ConfirmationFromFilesVerifies) {
    DocPtr doc = create();
    SignatureInfo* sig = nullptr;
    ASSERT_EQ(SignatureInfo_new(&sig, doc.get(), nullptr), 0);
    ASSERT_EQ(addAllDocInfos(doc.get(), sig), 0);
    ASSERT_EQ(calculateSigInfoSignature(doc.get(), sig, 0, pkiPath(signer() + ".key").c_str(),
                                        tsrktest::kPkiPassword, pkiPath(signer() + ".pem").c_str()),
              0)
        << errorsText();
    confirm(doc.get(), sig);
    // The test frees the returned response afterwards, so it owns it.
    OCSP_RESPONSE* resp = tsrkNotInfo_GetOCSPResponse_Value(sig->pNotary);
    ASSERT_TRUE(resp);
    const std::string respFile = dir_.file("resp.der");
    EXPECT_EQ(WriteOCSPResponse(respFile.c_str(), resp), 0);
    OCSP_RESPONSE_free(resp);
    // The confirmation and its certificate are removed, so the new one is built only from the two
    // files.
    ASSERT_EQ(NotaryInfo_delete(sig), 0);
    ASSERT_EQ(removeNotaryInfoCert(sig), 0);
    NotaryInfo* notary = nullptr;
    // Rebuilds the confirmation from the saved DER response and the responder certificate file.
    ASSERT_EQ(NotaryInfo_new_file(&notary, doc.get(), sig, respFile.c_str(), pkiPath("ocsp.pem").c_str()), 0)
        << errorsText();
    // The new confirmation is attached to the signature it was built for.
    ASSERT_EQ(sig->pNotary, notary);
    const std::string file = dir_.file("c.tsrk");
    ASSERT_EQ(createSignedDoc(doc.get(), nullptr, file.c_str()), 0) << errorsText();
    // Checked once on the model in memory and once after reading it back.
    verifyAll(doc.get(), file);
    DocPtr back = read(file);
    ASSERT_TRUE(back);
    verifyAll(back.get(), file);
    rewriteUnchanged(back.get(), file, "again.tsrk");
}

INSTANTIATE_TEST_SUITE_P(Matrix, EndToEnd, ::testing::ValuesIn(allCases()), caseName);
// One case per version, mixing content types and key sizes.
INSTANTIATE_TEST_SUITE_P(Versions, EndToEndNotaryFile,
                         ::testing::Values(Case{"1.0", CONTENT_EMBEDDED_BASE64, 1024},
                                           Case{"1.1", CONTENT_EMBEDDED_BASE64, 2048},
                                           Case{"1.2", CONTENT_EMBEDDED, 1024}, Case{"1.3", CONTENT_HASHCODE, 2048}),
                         caseName);
// Every version with embedded XML, the only content type the charset conversion concerns.
INSTANTIATE_TEST_SUITE_P(Versions, EndToEndLatin1,
                         ::testing::Values(Case{"1.0", CONTENT_EMBEDDED, 1024}, Case{"1.1", CONTENT_EMBEDDED, 2048},
                                           Case{"1.2", CONTENT_EMBEDDED, 1024}, Case{"1.3", CONTENT_EMBEDDED, 2048}),
                         caseName);

// ---- The command-line path ----------------------------------------------

struct CliCase {
    std::string version;
    std::string content;  // --content value
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.version << " " << c.content; }

class EndToEndCli : public ::testing::TestWithParam<CliCase> {
protected:
    static void SetUpTestSuite() {
        if (tsrktest::pkiDir().empty()) return;
        responder_ = new tsrktest::OcspResponder(tsrktest::pkiResponderOptions());
    }
    static void TearDownTestSuite() {
        delete responder_;
        responder_ = nullptr;
    }
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        ASSERT_TRUE(responder_ && responder_->ok()) << (responder_ ? responder_->error() : "");
        // Trust arguments shared by notarize and verify: both CA files and the responder
        // certificate.
        trust_ = {"--ca", pkiPath("rootca.pem"), "--ca", pkiPath("interca.pem"), "--responder", pkiPath("ocsp.pem")};
    }
    // Returns a copy of a with more appended, leaving trust_ unchanged.
    static std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    static tsrktest::OcspResponder* responder_;
    TempDir dir_;
    std::vector<std::string> trust_;
};

tsrktest::OcspResponder* EndToEndCli::responder_ = nullptr;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST_P(EndToEndCli, CreateSignHashNotarizeVerifyListExtract) {
    const CliCase& c = GetParam();
    const bool xml = c.content == "xml";
    const std::string a = dir_.file(xml ? "a.xml" : "a.bin");
    const std::string b = dir_.file(xml ? "b.xml" : "b.bin");
    const std::string aBody = xml ? std::string(kXmlDocument) : binaryDocument();
    const std::string bBody = xml ? "<b>second &amp; last</b>" : "second\n";
    writeFile(a, aBody);
    writeFile(b, bBody);
    const std::string cont = dir_.file("c.tsrk");
    // Creates the container from both files with the case's version and content.
    CommandResult r = runCli({"create", "--version", c.version, "--content", c.content, "-o", cont, a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    // One signature with a key file, one from an outside signer.
    r = runCli({"sign", cont, "--key", pkiPath("signer2048.key"), "--cert", pkiPath("signer2048.pem"), "--pass",
                std::string("pass:") + tsrktest::kPkiPassword, "--role", "Signer & co", "--city", "Riverton"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Computes the signed hash for a second signer known only by certificate. The output is
    // expected as two lines, the new signature id and 70 hex characters, which are 35 bytes.
    r = runCli({"hash", cont, "--cert", pkiPath("signer1024.pem"), "--prefix", "--hex"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    // Splits the output at newlines and drops empty lines, so a trailing newline adds no entry.
    for (size_t p = 0, q; p < r.out.size(); p = q + 1) {
        q = r.out.find('\n', p);
        if (q == std::string::npos) q = r.out.size();
        if (q > p) lines.push_back(r.out.substr(p, q - p));
    }
    ASSERT_EQ(lines.size(), 2u) << r.out;
    const std::string sigId = lines[0];
    ASSERT_EQ(lines[1].size(), 70u) << r.out;
    std::string raw;
    // Each pair of hex digits becomes one byte, for example "ff" gives 255, so the 70 characters
    // yield 35 bytes.
    for (size_t i = 0; i < 70; i += 2) raw += static_cast<char>(std::stoi(lines[1].substr(i, 2), nullptr, 16));
    const std::string in = dir_.file("hash.bin"), sigFile = dir_.file("sig.bin");
    writeFile(in, raw);
    // openssl pkeyutl signs the raw bytes with RSA PKCS#1 v1.5 padding, its default for RSA keys,
    // as an outside signer would.
    r = tsrktest::runCommand("openssl pkeyutl -sign -inkey " + tsrktest::shellQuote(pkiPath("signer1024.key")) +
                             " -in " + tsrktest::shellQuote(in) + " -out " + tsrktest::shellQuote(sigFile));
    ASSERT_EQ(r.status, 0) << r.err;
    r = runCli({"set-signature", cont, sigId, "--bin-file", sigFile});
    ASSERT_EQ(r.status, 0) << r.err;
    // S0 is the key file signature and S1 the outside one; both are confirmed against the shared
    // responder.
    for (const char* id : {"S0", "S1"}) {
        r = runCli(with({"notarize", cont, "--sig", id, "--url", responder_->url()}, trust_));
        ASSERT_EQ(r.status, 0) << id << " " << r.out << r.err;
    }
    std::vector<std::string> verify = with({"verify", cont}, trust_);
    // Detached content gives each file as name=path, the name being the one the container holds.
    if (c.content == "detached") {
        verify.push_back("--detached");
        verify.push_back(std::string(xml ? "a.xml" : "a.bin") + "=" + a);
        verify.push_back("--detached");
        verify.push_back(std::string(xml ? "b.xml" : "b.bin") + "=" + b);
    }
    r = runCli(verify);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "S0  signer: ")) << r.out;
    EXPECT_TRUE(contains(r.out, "S1  signer: ")) << r.out;
    r = runCli({"list", cont});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "D0")) << r.out;
    EXPECT_TRUE(contains(r.out, "D1")) << r.out;
    // After notarizing both signatures, list must show no signature without a confirmation.
    EXPECT_FALSE(contains(r.out, "confirmation: none")) << r.out;
    const bool inside = xml || c.content == "base64";
    for (int i = 0; i < 2; ++i) {
        const std::string out = dir_.file("out" + std::to_string(i));
        r = runCli({"extract", cont, "D" + std::to_string(i), "-o", out});
        // Only xml and base64 keep contents in the container.
        if (!inside) {
            // Contents that are not in the container cannot be extracted.
            EXPECT_EQ(r.status, 4) << r.err;
            EXPECT_TRUE(contains(r.err, "contents are not in the container")) << r.err;
            EXPECT_FALSE(tsrktest::fileExists(out));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(out), i ? bBody : aBody) << "D" << i;
    }
}

// 12 of the 16 version and content pairs, each content type appearing at least twice.
INSTANTIATE_TEST_SUITE_P(Matrix, EndToEndCli,
                         ::testing::Values(CliCase{"1.0", "xml"}, CliCase{"1.0", "base64"}, CliCase{"1.0", "detached"},
                                           CliCase{"1.0", "hashcode"}, CliCase{"1.1", "xml"},
                                           CliCase{"1.1", "detached"}, CliCase{"1.2", "base64"},
                                           CliCase{"1.2", "hashcode"}, CliCase{"1.3", "xml"},
                                           CliCase{"1.3", "base64"}, CliCase{"1.3", "detached"},
                                           CliCase{"1.3", "hashcode"}),
                         [](const ::testing::TestParamInfo<CliCase>& i) {
                             // Names come out like "v13_detached". The content values hold no dots
                             // or underscores, so only the version needs stripping.
                             std::string v = i.param.version;
                             v.erase(std::remove(v.begin(), v.end(), '.'), v.end());
                             return "v" + v + "_" + i.param.content;
                         });

}  // namespace
