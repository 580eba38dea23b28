// Checks that must never pass and data that must never be lost, tried on
// the test PKI and real OCSP responders: the signer's validity at the
// signing time, the times of a confirmation, confirmations that cannot be
// checked, signatures without a value, failed confirmations and writes, and
// embedded XML with its own declaration.
#include <tessark/tessark.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestModel.h"
#include "TestPki.h"
#include "TestServers.h"
#include "TestSupport.h"

namespace {

using tsrktest::DocPtr;
using tsrktest::drainErrors;
using tsrktest::pkiCert;
using tsrktest::pkiKey;
using tsrktest::pkiPath;
using tsrktest::readFile;
using tsrktest::TempDir;
using tsrktest::writeFile;

// The names in a directory, "." and ".." left out.
std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> out;
    DIR* d = opendir(path.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
}

class Verdicts : public ::testing::Test {
protected:
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        chain_.load();
        clearErrors();
    }
    void TearDown() override { clearErrors(); }

    DocPtr newDoc(const std::string& version = "1.3") {
        SignedDoc* raw = nullptr;
        EXPECT_EQ(SignedDoc_new(&raw, version == "1.0" ? "ZT-XML" : "TESSARK-XML", version.c_str()), 0);
        DocPtr doc(raw);
        const std::string path = dir_.file("a.txt");
        writeFile(path, "the document\n");
        DataFile* df = nullptr;
        EXPECT_EQ(DataFile_new(&df, doc.get(), nullptr, path.c_str(), CONTENT_EMBEDDED_BASE64, "text/plain", 0,
                               nullptr, 0, "sha1", nullptr),
                  0);
        EXPECT_EQ(calculateDataFileSizeAndDigest(doc.get(), df->szId, path.c_str(), DIGEST_SHA1), 0);
        return doc;
    }

    SignatureInfo* sign(SignedDoc* doc, const std::string& signer = "signer2048") {
        SignatureInfo* sig = nullptr;
        EXPECT_EQ(SignatureInfo_new(&sig, doc, nullptr), 0);
        EXPECT_EQ(addAllDocInfos(doc, sig), 0);
        EXPECT_EQ(calculateSigInfoSignature(doc, sig, 0, pkiPath(signer + ".key").c_str(), tsrktest::kPkiPassword,
                                            pkiPath(signer + ".pem").c_str()),
                  0)
            << ::testing::PrintToString(drainErrors());
        return sig;
    }

    // Confirms with the responder at url, checking the answer.
    int confirm(SignedDoc* doc, SignatureInfo* sig, const std::string& url) {
        return getConfirmation(doc, sig, chain_.cas.data(), chain_.ocsp.get(), nullptr, nullptr, url.c_str(),
                               nullptr, nullptr);
    }

    // Confirms without checking and attaches the responder certificate, as a
    // caller without trust material would; the check comes at verification.
    int confirmUnchecked(SignedDoc* doc, SignatureInfo* sig, const std::string& url) {
        int err = getConfirmation(doc, sig, nullptr, nullptr, nullptr, nullptr, url.c_str(), nullptr, nullptr);
        if (err) return err;
        X509* copy = X509_dup(chain_.ocsp.get());
        err = addNotaryInfoCert(doc, sig->pNotary, copy);
        if (tsrkSigInfo_GetOCSPRespondersCert(sig) != copy) X509_free(copy);
        return err ? err : calcNotaryDigest(doc, sig->pNotary);
    }

    int verifyConfirmation(SignedDoc* doc, SignatureInfo* sig) {
        return verifyNotaryInfoCERT(doc, sig, sig->pNotary, chain_.cas.data(), nullptr, chain_.ocsp.get());
    }

