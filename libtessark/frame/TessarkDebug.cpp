// Debug log: trace lines and buffer dumps, switched and directed at every
// call by the configuration keys "DEBUG_LEVEL" and "DEBUG_FILE".
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkLib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "internal/ConfigAccess.h"
#include "internal/FileName.h"
#include "internal/Errors.h"
#include "internal/Owners.h"

namespace {

const char kLevelKey[] = "DEBUG_LEVEL";
const char kFileKey[] = "DEBUG_FILE";
constexpr int kDefaultLevel = 1;

// Set while this thread writes a trace line: anything the writing itself
// might log is dropped instead of recursing.
thread_local bool t_writingLine = false;

class LineGuard {
public:
    LineGuard() { t_writingLine = true; }
    ~LineGuard() { t_writingLine = false; }
    LineGuard(const LineGuard&) = delete;
    LineGuard& operator=(const LineGuard&) = delete;
};

bool levelAllows(int level) { return level <= tessark::configLookupInt(kLevelKey, kDefaultLevel); }

// Writes all of `data`; false on the first failure.
bool writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Appends `vformat(args)` to `out`.
void appendFormatted(std::string& out, const char* format, va_list args) {
    va_list probe;
    va_copy(probe, args);
    int n = std::vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    if (n <= 0) return;
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[at], static_cast<size_t>(n) + 1, format, args);
    out.resize(at + static_cast<size_t>(n));
}

void appendf(std::string& out, const char* format, ...) TSRK_PRINTF_FORMAT(2, 3);
void appendf(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    appendFormatted(out, format, args);
    va_end(args);
}

void writeTraceLine(int level, const char* func, const char* format, va_list args) {
    if (t_writingLine) return;
    LineGuard guard;
    if (!levelAllows(level)) return;
    std::string fileName;
    bool toFile = tessark::configLookupString(kFileKey, fileName);
    time_t now = std::time(nullptr);
    struct tm t {};
    tsrkLocalTime(&now, &t, 1);
    try {
        std::string line;
        appendf(line, "%s\t[%04d-%02d-%02d %02d:%02d:%02d] ", func ? func : "", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        if (format) appendFormatted(line, format, args);
        line += '\n';
        // The whole line goes out in one write, so that lines of concurrent
        // writers do not mix. The file is opened and closed for every line:
        // no handle stays open, and others may read or delete it meanwhile.
        // The log never records an error (that would write to the log): a
        // name beyond the limit is not opened.
        if (toFile && tessark::fileNameFits(fileName.c_str())) {
            tessark::UniqueFd fd = tessark::openFileFd(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (fd) {
                writeAll(fd.get(), line.data(), line.size());
                return;
            }
        }
        std::fflush(stderr);
        writeAll(STDERR_FILENO, line.data(), line.size());
    } catch (...) {
        // Logging never fails the caller: a line that cannot be built is dropped.
    }
}

}  // namespace

void tsrkDebug(int level, const char* func, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeTraceLine(level, func, format, args);
    va_end(args);
}

void tsrkDebugVaArgs(int level, const char* func, const char* msg, va_list args) {
    va_list copy;
    va_copy(copy, args);
    writeTraceLine(level, func, msg, copy);
    va_end(copy);
}

int tsrkDebugWriteFile(int level, const char* szFileName, const TessarkMemBuf* pMemBuf) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(pMemBuf);
    if (!levelAllows(level)) return ERR_OK;
    tessark::FilePtr hFile = tessark::openFile(szFileName, "ab");
    if (hFile && pMemBuf->pMem && pMemBuf->nLen > 0)
        std::fwrite(pMemBuf->pMem, 1, static_cast<size_t>(pMemBuf->nLen), hFile.get());
    return ERR_OK;
}

void tsrkDebugTruncateLog(void) {
    std::string fileName;
    if (!tessark::configLookupString(kFileKey, fileName)) return;
    if (checkFileExists(fileName.c_str())) ::unlink(fileName.c_str());
}

int tsrkDebugReadLog(TessarkMemBuf* pMemBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pMemBuf);
    pMemBuf->pMem = nullptr;
    pMemBuf->nLen = 0;
    std::string fileName;
    if (!tessark::configLookupString(kFileKey, fileName)) return ERR_FILE_READ;
    tessark::FilePtr hFile = tessark::openFile(fileName.c_str(), "r");
    if (!hFile) return ERR_OK;
    char chunk[1025];
    int err = ERR_OK;
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof(chunk), hFile.get());
        if (n == 0) break;
        err = tsrkMemAppendData(pMemBuf, chunk, static_cast<long>(n));
        if (err != ERR_OK) break;
    }
    return err;
}
