// tessark trust: the configured CAs with their chains, the responders with
// their certificates and URLs, and every gap or broken entry named by its
// key, through the built program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestPki.h"
#include "TestSupport.h"
#include "TrustConfig.h"

namespace {

using tsrktest::CommandResult;
using tsrktest::pkiPath;
using tsrktest::runCli;
using tsrktest::TempDir;
using tsrktest::TrustLines;
using tsrktest::writeFile;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class CliTrust : public ::testing::Test {
protected:
    void SetUp() override { TSRK_REQUIRE_TEST_PKI(); }
    // Writes lines to the same trust.conf on every call, replacing the previous configuration,
    // then runs "trust --config path" with any extra arguments appended after the path, e.g.
    // {"--json"}.
    CommandResult trust(const TrustLines& lines, const std::vector<std::string>& extra = {}) {
        const std::string path = dir_.file("trust.conf");
        writeFile(path, lines.text());
        std::vector<std::string> args = {"trust", "--config", path};
        args.insert(args.end(), extra.begin(), extra.end());
        return runCli(args);
    }
    // Fields of a JSON document, printed by Python: `fields` is the
    // argument list of a print() over the document d.
    std::string summary(const std::string& json, const std::string& fields) {
        // The JSON is written to out.json first and the script opens it through sys.argv[1], so
        // the document never passes through the shell command line.
        const std::string file = dir_.file("out.json");
        writeFile(file, json);
        CommandResult r = tsrktest::runCommand("python3 -c " +
                                               tsrktest::shellQuote("import json,sys; d=json.load(open(sys.argv[1])); print(" +
                                                                    fields + ")") +
                                               " " + tsrktest::shellQuote(file));
        // A failing script is reported here, but its output, possibly empty, is still returned, so
        // the caller's comparison also fails and shows what was printed.
        EXPECT_EQ(r.status, 0) << r.err << json;
        return r.out;
    }
    TempDir dir_;
};

TEST_F(CliTrust, ASoundConfigurationIsListedAndReportedSound) {
    // Two responder URLs, one of them the default; the PKCS#12 token and its password are added so
    // that SIGN_OCSP set to TRUE has what it needs and no gap is reported for it.
    const TrustLines lines = TrustLines::full("http://127.0.0.1:1/default", "http://127.0.0.1:1/by-name", "")
                                 .with("SIGN_OCSP", "TRUE")
                                 .with("TESSARK_PKCS_FILE", pkiPath("signer1024.p12"))
                                 .with("TESSARK_PKCS_PASSWD", tsrktest::kPkiPassword);
    CommandResult r = trust(lines);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "chain: Tessark Test Root CA > Tessark Test Intermediate CA")) << r.out;
    // The newline right after the root's name matches the root's own one-element chain, not the
    // start of the intermediate's longer chain.
    EXPECT_TRUE(contains(r.out, "chain: Tessark Test Root CA\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "URL: http://127.0.0.1:1/by-name\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "URL: http://127.0.0.1:1/default (the default)")) << r.out;
    // Both certificate files of the first responder, with their validity.
    EXPECT_TRUE(contains(r.out, "serial 5005, valid 2020-01-01T00:00:00Z to 2100-12-31T23:59:59Z")) << r.out;
    EXPECT_TRUE(contains(r.out, "serial 5001, valid 2020-01-01T00:00:00Z to 2199-12-31T23:59:59Z")) << r.out;
    // The hash printed for the responder must equal the one the test helper computes from
    // ocsp2.pem.
    EXPECT_TRUE(contains(r.out, "key hash \"" + tsrktest::keyHashOf("ocsp2.pem") + "\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "the configuration is sound")) << r.out;
    // A sound configuration writes nothing to standard error.
    EXPECT_EQ(r.err, "");

    // The summary prints Python reprs, so True, the single-quoted list and [] for no problems are
    // compared literally; [2, 1] means the first responder lists two certificate files and the
    // second responder lists one.
    CommandResult j = trust(lines, {"--json"});
    EXPECT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(summary(j.out, "d[\"sound\"], d[\"cas\"][1][\"chain\"], [len(r[\"certificates\"]) for r in d[\"responders\"]], "
                             "d[\"responders\"][0][\"url\"], d[\"problems\"]"),
              "True ['Tessark Test Root CA', 'Tessark Test Intermediate CA'] [2, 1] http://127.0.0.1:1/by-name []\n");
}

// Every broken entry is named by the key that causes it.
TEST_F(CliTrust, EveryGapOrBrokenEntryIsNamedByItsKey) {
    // base is sound, and every case below changes or removes one key of it, so the one expected
    // problem line can be tied to that key.
    const TrustLines base = TrustLines::full("http://127.0.0.1:1/", "", "");
    TrustLines loop = base;
    // base already holds two CAs, so these two become CA_CERT_3 and CA_CERT_4, as the key
    // CA_CERT_3 in the loop case's expected line shows.
    loop.addCA("Loop CA A", "loopa.pem");
    loop.addCA("Loop CA B", "loopb.pem");
    TrustLines deep = base;
    // Eleven more CAs take the keys CA_CERT_3 to CA_CERT_13, so the problem is expected on
    // CA_CERT_13, above 'Deep CA 10'.
    for (int i = 1; i <= 11; ++i) deep.addCA("Deep CA " + std::to_string(i), "deep" + std::to_string(i) + ".pem");
    struct Case {
        const char* what;
        TrustLines lines;
        std::string line;
    };
    // In 'the root's name on another key', fakeroot.pem sits on CA_CERT_1 under the root's name,
    // so the problem falls on CA_CERT_2 as not signed by it; the responder-hash case matches only
    // the start of its message.
    const std::vector<Case> cases = {
        {"a missing CA file", base.with("CA_CERT_2", "gone.pem"), "CA_CERT_2: file '" + tsrktest::pkiDir() + "/gone.pem' not found"},
        {"a missing responder file", base.with("TESSARK_OCSP_RESPONDER_CERT_1_1", "/nowhere/ocsp.pem"),
         "TESSARK_OCSP_RESPONDER_CERT_1_1: file '/nowhere/ocsp.pem' not found"},
        {"a responder CA that matches no CA", base.with("TESSARK_OCSP_RESPONDER_CERT_2_CA", "Nobody"),
         "TESSARK_OCSP_RESPONDER_CERT_2_CA: 'Nobody' matches no configured CA"},
        {"no root configured", base.with("CA_CERT_1_CN", "Tessark Test Intermediate CA").with("CA_CERT_1", "interca.pem")
                                   .with("CA_CERTS", "1"),
         "CA_CERT_1: its issuer 'Tessark Test Root CA' matches no configured CA"},
        {"the root's name on another key", base.with("CA_CERT_1", "fakeroot.pem"),
         "CA_CERT_2: not signed by the configured CA named 'Tessark Test Root CA' (CA_CERT_1)"},
        {"a loop", loop, "CA_CERT_3: the chain above 'Loop CA B' loops"},
        {"too deep", deep, "CA_CERT_13: the chain above 'Deep CA 10' loops or does not reach a self-signed root within 10"},
        {"an expired responder certificate",
         base.with("TESSARK_OCSP_RESPONDER_CERT_2", "ocspexp.pem"),
         "TESSARK_OCSP_RESPONDER_CERT_2: certificate 'Tessark Test OCSP Expired' expired on 2001-01-01T00:00:00Z"},
        {"a CA name that is not its certificate's", base.with("CA_CERT_2_CN", "Renamed CA"),
         "CA_CERT_2_CN: 'Renamed CA' is not the common name of its certificate"},
        {"no URL", TrustLines::full("", "", ""), "TESSARK_OCSP_RESPONDER_CERT_1_URL: missing, and TESSARK_OCSP_URL is not set"},
        {"no proxy", base.without("USE_PROXY"), "TESSARK_PROXY_HOST: missing, and USE_PROXY is true"},
        {"no token", base.without("SIGN_OCSP"), "TESSARK_PKCS_FILE: missing, and SIGN_OCSP is true"},
        {"a token with a wrong password",
         base.with("SIGN_OCSP", "TRUE").with("TESSARK_PKCS_FILE", pkiPath("signer1024.p12")).with("TESSARK_PKCS_PASSWD", "wrong"),
         "TESSARK_PKCS_PASSWD: '" + pkiPath("signer1024.p12") + "' cannot be opened with this password"},
        {"no responder certificate", base.without("TESSARK_OCSP_RESPONDER_CERT_2"),
         "TESSARK_OCSP_RESPONDER_CERT_2: missing: no certificate for this responder"},
        {"a responder certificate its CA did not issue", base.with("TESSARK_OCSP_RESPONDER_CERT_1_1", "ocspother.pem"),
         "TESSARK_OCSP_RESPONDER_CERT_1_1: certificate 'Other OCSP' was not issued by 'Tessark Test Intermediate CA'"},
        {"a responder hash that is not its key's", base.with("TESSARK_OCSP_RESPONDER_CERT_2", "ocsp.pem"),
         "TESSARK_OCSP_RESPONDER_CERT_2: the key hash of certificate 'Tessark Test OCSP Responder' is not"},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case's description.
        SCOPED_TRACE(c.what);
        CommandResult r = trust(c.lines);
        // Status 1 means the configuration could be read but has problems.
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // Each problem is printed on its own line, indented by two spaces and starting with its
        // key.
        EXPECT_TRUE(contains(r.out, "  " + c.line)) << r.out;
        EXPECT_FALSE(contains(r.out, "the configuration is sound"));
    }
    // In JSON, a missing CA file gives a single problem keyed CA_CERT_2 whose text starts with
    // "file", and that CA's certificate is null, which Python prints as None.
    CommandResult j = trust(base.with("CA_CERT_2", "gone.pem"), {"--json"});
    EXPECT_EQ(j.status, 1);
    EXPECT_EQ(summary(j.out, "d[\"sound\"], [(p[\"key\"], p[\"problem\"][:4]) for p in d[\"problems\"]], d[\"cas\"][1][\"certificate\"]"),
              "False [('CA_CERT_2', 'file')] None\n");
}

TEST_F(CliTrust, AConfigurationThatCannotBeReadAndWrongUsageHaveTheirOwnStatus) {
    // An unreadable configuration exits with status 3 and names the file; an unknown option exits
    // with status 2.
    CommandResult r = runCli({"trust", "--config", dir_.file("missing.conf")});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "missing.conf")) << r.err;
    EXPECT_EQ(runCli({"trust", "--bogus"}).status, 2);
}

}  // namespace
