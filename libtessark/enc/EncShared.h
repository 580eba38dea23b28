// Helpers shared by the modules of document encryption.
#ifndef TESSARK_ENC_ENCSHARED_H
#define TESSARK_ENC_ENCSHARED_H

#include <cstdio>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <tessark/TessarkEnc.h>

namespace tessark {
namespace enc {

// Sets the content of the first property called `name`, or adds one
// without Id and Target. A document never carries two differing values of
// the properties that decryption relies on.
int setProperty(TEncEncryptedData* pEncData, const char* name, const char* content);

// The value of the first "OriginalSize" property when it is a plain decimal
// number (digits only, no sign; blanks around it are passed over) that fits
// a long; -1 otherwise.
long originalSize(const TEncEncryptedData* pEncData);

// The slot of the card whose key decrypts documents: "TESSARK_AUTH_KEY_SLOT"
// (default 0). Finding the card's key and decrypting with it use the same
// card.
int cardSlot();

// The length left after removing, by their form, a trailing PKCS#7 block of
// sixteen 0x10 bytes and then a fill of k - 1 zero bytes and the byte k
// (k from 1 to 15). Only for documents that do not record their length. It
// looks at the last 31 bytes at most.
long withoutFill(const unsigned char* p, long len);

// Whether the plain text after the recorded size has a form that one of the
// writers gives it: `tail` holds the last tailLen bytes (at least
// min(plainLen, 32)) of plainLen deciphered bytes, origSize <= plainLen.
// In memory: the fill of the length, then a block of sixteen 0x10 bytes.
// From a file (read in blocks of TENC_FILE_BLOCK): nothing after a whole
// block; else the fill of the last block (a whole fill block when it ends
// on a cipher block), and the block of 0x10 bytes unless the fill completes
// the file block.
bool fillFits(const unsigned char* tail, long tailLen, long plainLen, long origSize);

// The clear transport key unwrapped from an RSA PKCS#1 v1.5 block with a
// private key. Every way to fail (a block of the wrong length, a padding
// that is not the format's, a key that is not 16 bytes) takes the same path
// and gives the same error, 119.
int unwrapTransportKey(EVP_PKEY* pKey, const unsigned char* wrapped, long wrappedLen,
                       unsigned char out[TENC_TRANSPORT_KEY_LEN]);

// The transport key of the recipient that pKey (with its certificate pCert,
// or NULL) belongs to: the first key whose certificate has pCert's issuer
// and serial number (pCert NULL: holds pKey's public key); else the first
// key without a certificate that pKey unwraps. 125 when there is none, 119
// when the chosen key does not unwrap, 7 when pCert is not pKey's.
int transportKeyFor(const TEncEncryptedData* pEncData, EVP_PKEY* pKey, X509* pCert,
                    unsigned char out[TENC_TRANSPORT_KEY_LEN]);

// The first key whose certificate has the card certificate's issuer and
// serial number, or NULL.
TEncEncryptedKey* keyForCertificate(const TEncEncryptedData* pEncData, X509* pCert);

// An output file written under a temporary name in the target's directory
// and renamed onto the target by commit(); anything not committed is
// removed. open() converts the target's name as every file name is, and
// refuses a target that is the same file as `input` (a converted name).
class AtomicOutput {
public:
    AtomicOutput() = default;
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    // 0, or 3 (recorded) when the temporary file cannot be made or the
    // target is the input.
    int open(const char* target, const char* input = nullptr);
    FILE* file() const { return file_; }
    // Flushes, closes and renames; 3 (recorded) on failure.
    int commit();

private:
    void discard();
    FILE* file_ = nullptr;
    std::string target_;
    std::string temp_;
};

}  // namespace enc
}  // namespace tessark

#endif  // TESSARK_ENC_ENCSHARED_H
