// What is verified is what is extracted: genuine signed and confirmed
// containers, changed by hand the way an attacker without a key would, fail
// verification or extract the genuine bytes; every reader sees the same
// document; verification never opens a path that a container names.
#include <tessark/tessark.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../fuzz/OneReading.h"
#include "ContainerFixtures.h"
#include "TestPki.h"
#include "TestSupport.h"

using namespace tsrktest;

namespace {

bool replaceOnce(std::string& s, const std::string& from, const std::string& to) {
    size_t p = s.find(from);
    if (p == std::string::npos) return false;
    s.replace(p, from.size(), to);
    return true;
}

// The whole element `<DataFile ... Id="id" ...>...</DataFile>` of s.
std::string dataFileElement(const std::string& s, const std::string& id) {
    size_t p = s.find("Id=\"" + id + "\"");
    if (p == std::string::npos) return "";
    size_t a = s.rfind("<DataFile", p);
    size_t b = s.find("</DataFile>", p);
    return a == std::string::npos || b == std::string::npos ? "" : s.substr(a, b + 11 - a);
}

// The end of the root's start tag.
size_t afterRootStart(const std::string& s) { return s.find('>', s.find("<SignedDoc")) + 1; }

// A data file D0 with made-up content, as the version writes it.
std::string fakeD0(const std::string& genuine) {
    std::string el = dataFileElement(genuine, "D0");
    size_t gt = el.find('>');
    return el.substr(0, gt + 1) + "<doc a=\"1\">forged<b/></doc></DataFile>";
}

// Runs f in a child process; its exit code, or -1 when it does not end
// within the seconds given (it is then killed).
int inChild(const std::function<int()>& f, int seconds = 20) {
    pid_t pid = fork();
    if (pid == 0) _exit(f() & 0xFF);
    for (int i = 0; i < seconds * 20; i++) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

class OneReading : public ::testing::Test {
protected:
    void SetUp() override {
        TSRK_REQUIRE_TEST_PKI();
        ASSERT_TRUE(trust_.load(pkiDir()));
        for (const onereading::Plan& p : onereading::genuinePlans()) {
            const std::string out = dir_.file("genuine-" + p.version + ".tsrk");
            ASSERT_EQ(0, onereading::makeGenuine(p, trust_, dir_.path(), out)) << p.version;
            genuine_.push_back({p.version, readFile(out)});
        }
    }

    // Writes text as a container next to the genuine detached file.
    std::string put(const std::string& text) {
        const std::string path = dir_.file("c" + std::to_string(n_++) + ".tsrk");
        writeFile(path, text);
        return path;
    }
    int verify(const std::string& text) { return onereading::verifyFile(put(text), trust_, dir_.path()); }
    std::string property(const std::string& text) {
        return onereading::check(put(text), trust_, dir_.path(), dir_.file("scratch"));
    }
    int readErr(const std::string& text) {
        SignedDoc* d = nullptr;
        int err = tsrkSaxReadSignedDocFromFile(&d, put(text).c_str(), 0, 0);
        if (d) SignedDoc_free(d);
        clearErrors();
        return err;
    }

    TempDir dir_;
    onereading::Trust trust_;
    std::vector<std::pair<std::string, std::string>> genuine_;
    int n_ = 0;
};

TEST_F(OneReading, GenuineContainersVerifyAndEveryExtractorDeliversTheSignedBytes) {
    for (const auto& g : genuine_) {
        SCOPED_TRACE(g.first);
        EXPECT_EQ(0, verify(g.second));
        EXPECT_EQ("", property(g.second));
        const std::string path = put(g.second);
        onereading::Outputs xml = onereading::extractAll(path, "D0", dir_.file("o"));
        EXPECT_EQ("<doc a=\"1\">genuine &amp; true<b/></doc>", xml.file);
        onereading::Outputs b64 = onereading::extractAll(path, "D1", dir_.file("o"));
        EXPECT_EQ("genuine bytes\n", b64.file);
        EXPECT_EQ("genuine bytes\n", b64.mem);
    }
}

struct Forgery {
    const char* what;
    std::function<bool(std::string&)> change;
    int readErr;  // what every reader answers; -1: the reader reads it
};

// Each forgery fails verification, or every extractor still delivers the
// genuine bytes; and the readers agree.
TEST_F(OneReading, ForgeriesFailOrExtractTheGenuineBytes) {
    for (const auto& g : genuine_) {
        const std::string& genuine = g.second;
        const std::string fake = fakeD0(genuine);
        const std::string decl = genuine.substr(0, genuine.find("?>") + 3);
        const std::string rootStart = genuine.substr(decl.size(), afterRootStart(genuine) - decl.size());
        // Where the attack on a byte scanner hid its fake container: behind
        // a comment that a CDATA section of the genuine root ends.
        auto leadingComment = [&](const std::string& prefix) {
            return [&, prefix](std::string& s) {
                size_t at = afterRootStart(s);
                s = prefix + "<!--" + s.substr(0, at) + "<![CDATA[-->" + rootStart + fake + "</SignedDoc>]]>" +
                    s.substr(at);
                return true;
            };
        };
        std::vector<Forgery> cases = {
            {"leading comment", leadingComment(""), ERR_XML_PARSE},
            {"leading comment behind a byte-order mark", leadingComment("\xEF\xBB\xBF"), ERR_XML_PARSE},
            {"white space before the declaration", [](std::string& s) { s = "\n" + s; return true; }, ERR_XML_PARSE},
            {"instruction before the declaration", [](std::string& s) { s = "<?x y?>" + s; return true; },
             ERR_XML_PARSE},
            {"no declaration", [&](std::string& s) { s = s.substr(decl.size()); return true; }, ERR_XML_PARSE},
            {"UTF-7 with its shifted comment delimiters",
             [&](std::string& s) {
                 size_t at = afterRootStart(s);
                 s.insert(at, "+ADwAIQ--" + fake + "--+AD4-");
                 return replaceOnce(s, "encoding=\"UTF-8\"", "encoding=\"UTF-7\"");
             },
             ERR_XML_PARSE},
            {"UTF-16 declared", [](std::string& s) { return replaceOnce(s, "encoding=\"UTF-8\"", "encoding=\"UTF-16\""); },
             ERR_XML_PARSE},
            {"ISO-8859-5 declared",
             [](std::string& s) { return replaceOnce(s, "encoding=\"UTF-8\"", "encoding=\"ISO-8859-5\""); }, ERR_XML_PARSE},
            {"a document type declaration",
             [&](std::string& s) { s.insert(decl.size(), "<!DOCTYPE SignedDoc>"); return true; }, ERR_XML_PARSE},
            {"genuine D0 hidden in a comment, a fake one after it",
             [&](std::string& s) {
                 std::string el = dataFileElement(s, "D0");
                 return replaceOnce(s, el, "<!--" + el + "-->" + fake);
             },
             -1},
            {"fake D0 in a comment before the genuine one",
             [&](std::string& s) { s.insert(afterRootStart(s), "<!--" + fake + "-->"); return true; }, -1},
            {"fake D0 in a CDATA section of the root",
             [&](std::string& s) { s.insert(afterRootStart(s), "<![CDATA[" + fake + "]]>"); return true; }, -1},
            {"fake D0 in an instruction", [&](std::string& s) { s.insert(afterRootStart(s), "<?x " + fake + "?>"); return true; },
             -1},
            {"data file wrapped in an unknown element",
             [&](std::string& s) {
                 std::string el = dataFileElement(s, "D0");
                 return replaceOnce(s, el, "<Wrap>" + el + "</Wrap>");
             },
             ERR_XML_PARSE},
            {"a second D0 after the genuine one",
             [&](std::string& s) {
                 std::string el = dataFileElement(s, "D0");
                 return replaceOnce(s, el, el + fake);
             },
             ERR_XML_PARSE},
            {"a fake D0 before the genuine one",
             [&](std::string& s) {
                 std::string el = dataFileElement(s, "D0");
                 return replaceOnce(s, el, fake + el);
             },
             ERR_XML_PARSE},
            {"a fake D0 inside the Base64 data file",
             [&](std::string& s) {
                 std::string el = dataFileElement(s, "D1");
                 return replaceOnce(s, el, el.substr(0, el.find('>') + 1) + fake + el.substr(el.find('>') + 1));
             },
             ERR_XML_PARSE},
            {"a fake data file inside the XML data file",
             [&](std::string& s) { return replaceOnce(s, "genuine &amp; true", "genuine &amp; true" + fake); }, -1},
            {"non-Base64 characters in SignatureValue",
             [](std::string& s) {
                 size_t p = s.find("<SignatureValue");
                 if (p == std::string::npos) return false;
                 p = s.find('>', p) + 5;
                 s.insert(p, "!*");
                 return true;
             },
             ERR_INVALID_PARAMETER},
        };
        for (const Forgery& f : cases) {
            SCOPED_TRACE(g.first + ": " + f.what);
            std::string forged = genuine;
            ASSERT_TRUE(f.change(forged));
            if (f.readErr >= 0) {
                EXPECT_EQ(f.readErr, readErr(forged));
            }
            if (f.readErr == ERR_XML_PARSE) {
                // A container the reader refuses for its form or structure
                // is refused by every extractor as well.
                onereading::Outputs o = onereading::extractAll(put(forged), "D0", dir_.file("o"));
                EXPECT_TRUE(o.fileErr && o.fileKeepErr && o.memErr && o.memKeepErr)
                    << o.fileErr << " " << o.fileKeepErr << " " << o.memErr << " " << o.memKeepErr;
            }
            // Where a reader reads it, the forged bytes are never taken for
            // signed ones.
            if (f.readErr < 0 && forged.find("forged") != std::string::npos) {
                const int v = verify(forged);
                if (v == 0) {
                    onereading::Outputs o = onereading::extractAll(put(forged), "D0", dir_.file("o"));
                    EXPECT_EQ(std::string::npos, o.file.find("forged"));
                    EXPECT_EQ(std::string::npos, o.mem.find("forged"));
                }
            }
            EXPECT_EQ("", property(forged));
        }
    }
}

// The forms the rule allows still verify and extract.
TEST_F(OneReading, AllowedBeginningsAndEncodings) {
    for (const auto& g : genuine_) {
        SCOPED_TRACE(g.first);
        const std::vector<std::string> texts = {"\xEF\xBB\xBF" + g.second,
                                                [&] {
                                                    std::string s = g.second;
                                                    replaceOnce(s, "encoding=\"UTF-8\"", "encoding=\"utf-8\"");
                                                    return s;
                                                }(),
                                                [&] {
                                                    std::string s = g.second;
                                                    replaceOnce(s, "encoding=\"UTF-8\"", "encoding=\"ISO-8859-1\"");
                                                    return s;
                                                }(),
                                                [&] {
                                                    std::string s = g.second;
                                                    replaceOnce(s, " encoding=\"UTF-8\"", "");
                                                    return s;
                                                }()};
        for (const std::string& t : texts) {
            EXPECT_EQ(0, verify(t));
            EXPECT_EQ("", property(t));
            onereading::Outputs o = onereading::extractAll(put(t), "D1", dir_.file("o"));
            EXPECT_EQ("genuine bytes\n", o.file);
        }
    }
}

// Changing the serial number of the responder's certificate reference
// breaks the confirmation.
TEST_F(OneReading, ResponderReferenceSerialIsChecked) {
    for (const auto& g : genuine_) {
        SCOPED_TRACE(g.first);
        X509* ocsp = trust_.ocsp;
        char serial[101] = {0};
        ASSERT_EQ(0, ReadCertSerialNumber(serial, sizeof serial, ocsp));
        std::string s = g.second;
        // The reference in CompleteCertificateRefs, not the certificate.
        size_t refs = s.find("CompleteCertificateRefs");
        ASSERT_NE(std::string::npos, refs);
        size_t at = s.find(std::string(serial) + "<", refs);
        ASSERT_NE(std::string::npos, at) << serial;
        ASSERT_TRUE(s[at - 1] == '>' || s[at - 1] == '\n');
        std::string other = std::to_string(std::stoll(std::string(serial).substr(0, 15)) + 1);
        s.replace(at, std::strlen(serial), other);
        EXPECT_EQ(ERR_WRONG_CERT, verify(s));
    }
}

// A detached data file is read from the path the caller gives, or by a
// plain name of a regular file; a path named by the container is never
// opened, and a device or pipe never read.
TEST_F(OneReading, VerificationNeverOpensAPathTheContainerNames) {
    const std::string& v10 = genuine_[0].second;  // version 1.0 does not sign the file name
    ASSERT_EQ("1.0", genuine_[0].first);
    // A copy of the genuine outside file under an absolute path: opening
    // it would make the container verify (an oracle for local files).
    const std::string copy = dir_.file("sub-copy.txt");
    writeFile(copy, "genuine outside\n");
    for (const std::string& name : {copy, std::string("/dev/zero"), std::string("/etc/shadow"), std::string("../ext.txt")}) {
        SCOPED_TRACE(name);
        std::string s = v10;
        ASSERT_TRUE(replaceOnce(s, "Filename=\"ext.txt\"", "Filename=\"" + name + "\""));
        const std::string path = put(s);
        const int rc = inChild([&] {
            SignedDoc* doc = nullptr;
            int err = tsrkSaxReadSignedDocFromFile(&doc, path.c_str(), 1, 0);
            if (!err)
                err = verifySigDocCERT(doc, trust_.inter, trust_.cas, nullptr, trust_.ocsp, path.c_str(), 1, nullptr, 0);
            return err;
        });
        EXPECT_EQ(ERR_DOC_DIGEST, rc);
    }
    // A plain name in the caller's directory is used, when it is a regular
    // file; a pipe of that name is not read.
    const std::string cwd = dir_.file("cwd");
    ASSERT_EQ(0, mkdir(cwd.c_str(), 0700));
    const std::string path = put(v10);
    auto verifyIn = [&] {
        return inChild([&] {
            if (chdir(cwd.c_str()) != 0) return 99;
            SignedDoc* doc = nullptr;
            int err = tsrkSaxReadSignedDocFromFile(&doc, path.c_str(), 0, 0);
            if (!err)
                err = verifySigDocCERT(doc, trust_.inter, trust_.cas, nullptr, trust_.ocsp, path.c_str(), 1, nullptr, 0);
            return err;
        });
    };
    writeFile(cwd + "/ext.txt", "genuine outside\n");
    EXPECT_EQ(0, verifyIn());
    ASSERT_EQ(0, unlink((cwd + "/ext.txt").c_str()));
    ASSERT_EQ(0, symlink(copy.c_str(), (cwd + "/ext.txt").c_str()));
    EXPECT_EQ(ERR_FILE_READ, verifyIn());
    ASSERT_EQ(0, unlink((cwd + "/ext.txt").c_str()));
    ASSERT_EQ(0, mkfifo((cwd + "/ext.txt").c_str(), 0600));
    EXPECT_EQ(ERR_FILE_READ, verifyIn());
}

// The cheap checks come first: with a signer that the CA did not issue, no
// detached file is read (here a pipe that would block a reader).
TEST_F(OneReading, CheapChecksRunBeforeAnyDetachedFileIsRead) {
    const std::string cwd = dir_.file("cwd");
    ASSERT_EQ(0, mkdir(cwd.c_str(), 0700));
    writeFile(cwd + "/ext.txt", "outside\n");
    SignedDoc* raw = nullptr;
    ASSERT_EQ(0, SignedDoc_new(&raw, "TESSARK-XML", "1.3"));
    DocPtr doc(raw);
    DataFile* df = nullptr;
    ASSERT_EQ(0, DataFile_new(&df, doc.get(), nullptr, (cwd + "/ext.txt").c_str(), CONTENT_DETATCHED, "text/plain", 0,
                              nullptr, 0, "sha1", nullptr));
    ASSERT_EQ(0, calculateDataFileSizeAndDigest(doc.get(), df->szId, (cwd + "/ext.txt").c_str(), 0));
    SignatureInfo* sig = nullptr;
    ASSERT_EQ(0, SignatureInfo_new(&sig, doc.get(), nullptr));
    ASSERT_EQ(0, addAllDocInfos(doc.get(), sig));
    ASSERT_EQ(0, calculateSigInfoSignature(doc.get(), sig, 0, pkiPath("ocspother.key").c_str(), "",
                                           pkiPath("ocspother.pem").c_str()))
        << ::testing::PrintToString(drainErrors());
    const std::string path = dir_.file("made-up.tsrk");
    ASSERT_EQ(0, createSignedDoc(doc.get(), nullptr, path.c_str()));
    ASSERT_EQ(0, unlink((cwd + "/ext.txt").c_str()));
    ASSERT_EQ(0, mkfifo((cwd + "/ext.txt").c_str(), 0600));
    const int rc = inChild([&] {
        if (chdir(cwd.c_str()) != 0) return 99;
        SignedDoc* d = nullptr;
        int err = tsrkSaxReadSignedDocFromFile(&d, path.c_str(), 0, 0);
        if (!err) err = verifySignatureInfoCERT(d, d->pSignatures[0], trust_.inter, path.c_str(), 1, nullptr, 0);
        return err;
    });
    EXPECT_TRUE(rc == ERR_CERT_ISSUER || rc == ERR_PUBKEY_READ) << rc;
}

// A line break or other control character in a file name never reaches
// `tessark list` output raw.
TEST_F(OneReading, ListEscapesControlCharactersOfNames) {
    for (const auto& g : genuine_) {
        SCOPED_TRACE(g.first);
        std::string s = g.second;
        ASSERT_TRUE(replaceOnce(s, "Filename=\"doc.xml\"", "Filename=\"doc.xml&#10;  D9: file &quot;x&quot;&#13;&#9;\""));
        CommandResult r = runCli({"list", put(s)});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(std::string::npos, r.out.find("\n  D9:"));
        EXPECT_EQ(std::string::npos, r.out.find('\r'));
        EXPECT_NE(std::string::npos, r.out.find("doc.xml\\n  D9: file \"x\"\\r\\t")) << r.out;
    }
}

// The command-line program finds a detached file next to the container, not
// in its working directory, and by its plain name only.
TEST_F(OneReading, ProgramLooksNextToTheContainer) {
    const std::string& v13 = genuine_[3].second;
    ASSERT_EQ("1.3", genuine_[3].first);
    const std::string sub = dir_.file("elsewhere");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    const std::string path = sub + "/c.tsrk";
    writeFile(path, v13);
    const std::vector<std::string> trust = {"--ca", pkiPath("rootca.pem"), "--ca", pkiPath("interca.pem"), "--responder",
                                            pkiPath("ocsp.pem")};
    std::vector<std::string> args = {"verify", path};
    args.insert(args.end(), trust.begin(), trust.end());
    CommandResult r = runCli(args);
    EXPECT_EQ(1, r.status) << r.out;
    writeFile(sub + "/ext.txt", "genuine outside\n");
    r = runCli(args);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    writeFile(sub + "/ext.txt", "changed outside\n");
    r = runCli(args);
    EXPECT_EQ(1, r.status) << r.out;
}

// The property over every container the suite keeps (the fuzz corpora and
// their kept findings), the genuine ones, and hostile inputs.
TEST_F(OneReading, DifferentialOverEveryContainer) {
    std::vector<std::string> texts;
    for (const auto& g : genuine_) texts.push_back(g.second);
    const std::string root = std::string(TESSARK_SOURCE_DIR) + "/tests/fuzz/";
    for (const char* sub : {"corpus/containers", "regressions/containers"}) {
        DIR* d = opendir((root + sub).c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            const std::string p = root + sub + "/" + e->d_name;
            struct stat st {};
            if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) texts.push_back(readFile(p));
        }
        closedir(d);
    }
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const std::string df = "<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"a\" Id=\"D0\" MimeType=\"m\" Size=\"3\">";
    for (const std::string& body : {std::string("YWJj"), std::string("YW&#74;j"), std::string("YW*j"),
                                    std::string("<![CDATA[YWJj]]>"), std::string("YW<!-- c -->Jj"),
                                    std::string("YWJj</DataFile>" + df + "ZGVm")}) {
        texts.push_back(decl + "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\">" + df + body +
                        "</DataFile></SignedDoc>");
        texts.push_back(decl + "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\"><X>" + df + body +
                        "</DataFile></X></SignedDoc>");
    }
    int n = 0;
    for (const std::string& t : texts) {
        SCOPED_TRACE("input " + std::to_string(n++));
        EXPECT_EQ("", property(t));
    }
    EXPECT_GT(n, 10);
}

}  // namespace

