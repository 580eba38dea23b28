// Library lifecycle, identification, and the small file helpers.
#include <tessark/TessarkLib.h>
#include <tessark/TessarkConvert.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "internal/FileName.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "internal/TimeZone.h"
#include "internal/UtcTime.h"

char g_szLibName[9] = "CTessark";
char g_szLibVer[9] = "2.6.0.17";
const char* g_arrFormats[2] = {"ZT-XML", nullptr};
FormatAndVer g_supportedFormatsAndVersions[5] = {
    {"ZT-XML", "1.0"}, {"TESSARK-XML", "1.1"}, {"TESSARK-XML", "1.2"}, {"TESSARK-XML", "1.3"}, {nullptr, nullptr}};
char g_szGUIVersion[100] = {0};

extern "C" {
long tzone = -7200;
int daylight = 0;
}

namespace {

// `daylight` is also the name of a variable of the C library. When the
// calling program was linked against that one, the name resolves to the C
// library's storage for the whole process, and writing our flag there would
// change what the C library reports. The library then keeps its flag in a
// private variable instead. `tzone` has no such twin.
int g_privateDaylight = 0;

// Which of the two it is cannot change while the process runs, and the
// look-up takes the dynamic linker's lock: it is made once.
int* daylightStorage() {
    static int* const storage = [] {
        int* resolved = &daylight;
        void* libc = dlsym(RTLD_DEFAULT, "__daylight");
        return resolved == libc ? &g_privateDaylight : resolved;
    }();
    return storage;
}

}  // namespace

namespace tessark {
long capturedTzone() { return tzone; }
int capturedDaylight() { return *daylightStorage(); }
}  // namespace tessark

void initTessarkLib(void) {
    std::memset(g_szGUIVersion, 0, sizeof(g_szGUIVersion));
    time_t now = time(nullptr);
    struct tm local {};
    tsrkLocalTime(&now, &local, 1);
    tzone = -local.tm_gmtoff;
    *daylightStorage() = local.tm_isdst > 0 ? local.tm_isdst : 0;
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
    ERR_clear_error();
}

void finalizeTessarkLib(void) {
    // OpenSSL 3 releases its tables itself at process exit; tearing them
    // down here would make any later use of the library fail.
}

const char* getLibName(void) { return g_szLibName; }
const char* getLibVersion(void) { return g_szLibVer; }
const char** getSupportedFormats(void) { return g_arrFormats; }
FormatAndVer* getSupportedFormatsAndVersions(void) { return g_supportedFormatsAndVersions; }

int tsrkCheckFormatAndVer(const char* format, const char* version) {
    if (format && version) {
        for (const FormatAndVer* f = g_supportedFormatsAndVersions; f->szFormat; f++) {
            if (std::strcmp(f->szFormat, format) == 0 && std::strcmp(f->szVersion, version) == 0) return ERR_OK;
        }
    }
    return ERR_UNSUPPORTED_FORMAT;
}

const char* getGUIVersion(void) { return g_szGUIVersion; }

void setGUIVersion(const char* szVer) {
    std::memset(g_szGUIVersion, 0, sizeof(g_szGUIVersion));
    if (szVer) std::strncpy(g_szGUIVersion, szVer, sizeof(g_szGUIVersion) - 1);
}

int tsrkReadFile(const char* szFileName, TessarkMemBuf* pData) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(pData);
    pData->pMem = nullptr;
    pData->nLen = 0;
    tessark::FilePtr hFile = tessark::openFile(szFileName, "rb");
    TSRK_RETURN_IF_NOT(hFile, ERR_FILE_READ);
    char block[2048];
    int err = ERR_OK;
    for (;;) {
        size_t n = std::fread(block, 1, sizeof(block), hFile.get());
        err = tsrkMemAppendData(pData, block, static_cast<long>(n));
        if (err != ERR_OK || n < sizeof(block)) break;
    }
    return err;
}

int tsrkLocalTime(const time_t* pTime, struct tm* pTmStruct, int bLocal) {
    TSRK_RETURN_IF_NULL_PARAM(pTime);
    TSRK_RETURN_IF_NULL_PARAM(pTmStruct);
    if (bLocal)
        localtime_r(pTime, pTmStruct);
    else
        tessark::utcFields(*pTime, *pTmStruct);
    return ERR_OK;
}

const char* getSimpleFileName(const char* szFileName) {
    TSRK_RETURN_VALUE_IF_NOT(szFileName, ERR_NULL_POINTER, nullptr);
    const char* result = szFileName;
    for (const char* p = szFileName; *p; p++) {
        if (*p == '/' || *p == '\\') result = p + 1;
    }
    return result;
}

int getFullFileName(const char* szFileName, char* szDest, int len) {
    if (!szDest || len <= 0) return ERR_OK;
    std::memset(szDest, 0, static_cast<size_t>(len));
    if (!szFileName) return ERR_OK;
    if (std::strchr(szFileName, '/') || std::strchr(szFileName, '\\')) {
        std::strncpy(szDest, szFileName, static_cast<size_t>(len) - 1);
        return ERR_OK;
    }
    if (!getcwd(szDest, static_cast<size_t>(len))) szDest[0] = 0;
    size_t dirLen = std::strlen(szDest);
    if (static_cast<long>(dirLen) < len - 2) {
        std::strcat(szDest, "/");
        if (static_cast<long>(dirLen + 1 + std::strlen(szFileName)) < len - 2) std::strcat(szDest, szFileName);
    }
    return ERR_OK;
}

int getFileNamePath(const char* szFileName, char* szPath, int len) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TSRK_RETURN_IF_NULL_PARAM(szPath);
    if (len <= 0) return ERR_OK;
    std::memset(szPath, 0, static_cast<size_t>(len));
    std::strncpy(szPath, szFileName, static_cast<size_t>(len) - 1);
    char* last = std::strrchr(szPath, '\\');
    if (last)
        last[1] = 0;
    else
        szPath[0] = 0;
    return ERR_OK;
}

int getTempFileName(char* szFileName, int len) {
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    if (len <= 0) return ERR_OK;
    std::memset(szFileName, 0, static_cast<size_t>(len));
    char tmpl[] = "/tmp/tsrkXXXXXX";
    int fd = mkstemp(tmpl);
    TSRK_RETURN_IF_NOT(fd >= 0, ERR_FILE_WRITE);
    close(fd);
    std::strncpy(szFileName, tmpl, static_cast<size_t>(len) - 1);
    return ERR_OK;
}

int checkFileExists(const char* szFileName) {
    if (!szFileName) return 0;
    // A name too long to convert would be cut, and a cut name is not this
    // file's: answer "no" without recording anything.
    if (!tessark::fileNameFits(szFileName) || !szFileName[0]) return 0;
    tessark::FilePtr f = tessark::openFile(szFileName, "rb");
    return f ? 1 : 0;
}
