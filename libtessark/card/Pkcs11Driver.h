// The PKCS#11 driver in use, shared by the modules of the smart-card layer:
// the process-wide lock around loading, every call and closing, bounded reads
// of object attributes, and the searches that the wrappers and the card
// operations are built on.
#ifndef TESSARK_CARD_PKCS11_DRIVER_H
#define TESSARK_CARD_PKCS11_DRIVER_H

#include <tessark/TessarkPKCS11.h>

#include <openssl/err.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace tessark {
namespace card {

// Held around every use of the driver. Recursive: a card operation holds it
// for its whole run and calls the wrappers, which take it again.
using DriverLock = std::unique_lock<std::recursive_mutex>;
DriverLock lockDriver();

// Drops what a driver call leaves in OpenSSL's error queue (a driver built
// on OpenSSL shares it with the library): the queue holds afterwards what it
// held before the call.
class DriverErrorScope {
public:
    DriverErrorScope() { ERR_set_mark(); }
    ~DriverErrorScope() { ERR_pop_to_mark(); }
    DriverErrorScope(const DriverErrorScope&) = delete;
    DriverErrorScope& operator=(const DriverErrorScope&) = delete;
};

// The loaded driver's function list, or NULL; only while the lock is held.
CK_FUNCTION_LIST* loadedFunctions();

// The symbolic name of a CK_RV ("CKR_PIN_INCORRECT"), a static text; values
// without a name give "CKR_VENDOR_DEFINED or unknown".
const char* ckrName(CK_RV rv);

// Longest CKA_ID and certificate value that the searches read.
constexpr size_t kMaxIdLen = 256;
constexpr size_t kMaxCertLen = 64 * 1024;

// Reads one attribute of an object: its length first, then its value into a
// buffer of exactly that size. A value longer than maxLen, or one that the
// driver cannot give, is not read: CKR_BUFFER_TOO_SMALL or the driver's
// CK_RV. A zero-length value yields an empty vector and CKR_OK.
CK_RV readAttribute(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type, size_t maxLen,
                    std::vector<CK_BYTE>& out);

struct KeyEntry {
    CK_OBJECT_HANDLE handle = 0;
    std::vector<CK_BYTE> id;
    bool idRead = false;  // false: the ID could not be read (or was too long)
};

struct CertEntry {
    CK_OBJECT_HANDLE handle = 0;
    std::vector<CK_BYTE> value;
};

// The private keys of the session's token in the order the token reports
// them, at most TSRK_PKCS11_FIND_MAX, with their IDs. Returns the CK_RV of
// the closing C_FindObjectsFinal (or of a failed C_FindObjectsInit).
CK_RV findPrivateKeys(CK_SESSION_HANDLE hSession, std::vector<KeyEntry>& keys);

// The certificates of the session's token (with the given CKA_ID when id is
// not NULL: only objects whose ID equals it exactly), at most
// TSRK_PKCS11_FIND_MAX, with their values; objects whose value cannot be read
// within maxLen bytes are passed over. `examined` receives the handle of the
// last object looked at (0 if none), `tooLong` whether one was passed over
// for its length. Returns the CK_RV of the search.
CK_RV findCertificates(CK_SESSION_HANDLE hSession, const std::vector<CK_BYTE>* id, size_t maxLen,
                       std::vector<CertEntry>& certs, CK_OBJECT_HANDLE* examined = nullptr,
                       bool* tooLong = nullptr);

// Opens a serial session on the slot and logs the user in with pin (when not
// NULL). On a failure no session stays open and *loginRefused tells whether
// the session opened but the token refused the login. Never logs the PIN.
CK_RV openSession(CK_SLOT_ID slotId, const char* pin, CK_SESSION_HANDLE* phSession, bool* loginRefused);

// Closes one session of the loaded driver.
void closeSession(CK_SESSION_HANDLE hSession);

}  // namespace card
}  // namespace tessark

#endif  // TESSARK_CARD_PKCS11_DRIVER_H
