// Helpers of the commands that still parse their own arguments.
#include <tessark/tessark.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "commands.h"

// Writes the message to standard error after the "tessark: " prefix and returns 1, so a command
// can end with `return fail(...)` as its exit status.
int fail(const std::string& message) {
    std::fprintf(stderr, "tessark: %s\n", message.c_str());
    return 1;
}

// For example, failCode("sign", 5) reports "sign: error 5 - " followed by the library's text for
// code 5.
int failCode(const std::string& what, int code) {
    return fail(what + ": error " + std::to_string(code) + " - " + getErrorString(code));
}

// Returns 0 when there is no certificate or it is valid at the current time; otherwise it names
// the validity window and returns 1.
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

// True when args[i] is `name`, either as "NAME VALUE" (i then points at the value) or as
// "NAME=VALUE". A missing value still returns true, with `error` set. Any other word returns false
// and leaves i alone.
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
