// The trust configuration and the one-call operations, on configuration
// files written by the tests that name the test PKI's CAs and responders:
// the searches and proved chains, the OCSP URL per CA and by default,
// confirmations from real `openssl ocsp` responders identified by name and
// by key hash (directly, through tinyproxy, with signed requests), and the
// checks of signatures and confirmations against the configuration.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TestModel.h"
#include "TestPki.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "TrustConfig.h"

namespace {

using tsrktest::DocPtr;
using tsrktest::pkiCert;
using tsrktest::pkiPath;
using tsrktest::TempDir;
using tsrktest::TrustLines;
using tsrktest::writeFile;

// The common names the test PKI and TrustLines::cas() use. findCAindexByCN maps the root to index
// 1 and the intermediate to index 2.
const char kRootCN[] = "Tessark Test Root CA";
const char kInterCN[] = "Tessark Test Intermediate CA";
const char kResponderCN[] = "Tessark Test OCSP Responder";

// Drains and clears all pending errors into one message. It is evaluated only when the assertion
// it follows fails, so tests clear errors themselves after expected failures.
std::string errorsText() {
    std::string out;
    while (ErrorInfo* e = getErrorInfo())
        out += std::to_string(e->code) + " " + (e->assertion ? e->assertion : "") + "; ";
    clearErrors();
    return out;
}

// Deleter so that CertPtr releases certificates with X509_free.
struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};
using CertPtr = std::unique_ptr<X509, CertFree>;

// A chain array as the interface passes it, freed with its certificates.
struct Chain {
    X509* certs[TSRK_MAX_CA_CHAIN + 1];
    // Starts as TSRK_MAX_CA_CHAIN. Per the checks below, it ends as the index of the last
    // certificate: 1 for root and intermediate, and 0 when nothing was found.
    int count = TSRK_MAX_CA_CHAIN;
    Chain() {
        for (X509*& c : certs) c = reinterpret_cast<X509*>(0x1);  // the callee must clear them
    }
    // Frees every slot the callee overwrote. Slots still holding the marker are skipped, and null
    // slots are harmless to X509_free.
    ~Chain() {
        for (X509* c : certs)
            if (c != reinterpret_cast<X509*>(0x1)) X509_free(c);
    }
    // The subject common names, top first, up to the first NULL.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (X509* c : certs) {
            // Stops at a null or at an unwritten marker, so a partly filled array yields only real
            // certificates.
            if (!c || c == reinterpret_cast<X509*>(0x1)) break;
            // The common name is read into 256 bytes, so a longer name comes back truncated.
            char cn[256] = {0};
            X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, cn, sizeof cn);
            out.push_back(cn);
        }
        return out;
    }
};

// Compares against a fresh copy of the named PKI file with X509_cmp. A null certificate never
// matches.
bool sameCert(X509* a, const std::string& pkiName) {
    CertPtr b(pkiCert(pkiName).release());
    return a && X509_cmp(a, b.get()) == 0;
}

// Each test starts from a fresh configuration sandbox with no pending errors, and is skipped
// without the test PKI.
class Trust : public ::testing::Test {
protected:
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        sandbox_.reset(new tsrktest::ConfigSandbox());
        clearErrors();
    }
    void TearDown() override { sandbox_.reset(); }

    // Writes the lines as a configuration file and makes it the store.
    void load(const TrustLines& lines) {
        const std::string path = dir_.file("trust.conf");
        writeFile(path, lines.text());
        // Any store from an earlier load is dropped first, because tests load several
        // configurations in turn.
        cleanupConfigStore(nullptr);
        ASSERT_EQ(initConfigStore(path.c_str()), 0) << errorsText();
    }

    // A container of version 1.3 with one data file, signed with a key file
    // of the test PKI.
    DocPtr signedDoc(const std::string& signer = "signer1024", const std::string& version = "1.3") {
        // The steps run in order: create the data file, take its size and SHA1 digest, add a
        // signature, add the doc infos, then compute the signature from the signer's key and
        // certificate files with an empty password.
        DocPtr doc = tsrktest::newDoc(version);
        const std::string path = dir_.file("doc.txt");
        writeFile(path, "a document whose signature the configuration confirms\n");
        DataFile* df = nullptr;
        EXPECT_EQ(DataFile_new(&df, doc.get(), nullptr, path.c_str(), CONTENT_EMBEDDED_BASE64, "text/plain", 0,
                               nullptr, 0, nullptr, nullptr),
                  0);
        EXPECT_EQ(calculateDataFileSizeAndDigest(doc.get(), df->szId, path.c_str(), DIGEST_SHA1), 0);
        SignatureInfo* sig = tsrktest::addSig(doc.get());
        EXPECT_EQ(addAllDocInfos(doc.get(), sig), 0);
        EXPECT_EQ(calculateSigInfoSignature(doc.get(), sig, 0, pkiPath(signer + ".key").c_str(), "",
                                            pkiPath(signer + ".pem").c_str()),
                  0)
            << errorsText();
        return doc;
    }

    std::unique_ptr<tsrktest::ConfigSandbox> sandbox_;
    TempDir dir_;
};

// ---------------------------------------------------------------- findCN

