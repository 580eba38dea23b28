// tessark notarize, verify and ocsp-check against an `openssl ocsp`
// responder of the test PKI.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestPki.h"
#include "TestServers.h"
#include "TestSupport.h"

namespace {

using tsrktest::CommandResult;
using tsrktest::pkiPath;
using tsrktest::readFile;
using tsrktest::runCli;
using tsrktest::TempDir;
using tsrktest::writeFile;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class CliVerify : public ::testing::Test {
protected:
    // A fresh OCSP responder for each test; if it does not start, the ASSERT in SetUp ends the
    // test.
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        responder_ = std::make_unique<tsrktest::OcspResponder>(tsrktest::pkiResponderOptions());
        ASSERT_TRUE(responder_->ok()) << responder_->error();
        writeFile(dir_.file("a.txt"), "first\n");
        writeFile(dir_.file("b.txt"), "second\n");
        trust_ = {"--ca", pkiPath("rootca.pem"), "--ca", pkiPath("interca.pem"), "--responder", pkiPath("ocsp.pem")};
    }
    // create + sign a container of a.txt and b.txt; returns its path.
    std::string signedContainer(const std::string& version = "1.3", const std::string& content = "base64") {
        // The name joins version and content type, e.g. c1.3base64.tsrk, so containers with
        // different arguments do not collide; if create or sign fails, that is reported, but the
        // path is still returned.
        std::string c = dir_.file("c" + version + content + ".tsrk");
        CommandResult r = runCli({"create", "--version", version, "--content", content, "-o", c, dir_.file("a.txt"),
                                  dir_.file("b.txt")});
        EXPECT_EQ(r.status, 0) << r.err;
        r = runCli({"sign", c, "--key", pkiPath("signer2048.key"), "--cert", pkiPath("signer2048.pem"), "--pass",
                    std::string("pass:") + tsrktest::kPkiPassword});
        EXPECT_EQ(r.status, 0) << r.err;
        return c;
    }
    // Copies a and appends more, so trust_ can be added to any argument list.
    std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    TempDir dir_;
    std::unique_ptr<tsrktest::OcspResponder> responder_;
    std::vector<std::string> trust_;
};

TEST_F(CliVerify, NotarizeThenVerifyInEveryVersion) {
    // In each version, a second notarize has nothing left to confirm and must fail with a message
    // saying so.
    for (const char* v : {"1.0", "1.1", "1.2", "1.3"}) {
        std::string c = signedContainer(v);
        CommandResult r = runCli(with({"notarize", c, "--url", responder_->url()}, trust_));
        ASSERT_EQ(r.status, 0) << v << r.err;
        EXPECT_TRUE(contains(r.out, "S0: confirmed at")) << r.out;
        EXPECT_TRUE(contains(r.out, "(verified)")) << r.out;
        r = runCli(with({"verify", c}, trust_));
        EXPECT_EQ(r.status, 0) << v << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "S0  signer: "));
        EXPECT_TRUE(contains(r.out, "  valid\n")) << r.out;
        // Nothing left to confirm.
        r = runCli(with({"notarize", c, "--url", responder_->url()}, trust_));
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, "no signature without a confirmation")) << r.err;
    }
}

