// signDocument on a real SoftHSM2 token with nothing but a configuration
// file: card signature, confirmation by the configured responder, write,
// read, and verification against the configuration.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "TestModel.h"
#include "TestPki.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "TestTokens.h"
#include "TrustConfig.h"

namespace {

using tsrktest::DocPtr;
using tsrktest::TempDir;
using tsrktest::TrustLines;
using tsrktest::writeFile;

// Drains every pending error into one string of "code assertion; " pairs, with an empty assertion
// when it is null, and clears them. When it is streamed after an assertion, gtest builds that
// message only on failure, so after a success the errors stay pending until an explicit
// clearErrors.
std::string errorsText() {
    std::string out;
    while (ErrorInfo* e = getErrorInfo())
        out += std::to_string(e->code) + " " + (e->assertion ? e->assertion : "") + "; ";
    clearErrors();
    return out;
}

// Each test gets a fresh configuration sandbox and a running OCSP responder built from the test
// PKI's options. Set-up stops early when the PKI or the tokens are unavailable, and slots_ maps
// token names to their slot numbers.
class CardTrust : public ::testing::Test {
protected:
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        TSRK_REQUIRE_TEST_TOKENS();
        sandbox_.reset(new tsrktest::ConfigSandbox());
        responder_.reset(new tsrktest::OcspResponder(tsrktest::pkiResponderOptions()));
        ASSERT_TRUE(responder_->ok()) << responder_->error();
        slots_ = tsrktest::tokenSlots();
        clearErrors();
    }
    void TearDown() override {
        responder_.reset();
        sandbox_.reset();
    }

    void load(const TrustLines& lines) {
        const std::string path = dir_.file("trust.conf");
        writeFile(path, lines.text());
        // Drops whatever store is in place before initialising from the new file, so a test can
        // switch to another configuration part-way through.
        cleanupConfigStore(nullptr);
        ASSERT_EQ(initConfigStore(path.c_str()), 0);
    }
    // Full configuration with no default URL, so only responder 1's own URL (this responder) is
    // used. Driver 1 is the token module, and the signature slot is the named token's; slots_.at
    // throws for a name the map lacks.
    TrustLines lines(const std::string& token) {
        return TrustLines::full("", responder_->url(), "")
            .with("TESSARK_DRIVER_1_FILE", tsrktest::tokenModule())
            .with("TESSARK_SIGNATURE_SLOT", std::to_string(slots_.at(token)));
    }
    // Builds a version 1.3 container with one embedded data file and no signature.
    DocPtr unsignedDoc() {
        DocPtr doc = tsrktest::newDoc("1.3");
        const std::string path = dir_.file("doc.txt");
        writeFile(path, "signed on the card, confirmed and verified from the configuration\n");
        DataFile* df = nullptr;
        EXPECT_EQ(DataFile_new(&df, doc.get(), nullptr, path.c_str(), CONTENT_EMBEDDED_BASE64, "text/plain", 0,
                               nullptr, 0, nullptr, nullptr),
                  0);
        // The data file's size and SHA1 digest are in place before signDocument is called.
        EXPECT_EQ(calculateDataFileSizeAndDigest(doc.get(), df->szId, path.c_str(), DIGEST_SHA1), 0);
        return doc;
    }

    std::unique_ptr<tsrktest::ConfigSandbox> sandbox_;
    std::unique_ptr<tsrktest::OcspResponder> responder_;
    std::map<std::string, int> slots_;
    TempDir dir_;
};

TEST_F(CardTrust, SignedOnTheTokenConfirmedWrittenReadAndVerifiedFromTheConfiguration) {
    load(lines("signer2048"));
    DocPtr doc = unsignedDoc();
    SignatureInfo* sig = nullptr;
    // The role and the city hold & and <, which the write and the read below must bring back
    // unchanged.
    ASSERT_EQ(signDocument(doc.get(), &sig, tsrktest::tokenPin().c_str(), "Director & <Chair>", "Rock & Roll", nullptr,
                           "10111", "XX"),
              0)
        << errorsText();
    ASSERT_NE(sig, nullptr);
    // A success leaves no error pending.
    EXPECT_EQ(getErrorInfo(), nullptr);
    ASSERT_EQ(doc->nSignatures, 1);
    EXPECT_EQ(doc->pSignatures[0], sig);
    ASSERT_NE(sig->pNotary, nullptr);
    // One doc info, for the container's one data file.
    EXPECT_EQ(getCountOfDocInfos(sig), 1);

    const std::string file = dir_.file("card.tsrk");
    ASSERT_EQ(createSignedDoc(doc.get(), nullptr, file.c_str()), 0) << errorsText();
    SignedDoc* raw = nullptr;
    ASSERT_EQ(tsrkSaxReadSignedDocFromFile(&raw, file.c_str(), 0, 1 << 20), 0) << errorsText();
    DocPtr back(raw);
    ASSERT_EQ(back->nSignatures, 1);
    SignatureInfo* read = back->pSignatures[0];
    // The read-back container is verified with its file path, against the same configuration.
    EXPECT_EQ(verifySignatureAndNotary(back.get(), read, file.c_str()), 0) << errorsText();
    ASSERT_EQ(getCountOfSignerRoles(read, 0), 1);
    EXPECT_STREQ(getSignerRole(read, 0, 0), "Director & <Chair>");
    EXPECT_STREQ(read->sigProdPlace.szCity, "Rock & Roll");
    EXPECT_STREQ(read->sigProdPlace.szPostalCode, "10111");
}

TEST_F(CardTrust, ACardFailureLeavesNoSignatureAndAFailedConfirmationNoConfirmation) {
    load(lines("wrongpin"));
    DocPtr doc = unsignedDoc();
    // A non-null marker: a failed signing must overwrite it with nullptr, not leave it as it was.
    SignatureInfo* sig = reinterpret_cast<SignatureInfo*>(0x1);
    EXPECT_EQ(signDocument(doc.get(), &sig, "not-the-pin", nullptr, nullptr, nullptr, nullptr, nullptr),
              ERR_PKCS_SIGN_DATA);
    EXPECT_EQ(sig, nullptr);
    // The failed card signature adds nothing to the container.
    EXPECT_EQ(doc->nSignatures, 0);
    clearErrors();

    // Signed, but no responder certificate is configured: the signature
    // stays, unconfirmed, for a later confirmation.
    load(lines("signer1024").without("TESSARK_OCSP_RESPONDER_CERT_1").without("TESSARK_OCSP_RESPONDER_CERT_1_1"));
    // Same container: the failed attempt above left it without signatures, so this one becomes the
    // first.
    EXPECT_EQ(signDocument(doc.get(), &sig, tsrktest::tokenPin().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
              ERR_OCSP_NOT_TRUSTED);
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(doc->nSignatures, 1);
    EXPECT_EQ(sig->pNotary, nullptr);
    EXPECT_EQ(tsrkSigInfo_GetOCSPRespondersCert(sig), nullptr);
    // A null document is refused with ERR_NULL_PARAM while sig still points at the signature made
    // above.
    EXPECT_EQ(signDocument(nullptr, &sig, "", nullptr, nullptr, nullptr, nullptr, nullptr), ERR_NULL_PARAM);
    clearErrors();
}

}  // namespace
