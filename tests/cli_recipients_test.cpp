// The recipients command and `encrypt --to`, used as a new user would: the
// recipients kept in the private configuration file of $HOME.
#include <tessark/tessark.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EncTestSupport.h"
#include "TestPki.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

// Gives each test an empty home directory, mode 0700, inside a temporary directory. run() points
// HOME there, so the program reads and writes only the .tessark.conf under it.
class CliRecipients : public ::testing::Test {
protected:
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        ASSERT_EQ(mkdir(home().c_str(), 0700), 0);
    }
    std::string home() const { return dir.file("home"); }
    std::string conf() const { return home() + "/.tessark.conf"; }
    // HOME is passed as a shell prefix with the path quoted, so a temporary path with spaces or
    // quotes still reaches the program whole.
    CommandResult run(const std::vector<std::string>& args) { return runCli(args, "HOME=" + shellQuote(home())); }

    TempDir dir;
};

// The subject and serial number as the library reads them.
std::string listed(const std::string& id, const std::string& name, const std::string& certName) {
    // Builds the exact line "recipients list" must print: id, name, subject DN and serial,
    // separated by tabs and ending in a newline. The subject and serial are read through the
    // library itself, so the expectation follows the library's own formatting.
    X509Owner cert = pkiCert(certName + ".pem");
    TessarkMemBuf dn = {nullptr, 0};
    EXPECT_EQ(tsrkCertGetSubjectDN(cert.get(), &dn), ERR_OK);
    std::string subject = memBufText(dn);
    tsrkMemBuf_free(&dn);
    while (!subject.empty() && subject.back() == '\0') subject.pop_back();
    // The serial is read into a zeroed 100-byte buffer; the call must succeed for the line to be
    // meaningful.
    char serial[100] = {0};
    EXPECT_EQ(ReadCertSerialNumber(serial, sizeof(serial), cert.get()), ERR_OK);
    return id + "\t" + name + "\t" + subject + "\t" + serial + "\n";
}

