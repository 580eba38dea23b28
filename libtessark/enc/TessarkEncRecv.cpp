// Conveniences around the encrypted document model: recipients kept in the
// configuration, the original-content properties ("orig_file") and the
// readers of the meta-info properties.
#include <tessark/TessarkEnc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/x509.h>
#include <tessark/TessarkCert.h>
#include <tessark/TessarkConfig.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkLib.h>
#include <tessark/TessarkObj.h>

#include "internal/ConfigAccess.h"
#include "internal/Errors.h"
#include "internal/Owners.h"
#include "model/ObjModel.h"

using namespace tessark;

namespace {

// False when either side is null, so two null names never match.
bool sameText(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// ---------------------------------------------------------------- recipients

const char kRecvPrefix[] = "RECV_";
// An identifier ending in this is refused, because "RECV_a_CARRIED_KEY_NAME" would be both the key
// name of "a_CARRIED" and the carried key name of "a".
const char kCarried[] = "_CARRIED";
// Item names that become the last part of each configuration key, as in "RECV_bob_CERT".
const char* const kRecipientKey = "RECIPIENT";
const char* const kKeyNameKey = "KEY_NAME";
const char* const kCarriedKeyNameKey = "CARRIED_KEY_NAME";
const char* const kCertKey = "CERT";

// Whether `id` can name a recipient's items (see the header): never cut,
// never sharing an item with another identifier, and storable as part of a
// configuration line.
bool validId(const char* id) {
    // `id` must not be null; every caller checks it first.
    const size_t len = std::strlen(id);
    if (len == 0 || len > TENC_RECV_ID_MAX) return false;
    for (const char* c = id; *c; ++c) {
        const unsigned char u = static_cast<unsigned char>(*c);
        // Control characters, DEL and "=" are refused: "alice" passes, "a=b" does not.
        if (u < 0x20 || u == 0x7f || u == '=') return false;
    }
    const size_t carried = sizeof(kCarried) - 1;
    // "x_CARRIED" fails here, while "x_CARRIEDX" passes.
    return !(len >= carried && std::strcmp(id + len - carried, kCarried) == 0);
}

// Records and returns 5 for an identifier that cannot name items.
int checkId(const char* id) {
    if (validId(id)) return ERR_OK;
    tsrkDebug(3, "TessarkEncRecv", "Not a recipient identifier (1 to %d bytes, no control characters or \"=\", "
              "not ending in \"_CARRIED\"): \"%.80s\"", TENC_RECV_ID_MAX, id);
    TSRK_RETURN_ERROR(ERR_BUF_LEN, "(valid recipient identifier)");
}

// The key "RECV_<id>_<item>" in `key` (TENC_RECV_KEY_LEN bytes); false when it
// would not fit (never for a valid identifier).
bool recvKey(char (&key)[TENC_RECV_KEY_LEN], const char* id, const char* item) {
    // snprintf returns the length it wanted to write, so a result at or above the buffer size
    // means the key was cut; "RECV_bob_CERT" needs 14 bytes with its zero.
    const int n = std::snprintf(key, sizeof(key), "%s%s_%s", kRecvPrefix, id, item);
    return n > 0 && static_cast<size_t>(n) < sizeof(key);
}

// The value of `key` copied out: from the global store (private items first)
// or from `store`, where a private item also comes before a global one.
bool lookup(ConfigurationStore* store, const char* key, std::string& out) {
    // The global store is read under its lock.
    if (!store || store == &g_configStore) return configLookupString(key, out);
    // Remembers the first non-private match; a private match returns at once, so for items [K=1
    // global, K=2 private] the result is "2".
    const ConfigItem* any = nullptr;
    for (int i = 0; store->pItems && i < store->nItems; ++i) {
        const ConfigItem* item = store->pItems[i];
        // Items with no key or no value are never matches.
        if (!item || !sameText(item->szKey, key) || !item->szValue) continue;
        if (item->nType == ITEM_TYPE_PRIVATE) {
            out.assign(item->szValue);
            return true;
        }
        if (!any) any = item;
    }
    if (!any) return false;
    out.assign(any->szValue);
    return true;
}

// Copies an optional string argument.
int copyIfSet(char** dest, const char* value) { return value ? tsrkMemAssignString(dest, value) : ERR_OK; }

// Works on a partly filled record from calloc, since free and X509_free accept null; the
// certificate is freed too, as the record owns it.
void freeRecord(TEncRecvInfo* r) {
    std::free(r->szId);
    std::free(r->szRecipient);
    std::free(r->szKeyName);
    std::free(r->szCarriedKeyName);
    X509_free(r->pCert);
    std::free(r);
}

// ---------------------------------------------------------------- original content

// The escapes of a field inside an "orig_file" content (see the header).
bool escapeAt(const char* s) {
    // Matches "%7C", "%7c" or "%25" at `s`; the && chain stops at a mismatch, so nothing past the
    // terminating zero is read.
    return s[0] == '%' && ((s[1] == '7' && (s[2] == 'C' || s[2] == 'c')) || (s[1] == '2' && s[2] == '5'));
}

// Every "|" becomes "%7C", and the "%" of an existing "%7C" or "%25" becomes "%25", so "a|b%25"
// turns into "a%7Cb%2525"; other percent signs stay as they are.
std::string escapeField(const char* field) {
    std::string out;
    for (const char* c = field; *c; ++c) {
        if (*c == '|')
            out += "%7C";
        else if (escapeAt(c))
            out += "%25";
        else
            out += *c;
    }
    return out;
}

// The reverse of escapeField: "a%7Cb%2525" gives back "a|b%25".
std::string unescapeField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (escapeAt(field.c_str() + i)) {
            // A "2" after the percent sign means "%25"; otherwise it was "%7C" or "%7c". The two
            // skipped characters are the rest of the escape.
            out += field[i + 1] == '2' ? '%' : '|';
            i += 2;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The property of `name` with number `idx` among those of that name.
const TEncEncryptionProperty* nthProperty(const TEncEncryptedData* pEncData, const char* name, int idx) {
    const TEncEncryptionProperties& props = pEncData->encProperties;
    int seen = 0;
    for (int i = 0; props.arrEncryptionProperties && i < props.nEncryptionProperties; ++i) {
        const TEncEncryptionProperty* p = props.arrEncryptionProperties[i];
        if (!p || !sameText(p->szName, name)) continue;
        if (seen++ == idx) return p;
    }
    return nullptr;
}

// Caller buffers and their capacities, filled all or none.
struct OutField {
    // The caller's buffer, its capacity in bytes including the terminating zero, and the value
    // found for it.
    char* buf;
    int cap;
    std::string value;
};

// Empties every buffer; 97 for a missing one, 5 for one without room for
// its terminating zero.
int clearFields(std::vector<OutField>& fields) {
    // Every buffer is checked before any is written, and a null buffer is reported before a buffer
    // with no room.
    for (const OutField& f : fields)
        if (!f.buf) TSRK_RETURN_ERROR(ERR_NULL_PARAM, "(output buffer)");
    for (const OutField& f : fields) TSRK_RETURN_IF_NOT(f.cap > 0, ERR_BUF_LEN);
    // Emptied first, so when nothing is found the caller gets empty strings.
    for (OutField& f : fields) f.buf[0] = 0;
    return ERR_OK;
}

// Copies every value into its buffer when all of them fit; otherwise leaves
// every buffer empty and returns 5 (a value is never cut).
int fillFields(std::vector<OutField>& fields) {
    for (const OutField& f : fields) {
        // The value must be shorter than the capacity to leave room for the zero: a capacity of 8
        // holds at most 7 bytes.
        const bool fits = f.value.size() < static_cast<size_t>(f.cap);
        if (!fits) tsrkDebug(3, "TessarkEncRecv", "A field of %zu bytes does not fit a buffer of %d", f.value.size(),
                             f.cap);
        TSRK_RETURN_IF_NOT(fits, ERR_BUF_LEN);
    }
    // The size plus one also copies the terminating zero.
    for (OutField& f : fields) std::memcpy(f.buf, f.value.c_str(), f.value.size() + 1);
    return ERR_OK;
}

// The halves of a meta-info property's content, split at its first "|".
int getMetaInfo(const TEncEncryptedData* pEncData, const char* name, char* first, int firstLen, char* version,
                int versionLen) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    try {
        std::vector<OutField> fields{{first, firstLen, {}}, {version, versionLen, {}}};
        TSRK_RETURN_IF_ERR(clearFields(fields));
        // Only the first property of that name is read; its halves are not unescaped.
        const TEncEncryptionProperty* p = nthProperty(pEncData, name, 0);
        if (!p || !p->szContent || !p->szContent[0]) return ERR_OK;
        const std::string content = p->szContent;
        const size_t bar = content.find('|');
        // Without a "|", substr up to npos takes the whole content and the second half stays
        // empty: "abc|de" gives "abc" and "de", while "abc" gives "abc" and "".
        fields[0].value = content.substr(0, bar);
        if (bar != std::string::npos) fields[1].value = content.substr(bar + 1);
        return fillFields(fields);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

}  // namespace

// ---------------------------------------------------------------- recipients

char* removeNewlines(char* data) {
    // Works in place and returns the same pointer, or null for null; "ab\r\ncd" becomes "abcd".
    if (!data) return data;
    char* out = data;
    for (const char* in = data; *in; ++in)
        if (*in != '\n' && *in != '\r') *out++ = *in;
    *out = 0;
    return data;
}

int tencRecvInfo_new(TEncRecvInfo** ppRecvInfo, const char* szId, const char* szRecipient, const char* szKeyName,
                     const char* szCarriedKeyName, X509* pCert) {
    TSRK_RETURN_IF_NULL_PARAM(ppRecvInfo);
    *ppRecvInfo = nullptr;
    TSRK_RETURN_IF_NULL_PARAM(szId);
    TSRK_RETURN_IF_NULL_PARAM(pCert);
    // calloc leaves every field null, so freeRecord can run on a record that is only partly
    // filled.
    auto* r = static_cast<TEncRecvInfo*>(std::calloc(1, sizeof(TEncRecvInfo)));
    TSRK_RETURN_IF_BAD_ALLOC(r);
    int err = tsrkMemAssignString(&r->szId, szId);
    if (!err) err = copyIfSet(&r->szRecipient, szRecipient);
    if (!err) err = copyIfSet(&r->szKeyName, szKeyName);
    if (!err) err = copyIfSet(&r->szCarriedKeyName, szCarriedKeyName);
    if (err) {
        // The certificate stays the caller's.
        freeRecord(r);
        return err;
    }
    // The certificate is taken only on success; a null recipient, key name or carried key name is
    // kept as null.
    r->pCert = pCert;
    *ppRecvInfo = r;
    return ERR_OK;
}

int tencRecvInfo_free(TEncRecvInfo* pRecvInfo) {
    TSRK_RETURN_IF_NULL_PARAM(pRecvInfo);
    freeRecord(pRecvInfo);
    return ERR_OK;
}

int tencRecvInfo_store(TEncRecvInfo* pRecvInfo) {
    TSRK_RETURN_IF_NULL_PARAM(pRecvInfo);
    TSRK_RETURN_IF_NULL_PARAM(pRecvInfo->szId);
    TSRK_RETURN_IF_NULL_PARAM(pRecvInfo->pCert);
    // Checked before anything is written, so an identifier such as "a=b" changes no item.
    TSRK_RETURN_IF_ERR(checkId(pRecvInfo->szId));
    // The certificate first: a failure here leaves the store unchanged.
    char* pem = nullptr;
    TSRK_RETURN_IF_ERR(getCertPEM(pRecvInfo->pCert, 0, &pem));
    MallocPtr pemOwner(pem);
    // A stored value has to fit on one configuration line, hence the line breaks are removed from
    // the PEM text.
    removeNewlines(pem);
    // removeNewlines edits the record's own strings in place, so the caller's record also loses
    // its line breaks.
    const struct {
        const char* item;
        char* value;
    } names[] = {{kRecipientKey, removeNewlines(pRecvInfo->szRecipient)},
                 {kKeyNameKey, removeNewlines(pRecvInfo->szKeyName)},
                 {kCarriedKeyNameKey, removeNewlines(pRecvInfo->szCarriedKeyName)}};
    char key[TENC_RECV_KEY_LEN];
    for (const auto& n : names) {
        TSRK_RETURN_IF_NOT(recvKey(key, pRecvInfo->szId, n.item), ERR_BUF_LEN);
        // A missing value deletes any older item, so the stored items match the record. A failure
        // part-way returns at once, with the items before it already changed.
        if (n.value)
            TSRK_RETURN_IF_ERR(createOrReplacePrivateConfigItem(nullptr, key, n.value));
        else
            TSRK_RETURN_IF_ERR(ConfigItem_delete(key));
    }
    TSRK_RETURN_IF_NOT(recvKey(key, pRecvInfo->szId, kCertKey), ERR_BUF_LEN);
    // The certificate is written last; recipients are found through their CERT item, so one
    // appears only after its other items are in place.
    return createOrReplacePrivateConfigItem(nullptr, key, pem);
}

int tencRecvInfo_delete(const TEncRecvInfo* pRecvInfo) {
    TSRK_RETURN_IF_NULL_PARAM(pRecvInfo);
    TSRK_RETURN_IF_NULL_PARAM(pRecvInfo->szId);
    TSRK_RETURN_IF_ERR(checkId(pRecvInfo->szId));
    int err = ERR_OK;
    char key[TENC_RECV_KEY_LEN];
    for (const char* item : {kRecipientKey, kKeyNameKey, kCarriedKeyNameKey, kCertKey}) {
        TSRK_RETURN_IF_NOT(recvKey(key, pRecvInfo->szId, item), ERR_BUF_LEN);
        // The loop goes on after a failed deletion, and the result is that of the last one, the
        // certificate's.
        err = ConfigItem_delete(key);
    }
    return err;
}

int tencRecvInfo_findById(ConfigurationStore* pConfStore, TEncRecvInfo** ppRecvInfo, const char* szId) {
    TSRK_RETURN_IF_NULL_PARAM(ppRecvInfo);
    *ppRecvInfo = nullptr;
    TSRK_RETURN_IF_NULL_PARAM(szId);
    TSRK_RETURN_IF_ERR(checkId(szId));
    try {
        char key[TENC_RECV_KEY_LEN];
        std::string certText;
        TSRK_RETURN_IF_NOT(recvKey(key, szId, kCertKey), ERR_BUF_LEN);
        // A missing certificate item means no recipient: ERR_OK with *ppRecvInfo left null. A null
        // store or the global store reads the global configuration.
        if (!lookup(pConfStore, key, certText)) return ERR_OK;
        // The certificate text must be shorter than TSRK_CONFIG_LINE_MAX, otherwise
        // ERR_CERT_LENGTH is returned.
        TSRK_RETURN_IF_NOT(certText.size() < static_cast<size_t>(TSRK_CONFIG_LINE_MAX), ERR_CERT_LENGTH);
        X509* raw = nullptr;
        TSRK_RETURN_IF_ERR(tsrkDecodeX509PEMData(&raw, certText.c_str(), static_cast<int>(certText.size())));
        // X509Ptr frees the certificate on every return before release below.
        X509Ptr cert(raw);
        TSRK_RETURN_IF_NOT(cert, ERR_CERT_INVALID);
        std::string values[3];
        bool present[3] = {false, false, false};
        const char* items[3] = {kRecipientKey, kKeyNameKey, kCarriedKeyNameKey};
        for (int i = 0; i < 3; ++i) {
            TSRK_RETURN_IF_NOT(recvKey(key, szId, items[i]), ERR_BUF_LEN);
            present[i] = lookup(pConfStore, key, values[i]);
        }
        // An absent item is passed as null, and an item present but empty is passed as "".
        TSRK_RETURN_IF_ERR(tencRecvInfo_new(ppRecvInfo, szId, present[0] ? values[0].c_str() : nullptr,
                                            present[1] ? values[1].c_str() : nullptr,
                                            present[2] ? values[2].c_str() : nullptr, cert.get()));
        // Released only after tencRecvInfo_new succeeded; when it fails the certificate stays with
        // X509Ptr and is freed here.
        cert.release();  // now the record's
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tencRecvInfo_findAll(TEncRecvInfoList* pRecvInfoList) {
    static const char* const func = "tencRecvInfo_findAll";
    TSRK_RETURN_IF_NULL_PARAM(pRecvInfoList);
    // The list is overwritten, not freed, so an empty or already freed list has to be passed.
    pRecvInfoList->nItems = 0;
    pRecvInfoList->pItems = nullptr;
    ConfigurationStore recv = {0, nullptr};
    struct StoreCleanup {
        ConfigurationStore* s;
        ~StoreCleanup() { cleanupConfigStore(s); }
    } cleanup{&recv};
    // The prefix has no underscore; the filter below also requires "RECV_".
    TSRK_RETURN_IF_ERR(ConfigItem_findByPrefix(&recv, "RECV"));
    try {
        // Each recipient once, in the order of its first certificate item.
        std::vector<std::string> ids;
        const size_t prefix = sizeof(kRecvPrefix) - 1;
        const std::string suffix = std::string("_") + kCertKey;
        for (int i = 0; recv.pItems && i < recv.nItems; ++i) {
            const ConfigItem* item = recv.pItems[i];
            if (!item || !item->szKey) continue;
            const std::string k = item->szKey;
            // The key must be longer than "RECV_" plus "_CERT": "RECV_bob_CERT" gives "bob", while
            // "RECV__CERT" (10 bytes) is skipped.
            if (k.size() <= prefix + suffix.size() || k.compare(0, prefix, kRecvPrefix) != 0 ||
                k.compare(k.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            const std::string id = k.substr(prefix, k.size() - prefix - suffix.size());
            bool seen = false;
            // A linear search keeps the first-seen order and lists each identifier once.
            for (const std::string& s : ids) seen = seen || s == id;
            if (!seen) ids.push_back(id);
        }
        int result = ERR_OK;
        for (const std::string& id : ids) {
            TEncRecvInfo* r = nullptr;
            // The lookup goes to the local copy, where a private item still comes first. An
            // identifier that fails checkId, such as "x_CARRIED" from "RECV_x_CARRIED_CERT", ends
            // in an error here.
            int err = tencRecvInfo_findById(&recv, &r, id.c_str());
            if (!err && r) {
                err = tencRecvInfoList_add(pRecvInfoList, r);
                // A record that the list could not take is freed here, since it is not in the
                // list.
                if (err) tencRecvInfo_free(r);
            }
            if (err) {
                tsrkDebug(3, func, "Recipient \"%.80s\" passed over: error %d", id.c_str(), err);
                // The first error is returned, while every recipient that was read stays in the
                // list.
                if (!result) result = err;
            }
        }
        return result;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tencRecvInfoList_add(TEncRecvInfoList* pRecvInfoList, TEncRecvInfo* pRecvInfo) {
    TSRK_RETURN_IF_NULL_PARAM(pRecvInfoList);
    TSRK_RETURN_IF_NULL_PARAM(pRecvInfo);
    // The list owns the record from here on; on failure it stays the caller's.
    TSRK_RETURN_IF_NOT(appendPtr(pRecvInfoList->pItems, pRecvInfoList->nItems, pRecvInfo), ERR_BAD_ALLOC);
    return ERR_OK;
}

int tencRecvInfoList_free(TEncRecvInfoList* pRecvInfoList) {
    TSRK_RETURN_IF_NULL_PARAM(pRecvInfoList);
    // Each record is freed together with its strings and its certificate; the list is left empty
    // and can be filled again.
    for (int i = 0; pRecvInfoList->pItems && i < pRecvInfoList->nItems; ++i)
        if (pRecvInfoList->pItems[i]) freeRecord(pRecvInfoList->pItems[i]);
    std::free(pRecvInfoList->pItems);
    pRecvInfoList->pItems = nullptr;
    pRecvInfoList->nItems = 0;
    return ERR_OK;
}

int tencRecvInfoList_delete(TEncRecvInfoList* pRecvInfoList, const char* szId) {
    TSRK_RETURN_IF_NULL_PARAM(pRecvInfoList);
    TSRK_RETURN_IF_NULL_PARAM(szId);
    if (!pRecvInfoList->pItems) return ERR_OK;
    int kept = 0;
    for (int i = 0; i < pRecvInfoList->nItems; ++i) {
        TEncRecvInfo* r = pRecvInfoList->pItems[i];
        // Every record with that identifier is removed, duplicates included, and the rest keep
        // their order, null entries too: deleting "a" from [a, b, a] leaves [b].
        if (r && sameText(r->szId, szId)) {
            freeRecord(r);
            continue;
        }
        pRecvInfoList->pItems[kept++] = r;
    }
    // Slots past the new count are cleared, and an array left empty is freed.
    for (int i = kept; i < pRecvInfoList->nItems; ++i) pRecvInfoList->pItems[i] = nullptr;
    pRecvInfoList->nItems = kept;
    if (kept == 0) {
        std::free(pRecvInfoList->pItems);
        pRecvInfoList->pItems = nullptr;
    }
    return ERR_OK;
}

// ---------------------------------------------------------------- original content

int tencOrigContent_count(const TEncEncryptedData* pEncData) {
    // Returns -1 for a null document; otherwise the count, which may be 0.
    TSRK_RETURN_VALUE_IF_NOT(pEncData, ERR_NULL_POINTER, -1);
    const TEncEncryptionProperties& props = pEncData->encProperties;
    int n = 0;
    for (int i = 0; props.arrEncryptionProperties && i < props.nEncryptionProperties; ++i) {
        const TEncEncryptionProperty* p = props.arrEncryptionProperties[i];
        if (p && sameText(p->szName, ENCPROP_ORIG_CONTENT)) ++n;
    }
    return n;
}

int tencOrigContent_add(TEncEncryptedData* pEncData, const char* szOrigContentId, const char* szName,
                        const char* szSize, const char* szMime, const char* szDfId) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NULL_PARAM(szName);
    TSRK_RETURN_IF_NULL_PARAM(szSize);
    TSRK_RETURN_IF_NULL_PARAM(szMime);
    TSRK_RETURN_IF_NULL_PARAM(szDfId);
    try {
        // Four escaped fields joined by "|": name "a|b", size "12", MIME type "text/plain" and
        // identifier "D0" give "a%7Cb|12|text/plain|D0".
        const std::string content = escapeField(szName) + "|" + escapeField(szSize) + "|" + escapeField(szMime) +
                                    "|" + escapeField(szDfId);
        TEncEncryptionProperty* p = nullptr;
        // The property is made on `pEncData` with a name but no target; `p` is not used
        // afterwards.
        return tencEncryptionProperty_new(pEncData, &p, szOrigContentId, nullptr, ENCPROP_ORIG_CONTENT,
                                          content.c_str());
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tencOrigContent_findByIndex_withLen(const TEncEncryptedData* pEncData, int origContIdx, char* szName,
                                        int nNameLen, char* szSize, int nSizeLen, char* szMime, int nMimeLen,
                                        char* szDfId, int nDfIdLen) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    try {
        std::vector<OutField> fields{
            {szName, nNameLen, {}}, {szSize, nSizeLen, {}}, {szMime, nMimeLen, {}}, {szDfId, nDfIdLen, {}}};
        TSRK_RETURN_IF_ERR(clearFields(fields));
        // A missing property or index gives four empty fields and ERR_OK.
        const TEncEncryptionProperty* p = nthProperty(pEncData, ENCPROP_ORIG_CONTENT, origContIdx);
        if (!p || !p->szContent) return ERR_OK;
        const std::string content = p->szContent;
        size_t start = 0;
        for (OutField& f : fields) {
            // Since escapeField turned every literal "|" into "%7C", each bar found here is a
            // separator; each field is unescaped after splitting.
            const size_t bar = content.find('|', start);
            f.value = unescapeField(content.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            // Fewer bars leave the later fields empty ("a|b" fills only the name and the size);
            // text after a fourth bar is dropped.
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        return fillFields(fields);
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

int tencOrigContent_findByIndex(const TEncEncryptedData* pEncData, int origContIdx, char* szName, char* szSize,
                                char* szMime, char* szDfId) {
    // Each buffer must hold at least TENC_ORIG_FIELD_LEN bytes.
    return tencOrigContent_findByIndex_withLen(pEncData, origContIdx, szName, TENC_ORIG_FIELD_LEN, szSize,
                                               TENC_ORIG_FIELD_LEN, szMime, TENC_ORIG_FIELD_LEN, szDfId,
                                               TENC_ORIG_FIELD_LEN);
}

// Returns 1 when the document's MIME type is the Tessark type or any ENCPROP_ORIG_MIME property
// holds it; returns 0 otherwise, including for a null document.
int tencOrigContent_isTessarkInside(const TEncEncryptedData* pEncData) {
    TSRK_RETURN_VALUE_IF_NULL_PARAM(pEncData, 0);
    if (sameText(pEncData->szMimeType, TENC_MIME_TYPE_TESSARK)) return 1;
    const TEncEncryptionProperties& props = pEncData->encProperties;
    for (int i = 0; props.arrEncryptionProperties && i < props.nEncryptionProperties; ++i) {
        const TEncEncryptionProperty* p = props.arrEncryptionProperties[i];
        if (p && sameText(p->szName, ENCPROP_ORIG_MIME) && sameText(p->szContent, TENC_MIME_TYPE_TESSARK)) return 1;
    }
    return 0;
}

int tencOrigContent_registerTessark(TEncEncryptedData* pEncData, const SignedDoc* pSigDoc) {
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NULL_PARAM(pSigDoc);
    // The MIME type is set first; a later failure leaves it set, along with any properties already
    // added.
    TSRK_RETURN_IF_ERR(tencEncryptedData_SetMimeType(pEncData, TENC_MIME_TYPE_TESSARK));
    const int count = getCountOfDataFiles(pSigDoc);
    TSRK_RETURN_IF_NOT(count >= 0, ERR_BAD_DATAFILE_COUNT);
    try {
        for (int i = 0; i < count; ++i) {
            const DataFile* df = getDataFile(pSigDoc, i);
            TSRK_RETURN_IF_NOT(df, ERR_BAD_DATAFILE_INDEX);
            // The name as the container records it: without directories.
            const char* name = df->szFileName ? getSimpleFileName(df->szFileName) : "";
            // The size is written in decimal and needs no escaping; a missing name, MIME type or
            // identifier becomes an empty field.
            const std::string content = escapeField(name ? name : "") + "|" + std::to_string(df->nSize) + "|" +
                                        escapeField(df->szMimeType ? df->szMimeType : "") + "|" +
                                        escapeField(df->szId ? df->szId : "");
            TEncEncryptionProperty* p = nullptr;
            TSRK_RETURN_IF_ERR(
                tencEncryptionProperty_new(pEncData, &p, nullptr, nullptr, ENCPROP_ORIG_CONTENT, content.c_str()));
        }
        return ERR_OK;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

// ---------------------------------------------------------------- meta-info

int tencMetaInfo_GetLibVersion_withLen(const TEncEncryptedData* pEncData, char* szLibrary, int nLibraryLen,
                                       char* szVersion, int nVersionLen) {
    // The library name is the text before the first "|", and the version is the text after it.
    return getMetaInfo(pEncData, ENCPROP_LIB_VERSION, szLibrary, nLibraryLen, szVersion, nVersionLen);
}

int tencMetaInfo_GetFormatVersion_withLen(const TEncEncryptedData* pEncData, char* szFormat, int nFormatLen,
                                          char* szVersion, int nVersionLen) {
    return getMetaInfo(pEncData, ENCPROP_FORMAT_VERSION, szFormat, nFormatLen, szVersion, nVersionLen);
}

// Both buffers must hold at least TENC_META_FIELD_LEN bytes.
int tencMetaInfo_GetLibVersion(const TEncEncryptedData* pEncData, char* szLibrary, char* szVersion) {
    return getMetaInfo(pEncData, ENCPROP_LIB_VERSION, szLibrary, TENC_META_FIELD_LEN, szVersion,
                       TENC_META_FIELD_LEN);
}

// Same split as above for the format property, with TENC_META_FIELD_LEN-byte buffers.
int tencMetaInfo_GetFormatVersion(const TEncEncryptedData* pEncData, char* szFormat, char* szVersion) {
    return getMetaInfo(pEncData, ENCPROP_FORMAT_VERSION, szFormat, TENC_META_FIELD_LEN, szVersion,
                       TENC_META_FIELD_LEN);
}