TEST_F(CliVerify, VerdictsThatAreNotValid) {
    std::string c = signedContainer();
    // Not yet confirmed.
    CommandResult r = runCli(with({"verify", c}, trust_));
    // A signed but unconfirmed container exits with status 1 and code 128.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "error 128")) << r.out;
    // A confirmation that cannot be checked is not stored: without the
    // responder's certificate, or without the CAs, the program says what to
    // pass and writes nothing.
    std::string bare = dir_.file("bare.tsrk");
    // Output goes to the separate file bare, so the checks below can show that nothing was
    // written; the first attempt lacks --responder, the second lacks --ca.
    r = runCli({"notarize", c, "--url", responder_->url(), "-o", bare});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "--responder FILE")) << r.err;
    r = runCli({"notarize", c, "--url", responder_->url(), "--responder", pkiPath("ocsp.pem"), "-o", bare});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "--ca FILE")) << r.err;
    EXPECT_EQ(checkFileExists(bare.c_str()), 0);
    // A responder certificate that did not sign the answer: refused too.
    r = runCli({"notarize", c, "--url", responder_->url(), "--ca", pkiPath("rootca.pem"), "--ca",
                pkiPath("interca.pem"), "--responder", pkiPath("signer1024.pem"), "-o", bare});
    EXPECT_NE(r.status, 0);
    // Code 123 is expected, and bare must still not exist.
    EXPECT_TRUE(contains(r.err, "error 123")) << r.err;
    EXPECT_EQ(checkFileExists(bare.c_str()), 0);
    // With the trust material: stored, verified, verifiable.
    std::string out = dir_.file("n.tsrk");
    r = runCli(with({"notarize", c, "--url", responder_->url(), "-o", out}, trust_));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "(verified)")) << r.out;
    r = runCli(with({"verify", out}, trust_));
    EXPECT_EQ(r.status, 0) << r.out;
    // Without a responder certificate the confirmation is not checked.
    r = runCli({"verify", out, "--ca", pkiPath("rootca.pem"), "--ca", pkiPath("interca.pem")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "--responder")) << r.out;
    // Without CAs the signer is not checked.
    r = runCli({"verify", out, "--responder", pkiPath("ocsp.pem")});
    EXPECT_EQ(r.status, 1);
    // The wrong CA.
    r = runCli({"verify", out, "--ca", pkiPath("rootca.pem"), "--responder", pkiPath("ocsp.pem")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "error 81")) << r.out;
    // A changed signing time.
    std::string text = readFile(out);
    size_t p = text.find("<SigningTime>");
    ASSERT_NE(p, std::string::npos);
    // Skipping "<SigningTime>" and three more characters lands on the fourth character of the
    // time, e.g. the last digit of the year 2020; a '1' becomes '2' and anything else becomes '1',
    // so the value always changes (2020 becomes 2021) and verify reports the signed-properties
    // digest mismatch.
    p += std::strlen("<SigningTime>") + 3;
    text[p] = text[p] == '1' ? '2' : '1';
    writeFile(out, text);
    r = runCli(with({"verify", out}, trust_));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "error 19 - Wrong signature properties digest")) << r.out;
}

TEST_F(CliVerify, DetachedFilesAndProxy) {
    // With detached content the data files stay outside the container, and verify is given them as
    // name=path pairs.
    std::string c = signedContainer("1.3", "detached");
    tsrktest::TinyProxy proxy;
    std::vector<std::string> args = {"notarize", c, "--url", responder_->url()};
    // The proxy is used only if TinyProxy started; otherwise notarize reaches the responder
    // directly.
    if (proxy.ok()) {
        args.push_back("--proxy");
        args.push_back(proxy.host() + ":" + proxy.portText());
    }
    CommandResult r = runCli(with(args, trust_));
    ASSERT_EQ(r.status, 0) << r.err;
    r = runCli(with({"verify", c, "--detached", "a.txt=" + dir_.file("a.txt"), "--detached",
                     "b.txt=" + dir_.file("b.txt")},
                    trust_));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Without the paths the detached files are looked for under their own names.
    writeFile(dir_.file("b.txt"), "changed\n");
    r = runCli(with({"verify", c, "--detached", "a.txt=" + dir_.file("a.txt"), "--detached",
                     "b.txt=" + dir_.file("b.txt")},
                    trust_));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "error 20")) << r.out;
    // A --detached value with an empty name before '=' is refused.
    EXPECT_NE(runCli(with({"verify", c, "--detached", "=x"}, trust_)).status, 0);
}

