// Fuzz target: the pull reader against the SAX reader. Both read each input
// from memory; they must give the same verdict and, on success, the same
// model (every data file with its attributes and digests, every signature
// with its digests, certificates and confirmation). The pull extractor must
// deliver a data file exactly when the read succeeds, and a Base64 body it
// delivers must be the one the reader cached. A disagreement aborts.
// Corpus: containers (shared with the reader's and the extractors' targets).
#include <tessark/tessark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../support/ModelText.h"
#include "FuzzSupport.h"

namespace {

// Every field, the kept signature texts byte for byte.
std::string modelText(const SignedDoc* d) { return tsrkmodel::describe(d, true); }

[[noreturn]] void disagree(const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "readers disagree: %s\n--- sax\n%s\n--- pull\n%s\n", what, a.c_str(), b.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Error lines of hostile input would cost more than the parse.
    static const bool quiet = createOrReplacePrivateConfigItem(nullptr, "DEBUG_LEVEL", "0") == 0;
    (void)quiet;
    static std::string path = tsrkfuzz::tempPath("pull");
    if (size > (1 << 20)) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const long cache = 1 << 20;
    SignedDoc* a = nullptr;
    SignedDoc* b = nullptr;
    int ea = tsrkSaxReadSignedDocFromMemory(&a, text, static_cast<int>(size), cache);
    int eb = tsrkXRdrReadSignedDocFromMemory(text, static_cast<int>(size), &b, cache);
    if ((ea == 0) != (eb == 0))
        disagree("verdict", "error " + std::to_string(ea), "error " + std::to_string(eb));
    if (ea == 0) {
        std::string ma = modelText(a), mb = modelText(b);
        if (ma != mb) disagree("model", ma, mb);
    }
    // The extractor reads the same bytes from a file.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
        SignedDoc* c = nullptr;
        int ec = tsrkSaxReadSignedDocFromFile(&c, path.c_str(), 0, cache);
        const SignedDoc* model = ec == 0 ? c : nullptr;
        for (const char* id : {"D0", "D1"}) {
            TessarkMemBuf out = {nullptr, 0};
            int ex = tsrkXRdrGetDataFile(nullptr, path.c_str(), id, &out);
            DataFile* df = model ? getDataFileWithId(model, id) : nullptr;
            if ((ex == 0) != (df != nullptr))
                disagree("extraction", df ? "data file read" : "no data file read", "extraction " + std::to_string(ex));
            if (ex == 0 && df && df->szContentType && std::strcmp(df->szContentType, CONTENT_EMBEDDED_BASE64) == 0 &&
                df->mbufContent.pMem) {
                void* body = nullptr;
                long len = 0;
                if (tsrkGetDataFileCachedData(c, id, &body, &len) == 0 &&
                    (len != out.nLen || (len > 0 && std::memcmp(body, out.pMem, static_cast<size_t>(len)) != 0)))
                    disagree("extracted body", tsrkmodel::bytesOf(body, len), tsrkmodel::bufOf(out));
                std::free(body);
            }
            tsrkMemBuf_free(&out);
        }
        if (c) SignedDoc_free(c);
    }
    if (a) SignedDoc_free(a);
    if (b) SignedDoc_free(b);
    clearErrors();
    return 0;
}