    // An OCSP response about the signature's signer, "good", signed by the
    // test PKI's responder now, with thisUpdate and nextUpdate this many
    // seconds from now, the nonce of the signature value.
    std::string responseFor(SignatureInfo* sig, long thisFromNow, long nextFromNow) {
        OCSP_BASICRESP* bs = OCSP_BASICRESP_new();
        OCSP_CERTID* cid = OCSP_cert_to_id(EVP_sha1(), tsrkSigInfo_GetSignersCert(sig), chain_.inter.get());
        ASN1_TIME* thisU = X509_gmtime_adj(nullptr, thisFromNow);
        ASN1_TIME* nextU = X509_gmtime_adj(nullptr, nextFromNow);
        EXPECT_NE(OCSP_basic_add1_status(bs, cid, V_OCSP_CERTSTATUS_GOOD, 0, nullptr, thisU, nextU), nullptr);
        const TessarkMemBuf& value = sig->pSigValue->mbufSignatureValue;
        unsigned char nonce[20];
        int nonceLen = sizeof nonce;
        EXPECT_EQ(calculateDigest(static_cast<const unsigned char*>(value.pMem), static_cast<int>(value.nLen),
                                  DIGEST_SHA1, nonce, &nonceLen),
                  0);
        EXPECT_EQ(OCSP_basic_add1_nonce(bs, nonce, nonceLen), 1);
        auto key = pkiKey("ocsp.key");
        EXPECT_EQ(OCSP_basic_sign(bs, chain_.ocsp.get(), key.get(), EVP_sha256(), nullptr, 0), 1);
        OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
        unsigned char* der = nullptr;
        int len = i2d_OCSP_RESPONSE(resp, &der);
        std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len > 0 ? len : 0));
        OPENSSL_free(der);
        OCSP_RESPONSE_free(resp);
        OCSP_BASICRESP_free(bs);
        OCSP_CERTID_free(cid);
        ASN1_TIME_free(thisU);
        ASN1_TIME_free(nextU);
        return out;
    }

    TempDir dir_;
    tsrktest::OcspChain chain_;
};

// A signature made with a certificate that was valid only in 2000, and
// confirmed by the real responder, is no valid signature.
TEST_F(Verdicts, SignerCertificateMustBeValidAtTheSigningTime) {
    tsrktest::OcspResponder responder(tsrktest::pkiResponderOptions());
    ASSERT_TRUE(responder.ok()) << responder.error();
    for (const char* version : {"1.0", "1.3"}) {
        SCOPED_TRACE(version);
        DocPtr doc = newDoc(version);
        SignatureInfo* good = sign(doc.get(), "signer2048");
        SignatureInfo* old = sign(doc.get(), "expired");
        ASSERT_EQ(confirm(doc.get(), good, responder.url()), 0) << ::testing::PrintToString(drainErrors());
        ASSERT_EQ(confirmUnchecked(doc.get(), old, responder.url()), 0) << ::testing::PrintToString(drainErrors());
        EXPECT_EQ(verifySignatureInfoCERT(doc.get(), good, chain_.inter.get(), nullptr, 1, nullptr, 0), 0)
            << ::testing::PrintToString(drainErrors());
        EXPECT_EQ(verifySignatureInfoCERT(doc.get(), old, chain_.inter.get(), nullptr, 1, nullptr, 0),
                  ERR_CERT_INVALID);
        EXPECT_EQ(verifySigDocCERT(doc.get(), chain_.inter.get(), chain_.cas.data(), nullptr, chain_.ocsp.get(),
                                   nullptr, 1, nullptr, 0),
                  ERR_CERT_INVALID);
        drainErrors();
    }
}

