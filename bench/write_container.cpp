// Writes a "TESSARK-XML" 1.3 container holding one EMBEDDED_BASE64 data file
// and reports the time, the throughput and the peak resident memory.
//   bench_write_container DATAFILE OUT.xml
#include <tessark/tessark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DATAFILE OUT.xml\n", argv[0]);
        return 2;
    }
    initTessarkLib();
    long size = 0;
    // The size is both the declared size of the data file record and the base of the throughput.
    if (calculateFileSize(argv[1], &size) != 0) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    // The peak is sampled before the document exists, so comparing it with the later value shows
    // whether the write raised the process's peak at all.
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    SignedDoc* doc = nullptr;
    DataFile* df = nullptr;
    // The record names the file by its path and has no Id and no digest; any failure exits with 1
    // and no message.
    if (SignedDoc_new(&doc, "TESSARK-XML", "1.3") != 0 ||
        DataFile_new(&df, doc, nullptr, argv[1], CONTENT_EMBEDDED_BASE64, "application/octet-stream", size, nullptr, 0,
                     nullptr, nullptr) != 0)
        return 1;
    const auto t0 = std::chrono::steady_clock::now();
    // Only createSignedDoc, which writes the container to OUT.xml, is timed.
    const int rc = createSignedDoc(doc, nullptr, argv[2]);
    const auto t1 = std::chrono::steady_clock::now();
    SignedDoc_free(doc);
    if (rc != 0) {
        std::fprintf(stderr, "createSignedDoc failed: %d\n", rc);
        return 1;
    }
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    std::printf("write_seconds=%.3f\n", secs);
    // For example, 100 MiB written in 0.5 s prints 200.0.
    std::printf("throughput_MiB_per_s=%.1f\n", static_cast<double>(size) / (1024.0 * 1024.0) / secs);
    std::printf("peak_rss_KiB_before=%ld\n", before.ru_maxrss);
    std::printf("peak_rss_KiB=%ld\n", after.ru_maxrss);
    return 0;
}
