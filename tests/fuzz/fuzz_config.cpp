// Fuzz target: the configuration file parser.
#include <tessark/tessark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string path = [] {
        char tmpl[] = "/tmp/tessark-fuzz-config-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        return std::string(tmpl);
    }();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    readConfigFile(path.c_str(), 1);
    ConfigItem_lookup("DEBUG_LEVEL");
    ConfigItem_lookup_int("DEBUG_LEVEL", 1);
    ConfigItem_lookup_bool("USE_PROXY", 0);
    cleanupConfigStore(nullptr);
    clearErrors();
    return 0;
}
