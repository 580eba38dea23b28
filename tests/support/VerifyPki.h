// Certificates the verification tests need beyond the shared test PKI: a
// second responder of the intermediate CA, an expired responder, a responder
// of a foreign CA and a second certificate for signer2048's key. Made once
// per test run with the `openssl` command, in the subdirectory verify-extra
// of the test PKI directory.
#ifndef TESSARK_TESTS_SUPPORT_VERIFY_PKI_H
#define TESSARK_TESTS_SUPPORT_VERIFY_PKI_H

#include <string>

namespace tsrktest {

// The directory with: ocsp2.pem/.key (responder, serial 5002, by interca),
// ocspexp.pem/.key (responder by interca, valid 2000-01-01 .. 2001-01-01),
// otherca.pem/.key (a self-signed CA outside the test PKI), ocspother.pem
// /.key (responder by otherca), twin2048.pem (signer2048's key, serial
// 7001, by interca). Throws std::runtime_error when they cannot be made.
const std::string& verifyPkiDir();
std::string verifyPkiPath(const std::string& name);

}  // namespace tsrktest

#endif
