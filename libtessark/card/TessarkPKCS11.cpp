// The PKCS#11 driver: loading and closing it, the wrappers over its function
// list, and the searches for keys and certificates on a token.
#include <tessark/TessarkCert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkPKCS11.h>

#include <dlfcn.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "card/Pkcs11Driver.h"
#include "internal/Errors.h"
#include "internal/Owners.h"

namespace tessark {
namespace card {

namespace {

// g_ckFunc and g_library are set together by initPKCS11Library and cleared together by
// closePKCS11Library, both under this mutex; both being non-null means a driver is loaded.
std::recursive_mutex g_driverMutex;
// The driver in use: its function list and the handle of its library.
CK_FUNCTION_LIST* g_ckFunc = nullptr;
// Only one driver at a time: initPKCS11Library refuses to load another while this is set.
void* g_library = nullptr;

}  // namespace

// The lock is moved out to the caller and released when the returned object is destroyed.
DriverLock lockDriver() { return DriverLock(g_driverMutex); }

CK_FUNCTION_LIST* loadedFunctions() { return g_ckFunc; }

// The macro turns each listed code into a case that returns its own name as a string literal.
const char* ckrName(CK_RV rv) {
    switch (rv) {
#define TSRK_CKR(name) \
    case name:         \
        return #name;
        TSRK_CKR(CKR_OK)
        TSRK_CKR(CKR_CANCEL)
        TSRK_CKR(CKR_HOST_MEMORY)
        TSRK_CKR(CKR_SLOT_ID_INVALID)
        TSRK_CKR(CKR_GENERAL_ERROR)
        TSRK_CKR(CKR_FUNCTION_FAILED)
        TSRK_CKR(CKR_ARGUMENTS_BAD)
        TSRK_CKR(CKR_ATTRIBUTE_SENSITIVE)
        TSRK_CKR(CKR_ATTRIBUTE_TYPE_INVALID)
        TSRK_CKR(CKR_DATA_INVALID)
        TSRK_CKR(CKR_DATA_LEN_RANGE)
        TSRK_CKR(CKR_DEVICE_ERROR)
        TSRK_CKR(CKR_DEVICE_MEMORY)
        TSRK_CKR(CKR_DEVICE_REMOVED)
        TSRK_CKR(CKR_ENCRYPTED_DATA_INVALID)
        TSRK_CKR(CKR_ENCRYPTED_DATA_LEN_RANGE)
        TSRK_CKR(CKR_FUNCTION_CANCELED)
        TSRK_CKR(CKR_FUNCTION_NOT_SUPPORTED)
        TSRK_CKR(CKR_KEY_HANDLE_INVALID)
        TSRK_CKR(CKR_KEY_SIZE_RANGE)
        TSRK_CKR(CKR_KEY_TYPE_INCONSISTENT)
        TSRK_CKR(CKR_KEY_FUNCTION_NOT_PERMITTED)
        TSRK_CKR(CKR_MECHANISM_INVALID)
        TSRK_CKR(CKR_MECHANISM_PARAM_INVALID)
        TSRK_CKR(CKR_OBJECT_HANDLE_INVALID)
        TSRK_CKR(CKR_OPERATION_ACTIVE)
        TSRK_CKR(CKR_OPERATION_NOT_INITIALIZED)
        TSRK_CKR(CKR_PIN_INCORRECT)
        TSRK_CKR(CKR_PIN_INVALID)
        TSRK_CKR(CKR_PIN_LEN_RANGE)
        TSRK_CKR(CKR_PIN_EXPIRED)
        TSRK_CKR(CKR_PIN_LOCKED)
        TSRK_CKR(CKR_SESSION_CLOSED)
        TSRK_CKR(CKR_SESSION_COUNT)
        TSRK_CKR(CKR_SESSION_HANDLE_INVALID)
        TSRK_CKR(CKR_SESSION_PARALLEL_NOT_SUPPORTED)
        TSRK_CKR(CKR_TOKEN_NOT_PRESENT)
        TSRK_CKR(CKR_TOKEN_NOT_RECOGNIZED)
        TSRK_CKR(CKR_USER_ALREADY_LOGGED_IN)
        TSRK_CKR(CKR_USER_NOT_LOGGED_IN)
        TSRK_CKR(CKR_USER_PIN_NOT_INITIALIZED)
        TSRK_CKR(CKR_USER_TYPE_INVALID)
        TSRK_CKR(CKR_USER_ANOTHER_ALREADY_LOGGED_IN)
        TSRK_CKR(CKR_BUFFER_TOO_SMALL)
        TSRK_CKR(CKR_CRYPTOKI_NOT_INITIALIZED)
        TSRK_CKR(CKR_CRYPTOKI_ALREADY_INITIALIZED)
#undef TSRK_CKR
        default:
            return "CKR_VENDOR_DEFINED or unknown";
    }
}

CK_RV readAttribute(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type, size_t maxLen,
                    std::vector<CK_BYTE>& out) {
    // out is emptied first, so on every failure the caller sees an empty value.
    out.clear();
    CK_FUNCTION_LIST* f = loadedFunctions();
    if (!f) return CKR_CRYPTOKI_NOT_INITIALIZED;
    DriverErrorScope quiet;
    CK_ATTRIBUTE attr = {type, nullptr, 0};
    // E.g. a 1200-byte certificate read with maxLen 3000: this call reports 1200, the vector is
    // sized to 1200 and the second call fills it; with maxLen 1000 the read stops at
    // CKR_BUFFER_TOO_SMALL.
    CK_RV rv = f->C_GetAttributeValue(hSession, hObject, &attr, 1);
    if (rv != CKR_OK) return rv;
    // This is checked before the size limit so an unreadable attribute gets
    // CKR_ATTRIBUTE_TYPE_INVALID rather than CKR_BUFFER_TOO_SMALL, which findCertificates would
    // count as too long.
    if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (attr.ulValueLen > maxLen) return CKR_BUFFER_TOO_SMALL;
    if (attr.ulValueLen == 0) return CKR_OK;
    out.resize(attr.ulValueLen);
    attr.pValue = out.data();
    rv = f->C_GetAttributeValue(hSession, hObject, &attr, 1);
    if (rv != CKR_OK) {
        out.clear();
        return rv;
    }
    // A driver that reports more than it was given room for is not believed.
    if (attr.ulValueLen > out.size()) {
        out.clear();
        return CKR_BUFFER_TOO_SMALL;
    }
    // A driver may return fewer bytes than it first announced; the vector is cut to what it wrote.
    out.resize(attr.ulValueLen);
    return CKR_OK;
}

namespace {

// One C_FindObjectsInit / C_FindObjects (at most TSRK_PKCS11_FIND_MAX) /
// C_FindObjectsFinal round. Returns the CK_RV of C_FindObjectsFinal, or of a
// failed C_FindObjectsInit or C_FindObjects.
CK_RV findObjects(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE* templ, CK_ULONG count,
                  std::vector<CK_OBJECT_HANDLE>& found) {
    found.clear();
    CK_FUNCTION_LIST* f = loadedFunctions();
    if (!f) return CKR_CRYPTOKI_NOT_INITIALIZED;
    DriverErrorScope quiet;
    CK_RV rv = f->C_FindObjectsInit(hSession, templ, count);
    CK_RV failed = CKR_OK;
    if (rv == CKR_OK) {
        // Only one C_FindObjects call is made, so objects past TSRK_PKCS11_FIND_MAX are never
        // returned.
        CK_OBJECT_HANDLE handles[TSRK_PKCS11_FIND_MAX] = {0};
        CK_ULONG n = 0;
        rv = f->C_FindObjects(hSession, handles, TSRK_PKCS11_FIND_MAX, &n);
        // min guards against a driver reporting more handles than the array holds.
        if (rv == CKR_OK)
            found.assign(handles, handles + std::min<CK_ULONG>(n, TSRK_PKCS11_FIND_MAX));
        else
            failed = rv;
    } else {
        failed = rv;
    }
    // The search is ended in every case, also when it did not start.
    rv = f->C_FindObjectsFinal(hSession);
    // A failure of the init or of the search takes precedence over the result of
    // C_FindObjectsFinal.
    if (failed != CKR_OK) return failed;
    return rv;
}

}  // namespace

CK_RV findPrivateKeys(CK_SESSION_HANDLE hSession, std::vector<KeyEntry>& keys) {
    keys.clear();
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof(cls)}};
    std::vector<CK_OBJECT_HANDLE> found;
    const CK_RV rv = findObjects(hSession, templ, 1, found);
    // Every found key is listed, including those whose ID cannot be read, so the handle list stays
    // complete; idRead marks which IDs are usable.
    for (CK_OBJECT_HANDLE h : found) {
        KeyEntry k;
        k.handle = h;
        const CK_RV idRv = readAttribute(hSession, h, CKA_ID, kMaxIdLen, k.id);
        k.idRead = idRv == CKR_OK;
        if (!k.idRead) tsrkDebug(3, "LocatePrivateKey", "Key ID of object %lu not read: %s", h, ckrName(idRv));
        keys.push_back(std::move(k));
    }
    tsrkDebug(3, "LocatePrivateKey", "Private keys found: %d, search: %s", static_cast<int>(keys.size()),
              ckrName(rv));
    return rv;
}

