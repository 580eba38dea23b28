/*
 * Makes the extra verification certificates by writing an embedded shell script to a temporary
 * file and running it with the `openssl` command into verify-extra under the test PKI directory. A
 * function-local static holds the directory once made, so later calls in the same process return
 * it without running anything. Across processes, an flock on a lock file beside the directory and
 * a "done" marker inside it make only the first run do the work. verifyPkiPath joins a file name
 * onto that directory, so its first call may throw too.
 */
#include "VerifyPki.h"

#include <memory>
#include <stdexcept>

#include "TestPki.h"
#include "TestSupport.h"

namespace tsrktest {

namespace {

// The script takes the target directory as $1 and the test PKI directory as $2, and stops at the
// first failing command (set -e). issue() writes the decimal serial in hex, and sed adds a leading
// 0 when the digit count is odd: 1 becomes "01", 5002 becomes "138A". otherca is signed with its
// own key through -selfsign. The closing loop fails the script when any expected .pem is missing
// or empty.
const char* kScript = R"SH(
set -e
cd "$1"
PKI="$2"
cat > ca.cnf <<'EOF'
[ ca ]
default_ca = c
[ c ]
dir = .
database = ./index.txt
new_certs_dir = .
serial = ./serial
certificate = $ENV::CA_CERT
private_key = $ENV::CA_KEY
default_md = sha256
policy = p
unique_subject = no
copy_extensions = none
preserve = yes
[ p ]
countryName = optional
organizationName = optional
organizationalUnitName = optional
commonName = optional
[ ocsp_ext ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = OCSPSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer
[ signer_ext ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer
[ ca_ext ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EOF
: > index.txt
echo "unique_subject = no" > index.txt.attr
issue() { # name key serial subject ext ca cakey start end
  openssl req -new -key "$2" -subj "$4" -out "$1.csr" 2>/dev/null
  printf '%X\n' "$3" | sed 's/^\(.\(..\)*\)$/0\1/' > serial
  CA_CERT=$6 CA_KEY=$7 openssl ca -batch -notext -config ca.cnf -extensions "$5" \
    -startdate "$8" -enddate "$9" -in "$1.csr" -out "$1.pem" 2>/dev/null
}
START=20200101000000Z
END=21991231235959Z
for k in ocsp2 ocspexp otherca ocspother; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$k.key" 2>/dev/null
done
issue ocsp2 ocsp2.key 5002 "/C=XX/O=Tessark Test/CN=Tessark Test OCSP Two" ocsp_ext \
  "$PKI/interca.pem" "$PKI/interca.key" $START $END
issue ocspexp ocspexp.key 5003 "/C=XX/O=Tessark Test/CN=Tessark Test OCSP Expired" ocsp_ext \
  "$PKI/interca.pem" "$PKI/interca.key" 20000101000000Z 20010101000000Z
openssl req -new -key otherca.key -subj "/C=XX/O=Other/CN=Other CA" -out otherca.csr 2>/dev/null
echo 01 > serial
CA_CERT=otherca.pem CA_KEY=otherca.key openssl ca -batch -notext -selfsign -keyfile otherca.key \
  -config ca.cnf -extensions ca_ext -startdate $START -enddate $END -in otherca.csr -out otherca.pem 2>/dev/null
issue ocspother ocspother.key 5004 "/C=XX/O=Other/CN=Other OCSP" ocsp_ext otherca.pem otherca.key $START $END
issue twin2048 "$PKI/signer2048.key" 7001 "/C=XX/O=Tessark Test/OU=Signers/CN=Twin" signer_ext \
  "$PKI/interca.pem" "$PKI/interca.key" $START $END
for f in ocsp2 ocspexp otherca ocspother twin2048; do test -s "$f.pem"; done
)SH";

}  // namespace

const std::string& verifyPkiDir() {
    // An empty string means the certificates are not made yet; only a run that succeeds stores the
    // path.
    static std::string dir;
    if (dir.empty()) {
        std::string pki = pkiDir();
        if (pki.empty()) throw std::runtime_error("TESSARK_TEST_PKI is not set");
        // Made once per test run (the test PKI directory is made afresh by
        // every run); concurrent test processes wait for the first.
        std::string target = pki + "/verify-extra";
        // The script file lives in a temporary directory that is removed when `work` goes out of
        // scope, after the command has run.
        TempDir work;
        writeFile(work.file("make.sh"), kScript);
        // File descriptor 9 holds the lock for the whole command line, so a second process blocks
        // in flock until the first finishes. A partial directory left without "done" is removed
        // and made again, and "done" is written only after the script succeeds.
        std::string cmd = "exec 9>" + shellQuote(pki + "/verify-extra.lock") + "; flock 9; if [ ! -e " +
                          shellQuote(target + "/done") + " ]; then rm -rf " + shellQuote(target) + " && mkdir " +
                          shellQuote(target) + " && bash " + shellQuote(work.file("make.sh")) + " " +
                          shellQuote(target) + " " + shellQuote(pki) + " && touch " + shellQuote(target + "/done") +
                          "; fi";
        CommandResult r = runCommand(cmd);
        // On failure `dir` stays empty, so the next call tries again; the shell's standard error
        // goes into the exception text.
        if (r.status != 0) throw std::runtime_error("cannot make the verification certificates: " + r.err);
        dir = target;
    }
    return dir;
}

std::string verifyPkiPath(const std::string& name) { return verifyPkiDir() + "/" + name; }

}  // namespace tsrktest
