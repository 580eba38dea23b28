// Helpers shared by the modules of document encryption.
#ifndef TESSARK_ENC_ENCSHARED_H
#define TESSARK_ENC_ENCSHARED_H

#include <cstdio>
#include <string>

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