CK_RV findCertificates(CK_SESSION_HANDLE hSession, const std::vector<CK_BYTE>* id, size_t maxLen,
                       std::vector<CertEntry>& certs, CK_OBJECT_HANDLE* examined, bool* tooLong) {
    certs.clear();
    if (examined) *examined = 0;
    if (tooLong) *tooLong = false;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    std::vector<CK_BYTE> idCopy;
    // The template's pValue is non-const, so the search is given a copy and the caller's ID itself
    // is not passed to the driver.
    if (id) idCopy = *id;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_ID, idCopy.empty() ? nullptr : idCopy.data(), idCopy.size()}};
    std::vector<CK_OBJECT_HANDLE> found;
    // The CKA_ID entry is passed only when an ID was given; otherwise the search is by class
    // alone.
    const CK_RV rv = findObjects(hSession, templ, id ? 2 : 1, found);
    for (CK_OBJECT_HANDLE h : found) {
        // examined follows every object looked at, including those skipped below.
        if (examined) *examined = h;
        if (id) {
            // The token chose by the template; the ID is compared again in full.
            std::vector<CK_BYTE> objId;
            // An object whose ID cannot be read is skipped just like one whose ID differs.
            if (readAttribute(hSession, h, CKA_ID, kMaxIdLen, objId) != CKR_OK || objId != *id) continue;
        }
        CertEntry c;
        c.handle = h;
        const CK_RV vrv = readAttribute(hSession, h, CKA_VALUE, maxLen, c.value);
        // tooLong is set only for CKR_BUFFER_TOO_SMALL, that is, a value over maxLen or a driver
        // claiming to have written more than the room allowed.
        if (vrv == CKR_BUFFER_TOO_SMALL && tooLong) *tooLong = true;
        // An empty value counts as unreadable, and the object is skipped.
        if (vrv != CKR_OK || c.value.empty()) {
            tsrkDebug(3, "LocateCertificate", "Certificate value of object %lu not read: %s", h, ckrName(vrv));
            continue;
        }
        certs.push_back(std::move(c));
    }
    // The search's own code is returned, so CKR_OK with an empty list is possible when every
    // object was skipped.
    return rv;
}

