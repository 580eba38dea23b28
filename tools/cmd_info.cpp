// Subcommands that describe the library: version, formats, errors.
#include <tessark/tessark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "commands.h"

int fail(const std::string& message) {
    std::fprintf(stderr, "tessark: %s\n", message.c_str());
    return 1;
}

int failCode(const std::string& what, int code) {
    return fail(what + ": error " + std::to_string(code) + " - " + getErrorString(code));
}

int refuseUnlessValidNow(const std::string& what, X509* cert) {
    if (!cert) return 0;
    const time_t from = getCertNotBeforeTimeT(cert), to = getCertNotAfterTimeT(cert);
    if (isCertValid(cert, std::time(nullptr)) == ERR_OK) return 0;
    clearErrors();
    char a[40] = {0}, b[40] = {0};
    time_t2str(from, a, sizeof(a));
    time_t2str(to, b, sizeof(b));
    return fail(what + ": the certificate is not valid now (valid from " + a + " to " + b +
                "); give --allow-expired to sign with it anyway");
}

bool optionValue(const std::vector<std::string>& args, size_t& i, const std::string& name, std::string& value,
                 std::string& error) {
    const std::string& a = args[i];
    if (a == name) {
        if (i + 1 >= args.size()) {
            error = name + " needs a value";
            return true;
        }
        value = args[++i];
        return true;
    }
    if (a.rfind(name + "=", 0) == 0) {
        value = a.substr(name.size() + 1);
        return true;
    }
    return false;
}

namespace {

const char* className(ErrorClass c) {
    switch (c) {
        case TECHNICAL: return "TECHNICAL";
        case USER: return "USER";
        case LIBRARY: return "LIBRARY";
        default: return "NO_ERRORS";
    }
}

int runVersion(const std::vector<std::string>& args) {
    if (!args.empty()) return fail("version takes no arguments");
    std::printf("%s %s\n", getLibName(), getLibVersion());
    return 0;
}

int runFormats(const std::vector<std::string>& args) {
    if (!args.empty()) return fail("formats takes no arguments");
    for (const FormatAndVer* f = getSupportedFormatsAndVersions(); f->szFormat; f++)
        std::printf("%s %s\n", f->szFormat, f->szVersion);
    return 0;
}

void printError(int code) { std::printf("%d\t%s\t%s\n", code, className(getErrorClass(code)), getErrorString(code)); }

int runErrors(const std::vector<std::string>& args) {
    if (args.size() > 1) return fail("errors takes at most one code");
    if (args.size() == 1) {
        char* end = nullptr;
        long code = std::strtol(args[0].c_str(), &end, 10);
        if (args[0].empty() || *end || code < 0 || code >= TSRK_ERROR_COUNT)
            return fail("no such error code: " + args[0]);
        printError(static_cast<int>(code));
        return 0;
    }
    for (int code = 0; code < TSRK_ERROR_COUNT; code++) printError(code);
    return 0;
}

}  // namespace

const Command cmdVersion = {"version", "print the library name and version", "version", runVersion};
const Command cmdFormats = {"formats", "list the supported container format/version pairs", "formats", runFormats};
const Command cmdErrors = {"errors", "print the error table (code, class, message), or one code", "errors [CODE]",
                           runErrors};
