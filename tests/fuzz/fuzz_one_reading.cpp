// Fuzz target: what is verified is what is extracted. It starts from
// genuine signed and confirmed containers (every version, an XML, a Base64
// and a detached data file) and applies an edit program that the input
// spells: inserting, deleting, copying and replacing bytes and pieces of
// markup, as an attacker without a key would. It fails when a changed
// container verifies while an extractor delivers other bytes than the
// signed ones, or when the readers disagree about which data files exist
// (see OneReading.h).
//
// Input: byte 0 chooses the container; then up to 24 edits, each an
// operation byte followed by its arguments (positions are 16-bit fractions
// of the text's length; tokens index kTokens):
//   0 tok pos16          insert a token
//   1 pos16 len8         delete bytes
//   2 from16 len16 to16  copy a range to another place
//   3 pos16 byte         overwrite a byte
//   4 pos16 len8 bytes   insert the bytes given
//   5 tokA tokB nth      replace the nth occurrence of token A by token B
//   6 tokA nth tokB      insert token B after the nth occurrence of token A
//   7 tokA nth tokB      insert token B before the nth occurrence of token A
//
// The trust material is the test PKI named by TESSARK_TEST_PKI, or one made
// with scripts/make-test-pki.sh in a scratch directory.
#include <tessark/tessark.h>

#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "OneReading.h"

namespace {

const char* const kTokens[] = {
    "<!--",
    "-->",
    "<![CDATA[",
    "]]>",
    "\xEF\xBB\xBF",
    "encoding=\"UTF-8\"",
    "encoding=\"UTF-7\"",
    "<DataFile ContentType=\"EMBEDDED_BASE64\" Filename=\"f\" Id=\"D0\" MimeType=\"m\" Size=\"4\">ZmFrZQ==</DataFile>",
    "<DataFile ContentType=\"EMBEDDED\" Filename=\"f\" Id=\"D0\" MimeType=\"m\" Size=\"4\"><doc>fake</doc></DataFile>",
    "</DataFile>",
    "<Wrap>",
    "</Wrap>",
    "<?pi x?>",
    "&#60;",
    "\r\n",
    "<!DOCTYPE SignedDoc>",
    "<SignedDoc format=\"TESSARK-XML\" version=\"1.3\">",
    "</SignedDoc>",
    "Id=\"D0\"",
    "Id=\"D1\"",
    "<DataFile",
    ">",
    "genuine",
    "fake",
    " ",
    "\n",
    "<SignatureValue",
    "=",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
    "ContentType=\"EMBEDDED\"",
    "ContentType=\"EMBEDDED_BASE64\"",
    "ContentType=\"DETATCHED\"",
    "Filename=\"ext.txt\"",
    "Filename=\"/dev/zero\"",
    "encoding=\"ISO-8859-1\"",
    "<doc a=\"1\">",
    "<IssuerSerial>",
    "xmlns=\"http://www.w3.org/2000/09/xmldsig#\"",
};
constexpr size_t kTokenCount = sizeof(kTokens) / sizeof(kTokens[0]);

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }

struct World {
    std::string work;
    std::string pki;
    onereading::Trust trust;
    std::vector<std::string> genuine;
    bool ok = false;

    World() {
        createOrReplacePrivateConfigItem(nullptr, "DEBUG_LEVEL", "0");
        char tmpl[] = "/tmp/tessark-fuzz-one-reading-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        work = tmpl;
        const char* env = std::getenv("TESSARK_TEST_PKI");
        if (env && *env) {
            pki = env;
        } else {
            const std::string root = TESSARK_SOURCE_DIR;
            pki = work + "/pki";
            std::string cmd = "'" + root + "/scripts/make-test-pki.sh' '" + pki + "' >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "fuzz_one_reading: cannot make the test PKI with %s\n", cmd.c_str());
                return;
            }
        }
        if (!trust.load(pki)) {
            std::fprintf(stderr, "fuzz_one_reading: no test PKI in %s\n", pki.c_str());
            return;
        }
        for (const onereading::Plan& p : onereading::genuinePlans()) {
            const std::string out = work + "/genuine-" + p.version + ".tsrk";
            if (onereading::makeGenuine(p, trust, work, out) != 0 || onereading::verifyFile(out, trust, work) != 0) {
                std::fprintf(stderr, "fuzz_one_reading: the genuine %s container does not verify\n", p.version.c_str());
                return;
            }
            genuine.push_back(onereading::fileText(out));
        }
        ok = true;
    }
    ~World() {
        if (!work.empty()) nftw(work.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

class Reader {
public:
    Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    bool more() const { return i_ < n_; }
    unsigned byte() { return i_ < n_ ? d_[i_++] : 0; }
    unsigned u16() { return (byte() << 8) | byte(); }
    size_t pos(size_t len) { return static_cast<size_t>((static_cast<unsigned long long>(u16()) * (len + 1)) >> 16); }
    const char* token() { return kTokens[byte() % kTokenCount]; }

private:
    const uint8_t* d_;
    size_t n_;
    size_t i_ = 0;
};

size_t nth(const std::string& s, const std::string& tok, unsigned n) {
    size_t p = s.find(tok);
    for (unsigned k = 0; k < n % 8 && p != std::string::npos; k++) p = s.find(tok, p + 1);
    return p;
}

std::string edit(const std::string& genuine, Reader& in) {
    std::string s = genuine;
    for (int ops = 0; ops < 24 && in.more() && s.size() < 200000; ops++) {
        const unsigned op = in.byte() % 8;
        switch (op) {
            case 0: {
                const char* t = in.token();
                s.insert(in.pos(s.size()), t);
                break;
            }
            case 1: {
                size_t p = in.pos(s.size());
                s.erase(p, in.byte());
                break;
            }
            case 2: {
                size_t from = in.pos(s.size());
                size_t len = in.u16() % 4096;
                std::string piece = s.substr(from, len);
                s.insert(in.pos(s.size()), piece);
                break;
            }
            case 3: {
                size_t p = in.pos(s.size());
                unsigned b = in.byte();
                if (p < s.size()) s[p] = static_cast<char>(b);
                break;
            }
            case 4: {
                size_t p = in.pos(s.size());
                unsigned len = in.byte();
                std::string bytes;
                for (unsigned k = 0; k < len && in.more(); k++) bytes += static_cast<char>(in.byte());
                s.insert(p, bytes);
                break;
            }
            case 5: {
                std::string a = in.token(), b = in.token();
                size_t p = nth(s, a, in.byte());
                if (p != std::string::npos) s.replace(p, a.size(), b);
                break;
            }
            default: {
                std::string a = in.token();
                size_t p = nth(s, a, in.byte());
                std::string b = in.token();
                if (p != std::string::npos) s.insert(p + (op == 6 ? a.size() : 0), b);
                break;
            }
        }
    }
    return s;
}

World& world() {
    static World w;
    return w;
}

}  // namespace

// The genuine containers (and a test PKI, when none is given) are made
// before the first input, outside its time limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& world = ::world();
    if (!world.ok) std::abort();
    if (size == 0 || size > 4096) return 0;
    Reader in(data, size);
    const std::string& genuine = world.genuine[in.byte() % world.genuine.size()];
    const std::string text = edit(genuine, in);
    const std::string path = world.work + "/input.tsrk";
    onereading::putFile(path, text);
    const std::string fail = onereading::check(path, world.trust, world.work, world.work + "/scratch");
    if (!fail.empty()) {
        std::fprintf(stderr, "fuzz_one_reading: %s\n", fail.c_str());
        std::abort();
    }
    return 0;
}