CK_RV openSession(CK_SLOT_ID slotId, const char* pin, CK_SESSION_HANDLE* phSession, bool* loginRefused) {
    *phSession = 0;
    *loginRefused = false;
    CK_FUNCTION_LIST* f = loadedFunctions();
    if (!f) return CKR_CRYPTOKI_NOT_INITIALIZED;
    DriverErrorScope quiet;
    CK_SESSION_HANDLE h = 0;
    // CKF_SERIAL_SESSION without CKF_RW_SESSION opens a read-only session.
    CK_RV rv = f->C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    tsrkDebug(3, "OpenSession", "Open session on slot %lu: %s", slotId, ckrName(rv));
    if (rv != CKR_OK) return rv;
    if (pin) {
        // One attempt only: a card counts every refused PIN.
        rv = f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)),
                        static_cast<CK_ULONG>(std::strlen(pin)));
        tsrkDebug(3, "OpenSession", "Login: %s", ckrName(rv));
        // CKR_USER_ALREADY_LOGGED_IN is accepted because the token is already logged in and the
        // session can be used.
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
            f->C_CloseSession(h);
            *loginRefused = true;
            return rv;
        }
    }
    *phSession = h;
    return CKR_OK;
}

void closeSession(CK_SESSION_HANDLE hSession) {
    // This takes no lock itself; every caller in this file already holds it. A zero handle, or no
    // loaded driver, does nothing.
    CK_FUNCTION_LIST* f = loadedFunctions();
    DriverErrorScope quiet;
    if (f && hSession) f->C_CloseSession(hSession);
}

}  // namespace card
}  // namespace tessark

using tessark::card::ckrName;
using tessark::card::DriverErrorScope;
using tessark::card::loadedFunctions;
using tessark::card::lockDriver;

// ---------------------------------------------------------------- wrappers