namespace {

// The file extractor writes through a symbolic link (keeping the link), and
// a failed extraction leaves the output as it was, with nothing beside it.
TEST_F(OneReading, FileExtractionIsAllOrNothing) {
    const std::string& g = genuine_[3].second;
    const std::string path = put(g);
    const std::string target = dir_.file("target.bin");
    const std::string link = dir_.file("link.bin");
    writeFile(target, "old");
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    EXPECT_EQ(0, tsrkExtractDataFile(nullptr, path.c_str(), link.c_str(), "D1", "UTF-8"));
    struct stat st {};
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("genuine bytes\n", readFile(target));

    const std::string out = dir_.file("keep.bin");
    writeFile(out, "keep me");
    std::string twice = g;
    const std::string el = dataFileElement(g, "D1");
    ASSERT_TRUE(replaceOnce(twice, el, el + el));
    const std::string bad = put(twice);
    EXPECT_EQ(ERR_XML_PARSE, tsrkExtractDataFile(nullptr, bad.c_str(), out.c_str(), "D1", "UTF-8"));
    EXPECT_EQ("keep me", readFile(out));
    DIR* d = opendir(dir_.path().c_str());
    ASSERT_TRUE(d);
    while (dirent* e = readdir(d)) EXPECT_EQ(nullptr, std::strstr(e->d_name, ".part-")) << e->d_name;
    closedir(d);
    clearErrors();
}

}  // namespace
