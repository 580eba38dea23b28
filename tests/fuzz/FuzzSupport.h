// Helpers shared by the fuzz targets.
#ifndef TESSARK_TESTS_FUZZ_SUPPORT_H
#define TESSARK_TESTS_FUZZ_SUPPORT_H

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tsrkfuzz {

// A new empty file under /tmp whose name carries tag; its path.
inline std::string tempPath(const char* tag) {
    std::string tmpl = std::string("/tmp/tessark-fuzz-") + tag + "-XXXXXX";
    int fd = mkstemp(&tmpl[0]);
    if (fd >= 0) close(fd);
    return tmpl;
}

}  // namespace tsrkfuzz

#endif