void* initPKCS11Library(const char* libName) {
    // The lock is taken before the globals are read and held until the function returns, so
    // loading cannot interleave with closing.
    auto lock = lockDriver();
    tsrkDebug(3, __func__, "Loading driver: %s\n", libName ? libName : "NULL");
    if (!libName) return nullptr;
    // A second driver is refused; closePKCS11Library must run first.
    if (tessark::card::g_library) {
        tsrkDebug(2, __func__, "Another PKCS#11 driver is still loaded");
        return nullptr;
    }
    // RTLD_NOW resolves all the library's symbols at load time, so an incomplete driver fails
    // here; RTLD_LOCAL keeps its symbols out of the process's global lookup.
    void* lib = dlopen(libName, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        tsrkDebug(2, __func__, "Error loading driver : %s", why ? why : "");
        return nullptr;
    }
    CK_C_GetFunctionList getList = nullptr;
    void* sym = dlsym(lib, "C_GetFunctionList");
    // The symbol is copied into the function pointer byte for byte rather than cast, since C++
    // does not portably allow a cast from an object pointer to a function pointer.
    std::memcpy(&getList, &sym, sizeof(getList));
    if (!getList) {
        tsrkDebug(2, __func__, "Error resolving PKCS#11 function index!");
        dlclose(lib);
        return nullptr;
    }
    tessark::card::DriverErrorScope quiet;
    CK_FUNCTION_LIST* list = nullptr;
    if (getList(&list) != CKR_OK || !list) {
        tsrkDebug(2, __func__, "Error getting PKCS#11 func!");
        dlclose(lib);
        return nullptr;
    }
    // The globals are published only after C_Initialize succeeds, so a driver that fails at any
    // step above leaves nothing loaded and its library closed.
    const CK_RV rv = list->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        tsrkDebug(2, __func__, "Error initializing library!\n");
        tsrkDebug(3, __func__, "C_Initialize: %s", ckrName(rv));
        dlclose(lib);
        return nullptr;
    }
    tessark::card::g_ckFunc = list;
    tessark::card::g_library = lib;
    // The dlopen handle is returned, and closePKCS11Library compares against it.
    return lib;
}

void closePKCS11Library(void* pLibrary, CK_SESSION_HANDLE hSession) {
    auto lock = lockDriver();
    void* lib = tessark::card::g_library;
    CK_FUNCTION_LIST* f = tessark::card::g_ckFunc;
    if (!lib || !f) return;
    // A NULL handle closes whatever driver is loaded; a different non-NULL handle closes nothing.
    if (pLibrary && pLibrary != lib) {
        tsrkDebug(2, __func__, "Not the loaded PKCS#11 driver: nothing closed");
        return;
    }
    tessark::card::DriverErrorScope quiet;
    // The given session is closed before C_Finalize; a zero handle skips this step.
    if (hSession) f->C_CloseSession(hSession);
    f->C_Finalize(nullptr);
    // The globals are cleared before dlclose, so no pointer into the unloaded library remains
    // reachable.
    tessark::card::g_ckFunc = nullptr;
    tessark::card::g_library = nullptr;
    dlclose(lib);
    tsrkDebug(3, __func__, "PKCS#11 driver closed");
}

CK_RV GetSlotIds(CK_SLOT_ID* pSlotids, CK_ULONG* pLen) {
    auto lock = lockDriver();
    CK_FUNCTION_LIST* f = loadedFunctions();
    if (!f) return CKR_CRYPTOKI_NOT_INITIALIZED;
    DriverErrorScope quiet;
    if (!pLen) return CKR_ARGUMENTS_BAD;
    // CK_TRUE lists only slots with a token present; with pSlotids NULL the driver only reports
    // the count in *pLen.
    return f->C_GetSlotList(CK_TRUE, pSlotids, pLen);
}

CK_RV GetSlotInfo(CK_SLOT_INFO* pSlotInfo, CK_SLOT_ID id) {
    auto lock = lockDriver();
    CK_FUNCTION_LIST* f = loadedFunctions();
    if (!f) return CKR_CRYPTOKI_NOT_INITIALIZED;
    DriverErrorScope quiet;
    if (!pSlotInfo) return CKR_ARGUMENTS_BAD;
    return f->C_GetSlotInfo(id, pSlotInfo);
}

