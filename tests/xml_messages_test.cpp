// libxml2's own messages on hostile input (the canonicalizer's, input
// conversion, parse errors) go to the debug log: nothing reaches standard
// error or standard output, the error codes stay those of the readers, and a
// caller's own libxml2 handlers are in place again after every call.
#include <tessark/tessark.h>

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using namespace tsrktest;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const std::string kRoot = "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\">";
const std::string kDs = "http://www.w3.org/2000/09/xmldsig#";

std::string container(const std::string& decl, const std::string& inner) {
    return decl + kRoot + inner + "</SignedDoc>";
}
std::string signature(const std::string& inner) {
    return "<Signature Id=\"S0\" xmlns=\"" + kDs + "\">" + inner + "</Signature>";
}

struct Case {
    const char* what;
    std::string text;
    int err;  // of every reader
};

// Inputs on which libxml2 has something to say.
std::vector<Case> hostileContainers() {
    const std::string embedded =
        "<DataFile ContentType=\"EMBEDDED\" Filename=\"a\" Id=\"D0\" MimeType=\"m\" Size=\"3\">";
    return {
        {"not well-formed", container(kDecl, "<a></b>"), ERR_XML_PARSE},
        {"SignedInfo the canonicalizer refuses (relative namespace)",
         container(kDecl, signature("<SignedInfo xmlns=\"rel\"><Reference URI=\"#D0\"></Reference></SignedInfo>")),
         ERR_NULL_POINTER},
        {"SignedProperties the canonicalizer refuses",
         container(kDecl, signature("<SignedInfo><Reference URI=\"#D0\"></Reference></SignedInfo><Object>"
                                    "<QualifyingProperties><SignedProperties xmlns=\"rel\" Id=\"S0-SignedProperties\">"
                                    "</SignedProperties></QualifyingProperties></Object>")),
         ERR_NULL_POINTER},
        {"EMBEDDED body the canonicalizer refuses",
         container(kDecl, embedded + "<x xmlns=\"r\">t</x></DataFile>"), ERR_NULL_POINTER},
        {"unknown encoding declared",
         container("<?xml version=\"1.0\" encoding=\"NO-SUCH-ENCODING\"?>\n", ""), ERR_XML_PARSE},
        {"UTF-16 declared over 8-bit text", container("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n", ""),
         ERR_XML_PARSE},
        {"bytes that are not UTF-8", container(kDecl, embedded + "<x>\xff\xfe</x></DataFile>"), ERR_XML_PARSE},
        {"bytes the declared encoding cannot convert",
         container("<?xml version=\"1.0\" encoding=\"EUC-JP\"?>\n", embedded + "<x>\x8e\x8e\x8e\xff\xff</x></DataFile>"),
         ERR_XML_PARSE},
        {"undeclared entity", container(kDecl, embedded + "<x>&nope;</x></DataFile>"), ERR_XML_PARSE},
    };
}

const std::string kEncNs = "http://www.w3.org/2001/04/xmlenc#";
std::vector<Case> hostileEncrypted() {
    return {
        {"encrypted: not well-formed", kDecl + "<EncryptedData xmlns=\"" + kEncNs + "\"><a></b>", ERR_XML_PARSE},
        {"encrypted: unknown encoding declared",
         "<?xml version=\"1.0\" encoding=\"NO-SUCH-ENCODING\"?>\n<EncryptedData xmlns=\"" + kEncNs +
             "\"></EncryptedData>",
         ERR_XML_PARSE},
        {"encrypted: bytes that are not UTF-8",
         kDecl + "<EncryptedData xmlns=\"" + kEncNs + "\">\xff\xfe</EncryptedData>", ERR_XML_PARSE},
        {"encrypted: bytes the declared encoding cannot convert",
         "<?xml version=\"1.0\" encoding=\"EUC-JP\"?>\n<EncryptedData xmlns=\"" + kEncNs +
             "\"><CipherData>\x8e\x8e\x8e\xff\xff</CipherData></EncryptedData>",
         ERR_XML_PARSE},
    };
}