TEST(TrustFindCN, TakesTheCommonNameOfEitherNameFormAndNeverWritesPastTheBuffer) {
    // len is the buffer size handed to findCN, err the expected code, and cn the expected content,
    // which is "" whenever an error is expected.
    struct Case {
        const char* dn;
        int len;
        int err;
        const char* cn;
    };
    const Case cases[] = {
        {"/C=XX/O=Org/CN=Some Name/serialNumber=1", 50, 0, "Some Name"},
        {"CN=A,O=B", 50, 0, "A"},
        {"C=XX/O=Tessark Test/CN=Tessark Test Intermediate CA", 50, 0, kInterCN},
        {"CN=A/O=x,y", 50, 0, "A"},                    // the nearer separator ends it
        {"C=XX/O=AbCN=fake/CN=Real", 50, 0, "Real"},  // "CN=" inside another value is no CN
        {"C=XX/O=Org", 50, ERR_CERT_INVALID, ""},
        {"CN=123456789", 10, 0, "123456789"},          // exactly fits with its zero
        {"CN=1234567890", 10, ERR_BUF_LEN, ""},        // one more does not
        {"CN=", 1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dn);
        char buf[64];
        // Fills the buffer with '#' so that any byte written at or past len shows up in the loop
        // below.
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(findCN(c.dn, buf, c.len), c.err);
        EXPECT_STREQ(buf, c.cn);
        // Every byte from index len on must still be '#'. This proves findCN writes only inside
        // the length it was given.
        for (size_t i = static_cast<size_t>(c.len); i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << "byte " << i;
        clearErrors();
    }
    char one[4];
    // A null name or a null buffer is refused with ERR_NULL_PARAM.
    EXPECT_EQ(findCN(nullptr, one, 4), ERR_NULL_PARAM);
    EXPECT_EQ(findCN("CN=x", nullptr, 4), ERR_NULL_PARAM);
    clearErrors();
}

// ---------------------------------------------------------------- CAs

TEST_F(Trust, CAsAreFoundByTheirConfiguredNames) {
    load(TrustLines::cas());
    int idx = -1;
    EXPECT_EQ(findCAindexByCN(&idx, kRootCN), 0);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(findCAindexByCN(&idx, kInterCN), 0);
    EXPECT_EQ(idx, 2);
    EXPECT_EQ(findCAindexByCN(&idx, "Nobody"), 0) << "a name that matches nothing is no error here";
    // No match returns 0 and sets the index to 0.
    EXPECT_EQ(idx, 0);

    X509* raw = nullptr;
    ASSERT_EQ(findCAForCN(&raw, kInterCN), 0) << errorsText();
    CertPtr inter(raw);
    EXPECT_TRUE(sameCert(inter.get(), "interca.pem"));
    // An unknown name gives ERR_OCSP_UNKNOWN_CA and nulls the output.
    EXPECT_EQ(findCAForCN(&raw, "Nobody"), ERR_OCSP_UNKNOWN_CA);
    EXPECT_EQ(raw, nullptr);

    // The CA of a certificate is the configured CA of its issuer's name.
    CertPtr signer(pkiCert("signer2048.pem").release());
    ASSERT_EQ(findCAForCertificate(&raw, signer.get()), 0) << errorsText();
    CertPtr ca(raw);
    EXPECT_TRUE(sameCert(ca.get(), "interca.pem"));
    clearErrors();
}

TEST_F(Trust, BrokenCAEntriesGiveTheirCodes) {
    const std::string notACert = dir_.file("not-a-cert.pem");
    writeFile(notACert, "no certificate here\n");
    struct Case {
        const char* what;
        TrustLines lines;
        int err;
    };
    // Each case breaks one part of the CA lines, and findCAForCN must return that case's code with
    // the output nulled.
    const Case cases[] = {
        {"no CA_CERTS", TrustLines::cas().without("CA_CERTS"), ERR_CERT_READ},
        {"a CN key missing within the count", TrustLines::cas().with("CA_CERTS", "3"), ERR_CERT_READ},
        {"no file key", TrustLines::cas().without("CA_CERT_2"), ERR_OCSP_UNKNOWN_CA},
        {"a relative name without CA_CERT_PATH", TrustLines::cas().without("CA_CERT_PATH"), ERR_CONF_LINE},
        {"a file that is no certificate", TrustLines::cas().with("CA_CERT_2", notACert), ERR_CERT_READ},
        {"a file that is missing", TrustLines::cas().with("CA_CERT_2", "missing.pem"), ERR_CERT_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.lines);
        // Marker so the check below shows that the output was cleared even on failure.
        X509* raw = reinterpret_cast<X509*>(0x1);
        EXPECT_EQ(findCAForCN(&raw, kInterCN), c.err);
        EXPECT_EQ(raw, nullptr);
        clearErrors();
    }
    // Here findCAindexByCN reports a missing CA_CERTS as ERR_CONF_LINE. A count of 3 with no third
    // entry makes even an unmatched name fail with ERR_OCSP_UNKNOWN_CA, where the intact
    // configuration above returned 0.
    load(TrustLines::cas().without("CA_CERTS"));
    int idx = -1;
    EXPECT_EQ(findCAindexByCN(&idx, kRootCN), ERR_CONF_LINE);
    load(TrustLines::cas().with("CA_CERTS", "3"));
    EXPECT_EQ(findCAindexByCN(&idx, "Nobody"), ERR_OCSP_UNKNOWN_CA);
    clearErrors();
}

// Chains are proved certificate by certificate; configured names alone
// never make one.
TEST_F(Trust, ChainsAreBuiltTopFirstAndProved) {
    // Twelve "Deep CA" entries and a pair of CAs that name each other are added to the root and
    // the intermediate.
    TrustLines lines = TrustLines::cas();
    for (int i = 1; i <= 12; ++i)
        lines.addCA("Deep CA " + std::to_string(i), "deep" + std::to_string(i) + ".pem");
    lines.addCA("Loop CA A", "loopa.pem");
    lines.addCA("Loop CA B", "loopb.pem");
    load(lines);
    std::vector<std::string> deep10;
    // The expected chain of Deep CA 10 is Deep CA 1 through 10, top first.
    for (int i = 1; i <= 10; ++i) deep10.push_back("Deep CA " + std::to_string(i));
    struct Case {
        std::string cn;
        int err;
        std::vector<std::string> chain;
    };
    const std::vector<Case> cases = {
        {kRootCN, 0, {kRootCN}},
        {kInterCN, 0, {kRootCN, kInterCN}},
        {"Deep CA 10", 0, deep10},            // ten certificates: the most a chain holds
        {"Deep CA 11", ERR_CERT_ISSUER, {}},  // eleven do not fit
        {"Deep CA 12", ERR_CERT_ISSUER, {}},
        {"Loop CA A", ERR_CERT_ISSUER, {}},  // A under B under A: never a root
        {"Nobody", ERR_OCSP_UNKNOWN_CA, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cn);
        // A fresh Chain for each case, so that unwritten slots are caught by the marker checks.
        Chain chain;
        EXPECT_EQ(findCAChainForCN(chain.certs, &chain.count, c.cn.c_str()), c.err) << errorsText();
        EXPECT_EQ(chain.names(), c.chain);
        // Worked example: {root, intermediate} has size 2, so count must be 1. An empty chain must
        // leave count at 0, not at -1.
        EXPECT_EQ(chain.count, c.chain.empty() ? 0 : static_cast<int>(c.chain.size()) - 1);
        // Every slot past the chain, up to and including index TSRK_MAX_CA_CHAIN, must be null.
        for (size_t i = c.chain.size(); i <= TSRK_MAX_CA_CHAIN; ++i) EXPECT_EQ(chain.certs[i], nullptr) << i;
        clearErrors();
    }
    // A smaller array bounds the chain to what it holds.
    X509* small[2] = {reinterpret_cast<X509*>(0x1), reinterpret_cast<X509*>(0x1)};
    // Worked example: two slots with n = 1 cannot take the intermediate's two-certificate chain,
    // so the call fails and both slots are cleared.
    int n = 1;
    EXPECT_EQ(findCAChainForCN(small, &n, kInterCN), ERR_CERT_ISSUER);
    EXPECT_EQ(small[0], nullptr);
    EXPECT_EQ(small[1], nullptr);
    clearErrors();
}

TEST_F(Trust, ACANamedLikeTheIssuerWhoseKeyDidNotSignIsNotTrusted) {
    // The root's name on another key: the intermediate's chain cannot use it.
    load(TrustLines::cas().with("CA_CERT_1", "fakeroot.pem"));
    Chain chain;
    EXPECT_EQ(findCAChainForCN(chain.certs, &chain.count, kInterCN), ERR_CERT_ISSUER);
    EXPECT_TRUE(chain.names().empty());
    // The intermediate's name on another key is no CA of a signer of it.
    load(TrustLines::cas().with("CA_CERT_2", "otherca.pem"));
    CertPtr signer(pkiCert("signer2048.pem").release());
    X509* raw = nullptr;
    EXPECT_EQ(findCAForCertificate(&raw, signer.get()), ERR_CERT_ISSUER);
    EXPECT_EQ(raw, nullptr);
    clearErrors();
    // Listed before the real one, the impostor is passed over.
    TrustLines both = TrustLines::cas().with("CA_CERT_1", "fakeroot.pem");
    both.addCA(kRootCN, "rootca.pem");
    load(both);
    Chain proved;
    ASSERT_EQ(findCAChainForCN(proved.certs, &proved.count, kInterCN), 0) << errorsText();
    // The impostor root comes first in the configuration, yet the chain uses the real root listed
    // after it.
    EXPECT_TRUE(sameCert(proved.certs[0], "rootca.pem"));
    EXPECT_TRUE(sameCert(proved.certs[1], "interca.pem"));
}

TEST_F(Trust, TheChainOfACertificatesIssuerEndsWithTheCAThatSignedIt) {
    load(TrustLines::cas());
    CertPtr signer(pkiCert("signer1024.pem").release());
    Chain chain;
    char ca[100];
    // ca receives the name of the issuer of the signer's certificate, and the chain runs from the
    // root down to that issuer.
    ASSERT_EQ(tsrkFindCaChainForCert(signer.get(), chain.certs, &chain.count, ca, sizeof ca), 0) << errorsText();
    EXPECT_STREQ(ca, kInterCN);
    EXPECT_EQ(chain.names(), (std::vector<std::string>{kRootCN, kInterCN}));
    EXPECT_EQ(chain.count, 1);
    // Five bytes cannot hold the intermediate's name, so the call fails and no chain is handed
    // out.
    char tiny[5];
    Chain none;
    EXPECT_EQ(tsrkFindCaChainForCert(signer.get(), none.certs, &none.count, tiny, sizeof tiny), ERR_BUF_LEN);
    EXPECT_TRUE(none.names().empty());
    clearErrors();
}

// ---------------------------------------------------------------- responders

TEST_F(Trust, TheResponderCertificateIsTheLatestOrTheOneOfTheSerialGiven) {
    // Default URL on port 1 and no responder URLs: only lookups in the configuration happen, with
    // no request sent.
    load(TrustLines::full("http://127.0.0.1:1/", "", ""));
    // Responder 2 is identified by this key hash of ocsp2.pem.
    const std::string hash = tsrktest::keyHashOf("ocsp2.pem");
    struct Case {
        const char* cn;
        const char* hash;
        const char* serial;
        const char* expect;
    };
    const Case cases[] = {
        {kResponderCN, nullptr, nullptr, "ocsp.pem"},        // valid until 2199, the other until 2100
        {kResponderCN, nullptr, "5005", "ocsp-short.pem"},   // the serial of the first file
        {kResponderCN, nullptr, "5001", "ocsp.pem"},
        {kResponderCN, nullptr, "999", "ocsp.pem"},          // an unknown serial: the latest
        {nullptr, hash.c_str(), nullptr, "ocsp2.pem"},
        {"Nobody", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // The trace names the case by its common name, or "hash", and by its serial or "-".
        SCOPED_TRACE(std::string(c.cn ? c.cn : "hash") + " " + (c.serial ? c.serial : "-"));
        // Marker: every case must write the output, with nullptr when nothing matches.
        X509* raw = reinterpret_cast<X509*>(0x1);
        // Even a name that matches nothing returns 0; only the output tells the cases apart.
        EXPECT_EQ(findResponder(&raw, c.cn, c.hash, c.serial), 0) << errorsText();
        CertPtr cert(raw);
        if (c.expect) EXPECT_TRUE(sameCert(cert.get(), c.expect));
        else EXPECT_EQ(raw, nullptr);
    }
    // Certificate by number: 0 the first file, 1 the next, then none.
    const char* byIndex[] = {"ocsp-short.pem", "ocsp.pem", nullptr};
    for (int n = 0; n < 3; ++n) {
        X509* raw = nullptr;
        EXPECT_EQ(findResponderByCNAndHashAndIndex(&raw, kResponderCN, nullptr, n), 0);
        CertPtr cert(raw);
        if (byIndex[n]) EXPECT_TRUE(sameCert(cert.get(), byIndex[n])) << n;
        else EXPECT_EQ(raw, nullptr);
    }
    char ca[100];
    // Looked up by key hash alone, the responder's CA is the intermediate.
    EXPECT_EQ(findResponderCA(ca, sizeof ca, nullptr, hash.c_str()), 0);
    EXPECT_STREQ(ca, kInterCN);
    // Ten bytes are too few for the intermediate's name, so the call fails with ERR_BUF_LEN and
    // leaves ca empty.
    EXPECT_EQ(findResponderCA(ca, 10, kResponderCN, nullptr), ERR_BUF_LEN);
    EXPECT_STREQ(ca, "");
    // An unknown responder name gives ERR_OCSP_NOT_TRUSTED.
    EXPECT_EQ(findResponderCA(ca, sizeof ca, "Nobody", nullptr), ERR_OCSP_NOT_TRUSTED);
    int idx = -1;
    // Looked up by CA name alone, the intermediate's responder is at index 1.
    EXPECT_EQ(findResponderIndex(&idx, nullptr, nullptr, kInterCN), 0);
    EXPECT_EQ(idx, 1);
    load(TrustLines::cas());
    // With only CA lines loaded, a responder lookup fails with ERR_CONF_LINE.
    EXPECT_EQ(findResponderIndex(&idx, kResponderCN, nullptr, nullptr), ERR_CONF_LINE);
    clearErrors();
}

TEST_F(Trust, AResponsesResponderIdLeadsToItsConfiguredCAAndChain) {
    // Responder 2 is configured by the key hash of ocsp.pem here, so that
    // the PKI's by-key response names it.
    const std::string hash = tsrktest::keyHashOf("ocsp.pem");
    // Overrides responder 2's key hash.
    load(TrustLines::full("http://127.0.0.1:1/", "", "").with("TESSARK_OCSP_RESPONDER_CERT_2_HASH", hash));
    struct Case {
        const char* response;
        int type;
        std::string id;
    };
    const Case cases[] = {
        {"ocsp-good.der", RESPID_NAME_TYPE, kResponderCN},
        {"ocsp-good-keyid.der", RESPID_KEY_TYPE, hash},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        tsrktest::RespPtr resp = tsrktest::decodeResponse(tsrktest::pkiFile(c.response));
        ASSERT_TRUE(resp);
        Chain chain;
        int type = 0;
        char cn[200], ca[100];
        // Fills in the responder ID type, the responder's name or key hash, its CA's name, and the
        // chain down to that CA.
        ASSERT_EQ(tsrkFindOcspCnCaAndCerts(resp.get(), &type, chain.certs, &chain.count, cn, sizeof cn, ca, sizeof ca), 0)
            << errorsText();
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(cn, c.id);
        EXPECT_STREQ(ca, kInterCN);
        EXPECT_EQ(chain.names(), (std::vector<std::string>{kRootCN, kInterCN}));
        // A name buffer too small for the responder's name or hash.
        Chain none;
        char small[8];
        // Eight bytes are too few for both the responder's name and the hash, so no chain is
        // handed out.
        EXPECT_EQ(tsrkFindOcspCnCaAndCerts(resp.get(), &type, none.certs, &none.count, small, sizeof small, ca, sizeof ca),
                  ERR_BUF_LEN);
        EXPECT_TRUE(none.names().empty());
        clearErrors();
    }
}

TEST_F(Trust, AMissingResponderFileIsNoCertificateButAnUnreadableOneIsAnError) {
    const std::string notACert = dir_.file("junk.pem");
    writeFile(notACert, "junk\n");
    // The first responder file does not exist, and the second holds no certificate.
    load(TrustLines::full("http://127.0.0.1:1/", "", "")
             .with("TESSARK_OCSP_RESPONDER_CERT_1", "gone.pem")
             .with("TESSARK_OCSP_RESPONDER_CERT_1_1", notACert));
    X509* raw = reinterpret_cast<X509*>(0x1);
    // A missing file reads as no certificate at index 0: the call returns 0 with a null output.
    EXPECT_EQ(findResponderByCNAndHashAndIndex(&raw, kResponderCN, nullptr, 0), 0);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(findResponderByCNAndHashAndIndex(&raw, kResponderCN, nullptr, 1), ERR_CERT_READ);
    EXPECT_EQ(raw, nullptr);
    // findResponder reports the unreadable second file with ERR_CERT_READ instead of passing over
    // it.
    EXPECT_EQ(findResponder(&raw, kResponderCN, nullptr, nullptr), ERR_CERT_READ);
    EXPECT_EQ(raw, nullptr);
    clearErrors();
}

TEST_F(Trust, TheOcspUrlIsTheCAsOwnOrTheDefault) {
    CertPtr inter(pkiCert("interca.pem").release());
    // The intermediate's issuer name in the slash form that findCN reads.
    const std::string interDN = "C=XX/O=Tessark Test/CN=" + std::string(kInterCN);
    struct Case {
        const char* what;
        TrustLines lines;
        const char* dn;
        int err;
        const char* url;
    };
    // full takes the default URL, responder 1's own URL and responder 2's own URL, as the cases
    // show: the intermediate's DN selects "by-name" and other DNs fall back to "default".
    const TrustLines base = TrustLines::full("http://default/", "http://by-name/", "http://by-key/");
    const Case cases[] = {
        {"the CA's own", base, interDN.c_str(), 0, "http://by-name/"},
        {"another CA", base, "C=XX/O=Other/CN=Other CA", 0, "http://default/"},
        {"no issuer", base, nullptr, 0, "http://default/"},
        {"no CN in the issuer", base, "C=XX/O=Other", 0, "http://default/"},
        {"the CA without its own", base.without("TESSARK_OCSP_RESPONDER_CERT_1_URL"), interDN.c_str(), 0,
         "http://default/"},
        {"no default, another CA", base.without("TESSARK_OCSP_URL"), "C=XX/CN=Other CA", ERR_OCSP_UNKNOWN_CA,
         nullptr},
        {"no responders", TrustLines::cas().with("TESSARK_OCSP_URL", "http://default/"), interDN.c_str(), 0,
         "http://default/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.lines);
        // A non-null start value, so the test can see that the call writes the output, nullptr in
        // the error case.
        const char* url = "unset";
        EXPECT_EQ(tsrkSelectOcspUrl(c.dn, &url), c.err);
        if (c.url) EXPECT_STREQ(url, c.url);
        else EXPECT_EQ(url, nullptr);
        clearErrors();
    }
    // A null output pointer is refused even when the DN is null.
    EXPECT_EQ(tsrkSelectOcspUrl(nullptr, nullptr), ERR_NULL_PARAM);
    clearErrors();
}

// ---------------------------------------------------------------- confirmations

// Responders of the intermediate CA for the whole suite: one identified by
// name (ocsp.pem), one by key hash (ocsp2.pem).
class TrustOcsp : public Trust {
protected:
    static void SetUpTestSuite() {
        // Without the PKI nothing is started. SetUp first lets Trust::SetUp skip the test, and
        // only then asserts that both responders run.
        if (tsrktest::pkiDir().empty()) return;
        byName_ = new tsrktest::OcspResponder(tsrktest::pkiResponderOptions());
        byKey_ = new tsrktest::OcspResponder(
            tsrktest::pkiResponderOptions(true, pkiPath("ocsp2.pem"), pkiPath("ocsp2.key")));
    }
    static void TearDownTestSuite() {
        delete byName_;
        delete byKey_;
        byName_ = byKey_ = nullptr;
    }
    void SetUp() override {
        Trust::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(byName_ && byName_->ok()) << (byName_ ? byName_->error() : "");
        ASSERT_TRUE(byKey_ && byKey_->ok()) << (byKey_ ? byKey_->error() : "");
    }
    // A URL where nothing answers.
    static std::string dead() { return "http://127.0.0.1:" + std::to_string(tsrktest::freeLoopbackPort()) + "/"; }

    // Writes the container and reads it back.
    DocPtr writeAndRead(SignedDoc* doc, const std::string& file) {
        // EXPECT rather than ASSERT so that a DocPtr is still returned. It may be null, so callers
        // assert on it.
        EXPECT_EQ(createSignedDoc(doc, nullptr, file.c_str()), 0) << errorsText();
        SignedDoc* raw = nullptr;
        EXPECT_EQ(tsrkSaxReadSignedDocFromFile(&raw, file.c_str(), 0, 1 << 20), 0) << errorsText();
        return DocPtr(raw);
    }

    // The signature holds no confirmation and nothing of a responder's.
    static void expectNoConfirmation(SignedDoc* doc, SignatureInfo* sig) {
        EXPECT_EQ(sig->pNotary, nullptr);
        EXPECT_EQ(getCountOfNotaryInfos(doc), 0);
        EXPECT_EQ(tsrkSigInfo_GetOCSPRespondersCert(sig), nullptr);
        EXPECT_EQ(tsrkSigInfo_GetCertIDOfType(sig, CERT_TYPE_RESPONDER), nullptr);
    }

    static tsrktest::OcspResponder* byName_;
    static tsrktest::OcspResponder* byKey_;
};
tsrktest::OcspResponder* TrustOcsp::byName_ = nullptr;
tsrktest::OcspResponder* TrustOcsp::byKey_ = nullptr;

TEST_F(TrustOcsp, AConfirmationFromTheConfiguredResponderVerifiesAfterWritingAndReading) {
    struct Case {
        const char* what;
        TrustLines lines;
        const char* responderCert;
    };
    // As the lookups above show, the configuration's first responder file is ocsp-short.pem and
    // the next one is ocsp.pem.
    const std::vector<Case> cases = {
        {"by name, the CA's own URL", TrustLines::full(dead(), byName_->url(), ""), "ocsp-short.pem"},
        {"by name, the default URL", TrustLines::full(byName_->url(), "", ""), "ocsp-short.pem"},
        {"by key hash, the CA's own URL", TrustLines::full(dead(), byKey_->url(), ""), "ocsp2.pem"},
        // The first certificate of the responder is another key's: the
        // second one verifies, and nothing of the first attempt is left.
        {"the second certificate verifies",
         TrustLines::full(dead(), byName_->url(), "").with("TESSARK_OCSP_RESPONDER_CERT_1", "ocsp-impostor.pem"),
         "ocsp.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.lines);
        DocPtr doc = signedDoc();
        SignatureInfo* sig = doc->pSignatures[0];
        ASSERT_EQ(notarizeSignature(doc.get(), sig), 0) << errorsText();
        // A success leaves no error pending, even in the last case, where the first certificate
        // failed before the second verified.
        EXPECT_EQ(getErrorInfo(), nullptr) << "errors left: " << errorsText();
        ASSERT_NE(sig->pNotary, nullptr);
        EXPECT_TRUE(sameCert(tsrkSigInfo_GetOCSPRespondersCert(sig), c.responderCert));
        // Verified once in memory, and again after the write and read.
        EXPECT_EQ(verifySignatureAndNotary(doc.get(), sig, nullptr), 0) << errorsText();
        const std::string file = dir_.file("confirmed.tsrk");
        DocPtr back = writeAndRead(doc.get(), file);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->nSignatures, 1);
        EXPECT_EQ(verifySignatureAndNotary(back.get(), back->pSignatures[0], file.c_str()), 0) << errorsText();
    }
}

TEST_F(TrustOcsp, EveryFormatVersionIsConfirmedAndVerifiedFromTheConfiguration) {
    // The default URL is dead, so every confirmation goes to responder 1's own URL.
    load(TrustLines::full(dead(), byName_->url(), ""));
    for (const char* version : {"1.0", "1.1", "1.2", "1.3"}) {
        SCOPED_TRACE(version);
        DocPtr doc = signedDoc("signer2048", version);
        ASSERT_EQ(notarizeSignature(doc.get(), doc->pSignatures[0]), 0) << errorsText();
        const std::string file = dir_.file(std::string("v") + version + ".tsrk");
        DocPtr back = writeAndRead(doc.get(), file);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->nSignatures, 1);
        EXPECT_EQ(verifySignatureAndNotary(back.get(), back->pSignatures[0], file.c_str()), 0) << errorsText();
    }
}

TEST_F(TrustOcsp, AConfirmationThatDoesNotVerifyIsTakenOutOfTheSignatureAgain) {
    // A responder signing with the expired certificate, started for this test only.
    tsrktest::OcspResponder expired(tsrktest::pkiResponderOptions(false, pkiPath("ocspexp.pem"), pkiPath("ocspexp.key")));
    ASSERT_TRUE(expired.ok()) << expired.error();
    const TrustLines base = TrustLines::full(dead(), byName_->url(), "");
    struct Case {
        const char* what;
        TrustLines lines;
        int err;
    };
    const std::vector<Case> cases = {
        {"another key's certificate only",
         base.with("TESSARK_OCSP_RESPONDER_CERT_1", "ocsp-impostor.pem").without("TESSARK_OCSP_RESPONDER_CERT_1_1"),
         ERR_OCSP_RESP_NOT_TRUSTED},
        {"no certificate configured",
         base.without("TESSARK_OCSP_RESPONDER_CERT_1").without("TESSARK_OCSP_RESPONDER_CERT_1_1"),
         ERR_OCSP_NOT_TRUSTED},
        {"the responder not configured", base.with("TESSARK_OCSP_RESPONDER_CERT_1_CN", "Somebody Else"),
         ERR_OCSP_NOT_TRUSTED},
        {"the responder's CA not configured",
         base.with("TESSARK_OCSP_RESPONDER_CERT_1_CA", "Nobody CA").with("TESSARK_OCSP_URL", byName_->url()),
         ERR_OCSP_UNKNOWN_CA},
        {"the responder's certificate expired before it answered",
         base.with("TESSARK_OCSP_RESPONDER_CERT_1_CN", "Tessark Test OCSP Expired")
             .with("TESSARK_OCSP_RESPONDER_CERT_1", "ocspexp.pem")
             .without("TESSARK_OCSP_RESPONDER_CERT_1_1")
             .with("TESSARK_OCSP_RESPONDER_CERT_1_URL", expired.url()),
         ERR_CERT_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.lines);
        DocPtr doc = signedDoc();
        SignatureInfo* sig = doc->pSignatures[0];
        // Each failure must return its own code and leave neither a notary nor a responder
        // certificate behind.
        EXPECT_EQ(notarizeSignature(doc.get(), sig), c.err) << errorsText();
        expectNoConfirmation(doc.get(), sig);
        // What is written holds no confirmation either.
        DocPtr back = writeAndRead(doc.get(), dir_.file("unconfirmed.tsrk"));
        ASSERT_TRUE(back);
        EXPECT_EQ(getCountOfNotaryInfos(back.get()), 0);
        clearErrors();
    }
}

TEST_F(TrustOcsp, TokenProxyAndUrlSettingsMustBeComplete) {
    const TrustLines base = TrustLines::full(dead(), byName_->url(), "");
    struct Case {
        const char* what;
        TrustLines lines;
        int err;
    };
    // Each case leaves out or half-sets one setting. The confirmation must fail with that case's
    // code before a responder answers.
    const std::vector<Case> cases = {
        {"USE_PROXY absent without a proxy", base.without("USE_PROXY"), ERR_WRONG_URL_OR_PROXY},
        {"a proxy host without a port", base.with("USE_PROXY", "true").with("TESSARK_PROXY_HOST", "127.0.0.1"),
         ERR_WRONG_URL_OR_PROXY},
        {"SIGN_OCSP absent without a token", base.without("SIGN_OCSP"), ERR_OCSP_PKCS12_NO_FILE},
        {"no URL at all", TrustLines::full("", "", ""), ERR_OCSP_UNKNOWN_CA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.lines);
        DocPtr doc = signedDoc();
        EXPECT_EQ(notarizeSignature(doc.get(), doc->pSignatures[0]), c.err) << errorsText();
        expectNoConfirmation(doc.get(), doc->pSignatures[0]);
        clearErrors();
    }
    load(base);
    // A null document and a null signature are refused with ERR_NULL_PARAM.
    EXPECT_EQ(notarizeSignature(nullptr, nullptr), ERR_NULL_PARAM);
    clearErrors();
}

TEST_F(TrustOcsp, RequestsGoThroughTheConfiguredProxy) {
    tsrktest::TinyProxy proxy;
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    const TrustLines viaProxy = TrustLines::full(dead(), byName_->url(), "")
                                    .with("USE_PROXY", "TRUE")
                                    .with("TESSARK_PROXY_HOST", proxy.host())
                                    .with("TESSARK_PROXY_PORT", proxy.portText());
    load(viaProxy);
    DocPtr doc = signedDoc();
    ASSERT_EQ(notarizeSignature(doc.get(), doc->pSignatures[0]), 0) << errorsText();
    EXPECT_EQ(verifySignatureAndNotary(doc.get(), doc->pSignatures[0], nullptr), 0) << errorsText();
    // With the proxy's port changed the same responder is out of reach: the
    // request went through the proxy.
    load(viaProxy.with("TESSARK_PROXY_PORT", std::to_string(tsrktest::freeLoopbackPort())));
    DocPtr again = signedDoc();
    EXPECT_NE(notarizeSignature(again.get(), again->pSignatures[0]), 0);
    expectNoConfirmation(again.get(), again->pSignatures[0]);
    clearErrors();
}

TEST_F(TrustOcsp, RequestsAreSignedWithTheConfiguredPkcs12Token) {
    const TrustLines signing = TrustLines::full(dead(), byName_->url(), "")
                                   .with("SIGN_OCSP", "TRUE")
                                   .with("TESSARK_PKCS_FILE", pkiPath("signer2048.p12"))
                                   .with("TESSARK_PKCS_PASSWD", tsrktest::kPkiPassword);
    load(signing);
    DocPtr doc = signedDoc();
    ASSERT_EQ(notarizeSignature(doc.get(), doc->pSignatures[0]), 0) << errorsText();

    // What goes out: a request signed by the token's certificate, with the
    // caller's address in the From header.
    tsrktest::ScriptedHttpServer server(
        tsrktest::ScriptedReply::send(tsrktest::httpReply(500, "Internal Server Error", "")));
    load(signing.with("TESSARK_OCSP_RESPONDER_CERT_1_URL", server.url("/ocsp")));
    DocPtr other = signedDoc();
    EXPECT_NE(notarizeSignatureWithIp(other.get(), other->pSignatures[0], 0x0A000001UL), 0);
    expectNoConfirmation(other.get(), other->pSignatures[0]);
    ASSERT_TRUE(server.waitForRequests(1, 10000));
    const std::string request = server.requests().at(0);
    EXPECT_NE(request.find("From: 10.0.0.1\r\n"), std::string::npos) << request.substr(0, 300);
    // The DER request body starts after the blank line that ends the headers.
    const size_t body = request.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(request.data() + body + 4);
    tsrktest::ReqPtr req(d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(request.size() - body - 4)));
    ASSERT_TRUE(req);
    ASSERT_EQ(OCSP_request_is_signed(req.get()), 1);
    CertPtr tokenCert(pkiCert("signer2048.pem").release());
    STACK_OF(X509)* signers = sk_X509_new_null();
    sk_X509_push(signers, tokenCert.get());
    X509_STORE* store = X509_STORE_new();
    // OCSP_NOINTERN ignores certificates carried in the request, OCSP_TRUSTOTHER trusts the
    // supplied signer, and OCSP_NOVERIFY skips chain building. Only the signature against the
    // token's certificate is checked.
    EXPECT_EQ(OCSP_request_verify(req.get(), signers, store, OCSP_NOINTERN | OCSP_TRUSTOTHER | OCSP_NOVERIFY), 1);
    X509_STORE_free(store);
    // Frees only the stack; tokenCert still owns the certificate.
    sk_X509_free(signers);

    // A token that cannot be opened stops the request.
    load(signing.with("TESSARK_PKCS_PASSWD", "wrong"));
    DocPtr third = signedDoc();
    // A wrong token password makes the confirmation fail with no trace left in the signature.
    EXPECT_NE(notarizeSignature(third.get(), third->pSignatures[0]), 0);
    expectNoConfirmation(third.get(), third->pSignatures[0]);
    clearErrors();
}

// ---------------------------------------------------------------- verification

TEST_F(TrustOcsp, SignaturesAndConfirmationsFailWhereTheConfigurationDoesNotBearThemOut) {
    const TrustLines base = TrustLines::full(dead(), byName_->url(), "");
    load(base);
    DocPtr doc = signedDoc();
    SignatureInfo* sig = doc->pSignatures[0];
    // Before any confirmation, verification fails with ERR_NO_OCSP.
    EXPECT_EQ(verifySignatureAndNotary(doc.get(), sig, nullptr), ERR_NO_OCSP);
    clearErrors();
    ASSERT_EQ(notarizeSignature(doc.get(), sig), 0) << errorsText();
    struct Case {
        const char* what;
        TrustLines lines;
        int err;
    };
    const std::vector<Case> cases = {
        {"the signer's CA named on another key", base.with("CA_CERT_2", "otherca.pem"), ERR_CERT_ISSUER},
        {"the signer's CA not configured", base.with("CA_CERT_2_CN", "Someone Else"), ERR_OCSP_UNKNOWN_CA},
        // The signature carries ocsp-short.pem, which is no longer configured.
        {"the carried responder certificate not configured",
         base.with("TESSARK_OCSP_RESPONDER_CERT_1", "ocsp.pem").without("TESSARK_OCSP_RESPONDER_CERT_1_1"),
         ERR_WRONG_CERT},
        {"the responder not configured", base.with("TESSARK_OCSP_RESPONDER_CERT_1_CN", "Someone Else"),
         ERR_OCSP_NOT_TRUSTED},
        {"the responder's CA chain broken", base.with("CA_CERT_1", "fakeroot.pem"), ERR_OCSP_NOT_TRUSTED},
    };
    // The signature was confirmed once under the base configuration. Only the loaded configuration
    // changes between the cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.lines);
        EXPECT_EQ(verifySignatureAndNotary(doc.get(), sig, nullptr), c.err) << errorsText();
        clearErrors();
    }
    load(base);
    // Reloading the base configuration verifies again, so each failure above came from the
    // configuration alone.
    EXPECT_EQ(verifySignatureAndNotary(doc.get(), sig, nullptr), 0) << errorsText();
    // verifyNotary refuses a null third argument, while verifySignatureAndNotary above accepts
    // one.
    EXPECT_EQ(verifyNotary(doc.get(), sig, nullptr), ERR_NULL_PARAM);
    clearErrors();
}

