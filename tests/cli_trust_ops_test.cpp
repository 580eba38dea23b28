// tessark verify, notarize and sign --pkcs11 --confirm falling back to the
// trust configuration (the user's configuration file) when no CA,
// responder or URL is given, through the built program.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestPki.h"
#include "TestServers.h"
#include "TestSupport.h"
#include "TestTokens.h"
#include "TrustConfig.h"

namespace {

using tsrktest::CommandResult;
using tsrktest::pkiPath;
using tsrktest::runCli;
using tsrktest::TempDir;
using tsrktest::TrustLines;
using tsrktest::writeFile;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A home directory whose .tessark.conf is the trust configuration.
class CliTrustOps : public ::testing::Test {
protected:
    // Each test gets its own OCSP responder and a data file. TSRK_REQUIRE_TEST_PKI skips the test
    // when the test PKI is absent.
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        responder_.reset(new tsrktest::OcspResponder(tsrktest::pkiResponderOptions()));
        ASSERT_TRUE(responder_->ok()) << responder_->error();
        writeFile(dir_.file("a.txt"), "first\n");
    }
    // dir_ is HOME for cli(), so this file is the user's configuration that the commands fall back
    // to.
    void configure(const TrustLines& lines) { writeFile(dir_.file(".tessark.conf"), lines.text()); }
    // The full trust configuration, built with this test's responder URL and the other two
    // arguments empty.
    TrustLines lines() const { return TrustLines::full("", responder_->url(), ""); }
    CommandResult cli(const std::vector<std::string>& args) {
        return runCli(args, "HOME=" + tsrktest::shellQuote(dir_.path()));
    }
    std::string created() {
        const std::string c = dir_.file("c.tsrk");
        CommandResult r = cli({"create", "-o", c, dir_.file("a.txt")});
        EXPECT_EQ(r.status, 0) << r.err;
        return c;
    }
    // The container is signed with a key file and not confirmed, which the tests below rely on.
    std::string signedWithKey() {
        const std::string c = created();
        CommandResult r = cli({"sign", c, "--key", pkiPath("signer1024.key"), "--cert", pkiPath("signer1024.pem")});
        EXPECT_EQ(r.status, 0) << r.err;
        return c;
    }
    std::unique_ptr<tsrktest::OcspResponder> responder_;
    TempDir dir_;
};

TEST_F(CliTrustOps, NotarizeAndVerifyWorkFromTheConfigurationAlone) {
    configure(lines());
    const std::string c = signedWithKey();
    CommandResult v = cli({"verify", c});
    // Before notarizing, verifying with the configuration alone exits 1 and reports error 128.
    EXPECT_EQ(v.status, 1) << v.out << v.err;
    EXPECT_TRUE(contains(v.out, "error 128")) << v.out;

    // notarize takes the responder from the configuration and writes the confirmation into the
    // container.
    CommandResult n = cli({"notarize", c});
    ASSERT_EQ(n.status, 0) << n.out << n.err;
    EXPECT_TRUE(contains(n.out, "S0: confirmed at")) << n.out;
    v = cli({"verify", c});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_TRUE(contains(v.out, "S0  signer: ")) << v.out;
    EXPECT_TRUE(contains(v.out, "  valid\n")) << v.out;

    // The same container against a configuration whose root is an impostor.
    configure(lines().with("CA_CERT_1", "fakeroot.pem"));
    v = cli({"verify", c});
    EXPECT_EQ(v.status, 1) << v.out << v.err;
    EXPECT_TRUE(contains(v.out, "error 126")) << v.out;
}

TEST_F(CliTrustOps, ANotarizationThatCannotBeCheckedLeavesTheContainerAsItWas) {
    // Both responder certificate settings are removed, so the response cannot be checked. notarize
    // must fail, name the code and the container path, and leave the file byte for byte as it was.
    configure(lines().without("TESSARK_OCSP_RESPONDER_CERT_1").without("TESSARK_OCSP_RESPONDER_CERT_1_1"));
    const std::string c = signedWithKey();
    const std::string before = tsrktest::readFile(c);
    CommandResult n = cli({"notarize", c});
    EXPECT_NE(n.status, 0) << n.out;
    EXPECT_TRUE(contains(n.err, "126")) << n.err;
    EXPECT_TRUE(contains(n.err, c)) << n.err;
    EXPECT_EQ(tsrktest::readFile(c), before);
}

class CliTrustCard : public CliTrustOps {
protected:
    void SetUp() override {
        CliTrustOps::SetUp();
        // A skip inside the base SetUp only leaves that function, so IsSkipped() is checked before
        // requiring tokens.
        if (IsSkipped()) return;
        TSRK_REQUIRE_TEST_TOKENS();
    }
};

TEST_F(CliTrustCard, SignConfirmSignsOnTheTokenAndConfirmsInOneStep) {
    configure(lines());
    const std::string c = created();
    // The slot is looked up by the token's name and passed as a decimal string.
    const std::string slot = std::to_string(tsrktest::tokenSlots().at("signer2048"));
    CommandResult s = cli({"sign", c, "--pkcs11", "--module", tsrktest::tokenModule(), "--slot", slot, "--pin",
                           "pass:" + tsrktest::tokenPin(), "--role", "Approver", "--confirm"});
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    CommandResult v = cli({"verify", c});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_TRUE(contains(v.out, "  valid\n")) << v.out;

    // A PIN the card refuses: nothing is written.
    const std::string before = tsrktest::readFile(c);
    // The "wrongpin" slot with PIN 0000 fails with error 64, and the container must match its
    // earlier bytes.
    const std::string wrong = std::to_string(tsrktest::tokenSlots().at("wrongpin"));
    s = cli({"sign", c, "--pkcs11", "--module", tsrktest::tokenModule(), "--slot", wrong, "--pin", "pass:0000",
             "--confirm"});
    EXPECT_NE(s.status, 0);
    EXPECT_TRUE(contains(s.err, "error 64")) << s.err;
    EXPECT_EQ(tsrktest::readFile(c), before);
    // Confirmed with one role only; a key file takes no --confirm.
    EXPECT_EQ(cli({"sign", c, "--pkcs11", "--module", tsrktest::tokenModule(), "--slot", slot, "--pin",
                   "pass:" + tsrktest::tokenPin(), "--role", "A", "--role", "B", "--confirm"})
                  .status,
              2);
    EXPECT_EQ(cli({"sign", c, "--key", pkiPath("signer1024.key"), "--cert", pkiPath("signer1024.pem"), "--confirm"})
                  .status,
              2);
}

}  // namespace