// Every reader of the library over one container text: their codes, in a
// fixed order (SAX from file and memory, pull from file and memory, both
// extractors).
std::vector<int> readAllWays(const TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    writeFile(path, text);
    std::vector<int> codes;
    SignedDoc* d = nullptr;
    codes.push_back(tsrkSaxReadSignedDocFromFile(&d, path.c_str(), 0, 1 << 20));
    SignedDoc_free(d);
    d = nullptr;
    codes.push_back(tsrkSaxReadSignedDocFromMemory(&d, text.data(), static_cast<int>(text.size()), 1 << 20));
    SignedDoc_free(d);
    d = nullptr;
    codes.push_back(tsrkXRdrReadSignedDocFromFile(path.c_str(), &d, 1 << 20));
    SignedDoc_free(d);
    d = nullptr;
    codes.push_back(tsrkXRdrReadSignedDocFromMemory(text.data(), static_cast<int>(text.size()), &d, 1 << 20));
    SignedDoc_free(d);
    // The extractors (which do not canonicalize) only have to keep quiet.
    codes.push_back(tsrkExtractDataFile(nullptr, path.c_str(), dir.file(name + ".out").c_str(), "D0", "UTF-8"));
    TessarkMemBuf buf = {nullptr, 0};
    codes.push_back(tsrkSAXGetDataFile(nullptr, path.c_str(), "D0", &buf, 0));
    tsrkMemBuf_free(&buf);
    clearErrors();
    return codes;
}

int readEncrypted(const TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    writeFile(path, text);
    TEncEncryptedData* p = nullptr;
    int err = tencSaxReadEncryptedData(&p, path.c_str());
    tencEncryptedData_free(p);
    clearErrors();
    return err;
}

// What a caller of the library may have set for its own use of libxml2.
std::atomic<int> g_callerGeneric{0};
std::atomic<int> g_callerStructured{0};
void callerGeneric(void*, const char*, ...) { g_callerGeneric++; }
void callerStructured(void*, xmlErrorPtr) { g_callerStructured++; }
int g_genericCtx = 0;
int g_structuredCtx = 0;

class XmlMessages : public ::testing::Test {
protected:
    void SetUp() override {
        clearErrors();
        // The trace goes to a file, so that standard error shows only what
        // would bypass the log.
        ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "DEBUG_FILE", log().c_str()), 0);
        ASSERT_EQ(createOrReplacePrivateConfigItem(nullptr, "DEBUG_LEVEL", "8"), 0);
    }
    void TearDown() override { clearErrors(); }
    std::string log() const { return sandbox_.dir().file("trace.log"); }

    // Runs f with both standard streams captured; expects nothing on them.
    void expectSilent(const std::string& what, const std::function<void()>& f) {
        std::string out;
        const std::string err = captureOutput(stderr, [&] { out = captureOutput(stdout, f); });
        EXPECT_EQ("", err) << what;
        EXPECT_EQ("", out) << what;
    }

    ConfigSandbox sandbox_;
    TempDir dir_;
};

TEST_F(XmlMessages, HostileContainersLeaveBothStreamsQuiet) {
    int n = 0;
    for (const Case& c : hostileContainers()) {
        std::vector<int> codes;
        expectSilent(c.what, [&] { codes = readAllWays(dir_, "c" + std::to_string(n++), c.text); });
        ASSERT_EQ(6u, codes.size());
        for (int i = 0; i < 4; i++) EXPECT_EQ(c.err, codes[static_cast<size_t>(i)]) << c.what << " reader " << i;
    }
    // The canonicalizer's findings are in the trace.
    const std::string trace = readFile(log());
    EXPECT_NE(std::string::npos, trace.find("Relative namespace")) << trace;
}

TEST_F(XmlMessages, HostileEncryptedDocumentsLeaveBothStreamsQuiet) {
    int n = 0;
    for (const Case& c : hostileEncrypted()) {
        int err = -1;
        expectSilent(c.what, [&] { err = readEncrypted(dir_, "e" + std::to_string(n++), c.text); });
        EXPECT_EQ(c.err, err) << c.what;
    }
}

TEST_F(XmlMessages, CanonicalizingATextTheCanonicalizerRefuses) {
    const std::vector<std::string> texts = {
        "<a xmlns=\"rel\"><b/></a>",
        "<a xmlns:p=\"../up\"><p:b/></a>",
        "<a><b></a>",
        "<?xml version=\"1.0\" encoding=\"NO-SUCH-ENCODING\"?><a/>",
        "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><a>\x8e\x8e\x8e\xff\xff</a>",
    };
    for (const std::string& t : texts) {
        char* canon = reinterpret_cast<char*>(1);
        expectSilent(t, [&] { canon = canonicalizeXML(t.data(), static_cast<int>(t.size())); });
        EXPECT_EQ(nullptr, canon) << t;
        std::free(canon);
    }
    clearErrors();
}