// The time checks of the lower-level verification hold here too.
TEST_F(TrustOcsp, TheSignerAndResponderCertificatesMustBeValidAtTheirTimes) {
    const TrustLines base = TrustLines::full(dead(), byName_->url(), "");
    load(base);
    // Signed now with a certificate that expired in 2001.
    DocPtr late = signedDoc("expired");
    // getConfirmation fetches a confirmation from the given URL without the configuration's
    // checks. The expired signer is caught only by the verification after it.
    ASSERT_EQ(getConfirmation(late.get(), late->pSignatures[0], nullptr, nullptr, nullptr, nullptr,
                              byName_->url().c_str(), nullptr, nullptr),
              0)
        << errorsText();
    EXPECT_EQ(verifySignatureAndNotary(late.get(), late->pSignatures[0], nullptr), ERR_CERT_INVALID);
    clearErrors();

    // Confirmed by a responder whose certificate expired long before: the
    // confirmation is stored unverified with the lower-level call.
    tsrktest::OcspResponder expired(tsrktest::pkiResponderOptions(false, pkiPath("ocspexp.pem"), pkiPath("ocspexp.key")));
    ASSERT_TRUE(expired.ok()) << expired.error();
    load(base.with("TESSARK_OCSP_RESPONDER_CERT_1_CN", "Tessark Test OCSP Expired")
             .with("TESSARK_OCSP_RESPONDER_CERT_1", "ocspexp.pem")
             .without("TESSARK_OCSP_RESPONDER_CERT_1_1"));
    DocPtr doc = signedDoc();
    SignatureInfo* sig = doc->pSignatures[0];
    ASSERT_EQ(getConfirmation(doc.get(), sig, nullptr, nullptr, nullptr, nullptr, expired.url().c_str(), nullptr,
                              nullptr),
              0)
        << errorsText();
    CertPtr exp(pkiCert("ocspexp.pem").release());
    // The expired responder's certificate is attached to the stored confirmation.
    ASSERT_EQ(addNotaryInfoCert(doc.get(), sig->pNotary, exp.get()), 0) << errorsText();
    // If the signature keeps this very pointer, ownership passes to it and the smart pointer lets
    // go. Otherwise the test still frees its own copy.
    if (tsrkSigInfo_GetOCSPRespondersCert(sig) == exp.get()) exp.release();
    // The notary digest is computed once the certificate is attached, before verification.
    ASSERT_EQ(calcNotaryDigest(doc.get(), sig->pNotary), 0);
    EXPECT_EQ(verifySignatureAndNotary(doc.get(), sig, nullptr), ERR_CERT_INVALID) << errorsText();
    clearErrors();
}