TEST_F(CliVerify, OcspCheck) {
    struct Case {
        const char* cert;
        int status;
        const char* word;
    };
    // Each certificate's expected exit status and the single word printed; revoked and unknown
    // both exit with status 1.
    for (const Case& k : {Case{"signer2048.pem", 0, "good"}, Case{"revoked.pem", 1, "revoked"},
                          Case{"unknown.pem", 1, "unknown"}}) {
        CommandResult r = runCli({"ocsp-check", pkiPath(k.cert), "--issuer", pkiPath("interca.pem"), "--url",
                                  responder_->url(), "--responder", pkiPath("ocsp.pem")});
        EXPECT_EQ(r.status, k.status) << k.cert << r.err;
        EXPECT_EQ(r.out, std::string(k.word) + "\n");
        // The same query repeated with --p12 and its password instead of --responder must exit
        // with the same status.
        r = runCli({"ocsp-check", pkiPath(k.cert), "--issuer", pkiPath("interca.pem"), "--url", responder_->url(),
                    "--p12", pkiPath("signer1024.p12"), "--pass", std::string("pass:") + tsrktest::kPkiPassword});
        EXPECT_EQ(r.status, k.status) << k.cert << r.err;
    }
    // A responder certificate that did not sign the answer.
    CommandResult r = runCli({"ocsp-check", pkiPath("signer2048.pem"), "--issuer", pkiPath("interca.pem"), "--url",
                              responder_->url(), "--responder", pkiPath("signer1024.pem")});
    // signer1024.pem did not sign the answer, so code 29 is expected.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "error 29")) << r.err;
    // Without --issuer, ocsp-check is refused.
    EXPECT_NE(runCli({"ocsp-check", pkiPath("signer2048.pem"), "--url", responder_->url()}).status, 0);
}

}  // namespace

namespace {

// Reopens the anonymous namespace, where the CliVerify fixture above is still visible; a hashcode
// container is notarized once, then verified twice with --json.
TEST_F(CliVerify, JsonVerdictsForScripts) {
    std::string c = signedContainer("1.3", "hashcode");
    CommandResult r = runCli(with({"notarize", c, "--url", responder_->url()}, trust_));
    ASSERT_EQ(r.status, 0) << r.err;
    // Python reads the verdict from standard input and prints one line of reprs, None standing for
    // a JSON null; the field names use escaped double quotes so that the whole script fits inside
    // single shell quotes.
    const std::string summary =
        "python3 -c 'import json,sys; d=json.load(sys.stdin); s=d[\"signatures\"][0]; "
        "print(d[\"valid\"], s[\"id\"], s[\"valid\"], s[\"errorCode\"], s[\"signer\"][\"serial\"] != None, "
        "s[\"signingTime\"].endswith(\"Z\"), [(k[\"name\"], k[\"result\"], k[\"errorCode\"]) for k in s[\"checks\"]], "
        "s[\"confirmation\"][\"producedAt\"].endswith(\"Z\"), s[\"confirmation\"][\"responder\"][\"type\"], "
        "d[\"dataFiles\"][\"contentsChecked\"], d[\"dataFiles\"][\"digestOnly\"])'";
    // Each case holds the arguments, the exit status and the summary line; the second case drops
    // --responder, so the confirmation check is 'not made' with code 123 and the container is
    // invalid.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string summary;
    } cases[] = {
        {with({"verify", "--json", c}, trust_), 0,
         "True S0 True None True True [('signerIssuer', 'passed', None), ('signature', 'passed', None), "
         "('confirmation', 'passed', None)] True name [] ['D0', 'D1']\n"},
        // Without --responder the confirmation cannot be checked: a failure.
        {{"verify", "--json", c, "--ca", pkiPath("rootca.pem"), "--ca", pkiPath("interca.pem")}, 1,
         "False S0 False 123 True True [('signerIssuer', 'passed', None), ('signature', 'passed', None), "
         "('confirmation', 'not made', 123)] True name [] ['D0', 'D1']\n"},
    };
    for (const Case& k : cases) {
        r = runCli(k.args);
        EXPECT_EQ(r.status, k.status) << r.err;
        writeFile(dir_.file("v.json"), r.out);
        // json.tool only checks that the output parses as JSON, separately from the field summary.
        CommandResult tool = tsrktest::runCommand("python3 -m json.tool " + tsrktest::shellQuote(dir_.file("v.json")));
        EXPECT_EQ(tool.status, 0) << tool.err << r.out;
        // The saved verdict is fed to the summary script on its standard input.
        CommandResult s = tsrktest::runCommand(summary + " < " + tsrktest::shellQuote(dir_.file("v.json")));
        EXPECT_EQ(s.out, k.summary) << s.err << r.out;
    }
}

}  // namespace
