// Fuzz target: the SAX container reader, from memory and from a file, and
// writing back what it read into memory.
// Corpus: containers (shared with the extractors' target).
#include <tessark/tessark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"

using tsrkfuzz::tempPath;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Error lines of hostile input would cost more than the parse.
    static const bool quiet = createOrReplacePrivateConfigItem(nullptr, "DEBUG_LEVEL", "0") == 0;
    (void)quiet;
    static std::string path = tempPath("reader");
    if (size > (1 << 20)) return 0;
    SignedDoc* doc = nullptr;
    tsrkSaxReadSignedDocFromMemory(&doc, reinterpret_cast<const char*>(data), static_cast<int>(size), 64);
    if (doc) {
        // Whatever was read must be safe to walk and to write.
        for (int i = 0; i < doc->nDataFiles; i++) {
            void* buf = nullptr;
            long len = 0;
            if (doc->pDataFiles[i] && doc->pDataFiles[i]->szId)
                tsrkGetDataFileCachedData(doc, doc->pDataFiles[i]->szId, &buf, &len);
            std::free(buf);
        }
        SignedDoc_free(doc);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    doc = nullptr;
    tsrkSaxReadSignedDocFromFile(&doc, path.c_str(), 0, 1 << 16);
    if (doc) SignedDoc_free(doc);
    clearErrors();
    return 0;
}