// The caller's handlers hear nothing of the library's work with libxml2,
// and are in place again afterwards, in every thread; the codes are those
// read without them.
TEST_F(XmlMessages, CallersOwnHandlersAreKeptAndNotUsed) {
    const std::vector<Case> containers = hostileContainers();
    const std::vector<Case> encrypted = hostileEncrypted();
    auto run = [&](const std::string& tag, std::vector<std::string>& faults) {
        xmlSetGenericErrorFunc(&g_genericCtx, callerGeneric);
        xmlSetStructuredErrorFunc(&g_structuredCtx, callerStructured);
        int n = 0;
        for (const Case& c : containers) {
            std::vector<int> codes = readAllWays(dir_, tag + std::to_string(n++), c.text);
            for (int i = 0; i < 4; i++)
                if (codes[static_cast<size_t>(i)] != c.err)
                    faults.push_back(tag + ": " + c.what + " reader " + std::to_string(i) + " gave " +
                                     std::to_string(codes[static_cast<size_t>(i)]));
            char* canon = canonicalizeXML(c.text.data(), static_cast<int>(c.text.size()));
            std::free(canon);
            clearErrors();
        }
        for (const Case& c : encrypted) {
            int err = readEncrypted(dir_, tag + "e" + std::to_string(n++), c.text);
            if (err != c.err) faults.push_back(tag + ": " + c.what + " gave " + std::to_string(err));
        }
        if (xmlGenericError != callerGeneric || xmlGenericErrorContext != &g_genericCtx)
            faults.push_back(tag + ": the generic handler was not put back");
        if (xmlStructuredError != callerStructured || xmlStructuredErrorContext != &g_structuredCtx)
            faults.push_back(tag + ": the structured handler was not put back");
        // The caller's own use of libxml2 still reaches its handler.
        xmlDocPtr doc = xmlReadMemory("<a>", 3, "x.xml", nullptr, XML_PARSE_NONET);
        xmlFreeDoc(doc);
        xmlSetGenericErrorFunc(nullptr, nullptr);
        xmlSetStructuredErrorFunc(nullptr, nullptr);
    };
    g_callerGeneric = 0;
    g_callerStructured = 0;
    std::vector<std::string> mainFaults, faults1, faults2;
    expectSilent("main thread", [&] { run("m", mainFaults); });
    EXPECT_EQ(0, g_callerGeneric.load());
    EXPECT_GE(g_callerStructured.load(), 1);  // the caller's own parse
    for (const std::string& f : mainFaults) ADD_FAILURE() << f;

    g_callerStructured = 0;
    expectSilent("two threads", [&] {
        std::thread a([&] { run("a", faults1); });
        std::thread b([&] { run("b", faults2); });
        a.join();
        b.join();
    });
    EXPECT_EQ(0, g_callerGeneric.load());
    EXPECT_GE(g_callerStructured.load(), 2);
    for (const std::string& f : faults1) ADD_FAILURE() << f;
    for (const std::string& f : faults2) ADD_FAILURE() << f;
}

// The program shows one line naming the file and the cause, nothing else.
TEST_F(XmlMessages, ProgramPrintsOnlyItsOneLineError) {
    int n = 0;
    for (const Case& c : hostileContainers()) {
        const std::string path = dir_.file("p" + std::to_string(n++) + ".tsrk");
        writeFile(path, c.text);
        for (const char* reader : {"sax", "pull"}) {
            CommandResult r = runCli({"list", "--reader", reader, path});
            EXPECT_NE(0, r.status) << c.what;
            EXPECT_EQ("", r.out) << c.what;
            EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << c.what << ": " << r.err;
            EXPECT_EQ(0u, r.err.rfind("tessark: ", 0)) << r.err;
            EXPECT_NE(std::string::npos, r.err.find(path)) << r.err;
        }
    }
    // Documents to embed as XML that the program or the library refuses.
    const std::vector<std::string> embeds = {
        "<a xmlns=\"rel\"><b/></a>",
        "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><a>\x8e\x8e\x8e\xff\xff</a>",
        "<a><b></a>",
    };
    for (const std::string& text : embeds) {
        const std::string path = dir_.file("p" + std::to_string(n++) + ".xml");
        writeFile(path, text);
        CommandResult r = runCli({"create", "--content", "xml", "-o", path + ".tsrk", path});
        EXPECT_NE(0, r.status) << text;
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << text << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(path)) << r.err;
    }
    for (const Case& c : hostileEncrypted()) {
        const std::string path = dir_.file("p" + std::to_string(n++) + ".xml");
        writeFile(path, c.text);
        CommandResult r = runCli({"enc-info", path});
        EXPECT_NE(0, r.status) << c.what;
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << c.what << ": " << r.err;
    }
}

}  // namespace