// The certificate's common name as the library reads it.
std::string cnOf(const std::string& certName) {
    X509Owner cert = pkiCert(certName + ".pem");
    TessarkMemBuf cn = {nullptr, 0};
    EXPECT_EQ(tsrkCertGetSubjectCN(cert.get(), &cn), ERR_OK);
    std::string s = memBufText(cn);
    tsrkMemBuf_free(&cn);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// Checks the program's failure convention: the given status, empty standard output, and exactly
// one line on standard error that starts with "tessark: " and contains `mention`.
void expectFailure(const CommandResult& r, int status, const std::string& mention) {
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("tessark: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(mention), std::string::npos) << r.err;
}

// The plain text of a written document for the holder of `keyName`, whose
// encrypted key must carry `recipient`.
std::string decryptWith(const std::string& xml, const std::string& certName, const std::string& recipient) {
    // Walks the encrypted keys and picks the first whose embedded certificate equals the
    // certificate of `certName`; keys that fail to decode or differ are skipped. That key's
    // recipient label must equal `recipient`. Its wrapped key is unwrapped with the matching
    // private key and used to decrypt the whole document. If no key matches, the test fails and an
    // empty string is returned.
    ParsedEncDoc p = parseEncDoc(xml);
    X509Owner cert = pkiCert(certName + ".pem");
    for (const auto& k : p.keys) {
        X509* c = nullptr;
        if (tsrkDecodeX509PEMData(&c, k.certBase64.c_str(), static_cast<int>(k.certBase64.size())) != ERR_OK) continue;
        // Owns c so it is freed on every path, including the continue just below.
        X509Owner owned(c);
        if (X509_cmp(c, cert.get()) != 0) continue;
        EXPECT_EQ(k.recipient, recipient);
        const std::string tk = unwrapKey(pkiKey(certName + ".key").get(), k.wrapped);
        EncDataPtr d = toEncData(p);
        EXPECT_EQ(tencEncryptedData_decrypt_withKey(d.get(), reinterpret_cast<const unsigned char*>(tk.data()),
                                                    static_cast<int>(tk.size())),
                  ERR_OK);
        return memBufText(d->mbufEncryptedData);
    }
    ADD_FAILURE() << "no key for " << certName;
    return std::string();
}

TEST_F(CliRecipients, AddEncryptToDecryptAndRemove) {
    // -v raises the debug level of this run only: it never reaches the file.
    CommandResult r = runCli({"-v", "recipients", "add", "bob", pkiPath("recipient3072.pem"), "--name", "Bob Builder"},
                             "HOME=" + shellQuote(home()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(conf()).find("DEBUG_LEVEL"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(conf().c_str(), &st), 0);
    // The created configuration file may have no group or other permission bits set.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    // The --name value is stored as RECV_<id>_RECIPIENT, directly followed by the certificate
    // under RECV_<id>_CERT.
    EXPECT_NE(readFile(conf()).find("RECV_bob_RECIPIENT=Bob Builder\nRECV_bob_CERT="), std::string::npos);
    r = run({"recipients", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, listed("bob", "Bob Builder", "recipient3072"));

    const std::string plain = "for Bob and the signer\n" + std::string(5000, 'b');
    writeFile(dir.file("in.txt"), plain);
    // One recipient is given by certificate path and one by stored id, so the document must carry
    // exactly two encrypted keys.
    r = run({"encrypt", dir.file("in.txt"), "-o", dir.file("out.xml"), "--recipient", pkiPath("signer2048.pem"),
             "--to", "bob"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string xml = readFile(dir.file("out.xml"));
    ASSERT_EQ(parseEncDoc(xml).keys.size(), 2u);
    EXPECT_EQ(decryptWith(xml, "recipient3072", "Bob Builder"), plain);
    // The key made for a certificate given by path carries that certificate's common name as its
    // label; the stored recipient carries the stored name.
    EXPECT_EQ(decryptWith(xml, "signer2048", cnOf("signer2048")), plain);

    r = run({"recipients", "remove", "bob"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run({"recipients", "list"}).out, "");
    EXPECT_EQ(readFile(conf()).find("RECV_bob"), std::string::npos);
    // Once removed, the id is unknown to encrypt, which fails with status 3 and must not leave an
    // output file.
    expectFailure(run({"encrypt", dir.file("in.txt"), "-o", dir.file("again.xml"), "--to", "bob"}), 3, "bob");
    EXPECT_FALSE(checkFileExists(dir.file("again.xml").c_str()));
}

TEST_F(CliRecipients, OtherSettingsStayAndStoredIdsAreNotReplacedUnasked) {
    // The private file is reached through a link, which stays a link.
    writeFile(dir.file("real.conf"), "DEBUG_LEVEL=1\nTESSARK_PKCS_FILE=/keys/me.p12\n");
    ASSERT_EQ(symlink(dir.file("real.conf").c_str(), conf().c_str()), 0);
    // Without --name, the stored name is the certificate's common name, as the expected listing
    // below shows.
    CommandResult r = run({"recipients", "add", "dept_alice", pkiPath("signer2048.pem")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    ASSERT_EQ(run({"recipients", "add", "bob", pkiPath("signer1024.pem"), "--name", "Bob"}).status, 0);
    // Adding an id that already exists fails with status 3, names --replace, and keeps the old
    // entry, as the next listing checks.
    expectFailure(run({"recipients", "add", "bob", pkiPath("recipient3072.pem")}), 3, "--replace");
    EXPECT_EQ(run({"recipients", "list"}).out,
              listed("dept_alice", cnOf("signer2048"), "signer2048") + listed("bob", "Bob", "signer1024"));
    // With --replace and no --name, the new entry takes the name that goes with the new
    // certificate rather than the old "--name Bob". Its position in the listing stays after
    // dept_alice.
    ASSERT_EQ(run({"recipients", "add", "bob", pkiPath("recipient3072.pem"), "--replace"}).status, 0);
    EXPECT_EQ(run({"recipients", "list"}).out,
              listed("dept_alice", cnOf("signer2048"), "signer2048") + listed("bob", "Recipient 3072", "recipient3072"));

    struct stat st {};
    ASSERT_EQ(lstat(conf().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const std::string text = readFile(dir.file("real.conf"));
    // The settings that were there before stay first, byte for byte, so recipients are only added
    // after them.
    EXPECT_EQ(text.rfind("DEBUG_LEVEL=1\nTESSARK_PKCS_FILE=/keys/me.p12\n", 0), 0u) << text;
    // Nothing but the files themselves is left beside them.
    EXPECT_EQ(runCommand("ls -A " + shellQuote(dir.path()) + " " + shellQuote(home())).out,
              dir.path() + ":\nhome\nreal.conf\n\n" + home() + ":\n.tessark.conf\n");
}

// Each wrong invocation must fail with its status and one line naming the mistake. The table uses
// 2 for argument errors and 3 for unreadable or unknown files and ids. Afterwards the existing
// configuration must be untouched and no output file written.
TEST_F(CliRecipients, MistakesGiveOneLineAndTheirStatus) {
    writeFile(conf(), "KEEP=me\n");
    const std::string cert = pkiPath("signer2048.pem");
    // Arguments, expected exit status, and a fragment the single error line must contain.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string mention;
    } cases[] = {
        {{"recipients"}, 2, "missing operand"},
        {{"recipients", "show"}, 2, "show"},
        {{"recipients", "list", "extra"}, 2, "list takes no identifier"},
        {{"recipients", "add", "onlyid"}, 2, "identifier and a certificate"},
        {{"recipients", "add", "a", cert, "--colour"}, 2, "--colour"},
        {{"recipients", "add", "a", cert, "--name"}, 2, "--name"},
        {{"recipients", "add", "a=b", cert}, 2, "cannot be a recipient"},
        {{"recipients", "add", std::string(65, 'x'), cert}, 2, "64 bytes"},
        {{"recipients", "add", "x_CARRIED", cert}, 2, "_CARRIED"},
        {{"recipients", "add", "a", dir.file("none.pem")}, 3, "none.pem"},
        {{"recipients", "add", "a", pkiPath("signer2048.key")}, 3, "signer2048.key"},
        {{"recipients", "add", "a", pkiPath("ec.pem")}, 3, "RSA"},
        {{"recipients", "remove"}, 2, "one identifier"},
        {{"recipients", "remove", "nobody"}, 3, "nobody"},
        {{"encrypt", cert, "-o", dir.file("o.xml"), "--to", "a=b"}, 2, "a=b"},
        {{"encrypt", cert, "-o", dir.file("o.xml"), "--to"}, 2, "--to"},
        {{"encrypt", cert, "-o", dir.file("o.xml"), "--to", "nobody"}, 3, "recipients list"},
    };
    for (const Case& c : cases) {
        // The trace names the subcommand (second argument), or the only argument when there is
        // just one.
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        expectFailure(run(c.args), c.status, c.mention);
    }
    EXPECT_EQ(readFile(conf()), "KEEP=me\n");
    EXPECT_FALSE(checkFileExists(dir.file("o.xml").c_str()));
}

TEST_F(CliRecipients, EncryptedContainerRecordsItsDataFiles) {
    ASSERT_EQ(run({"recipients", "add", "bob", pkiPath("recipient3072.pem")}).status, 0);
    writeFile(dir.file("a.txt"), "first document\n");
    // The '|' in the name checks that the file name survives whole as one field of its record.
    writeFile(dir.file("b|2.txt"), std::string(3000, 'b'));
    CommandResult r = run({"create", "-o", dir.file("c.xml"), "--mime", "text/plain", dir.file("a.txt"),
                           dir.file("b|2.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"encrypt", dir.file("c.xml"), "-o", dir.file("c.enc.xml"), "--container", "--to", "bob"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string xml = readFile(dir.file("c.enc.xml"));
    EXPECT_EQ(decryptWith(xml, "recipient3072", "Recipient 3072"), readFile(dir.file("c.xml")));

    ParsedEncDoc p = parseEncDoc(xml);
    EXPECT_EQ(p.mimeType, TENC_MIME_TYPE_TESSARK);
    EXPECT_EQ(p.property("OriginalMimeType")->content, TENC_MIME_TYPE_TESSARK);
    EncDataPtr d = toEncData(p);
    EXPECT_EQ(tencOrigContent_isTessarkInside(d.get()), 1);
    ASSERT_EQ(tencOrigContent_count(d.get()), 2);
    // Each record has four fields: file name, size, MIME type and data file id, each in its own
    // TENC_ORIG_FIELD_LEN buffer. "first document\n" is 15 bytes, so the first record reads a.txt,
    // 15, text/plain, D0.
    char f[4][TENC_ORIG_FIELD_LEN];
    ASSERT_EQ(tencOrigContent_findByIndex(d.get(), 0, f[0], f[1], f[2], f[3]), ERR_OK);
    EXPECT_EQ((std::vector<std::string>{f[0], f[1], f[2], f[3]}),
              (std::vector<std::string>{"a.txt", "15", "text/plain", "D0"}));
    ASSERT_EQ(tencOrigContent_findByIndex(d.get(), 1, f[0], f[1], f[2], f[3]), ERR_OK);
    EXPECT_EQ((std::vector<std::string>{f[0], f[1], f[2], f[3]}),
              (std::vector<std::string>{"b|2.txt", "3000", "text/plain", "D1"}));

    // Only a container can be given as one.
    expectFailure(run({"encrypt", dir.file("a.txt"), "-o", dir.file("x.xml"), "--container", "--to", "bob"}), 4,
                  "cannot read container");
    expectFailure(run({"encrypt", dir.file("c.xml"), "-o", dir.file("x.xml"), "--container", "--mime", "text/xml",
                       "--to", "bob"}),
                  2, "--mime");
    // None of the refused runs may create x.xml.
    EXPECT_FALSE(checkFileExists(dir.file("x.xml").c_str()));
}

TEST_F(CliRecipients, StoredCertificateThatNoLongerReadsIsReported) {
    X509Owner cert = pkiCert("signer2048.pem");
    ASSERT_EQ(run({"recipients", "add", "good", pkiPath("signer2048.pem")}).status, 0);
    // Appends a RECV_bad_CERT entry whose value is not a certificate. "recipients list" then
    // prints the good entry but exits 3, and encrypt --to bad fails naming the id.
    writeFile(conf(), readFile(conf()) + "RECV_bad_CERT=bm90IGEgY2VydA==\n");
    CommandResult r = run({"recipients", "list"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, listed("good", cnOf("signer2048"), "signer2048"));
    EXPECT_EQ(r.err.rfind("tessark: recipients list", 0), 0u) << r.err;
    expectFailure(run({"encrypt", pkiPath("signer2048.pem"), "-o", dir.file("o.xml"), "--to", "bad"}), 3, "bad");
}

}  // namespace