// A responder answers only for the CA it is configured with: one that
// says "good" about a certificate of another CA proves nothing about it.
TEST_F(TrustOcsp, AResponderIsTrustedOnlyForItsOwnCA) {
    // A responder signing with the intermediate CA's responder key that
    // answers for Other CA's certificates.
    const std::string index = dir_.file("rogue-index.txt");
    // An index with one valid entry, for a certificate of Other CA.
    writeFile(index, "V\t21991231235959Z\t\t138C\tunknown\t/C=XX/O=Other/CN=Other OCSP\n");
    tsrktest::OcspResponderOptions o = tsrktest::pkiResponderOptions();
    // The default responder options, with Other CA's index and CA file.
    o.index = index;
    o.ca = pkiPath("otherca.pem");
    tsrktest::OcspResponder rogue(o);
    ASSERT_TRUE(rogue.ok()) << rogue.error();
    // The rogue responder is the default URL, and the real responder stays as responder 1's own
    // URL for the intermediate.
    TrustLines lines = TrustLines::full(rogue.url(), byName_->url(), "");
    lines.addCA("Other CA", "otherca.pem");
    load(lines);
    // ocspother.pem is issued by Other CA, so only the default URL, and with it the rogue
    // responder, applies.
    DocPtr doc = signedDoc("ocspother");
    SignatureInfo* sig = doc->pSignatures[0];
    EXPECT_EQ(notarizeSignature(doc.get(), sig), ERR_OCSP_NOT_TRUSTED) << errorsText();
    expectNoConfirmation(doc.get(), sig);
    CertPtr other(pkiCert("ocspother.pem").release());
    // Checking the certificate directly gives the same refusal.
    EXPECT_EQ(tsrkVerifyCertByOCSP(other.get(), nullptr), ERR_OCSP_NOT_TRUSTED);
    clearErrors();

    // Stored without the configuration's checks, it does not verify either.
    ASSERT_EQ(getConfirmation(doc.get(), sig, nullptr, nullptr, nullptr, nullptr, rogue.url().c_str(), nullptr,
                              nullptr),
              0)
        << errorsText();
    CertPtr responder(pkiCert("ocsp.pem").release());
    ASSERT_EQ(addNotaryInfoCert(doc.get(), sig->pNotary, responder.get()), 0) << errorsText();
    if (tsrkSigInfo_GetOCSPRespondersCert(sig) == responder.get()) responder.release();
    ASSERT_EQ(calcNotaryDigest(doc.get(), sig->pNotary), 0);
    EXPECT_EQ(verifySignatureAndNotary(doc.get(), sig, nullptr), ERR_OCSP_NOT_TRUSTED) << errorsText();
    // Configured for Other CA as well, the same responder is trusted for it.
    load(lines.with("TESSARK_OCSP_RESPONDER_CERTS", "3")
             .with("TESSARK_OCSP_RESPONDER_CERT_3_CN", kResponderCN)
             .with("TESSARK_OCSP_RESPONDER_CERT_3_CA", "Other CA"));
    EXPECT_EQ(verifySignatureAndNotary(doc.get(), sig, nullptr), 0) << errorsText();
    clearErrors();
}