// The times of a confirmation must fit the signature: responses of the
// real responder under a clock a day behind or ahead, and responses whose
// update window does not hold the moment they were produced.
TEST_F(Verdicts, ConfirmationMustFitTheSignatureInTime) {
    struct Clocked {
        const char* name;
        const char* fakeTime;
        int expected;
    };
    for (const Clocked& c : {Clocked{"produced before the signature", "-1d", ERR_NOTARY_SIG_MATCH},
                             Clocked{"produced in the future", "+1d", ERR_OCSP_RESP_STATUS},
                             Clocked{"produced now", "", 0}}) {
        SCOPED_TRACE(c.name);
        tsrktest::OcspResponderOptions o = tsrktest::pkiResponderOptions();
        o.fakeTime = c.fakeTime;
        tsrktest::OcspResponder responder(o);
        ASSERT_TRUE(responder.ok()) << responder.error();
        DocPtr doc = newDoc();
        SignatureInfo* sig = sign(doc.get());
        EXPECT_EQ(confirm(doc.get(), sig, responder.url()), c.expected) << ::testing::PrintToString(drainErrors());
        if (c.expected) {
            EXPECT_EQ(sig->pNotary, nullptr) << "a failed confirmation leaves nothing behind";
            ASSERT_EQ(confirmUnchecked(doc.get(), sig, responder.url()), 0);
        }
        EXPECT_EQ(verifyConfirmation(doc.get(), sig), c.expected) << ::testing::PrintToString(drainErrors());
    }

    struct Window {
        const char* name;
        long thisFromNow, nextFromNow;
        int expected;
    };
    for (const Window& w : {Window{"next update two hours before it was produced", -3 * 3600, -2 * 3600,
                                   ERR_OCSP_RESP_STATUS},
                            Window{"this update two hours after it was produced", 2 * 3600, 3 * 3600,
                                   ERR_OCSP_RESP_STATUS},
                            Window{"a window around the moment it was produced", -60, 3600, 0}}) {
        SCOPED_TRACE(w.name);
        DocPtr doc = newDoc();
        SignatureInfo* sig = sign(doc.get());
        tsrktest::ScriptedHttpServer server(tsrktest::ScriptedReply::send(
            tsrktest::httpReply(200, "OK", responseFor(sig, w.thisFromNow, w.nextFromNow))));
        EXPECT_EQ(confirm(doc.get(), sig, server.url()), w.expected) << ::testing::PrintToString(drainErrors());
        if (w.expected) {
            ASSERT_EQ(confirmUnchecked(doc.get(), sig, server.url()), 0);
        }
        EXPECT_EQ(verifyConfirmation(doc.get(), sig), w.expected) << ::testing::PrintToString(drainErrors());
    }
}

// The tolerated clock skew comes from the configuration.
TEST_F(Verdicts, ClockSkewIsConfigurable) {
    tsrktest::ConfigSandbox sandbox;
    tsrktest::OcspResponderOptions o = tsrktest::pkiResponderOptions();
    o.fakeTime = "-1h";
    tsrktest::OcspResponder responder(o);
    ASSERT_TRUE(responder.ok()) << responder.error();
    DocPtr doc = newDoc();
    SignatureInfo* sig = sign(doc.get());
    EXPECT_EQ(confirm(doc.get(), sig, responder.url()), ERR_NOTARY_SIG_MATCH);
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, TSRK_OCSP_TIME_SKEW_KEY, "7200"), 0);
    EXPECT_EQ(confirm(doc.get(), sig, responder.url()), 0) << ::testing::PrintToString(drainErrors());
    EXPECT_EQ(verifyConfirmation(doc.get(), sig), 0);
    ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, TSRK_OCSP_TIME_SKEW_KEY, "60"), 0);
    EXPECT_EQ(verifyConfirmation(doc.get(), sig), ERR_NOTARY_SIG_MATCH);
}