CK_RV GetTokenInfo(CK_TOKEN_INFO* pTokInfo, CK_SLOT_ID id) {
    auto lock = lockDriver();
    CK_FUNCTION_LIST* f = loadedFunctions();
    if (!f) return CKR_CRYPTOKI_NOT_INITIALIZED;
    DriverErrorScope quiet;
    if (!pTokInfo) return CKR_ARGUMENTS_BAD;
    return f->C_GetTokenInfo(id, pTokInfo);
}

CK_RV getDriverInfo(CK_INFO* pInfo) {
    auto lock = lockDriver();
    CK_FUNCTION_LIST* f = loadedFunctions();
    if (!f) return CKR_CRYPTOKI_NOT_INITIALIZED;
    DriverErrorScope quiet;
    if (!pInfo) return CKR_ARGUMENTS_BAD;
    return f->C_GetInfo(pInfo);
}

// Returns 0 for any failure, whether the session did not open or the PIN was refused.
CK_SESSION_HANDLE OpenSession(CK_SLOT_ID slotId, const char* pin) {
    auto lock = lockDriver();
    CK_SESSION_HANDLE h = 0;
    bool refused = false;
    if (tessark::card::openSession(slotId, pin, &h, &refused) != CKR_OK) return 0;
    return h;
}

CK_RV SignData(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hPrivateKey, CK_BYTE* Signature,
               CK_ULONG* ulSignatureLen, const CK_BYTE* sigData, CK_ULONG dataLen) {
    auto lock = lockDriver();
    CK_FUNCTION_LIST* f = loadedFunctions();
    if (!f) return CKR_CRYPTOKI_NOT_INITIALIZED;
    DriverErrorScope quiet;
    if (!ulSignatureLen || !sigData) return CKR_ARGUMENTS_BAD;
    // With CKM_RSA_PKCS the token applies PKCS#1 v1.5 padding to sigData as given, so the caller
    // supplies the exact block to be signed.
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = f->C_SignInit(hSession, &mech, hPrivateKey);
    // The signing operation is started afresh on each call; a failing C_SignInit is returned
    // without calling C_Sign.
    if (rv != CKR_OK) return rv;
    return f->C_Sign(hSession, const_cast<CK_BYTE*>(sigData), dataLen, Signature, ulSignatureLen);
}

// ---------------------------------------------------------------- searches

