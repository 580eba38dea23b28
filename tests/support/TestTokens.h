// Access to the SoftHSM2 tokens that scripts/make-test-tokens.sh provisions
// once per test run (the CTest fixture "make_test_tokens"). CTest passes the
// directory in TESSARK_TEST_TOKENS and the driver's configuration in
// SOFTHSM2_CONF; the script's header lists the tokens.
#ifndef TESSARK_TESTS_TEST_TOKENS_H
#define TESSARK_TESTS_TEST_TOKENS_H

#include <tessark/tessark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "TestSupport.h"

namespace tsrktest {

// The directory named by TESSARK_TEST_TOKENS, or "" when unset or when
// SOFTHSM2_CONF is not set with it.
inline std::string tokenDir() {
    const char* d = std::getenv("TESSARK_TEST_TOKENS");
    const char* c = std::getenv("SOFTHSM2_CONF");
    return d && *d && c && *c ? std::string(d) : std::string();
}

inline std::string firstLine(const std::string& text) {
    const size_t nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(0, nl);
}

// The path of libsofthsm2.so that the fixture found.
inline std::string tokenModule() { return firstLine(readFile(tokenDir() + "/module.txt")); }
// The user PIN of every test token.
inline std::string tokenPin() { return firstLine(readFile(tokenDir() + "/pin.txt")); }

// Slot numbers (positions in the driver's list of slots with a token) by
// token label, read through the library's wrappers; "" is SoftHSM2's free,
// uninitialised token. Throws when the driver cannot be loaded.
inline std::map<std::string, int> tokenSlots() {
    void* lib = initPKCS11Library(tokenModule().c_str());
    if (!lib) throw std::runtime_error("cannot load " + tokenModule());
    std::map<std::string, int> slots;
    CK_SLOT_ID ids[TSRK_PKCS11_SLOTS];
    CK_ULONG n = TSRK_PKCS11_SLOTS;
    if (GetSlotIds(ids, &n) == CKR_OK) {
        for (CK_ULONG i = 0; i < n; i++) {
            CK_TOKEN_INFO info;
            std::memset(&info, 0, sizeof(info));
            if (GetTokenInfo(&info, ids[i]) != CKR_OK) continue;
            std::string label(reinterpret_cast<const char*>(info.label), sizeof(info.label));
            while (!label.empty() && label.back() == ' ') label.pop_back();
            slots[label] = static_cast<int>(i);
        }
    }
    closePKCS11Library(lib, 0);
    return slots;
}

}  // namespace tsrktest

// Skips the current test when the tokens are not available (the binary was
// started outside CTest).
#define TSRK_REQUIRE_TEST_TOKENS()                                                            \
    do {                                                                                      \
        if (tsrktest::tokenDir().empty())                                                     \
            GTEST_SKIP() << "TESSARK_TEST_TOKENS and SOFTHSM2_CONF are not set: run through " \
                            "ctest, or run scripts/make-test-tokens.sh PKI DIR and set "      \
                            "TESSARK_TEST_TOKENS=DIR SOFTHSM2_CONF=DIR/softhsm2.conf";        \
    } while (0)

#endif