// A confirmation that cannot be checked says why: no responder certificate
// given, or none carried by the signature.
TEST_F(Verdicts, ConfirmationWithoutResponderCertificate) {
    tsrktest::OcspResponder responder(tsrktest::pkiResponderOptions());
    ASSERT_TRUE(responder.ok()) << responder.error();
    DocPtr doc = newDoc();
    SignatureInfo* sig = sign(doc.get());
    ASSERT_EQ(getConfirmation(doc.get(), sig, nullptr, nullptr, nullptr, nullptr, responder.url().c_str(), nullptr,
                              nullptr),
              0);
    ASSERT_NE(sig->pNotary, nullptr);
    EXPECT_EQ(verifyConfirmation(doc.get(), sig), ERR_OCSP_NOT_TRUSTED);
    EXPECT_EQ(verifyNotaryInfoCERT(doc.get(), sig, sig->pNotary, chain_.cas.data(), nullptr, nullptr),
              ERR_OCSP_NOT_TRUSTED);
    // The container written and read back answers the same.
    const std::string file = dir_.file("c.tsrk");
    ASSERT_EQ(createSignedDoc(doc.get(), nullptr, file.c_str()), 0);
    SignedDoc* raw = nullptr;
    ASSERT_EQ(tsrkSaxReadSignedDocFromFile(&raw, file.c_str(), 0, 0), 0);
    DocPtr back(raw);
    EXPECT_EQ(verifySigDocCERT(back.get(), chain_.inter.get(), chain_.cas.data(), nullptr, chain_.ocsp.get(),
                               file.c_str(), 1, nullptr, 0),
              ERR_OCSP_NOT_TRUSTED);
    // A second confirmation with the responder's certificate replaces it.
    ASSERT_EQ(confirm(back.get(), back->pSignatures[0], responder.url()), 0)
        << ::testing::PrintToString(drainErrors());
    EXPECT_EQ(verifySigDocCERT(back.get(), chain_.inter.get(), chain_.cas.data(), nullptr, chain_.ocsp.get(),
                               file.c_str(), 1, nullptr, 0),
              0)
        << ::testing::PrintToString(drainErrors());
}