int loadAndTestDriver(const char* driver, void** pLibrary, CK_SLOT_ID* slotids, int slots, int slot) {
    TSRK_RETURN_IF_NULL_PARAM(pLibrary);
    *pLibrary = nullptr;
    TSRK_RETURN_IF_NULL_PARAM(slotids);
    TSRK_RETURN_IF_NOT(slots > 0, ERR_INVALID_PARAMETER);
    // The table is zeroed first, so an early failure leaves no stale slot IDs.
    for (int i = 0; i < slots; i++) slotids[i] = 0;
    // The lock is held for the whole test; initPKCS11Library and the wrappers take it again
    // recursively.
    auto lock = lockDriver();
    void* lib = initPKCS11Library(driver);
    if (!lib) {
        TSRK_RECORD(ERR_PKCS_LIB_LOAD, "(initPKCS11Library(driver) != NULL)");
        return ERR_PKCS_LIB_LOAD;
    }
    int err = ERR_OK;
    // All slots with a token are asked for, so that a driver with more of
    // them than the table holds still fills it; the table keeps the first.
    CK_ULONG count = 0;
    std::vector<CK_SLOT_ID> all;
    // The first call asks only for the count; the second fills the vector and may update count.
    CK_RV rv = GetSlotIds(nullptr, &count);
    if (rv == CKR_OK && count > 0) {
        try {
            all.resize(count);
        } catch (...) {
            TSRK_SET_ERROR(ERR_BAD_ALLOC);
            // Every error return from here on closes the driver, so a failed test leaves nothing
            // loaded.
            closePKCS11Library(lib, 0);
            return ERR_BAD_ALLOC;
        }
        rv = GetSlotIds(all.data(), &count);
    }
    // A failed slot list is recorded, but the run goes on with no slots, so the slot check below
    // also fails and ERR_PKCS_WRONG_SLOT is what gets returned.
    if (rv != CKR_OK) {
        tsrkDebug(2, __func__, "C_GetSlotList: %s", ckrName(rv));
        TSRK_RECORD(ERR_PKCS_SLOT_LIST, ckrName(rv));
        err = ERR_PKCS_SLOT_LIST;
        count = 0;
    }
    if (count > all.size()) count = all.size();
    // E.g. a driver with 6 token slots and a table of 4: the first 4 IDs are kept, and slot may be
    // 0 to 3.
    if (count > static_cast<CK_ULONG>(slots)) count = static_cast<CK_ULONG>(slots);
    for (CK_ULONG i = 0; i < count; i++) slotids[i] = all[i];
    // slot is a position in the table, not a slot ID.
    const bool slotExists = slot >= 0 && static_cast<CK_ULONG>(slot) < count;
    if (!slotExists) {
        TSRK_RECORD(ERR_PKCS_WRONG_SLOT, "(slot < count)");
        err = ERR_PKCS_WRONG_SLOT;
    }
    int readable = 0;
    for (CK_ULONG i = 0; i < count; i++) {
        CK_SLOT_INFO slotInfo;
        std::memset(&slotInfo, 0, sizeof(slotInfo));
        const CK_RV srv = GetSlotInfo(&slotInfo, slotids[i]);
        // A slot with no token present, or whose slot or token information cannot be read, is
        // marked TSRK_PKCS11_NO_SLOT in place, so the table keeps its positions.
        if (srv == CKR_OK && (slotInfo.flags & CKF_TOKEN_PRESENT)) {
            CK_TOKEN_INFO tokInfo;
            std::memset(&tokInfo, 0, sizeof(tokInfo));
            const CK_RV trv = GetTokenInfo(&tokInfo, slotids[i]);
            if (trv != CKR_OK) {
                tsrkDebug(3, __func__, "Slot %lu: token information not read: %s", slotids[i], ckrName(trv));
                slotids[i] = TSRK_PKCS11_NO_SLOT;
            } else {
                // The label is a fixed-width field without a terminator; the zeroed local array,
                // one byte longer, keeps the logged copy terminated.
                char label[sizeof(tokInfo.label) + 1] = {0};
                std::memcpy(label, tokInfo.label, sizeof(tokInfo.label) - 1);
                tsrkDebug(3, __func__, "Slot %lu token: %s", slotids[i], label);
                readable++;
            }
        } else {
            slotids[i] = TSRK_PKCS11_NO_SLOT;
        }
    }
    // Positions past the listed slots are marked as well, replacing the zeros written at the
    // start.
    for (CK_ULONG i = count; i < static_cast<CK_ULONG>(slots); i++) slotids[i] = TSRK_PKCS11_NO_SLOT;
    // Slot number `slot` needs slot + 1 readable tokens.
    if (slotExists && readable <= slot) {
        TSRK_RECORD(ERR_PKCS_CARD_READ, "(readable > slot)");
        err = ERR_PKCS_CARD_READ;
    }
    // On any recorded error the driver is closed and *pLibrary stays NULL; on success the dlopen
    // handle passes to the caller.
    if (err != ERR_OK) {
        closePKCS11Library(lib, 0);
        return err;
    }
    *pLibrary = lib;
    return ERR_OK;
}

CK_RV LocatePrivateKey(CK_SESSION_HANDLE hSession, CK_BYTE* idData, CK_ULONG* idLen, CK_OBJECT_HANDLE* hKeys) {
    auto lock = lockDriver();
    // idData is read as TSRK_PKCS11_KEYS rows of TSRK_PKCS11_ID_LEN bytes, with idLen and hKeys
    // holding one entry per row.
    if (!idData || !idLen || !hKeys) return CKR_ARGUMENTS_BAD;
    try {
        std::vector<tessark::card::KeyEntry> keys;
        const CK_RV rv = tessark::card::findPrivateKeys(hSession, keys);
        // At most TSRK_PKCS11_KEYS keys are reported, in the token's order; entries past the found
        // keys are not written.
        for (size_t i = 0; i < keys.size() && i < TSRK_PKCS11_KEYS; i++) {
            hKeys[i] = keys[i].handle;
            // A key whose ID was not read still gets its handle, but its idLen entry and its row
            // are left as they were.
            if (!keys[i].idRead) continue;
            if (keys[i].id.size() > TSRK_PKCS11_ID_LEN) {
                // Not cut to fit: a cut ID would name another object.
                TSRK_RECORD(ERR_PKCS_PK, "(idLen <= 20)");
                idLen[i] = 0;
                continue;
            }
            // Row i begins at byte TSRK_PKCS11_ID_LEN * i; bytes in the row past the ID's length
            // are not cleared.
            idLen[i] = keys[i].id.size();
            if (!keys[i].id.empty())
                std::memcpy(idData + TSRK_PKCS11_ID_LEN * i, keys[i].id.data(), keys[i].id.size());
        }
        return rv;
    } catch (...) {
        // Vector growth can throw, and that is reported as CKR_HOST_MEMORY.
        TSRK_SET_ERROR(ERR_BAD_ALLOC);
        return CKR_HOST_MEMORY;
    }
}

