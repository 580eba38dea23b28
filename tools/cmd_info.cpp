// Commands that describe the library: version, formats, errors.
#include <tessark/tessark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"

namespace {

// Any value that is not TECHNICAL, USER or LIBRARY is printed as "NO_ERRORS".
const char* className(ErrorClass c) {
    switch (c) {
        case TECHNICAL: return "TECHNICAL";
        case USER: return "USER";
        case LIBRARY: return "LIBRARY";
        default: return "NO_ERRORS";
    }
}

int runVersion(const cli::Args&) {
    std::printf("%s %s\n", getLibName(), getLibVersion());
    return cli::kOk;
}

int runFormats(const cli::Args&) {
    // The table ends at the first entry whose szFormat is null.
    for (const FormatAndVer* f = getSupportedFormatsAndVersions(); f->szFormat; f++)
        std::printf("%s %s\n", f->szFormat, f->szVersion);
    return cli::kOk;
}

// One tab-separated line: the code, its class and the library's message.
void printError(int code) { std::printf("%d\t%s\t%s\n", code, className(getErrorClass(code)), getErrorString(code)); }

int runErrors(const cli::Args& args) {
    if (!args.operands().empty()) {
        const std::string& text = args.operand(0);
        char* end = nullptr;
        // Parsed as base 10. An empty operand, trailing characters ("12x" leaves end at 'x'), a
        // negative value or anything at or above TSRK_ERROR_COUNT is a usage error. An overflowing
        // number saturates to LONG_MAX and is rejected by the same bound.
        const long code = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end || code < 0 || code >= TSRK_ERROR_COUNT)
            args.usage("no such error code: '" + text + "' (codes run from 0 to " +
                       std::to_string(TSRK_ERROR_COUNT - 1) + ")");
        printError(static_cast<int>(code));
        return cli::kOk;
    }
    // With no operand, every code from 0 to TSRK_ERROR_COUNT - 1 is printed in order.
    for (int code = 0; code < TSRK_ERROR_COUNT; code++) printError(code);
    return cli::kOk;
}

}  // namespace

namespace cmd {

const cli::Command version = {
    "version", "Print the library's name and version.", "", 0, 0,
    "Prints one line: the library's name and its version (the same as 'tessark --version' shows in brackets).",
    {},
    {{"version", "prints for example \"CTessark 2.6.0.17\""}},
    runVersion};

const cli::Command formats = {
    "formats", "List the container formats and versions the library reads and writes.", "", 0, 0,
    "Prints one line per supported format and version: FORMAT VERSION.",
    {},
    {{"formats", "lists every supported format/version pair"}},
    runFormats};

const cli::Command errors = {
    "errors", "Print the library's error table, or the entry of one error code.", "[CODE]", 0, 1,
    "Prints one line per error code: the code, its class (NO_ERRORS, TECHNICAL, USER or LIBRARY) and its "
    "message, separated by tabs. With CODE only that code's line is printed.",
    {},
    {{"errors", "prints the whole table"}, {"errors 82", "explains error code 82"}},
    runErrors};

}  // namespace cmd