// A confirmation and a certificate check ask about the signer under the
// issuer they are given: one that did not issue it is refused (81) before
// any request is sent.
TEST_F(Verdicts, RequestsNameTheGivenIssuer) {
    DocPtr doc = newDoc();
    SignatureInfo* sig = sign(doc.get());
    tsrktest::ScriptedHttpServer server(tsrktest::ScriptedReply::send(tsrktest::httpReply(500, "Error", "")));
    X509* wrong[] = {chain_.root.get(), nullptr};
    EXPECT_EQ(getConfirmation(doc.get(), sig, wrong, chain_.ocsp.get(), nullptr, nullptr, server.url().c_str(),
                              nullptr, nullptr),
              ERR_CERT_ISSUER);
    EXPECT_EQ(sig->pNotary, nullptr);
    EXPECT_EQ(verifyCertificateByOCSP(tsrkSigInfo_GetSignersCert(sig), wrong, chain_.ocsp.get(),
                                      server.url().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
              ERR_CERT_ISSUER);
    EXPECT_TRUE(server.requests().empty());
    drainErrors();
}

// A prepared signature that never got its value is reported as such, and
// no request is spent on it.
TEST_F(Verdicts, SignatureWithoutValue) {
    DocPtr doc = newDoc();
    SignatureInfo* sig = nullptr;
    ASSERT_EQ(tsrkPrepareSignature(doc.get(), &sig, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   pkiCert("signer2048.pem").release(), nullptr),
              0);
    tsrktest::ScriptedHttpServer server(tsrktest::ScriptedReply::send(tsrktest::httpReply(500, "Error", "")));
    EXPECT_EQ(confirm(doc.get(), sig, server.url()), ERR_INCOMPLETE_SIGNATURE);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(sig->pNotary, nullptr);
    EXPECT_EQ(verifySignatureInfoCERT(doc.get(), sig, chain_.inter.get(), nullptr, 1, nullptr, 0),
              ERR_INCOMPLETE_SIGNATURE);
    NotaryInfo* n = nullptr;
    ASSERT_EQ(NotaryInfo_new(&n, doc.get(), sig), 0);
    EXPECT_EQ(verifyConfirmation(doc.get(), sig), ERR_INCOMPLETE_SIGNATURE);
    ASSERT_EQ(SignatureInfo_delete(doc.get(), sig->szId), 0);
    EXPECT_EQ(getCountOfSignatures(doc.get()), 0);
}

// A signature holding an empty confirmation is not written: the writer
// fails and the target keeps what it held; no file is left behind.
TEST_F(Verdicts, EmptyConfirmationIsNotWritten) {
    for (const char* version : {"1.0", "1.3"}) {
        SCOPED_TRACE(version);
        DocPtr doc = newDoc(version);
        SignatureInfo* sig = sign(doc.get());
        NotaryInfo* n = nullptr;
        ASSERT_EQ(NotaryInfo_new(&n, doc.get(), sig), 0);
        TempDir out;
        const std::string target = out.file("c.tsrk");
        writeFile(target, "the caller's data");
        EXPECT_EQ(createSignedDoc(doc.get(), nullptr, target.c_str()), ERR_NO_OCSP);
        EXPECT_EQ(readFile(target), "the caller's data");
        EXPECT_EQ(listDir(out.path()), std::vector<std::string>{"c.tsrk"});
        ASSERT_EQ(NotaryInfo_delete(sig), 0);
        EXPECT_EQ(createSignedDoc(doc.get(), nullptr, target.c_str()), 0);
        EXPECT_EQ(listDir(out.path()), std::vector<std::string>{"c.tsrk"});
        SignedDoc* raw = nullptr;
        EXPECT_EQ(tsrkSaxReadSignedDocFromFile(&raw, target.c_str(), 0, 0), 0);
        SignedDoc_free(raw);
    }
}

// A container written over a symbolic link replaces the file it names and
// keeps the link; a device is written directly.
TEST_F(Verdicts, WritingThroughLinksAndDevices) {
    DocPtr doc = newDoc();
    sign(doc.get());
    TempDir out;
    const std::string real = out.file("real.tsrk"), link = out.file("link.tsrk");
    writeFile(real, "old");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ASSERT_EQ(createSignedDoc(doc.get(), nullptr, link.c_str()), 0);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(real).rfind("<?xml", 0), 0u);
    std::vector<std::string> names = listDir(out.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link.tsrk", "real.tsrk"}));
    EXPECT_EQ(createSignedDoc(doc.get(), nullptr, "/dev/null"), 0);
}

// A confirmation the responder refuses (a revoked signer) is not kept: the
// container still writes and reads back.
TEST_F(Verdicts, FailedConfirmationLeavesNothingBehind) {
    tsrktest::OcspResponder responder(tsrktest::pkiResponderOptions());
    ASSERT_TRUE(responder.ok()) << responder.error();
    DocPtr doc = newDoc();
    SignatureInfo* sig = sign(doc.get(), "revoked");
    EXPECT_EQ(confirm(doc.get(), sig, responder.url()), ERR_OCSP_CERT_REVOKED);
    EXPECT_EQ(sig->pNotary, nullptr);
    EXPECT_EQ(tsrkSigInfo_GetOCSPRespondersCert(sig), nullptr);
    const std::string file = dir_.file("c.tsrk");
    ASSERT_EQ(createSignedDoc(doc.get(), nullptr, file.c_str()), 0);
    SignedDoc* raw = nullptr;
    EXPECT_EQ(tsrkSaxReadSignedDocFromFile(&raw, file.c_str(), 0, 0), 0);
    SignedDoc_free(raw);
}

// Embedded XML content cannot carry its own declaration: 89, and nothing is
// written over the target, in every version.
TEST_F(Verdicts, EmbeddedXmlWithDeclaration) {
    const std::string xml = dir_.file("doc.xml");
    writeFile(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<doc>text</doc>\n");
    for (const char* version : {"1.0", "1.1", "1.2", "1.3"}) {
        SCOPED_TRACE(version);
        SignedDoc* raw = nullptr;
        ASSERT_EQ(SignedDoc_new(&raw, std::string(version) == "1.0" ? "ZT-XML" : "TESSARK-XML", version), 0);
        DocPtr doc(raw);
        DataFile* df = nullptr;
        ASSERT_EQ(DataFile_new(&df, doc.get(), nullptr, xml.c_str(), CONTENT_EMBEDDED, "text/xml", 0, nullptr, 0,
                               nullptr, "UTF-8"),
                  0);
        EXPECT_EQ(getLastError(), ERR_XML_DECLARATION);
        int err = calculateDataFileSizeAndDigest(doc.get(), df->szId, xml.c_str(), DIGEST_SHA1);
        EXPECT_TRUE(err == 0 || err == ERR_XML_DECLARATION) << err;
        TempDir out;
        const std::string target = out.file("c.tsrk");
        writeFile(target, "the caller's data");
        EXPECT_EQ(createSignedDoc(doc.get(), nullptr, target.c_str()), ERR_XML_DECLARATION);
        EXPECT_EQ(readFile(target), "the caller's data");
        EXPECT_EQ(listDir(out.path()), std::vector<std::string>{"c.tsrk"});
    }
}

// A file name with a double quote or "<" is escaped in every version: the
// container reads back with the same name.
TEST_F(Verdicts, FileNamesWithQuoteAndLessThan) {
    const std::string name = "a\"b<c&d.txt";
    const std::string path = dir_.file(name);
    writeFile(path, "content");
    for (const char* version : {"1.0", "1.1", "1.2", "1.3"}) {
        SCOPED_TRACE(version);
        SignedDoc* raw = nullptr;
        ASSERT_EQ(SignedDoc_new(&raw, std::string(version) == "1.0" ? "ZT-XML" : "TESSARK-XML", version), 0);
        DocPtr doc(raw);
        DataFile* df = nullptr;
        ASSERT_EQ(DataFile_new(&df, doc.get(), nullptr, path.c_str(), CONTENT_EMBEDDED_BASE64, "text/plain", 0,
                               nullptr, 0, nullptr, nullptr),
                  0);
        ASSERT_EQ(calculateDataFileSizeAndDigest(doc.get(), df->szId, path.c_str(), DIGEST_SHA1), 0);
        sign(doc.get());
        const std::string file = dir_.file(std::string("n") + version + ".tsrk");
        ASSERT_EQ(createSignedDoc(doc.get(), nullptr, file.c_str()), 0) << ::testing::PrintToString(drainErrors());
        SignedDoc* back = nullptr;
        ASSERT_EQ(tsrkSaxReadSignedDocFromFile(&back, file.c_str(), 0, 0), 0)
            << ::testing::PrintToString(drainErrors());
        DocPtr owner(back);
        ASSERT_EQ(back->nDataFiles, 1);
        EXPECT_EQ(std::string(back->pDataFiles[0]->szFileName), name);
        EXPECT_EQ(verifySignatureInfoCERT(back, back->pSignatures[0], chain_.inter.get(), file.c_str(), 1, nullptr,
                                          0),
                  0)
            << ::testing::PrintToString(drainErrors());
    }
}

// The library never writes to standard output: errors, OpenSSL's queue and
// every diagnostic go to the debug log (standard error by default), so a
// caller's own output stays intact.
TEST_F(Verdicts, LibraryNeverWritesToStandardOutput) {
    std::string out;
    std::string err = tsrktest::captureOutput(stderr, [&] {
        out = tsrktest::captureOutput(stdout, [&] {
            DocPtr doc = newDoc();
            SignatureInfo* sig = sign(doc.get());
            // A CA that did not issue the signer, and a broken signature value.
            verifySignatureInfoCERT(doc.get(), sig, chain_.root.get(), nullptr, 1, nullptr, 0);
            unsigned char* v = static_cast<unsigned char*>(sig->pSigValue->mbufSignatureValue.pMem);
            v[0] ^= 0xFF;
            verifySignatureInfoCERT(doc.get(), sig, chain_.inter.get(), nullptr, 1, nullptr, 0);
            X509* certs[] = {chain_.inter.get(), nullptr};
            X509_STORE* store = nullptr;
            setup_verifyCERT(&store, "", certs);
            X509_STORE_free(store);
            tsrktest::ScriptedHttpServer server(
                tsrktest::ScriptedReply::send(tsrktest::httpReply(200, "OK", "not an OCSP response")));
            v[0] ^= 0xFF;
            confirm(doc.get(), sig, server.url());
            ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
            checkErrors();
            addError(ERR_NULL_POINTER, "here", 1, "(p)");
            checkTessarkErrors();
        });
    });
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("checkTessarkErrors\t["), std::string::npos) << err;
    EXPECT_NE(err.find("checkErrors\t["), std::string::npos) << err;
}

}  // namespace