CK_OBJECT_HANDLE LocateCertificate(CK_SESSION_HANDLE hSession, CK_BYTE* certData, CK_ULONG* certLen,
                                   const CK_BYTE* idData, const CK_ULONG* idLen, int* pSelKey) {
    auto lock = lockDriver();
    if (!certLen) return 0;
    // *certLen enters as the room in certData and leaves as the number of bytes copied, 0 when
    // none.
    const CK_ULONG capacity = certData ? *certLen : 0;
    *certLen = 0;
    if (!certData) return 0;
    const bool withIds = idData && idLen;
    CK_OBJECT_HANDLE last = 0;
    try {
        // With IDs, the key rows are tried in order until one yields a certificate; without them a
        // single search over all certificates is made.
        for (int i = 0; i < TSRK_PKCS11_KEYS && *certLen == 0; i++) {
            std::vector<CK_BYTE> id;
            if (withIds) {
                // Rows with no ID, or with one longer than a row, are skipped.
                if (idLen[i] == 0 || idLen[i] > TSRK_PKCS11_ID_LEN) continue;
                id.assign(idData + TSRK_PKCS11_ID_LEN * i, idData + TSRK_PKCS11_ID_LEN * i + idLen[i]);
            }
            std::vector<tessark::card::CertEntry> certs;
            CK_OBJECT_HANDLE examined = 0;
            bool tooLong = false;
            // certData's room is the read limit, so only certificates that fit are copied; the
            // search's return code is not consulted.
            tessark::card::findCertificates(hSession, withIds ? &id : nullptr, capacity, certs, &examined, &tooLong);
            if (examined) last = examined;
            if (tooLong) TSRK_RECORD(ERR_CERT_LENGTH, "(certLen <= capacity)");
            // Without pSelKey every certificate found is copied in turn and the last one stays;
            // with pSelKey the first is kept and its row is reported in *pSelKey.
            for (const auto& c : certs) {
                // The buffer is cleared before each copy, so no bytes of a longer earlier
                // certificate remain after a shorter one.
                std::memset(certData, 0, capacity);
                std::memcpy(certData, c.value.data(), c.value.size());
                *certLen = c.value.size();
                last = c.handle;
                if (pSelKey) {
                    *pSelKey = i;
                    break;
                }
            }
            if (!withIds) break;
        }
    } catch (...) {
        TSRK_SET_ERROR(ERR_BAD_ALLOC);
        *certLen = 0;
        return 0;
    }
    // A non-zero handle can come back with *certLen 0 when objects were examined but none was
    // copied.
    if (!last) *certLen = 0;
    return last;
}

namespace {

// Writes what the certificate allows its key to be used for to the debug log.
void logCertificateUse(X509* cert) {
    // The key usage bits are only logged; nothing here accepts or rejects a certificate.
    const uint32_t exFlags = X509_get_extension_flags(cert);
    const uint32_t keyUsage = X509_get_key_usage(cert);
    const uint32_t extKeyUsage = X509_get_extended_key_usage(cert);
    tsrkDebug(1, "tsrkLocateSlotWithSignatureCert", "Cert flags: %u key usage: %u ext key usage: %u", exFlags,
              keyUsage, extKeyUsage);
    tsrkDebug(1, "tsrkLocateSlotWithSignatureCert", "Key usage digital signature: %d non-repudiation: %d",
              (keyUsage & KU_DIGITAL_SIGNATURE) ? 1 : 0, (keyUsage & KU_NON_REPUDIATION) ? 1 : 0);
    tsrkDebug(1, "tsrkLocateSlotWithSignatureCert", "Ext key usage digital signature: %d non-repudiation: %d",
              (extKeyUsage & 0x80) ? 1 : 0, (extKeyUsage & 0x40) ? 1 : 0);
}

}  // namespace

