// Fuzz target: the configuration file parser.
#include <tessark/tessark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string path = tsrkfuzz::tempPath("config");
    // A configuration may name a debug log file, which the errors recorded
    // while it is read would then write to: keep the fuzzer from creating
    // files by spoiling that key in the input.
    std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t at = text.find("DEBUG_FILE"); at != std::string::npos; at = text.find("DEBUG_FILE", at)) text[at] = 'X';
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    readConfigFile(path.c_str(), 1);
    ConfigItem_lookup("DEBUG_LEVEL");
    ConfigItem_lookup_int("DEBUG_LEVEL", 1);
    ConfigItem_lookup_bool("USE_PROXY", 0);
    cleanupConfigStore(nullptr);
    clearErrors();
    return 0;
}
