// Fuzz target: both data file extractors (the scanner to a file, the SAX
// extractor into memory, with and without decoding) over one container.
// Corpus: containers (shared with the reader's target).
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
    static std::string in = tempPath("extract-in");
    static std::string out = tempPath("extract-out");
    if (size > (1 << 20)) return 0;
    FILE* f = std::fopen(in.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    for (const char* id : {"D0", "D1"}) {
        tsrkExtractDataFile(nullptr, in.c_str(), out.c_str(), id, "UTF-8");
        tsrkExtractDataFile(nullptr, in.c_str(), out.c_str(), id, "NO-CHANGE");
        for (int keep = 0; keep < 2; keep++) {
            TessarkMemBuf buf = {nullptr, 0};
            tsrkSAXGetDataFile(nullptr, in.c_str(), id, &buf, keep);
            tsrkMemBuf_free(&buf);
        }
    }
    clearErrors();
    return 0;
}
