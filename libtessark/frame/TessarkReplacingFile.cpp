// Writing a file in place of another: a new file next to the target, put in
// its place by one rename once complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <string>

#include "internal/Errors.h"
#include "internal/ReplacingFile.h"

namespace tessark {

namespace {

// Eight random hex digits for the name of a new file.
std::string randomSuffix() {
    unsigned char rnd[4] = {0, 0, 0, 0};
    if (RAND_bytes(rnd, sizeof rnd) != 1) {
        const unsigned long v = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
        for (size_t i = 0; i < sizeof rnd; i++) rnd[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : rnd) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

}  // namespace

int ReplacingFile::open(const char* target) {
    discard();
    TSRK_RETURN_IF_NULL_PARAM(target);
    target_ = target;
    // Through a symbolic link the file it names is replaced, not the link.
    struct stat st;
    if (::lstat(target, &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = ::realpath(target, nullptr);
        if (resolved) {
            target_ = resolved;
            std::free(resolved);
        }
    }
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    // Only a regular file can be replaced by rename: a device or a pipe (a
    // terminal, /dev/stdout) is written directly.
    if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        file_.reset(std::fopen(target_.c_str(), "wb"));
        TSRK_RETURN_IF_NOT(file_, ERR_FILE_WRITE);
        return ERR_OK;
    }
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
        temp_ = target_ + ".tsrk-" + randomSuffix();
        fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        temp_.clear();
        TSRK_RECORD(ERR_FILE_WRITE, "(open(temporary file next to the target) >= 0)");
        return ERR_FILE_WRITE;
    }
    // A replaced file keeps its permissions.
    if (exists) (void)::fchmod(fd, st.st_mode & 07777);
    file_.reset(::fdopen(fd, "wb"));
    if (!file_) {
        ::close(fd);
        discard();
        TSRK_RECORD(ERR_FILE_WRITE, "(fdopen(fd, \"wb\"))");
        return ERR_FILE_WRITE;
    }
    return ERR_OK;
}

int ReplacingFile::commit() {
    TSRK_RETURN_IF_NOT(file_, ERR_FILE_WRITE);
    FILE* f = file_.release();
    bool ok = std::fflush(f) == 0 && !std::ferror(f);
    const bool direct = temp_.empty();
    if (ok && !direct) ok = ::fsync(::fileno(f)) == 0;
    if (std::fclose(f) != 0) ok = false;
    if (ok && !direct) ok = ::rename(temp_.c_str(), target_.c_str()) == 0;
    if (!ok) {
        discard();
        TSRK_RECORD(ERR_FILE_WRITE, "(new file written and renamed over the target)");
        return ERR_FILE_WRITE;
    }
    temp_.clear();
    return ERR_OK;
}

void ReplacingFile::discard() {
    file_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

}  // namespace tessark