int tsrkLocateSlotWithSignatureCert(void* pLibrary, CK_SLOT_ID* slotids, CK_SLOT_ID* pSlotId, char* pLabel,
                                    CK_ULONG nLabelLen) {
    (void)nLabelLen;
    // Each listed slot is opened without login, its certificates are decoded and their key usage
    // is logged; the return is the decode result of the last certificate, or ERR_OK when none was
    // found.
    TSRK_RETURN_IF_NULL_PARAM(pLibrary);
    TSRK_RETURN_IF_NULL_PARAM(pSlotId);
    TSRK_RETURN_IF_NULL_PARAM(slotids);
    TSRK_RETURN_IF_NULL_PARAM(pLabel);
    *pSlotId = TSRK_PKCS11_NO_SLOT;
    auto lock = lockDriver();
    int err = ERR_OK;
    try {
        for (int i = 0; i < TSRK_PKCS11_SLOTS; i++) {
            // Positions that loadAndTestDriver marked TSRK_PKCS11_NO_SLOT are passed over.
            if (slotids[i] == TSRK_PKCS11_NO_SLOT) continue;
            CK_SESSION_HANDLE h = 0;
            bool refused = false;
            // A slot whose session does not open is skipped without error.
            if (tessark::card::openSession(slotids[i], nullptr, &h, &refused) != CKR_OK) continue;
            std::vector<tessark::card::CertEntry> certs;
            tessark::card::findCertificates(h, nullptr, 3000 - 1, certs);
            for (const auto& c : certs) {
                X509* raw = nullptr;
                err = tsrkDecodeX509Data(&raw, c.value.data(), static_cast<int>(c.value.size()));
                tessark::X509Ptr cert(raw);
                tsrkDebug(1, __func__, "Slot %lu certificate of %d bytes: %s", slotids[i],
                          static_cast<int>(c.value.size()), cert ? "OK" : "ERROR");
                if (cert) logCertificateUse(cert.get());
            }
            // Each slot's session is closed before the next slot is opened.
            tessark::card::closeSession(h);
        }
    } catch (...) {
        TSRK_SET_ERROR(ERR_BAD_ALLOC);
        return ERR_BAD_ALLOC;
    }
    return err;
}

int tsrkLocateCertificates(CK_SLOT_ID slotId, X509** ppCerts, int* pnCerts) {
    TSRK_RETURN_IF_NULL_PARAM(ppCerts);
    TSRK_RETURN_IF_NULL_PARAM(pnCerts);
    // *pnCerts enters as the room in ppCerts and leaves as the number of certificates stored.
    const int capacity = *pnCerts;
    *pnCerts = 0;
    auto lock = lockDriver();
    TSRK_RETURN_IF_NOT(loadedFunctions(), ERR_PKCS_LIB_LOAD);
    CK_SESSION_HANDLE h = 0;
    bool refused = false;
    const CK_RV orv = tessark::card::openSession(slotId, nullptr, &h, &refused);
    // Any failure to open a session is reported as ERR_NO_CARD.
    TSRK_RETURN_IF_NOT(orv == CKR_OK, ERR_NO_CARD);
    int err = ERR_OK;
    try {
        std::vector<tessark::card::CertEntry> certs;
        // Certificates longer than kMaxCertLen (64 KiB) are passed over by the search.
        const CK_RV rv = tessark::card::findCertificates(h, nullptr, tessark::card::kMaxCertLen, certs);
        if (rv != CKR_OK) {
            TSRK_RECORD(ERR_PKCS_CERT_LOC, ckrName(rv));
            err = ERR_PKCS_CERT_LOC;
        }
        // The loop stops at the capacity; certificates beyond it are dropped without error.
        for (size_t i = 0; err == ERR_OK && i < certs.size() && *pnCerts < capacity; i++) {
            X509* raw = nullptr;
            const int derr = tsrkDecodeX509Data(&raw, certs[i].value.data(), static_cast<int>(certs[i].value.size()));
            // A single undecodable certificate fails the whole call.
            if (derr != ERR_OK || !raw) {
                X509_free(raw);
                TSRK_RECORD(ERR_PKCS_CERT_DECODE, "(tsrkDecodeX509Data(...) == 0)");
                err = ERR_PKCS_CERT_DECODE;
                break;
            }
            ppCerts[(*pnCerts)++] = raw;
        }
    } catch (...) {
        TSRK_SET_ERROR(ERR_BAD_ALLOC);
        err = ERR_BAD_ALLOC;
    }
    tessark::card::closeSession(h);
    // All or nothing: on any error the certificates already stored are freed and the count reset,
    // so the caller owns X509 objects only after ERR_OK and frees them with X509_free.
    if (err != ERR_OK) {
        for (int i = 0; i < *pnCerts; i++) {
            X509_free(ppCerts[i]);
            ppCerts[i] = nullptr;
        }
        *pnCerts = 0;
    }
    return err;
}
