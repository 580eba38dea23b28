// Reads a container, or extracts one data file from it, and reports the
// time, the throughput over the container's size and the peak resident
// memory of the process.
//   bench_read_container read CONTAINER        (the SAX reader)
//   bench_read_container read-pull CONTAINER   (the pull reader)
//   bench_read_container extract CONTAINER DF-ID OUT
#include <tessark/tessark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3 ||
        (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "read-pull") != 0 &&
         std::strcmp(argv[1], "extract") != 0) ||
        (std::strcmp(argv[1], "extract") == 0 && argc != 5)) {
        std::fprintf(stderr, "usage: %s read|read-pull CONTAINER | extract CONTAINER DF-ID OUT\n", argv[0]);
        return 2;
    }
    initTessarkLib();
    struct stat st {};
    if (stat(argv[2], &st) != 0) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    const std::string op = argv[1];
    const auto t0 = std::chrono::steady_clock::now();
    int rc = 0;
    if (op == "read" || op == "read-pull") {
        SignedDoc* doc = nullptr;
        // A small cache limit: the body is digested as it streams, never kept.
        rc = op == "read" ? tsrkSaxReadSignedDocFromFile(&doc, argv[2], 0, 4096)
                          : tsrkXRdrReadSignedDocFromFile(argv[2], &doc, 4096);
        if (doc) {
            std::printf("data_files=%d digest_bytes=%ld\n", doc->nDataFiles,
                        doc->nDataFiles ? doc->pDataFiles[0]->mbufDigest.nLen : 0L);
            std::printf("digest=");
            for (long i = 0; doc->nDataFiles && i < doc->pDataFiles[0]->mbufDigest.nLen; i++)
                std::printf("%02x", static_cast<const unsigned char*>(doc->pDataFiles[0]->mbufDigest.pMem)[i]);
            std::printf("\n");
            SignedDoc_free(doc);
        }
    } else {
        rc = tsrkExtractDataFile(nullptr, argv[2], argv[4], argv[3], "UTF-8");
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) {
        std::fprintf(stderr, "%s failed: %d\n", op.c_str(), rc);
        return 1;
    }
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    std::string key = op == "read-pull" ? "pull_read" : op;
    std::printf("%s_seconds=%.3f\n", key.c_str(), secs);
    std::printf("%s_MiB_per_s=%.1f\n", key.c_str(), static_cast<double>(st.st_size) / (1024.0 * 1024.0) / secs);
    std::printf("%s_peak_rss_KiB=%ld\n", key.c_str(), ru.ru_maxrss);
    return 0;
}