// ---------------------------------------------------------------- certificates

TEST_F(TrustOcsp, AnyCertificateIsCheckedWithTheConfiguredResponder) {
    const TrustLines base = TrustLines::full(dead(), byName_->url(), "");
    struct Case {
        const char* what;
        TrustLines lines;
        const char* cert;
        int err;
    };
    const std::vector<Case> cases = {
        {"good", base, "signer2048.pem", 0},
        {"good, by key hash", base.with("TESSARK_OCSP_RESPONDER_CERT_1_URL", byKey_->url()), "signer4096.pem", 0},
        {"good, with a signed request",
         base.with("SIGN_OCSP", "TRUE")
             .with("TESSARK_PKCS_FILE", pkiPath("signer1024.p12"))
             .with("TESSARK_PKCS_PASSWD", tsrktest::kPkiPassword),
         "signer1024.pem", 0},
        {"revoked", base, "revoked.pem", ERR_OCSP_CERT_REVOKED},
        {"unknown", base, "unknown.pem", ERR_OCSP_CERT_UNKNOWN},
        {"a token without its password",
         base.with("SIGN_OCSP", "TRUE").with("TESSARK_PKCS_FILE", pkiPath("signer1024.p12")), "signer1024.pem",
         ERR_OCSP_PKCS12_NO_PASSWD},
        {"another key's responder certificate only",
         base.with("TESSARK_OCSP_RESPONDER_CERT_1", "ocsp-impostor.pem").without("TESSARK_OCSP_RESPONDER_CERT_1_1"),
         "signer2048.pem", ERR_OCSP_WRONG_RESPID},
        {"no responder certificate",
         base.without("TESSARK_OCSP_RESPONDER_CERT_1").without("TESSARK_OCSP_RESPONDER_CERT_1_1"), "signer2048.pem",
         ERR_OCSP_NOT_TRUSTED},
        {"a certificate of a CA not configured", base, "ocspother.pem", ERR_OCSP_UNKNOWN_CA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.lines);
        CertPtr cert(pkiCert(c.cert).release());
        // Marker: the output must be written on success and left unwritten or nulled on failure.
        // The next line maps an untouched marker back to null.
        OCSP_RESPONSE* raw = reinterpret_cast<OCSP_RESPONSE*>(0x1);
        EXPECT_EQ(tsrkVerifyCertByOCSP(cert.get(), &raw), c.err) << errorsText();
        tsrktest::RespPtr resp(raw == reinterpret_cast<OCSP_RESPONSE*>(0x1) ? nullptr : raw);
        // A response is handed out only when the certificate's check succeeded.
        EXPECT_EQ(resp != nullptr, c.err == 0) << "a response is handed out only when it verified";
        if (c.err == 0) {
            EXPECT_EQ(getErrorInfo(), nullptr);
        }
        clearErrors();
    }
    load(base);
    // A null certificate is refused with ERR_NULL_PARAM.
    EXPECT_EQ(tsrkVerifyCertByOCSP(nullptr, nullptr), ERR_NULL_PARAM);
    CertPtr good(pkiCert("signer2048.pem").release());
    // The variant with a caller address also accepts a null response output.
    EXPECT_EQ(tsrkVerifyCertByOCSPWithIp(good.get(), nullptr, 0x7F000001UL), 0) << errorsText();
    clearErrors();
}

}  // namespace
