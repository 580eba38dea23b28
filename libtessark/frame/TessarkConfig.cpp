// Configuration store: key/value settings read from the global, the private
// and the working-directory configuration files, looked up by key.
#include <tessark/TessarkConfig.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkLib.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "internal/ConfigAccess.h"
#include "internal/FileName.h"
#include "internal/Errors.h"
#include "internal/Owners.h"

#ifndef TESSARK_GLOBAL_CONFIG_FILE
#define TESSARK_GLOBAL_CONFIG_FILE "/etc/tessark.conf"
#endif

static_assert(sizeof(TESSARK_GLOBAL_CONFIG_FILE) <= TSRK_GLOBAL_CONFIG_FILE_LEN,
              "the global configuration file name is limited to 80 characters");

ConfigurationStore g_configStore = {0, nullptr};
char g_szGlobalConfigFile[TSRK_GLOBAL_CONFIG_FILE_LEN] = TESSARK_GLOBAL_CONFIG_FILE;
char g_szPrivateConfigFile[TSRK_PRIVATE_CONFIG_FILE_LEN] = {0};

namespace {

const char kConfigFileName[] = "tessark.conf";

// One lock for every store operation (and for the two file names). A plain
// mutex: the sections it guards are short scans, and a reader-preferring
// lock would let busy readers (every debug line looks up two keys) starve a
// thread that changes the store. A thread that already holds the lock does
// not lock again: an error recorded while the store is locked writes a debug
// line, and the debug log looks up its settings here. Readers and changers
// are still told apart, so that a change can never nest inside a read.
std::mutex& storeMutex() {
    static auto* m = new std::mutex;  // never destroyed: usable until exit
    return *m;
}
thread_local int t_lockDepth = 0;
thread_local bool t_lockExclusive = false;
// Bumped, while still locked, each time a thread that may have changed the
// store releases it: readers that keep a value may keep it while this stays.
std::atomic<unsigned> g_storeGeneration{0};

class StoreLock {
public:
    enum Mode { Shared, Exclusive };
    explicit StoreLock(Mode mode) {
        if (t_lockDepth++ > 0) {
            assert(mode == Shared || t_lockExclusive);
            return;
        }
        owner_ = true;
        storeMutex().lock();
        t_lockExclusive = mode == Exclusive;
    }
    ~StoreLock() {
        --t_lockDepth;
        if (!owner_) return;
        if (t_lockExclusive) g_storeGeneration.fetch_add(1, std::memory_order_release);
        t_lockExclusive = false;
        storeMutex().unlock();
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    bool owner_ = false;
};

ConfigurationStore* storeOrGlobal(ConfigurationStore* pConfStore) {
    return pConfStore ? pConfStore : &g_configStore;
}

// First item of `store` with `key`; of type `type`, or of any type when
// `type` is 0. The caller holds the lock.
ConfigItem* findItem(const ConfigurationStore* store, const char* key, int type) {
    if (!store || !store->pItems) return nullptr;
    for (int i = 0; i < store->nItems; i++) {
        ConfigItem* item = store->pItems[i];
        if (!item || !item->szKey) continue;
        if (type != 0 && item->nType != type) continue;
        if (std::strcmp(item->szKey, key) == 0) return item;
    }
    return nullptr;
}

// The effective value of `key` in the global store: private items first.
// The caller holds the lock.
const char* lookupValue(const char* key) {
    ConfigItem* item = findItem(&g_configStore, key, ITEM_TYPE_PRIVATE);
    if (!item) item = findItem(&g_configStore, key, 0);
    return item ? item->szValue : nullptr;
}

// atoi without its undefined behaviour on overflow: leading blanks and a
// sign are accepted, conversion stops at the first non-digit, a non-numeric
// text gives 0, and values beyond int saturate.
int toInt(const char* text) {
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Appends an item that is already built. The caller holds the lock.
int appendItem(ConfigurationStore* store, tessark::ConfigItemPtr item) {
    TSRK_RETURN_IF_NOT(store->nItems >= 0 && store->nItems < INT_MAX, ERR_BAD_ALLOC);
    auto* pItems = static_cast<ConfigItem**>(
        std::realloc(store->pItems, sizeof(ConfigItem*) * (static_cast<size_t>(store->nItems) + 1)));
    TSRK_RETURN_IF_BAD_ALLOC(pItems);
    store->pItems = pItems;
    store->pItems[store->nItems++] = item.release();
    return ERR_OK;
}

// Reading one physical line of a configuration file.
enum class LineRead { Line, End, TooLong, NulByte, Failed };

// Room for the longest line, a carriage return before its newline, and the
// terminating zero.
constexpr size_t kLineBufSize = TSRK_CONFIG_LINE_MAX + 2;

// Reads the next line (without its newline) into `buf`. Stops at once on a
// line that does not fit or holds a zero byte, so that a file of junk (or an
// endless device) is never read further than one line.
LineRead readLine(FILE* f, char* buf, size_t& len) {
    len = 0;
    bool any = false;
    for (;;) {
        int c = std::getc(f);
        if (c == EOF) {
            if (std::ferror(f)) return LineRead::Failed;
            break;
        }
        any = true;
        if (c == '\n') break;
        if (c == 0) return LineRead::NulByte;
        if (len + 1 >= kLineBufSize) return LineRead::TooLong;
        buf[len++] = static_cast<char>(c);
    }
    buf[len] = 0;
    if (!any) return LineRead::End;
    size_t content = (len > 0 && buf[len - 1] == '\r') ? len - 1 : len;
    return content > TSRK_CONFIG_LINE_MAX ? LineRead::TooLong : LineRead::Line;
}

// Whether an item survives being written as "key=value\n" and read back:
// no line breaks, no "=" in the key, a key that does not start a comment,
// and a line that is not too long.
bool isWritable(const ConfigItem* item) {
    if (!item->szKey || !item->szValue) return false;
    if (std::strpbrk(item->szKey, "\r\n=") || std::strpbrk(item->szValue, "\r\n")) return false;
    if (item->szKey[0] == '#') return false;
    return std::strlen(item->szKey) + 1 + std::strlen(item->szValue) <= TSRK_CONFIG_LINE_MAX;
}

// A configuration file written in full under a new name beside the target
// and renamed over it only when complete, so that a failure (a full disk, a
// crash) never leaves a cut or empty file where the settings were. Through a
// symbolic link the file it names is replaced; a target that is a device or
// a pipe is written directly. Failures are left to the caller to record.
class NewConfigFile {
public:
    NewConfigFile() = default;
    ~NewConfigFile() { discard(); }
    NewConfigFile(const NewConfigFile&) = delete;
    NewConfigFile& operator=(const NewConfigFile&) = delete;

    // A new file gets the permission bits `mode` less the umask; a replaced
    // file keeps its own.
    bool open(const char* fileName, mode_t mode) {
        try {
            return openNew(fileName, mode);
        } catch (...) {
            discard();
            return false;
        }
    }
    FILE* file() const { return file_.get(); }
    // Flushes, closes and puts the file in place; false on any failure
    // (the new file is then removed and the target stays as it was).
    bool commit() {
        if (!file_) return false;
        FILE* f = file_.release();
        bool ok = std::fflush(f) == 0 && !std::ferror(f);
        if (ok && !temp_.empty()) ok = ::fsync(::fileno(f)) == 0;
        if (std::fclose(f) != 0) ok = false;
        if (ok && !temp_.empty()) ok = std::rename(temp_.c_str(), target_.c_str()) == 0;
        if (ok) temp_.clear();
        discard();
        return ok;
    }

private:
    bool openNew(const char* fileName, mode_t mode) {
        std::string name;
        if (tessark::convertFileName(fileName, name) != ERR_OK || name.empty()) return false;
        struct stat st {};
        if (::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            char* resolved = ::realpath(name.c_str(), nullptr);
            if (resolved) {
                name = resolved;
                std::free(resolved);
            }
        }
        const bool exists = ::stat(name.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode)) return false;
        if (exists && !S_ISREG(st.st_mode)) {
            tessark::UniqueFd fd = tessark::openFileFd(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
            file_.reset(fd ? ::fdopen(fd.get(), "w") : nullptr);
            if (file_) fd.release();
            return static_cast<bool>(file_);
        }
        // A new name that nobody else holds (O_EXCL); the system applies the
        // umask to a new file's permission bits.
        static std::atomic<unsigned> counter{0};
        int fd = -1;
        for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
            char suffix[48];
            std::snprintf(suffix, sizeof(suffix), ".tmp%ld.%u", static_cast<long>(::getpid()),
                          counter.fetch_add(1) ^ static_cast<unsigned>(std::time(nullptr)));
            temp_ = name + suffix;
            fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : mode);
            if (fd < 0 && errno != EEXIST) break;
        }
        if (fd < 0) {
            temp_.clear();
            return false;
        }
        target_ = name;
        // A replaced file keeps its permissions.
        if (exists) (void)::fchmod(fd, st.st_mode & 07777);
        file_.reset(::fdopen(fd, "w"));
        if (!file_) {
            ::close(fd);
            discard();
            return false;
        }
        return true;
    }
    void discard() {
        file_.reset();
        if (!temp_.empty()) ::unlink(temp_.c_str());
        temp_.clear();
    }
    tessark::FilePtr file_;
    std::string temp_;
    std::string target_;
};

// Writes every item of `type` to `fileName`; a new file gets the permission
// bits `mode` (less the umask). Nothing is written when any of the items
// cannot be stored as one line, and a write that fails leaves the file as it
// was: the file then keeps its former content.
int writeItems(const char* fileName, int type, mode_t mode) {
    TSRK_RETURN_IF_NULL_PARAM(fileName);
    StoreLock lock(StoreLock::Exclusive);
    ConfigurationStore* store = &g_configStore;
    for (int i = 0; i < store->nItems && store->pItems[i]; i++) {
        ConfigItem* pItem = store->pItems[i];
        if (pItem->nType != type) continue;
        bool itemWritable = isWritable(pItem);
        if (!itemWritable)
            tsrkDebug(3, "writeConfigFile", "Item %d (%s) cannot be stored as one configuration line", i,
                      pItem->szKey ? pItem->szKey : "");
        TSRK_RETURN_IF_NOT(itemWritable, ERR_CONF_LINE);
    }
    NewConfigFile out;
    TSRK_RETURN_IF_NOT(out.open(fileName, mode), ERR_CONF_FILE);
    for (int i = 0; i < store->nItems && store->pItems[i]; i++) {
        const ConfigItem* pItem = store->pItems[i];
        if (pItem->nType != type) continue;
        std::fprintf(out.file(), "%s=%s\n", pItem->szKey, pItem->szValue);
    }
    bool written = out.commit();
    TSRK_RETURN_IF_NOT(written, ERR_CONF_FILE);
    for (int i = 0; i < store->nItems && store->pItems[i]; i++) {
        if (store->pItems[i]->nType == type) store->pItems[i]->nStatus = ITEM_STATUS_OK;
    }
    return ERR_OK;
}

}  // namespace

namespace tessark {

unsigned configGeneration() noexcept { return g_storeGeneration.load(std::memory_order_acquire); }

namespace {

// The integer values a thread looked up last, with the store generation
// they were read under: a value is looked up again (under the store lock,
// which every thread takes) only once the store may have changed.
class RecentInts {
public:
    // The value of `key` as of `generation`, if this thread read it then.
    bool find(const char* key, int defValue, unsigned generation, int& value) const noexcept {
        for (const Entry& e : entries_) {
            if (e.used && e.generation == generation && e.defValue == defValue && std::strcmp(e.key, key) == 0) {
                value = e.value;
                return true;
            }
        }
        return false;
    }
    void keep(const char* key, int defValue, unsigned generation, int value) noexcept {
        const size_t len = std::strlen(key);
        if (len >= sizeof(Entry::key)) return;
        Entry& e = entries_[next_];
        next_ = (next_ + 1) % kEntries;
        std::memcpy(e.key, key, len + 1);
        e.defValue = defValue;
        e.generation = generation;
        e.value = value;
        e.used = true;
    }

private:
    static constexpr size_t kEntries = 4;
    struct Entry {
        char key[48];
        int defValue;
        unsigned generation;
        int value;
        bool used = false;
    };
    Entry entries_[kEntries];
    size_t next_ = 0;
};
thread_local RecentInts t_recentInts;

}  // namespace

int configLookupInt(const char* key, int defValue) noexcept {
    if (!key) return defValue;
    // The generation is read before the look-up: a change made meanwhile
    // bumps it, and the value kept here is then not used again. A thread
    // that holds the lock already (it may be changing the store, and the
    // generation moves only when it lets go) always looks the value up.
    const bool nested = t_lockDepth > 0;
    const unsigned generation = configGeneration();
    int result = defValue;
    if (!nested && t_recentInts.find(key, defValue, generation, result)) return result;
    {
        StoreLock lock(StoreLock::Shared);
        const char* value = lookupValue(key);
        result = value ? toInt(value) : defValue;
    }
    if (!nested) t_recentInts.keep(key, defValue, generation, result);
    return result;
}

bool configLookupString(const char* key, std::string& out) noexcept {
    if (!key) return false;
    try {
        StoreLock lock(StoreLock::Shared);
        const char* value = lookupValue(key);
        if (!value) return false;
        out.assign(value);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tessark

int ConfigItem_new(ConfigItem** pItem, const char* key, const char* value, int type, int status) {
    TSRK_RETURN_IF_NULL_PARAM(key);
    TSRK_RETURN_IF_NULL_PARAM(value);
    TSRK_RETURN_IF_NULL_PARAM(pItem);
    *pItem = nullptr;
    tessark::ConfigItemPtr item(static_cast<ConfigItem*>(std::calloc(1, sizeof(ConfigItem))));
    TSRK_RETURN_IF_BAD_ALLOC(item);
    item->szKey = ::strdup(key);
    item->szValue = ::strdup(value);
    item->nType = type;
    item->nStatus = status;
    TSRK_RETURN_IF_BAD_ALLOC(item->szKey);
    TSRK_RETURN_IF_BAD_ALLOC(item->szValue);
    *pItem = item.release();
    return ERR_OK;
}

void ConfigItem_free(ConfigItem* pItem) {
    if (!pItem) return;
    std::free(pItem->szKey);
    std::free(pItem->szValue);
    std::free(pItem);
}

void cleanupConfigStore(ConfigurationStore* pConfStore) {
    StoreLock lock(StoreLock::Exclusive);
    ConfigurationStore* store = storeOrGlobal(pConfStore);
    if (store->pItems) {
        for (int i = 0; i < store->nItems; i++) ConfigItem_free(store->pItems[i]);
        std::free(store->pItems);
    }
    store->pItems = nullptr;
    store->nItems = 0;
}

int addConfigItem(ConfigurationStore* pConfStore, const char* key, const char* value, int type, int status) {
    ConfigItem* pItem = nullptr;
    int err = ConfigItem_new(&pItem, key, value, type, status);
    if (err != ERR_OK) TSRK_RETURN_ERROR(err, "");
    tessark::ConfigItemPtr item(pItem);
    StoreLock lock(StoreLock::Exclusive);
    return appendItem(storeOrGlobal(pConfStore), std::move(item));
}

int createOrReplacePrivateConfigItem(ConfigurationStore* pConfStore, const char* key, const char* value) {
    TSRK_RETURN_IF_NULL_PARAM(key);
    TSRK_RETURN_IF_NULL_PARAM(value);
    StoreLock lock(StoreLock::Exclusive);
    ConfigurationStore* store = storeOrGlobal(pConfStore);
    ConfigItem* pItem = findItem(store, key, ITEM_TYPE_PRIVATE);
    if (!pItem) return addConfigItem(store, key, value, ITEM_TYPE_PRIVATE, ITEM_STATUS_MODIFIED);
    // Copy first: `value` may be the item's own current value.
    char* szValue = ::strdup(value);
    TSRK_RETURN_IF_BAD_ALLOC(szValue);
    std::free(pItem->szValue);
    pItem->szValue = szValue;
    pItem->nStatus = ITEM_STATUS_MODIFIED;
    return ERR_OK;
}

int ConfigItem_delete(const char* key) {
    TSRK_RETURN_IF_NULL_PARAM(key);
    StoreLock lock(StoreLock::Exclusive);
    ConfigurationStore* store = &g_configStore;
    if (!store->pItems) return ERR_OK;
    int kept = 0;
    for (int i = 0; i < store->nItems; i++) {
        ConfigItem* pItem = store->pItems[i];
        if (pItem && pItem->nType == ITEM_TYPE_PRIVATE && pItem->szKey && std::strcmp(pItem->szKey, key) == 0) {
            ConfigItem_free(pItem);
            continue;
        }
        store->pItems[kept++] = pItem;
    }
    store->nItems = kept;
    if (kept == 0) {
        std::free(store->pItems);
        store->pItems = nullptr;
    }
    return ERR_OK;
}

ConfigItem* ConfigItem_find(const char* key) {
    TSRK_RETURN_VALUE_IF_NULL_PARAM(key, nullptr);
    StoreLock lock(StoreLock::Shared);
    return findItem(&g_configStore, key, 0);
}

int ConfigItem_findByPrefix(ConfigurationStore* pConfStore, const char* prefix) {
    // The copies go to a store of the caller's; appending them to the store
    // being scanned is never what is meant.
    TSRK_RETURN_IF_NULL_PARAM(pConfStore);
    TSRK_RETURN_IF_NULL_PARAM(prefix);
    StoreLock lock(StoreLock::Exclusive);
    size_t prefixLen = std::strlen(prefix);
    // Only the items present now are scanned, also when the caller passes
    // the global store itself as destination.
    int count = g_configStore.nItems;
    int err = ERR_OK;
    for (int i = 0; i < count && g_configStore.pItems[i]; i++) {
        const ConfigItem* pItem = g_configStore.pItems[i];
        if (!pItem->szKey || std::strncmp(pItem->szKey, prefix, prefixLen) != 0) continue;
        err = addConfigItem(pConfStore, pItem->szKey, pItem->szValue, pItem->nType, pItem->nStatus);
        if (err != ERR_OK) break;
    }
    return err;
}

const char* ConfigItem_lookup(const char* key) {
    TSRK_RETURN_VALUE_IF_NULL_PARAM(key, nullptr);
    StoreLock lock(StoreLock::Shared);
    return lookupValue(key);
}

const char* ConfigItem_lookup_fromStore(ConfigurationStore* pConfStore, const char* key) {
    if (!pConfStore || !key) return nullptr;
    StoreLock lock(StoreLock::Shared);
    ConfigItem* pItem = findItem(pConfStore, key, 0);
    return pItem ? pItem->szValue : nullptr;
}

int ConfigItem_lookup_int(const char* key, int defValue) {
    TSRK_RETURN_VALUE_IF_NULL_PARAM(key, defValue);
    // Always from the store itself: a caller may have changed an item it
    // found (ConfigItem_find) in place, which no generation tells.
    StoreLock lock(StoreLock::Shared);
    const char* value = lookupValue(key);
    return value ? toInt(value) : defValue;
}

int ConfigItem_lookup_bool(const char* key, int defValue) {
    TSRK_RETURN_VALUE_IF_NULL_PARAM(key, defValue);
    StoreLock lock(StoreLock::Shared);
    const char* value = lookupValue(key);
    if (!value) return defValue;
    return ::strcasecmp(value, "TRUE") == 0 ? 1 : 0;
}

int readConfigFile(const char* fileName, int type) {
    TSRK_RETURN_IF_NULL_PARAM(fileName);
    tessark::FilePtr hFile = tessark::openFile(fileName, "r");
    if (!hFile) TSRK_RETURN_ERROR(ERR_CONF_FILE, "");
    // Lines may be long (a certificate on one line): the buffer is not on
    // the stack.
    std::unique_ptr<char[]> lineBuf(new (std::nothrow) char[kLineBufSize]);
    TSRK_RETURN_IF_BAD_ALLOC(lineBuf);
    char* line = lineBuf.get();
    int lineNo = 0;
    for (;;) {
        size_t len = 0;
        LineRead r = readLine(hFile.get(), line, len);
        if (r == LineRead::End) break;
        lineNo++;
        bool readFailed = r == LineRead::Failed;
        if (readFailed) tsrkDebug(3, "readConfigFile", "Error reading %s", fileName);
        TSRK_RETURN_IF_NOT(!readFailed, ERR_CONF_FILE);
        bool lineTooLong = r == LineRead::TooLong;
        if (lineTooLong)
            tsrkDebug(3, "readConfigFile", "Line %d of %s is longer than %d characters", lineNo, fileName,
                      TSRK_CONFIG_LINE_MAX);
        TSRK_RETURN_IF_NOT(!lineTooLong, ERR_CONF_LINE);
        bool lineHasNulByte = r == LineRead::NulByte;
        if (lineHasNulByte) tsrkDebug(3, "readConfigFile", "Line %d of %s holds a zero byte", lineNo, fileName);
        TSRK_RETURN_IF_NOT(!lineHasNulByte, ERR_CONF_LINE);
        while (len > 0 && std::strchr("\n\r\t ", line[len - 1])) line[--len] = 0;
        if (len == 0 || line[0] == '#') continue;
        char* eq = std::strchr(line, '=');
        if (!eq) {
            tsrkDebug(4, "readConfigFile", "Line %d of %s has no \"=\", skipped", lineNo, fileName);
            continue;
        }
        *eq = 0;
        int err = addConfigItem(nullptr, line, eq + 1, type, ITEM_STATUS_OK);
        if (err != ERR_OK) TSRK_RETURN_ERROR(err, "err == ERR_OK");
    }
    return ERR_OK;
}

int writeConfigFile(const char* fileName, int type) { return writeItems(fileName, type, 0666); }

int writePrivateConfigFile(void) {
    char fileName[TSRK_PRIVATE_CONFIG_FILE_LEN];
    {
        StoreLock lock(StoreLock::Shared);
        std::memcpy(fileName, g_szPrivateConfigFile, sizeof(fileName));
    }
    fileName[sizeof(fileName) - 1] = 0;
    bool privateFileSet = fileName[0] != 0;
    TSRK_RETURN_IF_NOT(privateFileSet, ERR_CONF_FILE);
    // The private file may hold passwords: a new one is readable by its owner only.
    return writeItems(fileName, ITEM_TYPE_PRIVATE, 0600);
}

void setPrivateConfigFile(const char* fileName) {
    char name[TSRK_PRIVATE_CONFIG_FILE_LEN] = {0};
    bool fits = true;
    if (fileName) {
        fits = std::strlen(fileName) < sizeof(name);
        if (fits) std::strcpy(name, fileName);
    } else {
        // Without a home directory there is no private file.
        const char* home = std::getenv("HOME");
        if (home && home[0]) {
            int n = std::snprintf(name, sizeof(name), "%s/.%s", home, kConfigFileName);
            fits = n >= 0 && static_cast<size_t>(n) < sizeof(name);
        }
    }
    // A cut name would be some other file's: leave the name empty instead.
    if (!fits) name[0] = 0;
    {
        StoreLock lock(StoreLock::Exclusive);
        std::memcpy(g_szPrivateConfigFile, name, sizeof(name));
    }
    (void)TSRK_CHECK(fits, ERR_BUF_LEN);
}

int initConfigStore(const char* szConfigFile) {
    // Items of an earlier set-up are released, not leaked.
    cleanupConfigStore(nullptr);
    if (szConfigFile && checkFileExists(szConfigFile)) return readConfigFile(szConfigFile, ITEM_TYPE_GLOBAL);

    bool anyRead = false;
    // One step: a missing file counts as success, an existing file that
    // cannot be opened (99) is passed over, any other error ends the set-up.
    auto step = [&anyRead](const char* fileName, int type) {
        int err = readConfigFile(fileName, type);
        if (err == ERR_OK) anyRead = true;
        return err == ERR_CONF_FILE ? ERR_OK : err;
    };

    char fileName[TSRK_PRIVATE_CONFIG_FILE_LEN];
    {
        StoreLock lock(StoreLock::Shared);
        std::snprintf(fileName, sizeof(fileName), "%s", g_szGlobalConfigFile);
    }
    if (checkFileExists(fileName)) {
        tsrkDebug(3, "initConfigStore", "Reading global config file: %s", fileName);
        TSRK_RETURN_IF_ERR(step(fileName, ITEM_TYPE_GLOBAL));
    } else {
        anyRead = true;
    }

    setPrivateConfigFile(nullptr);
    {
        StoreLock lock(StoreLock::Shared);
        std::memcpy(fileName, g_szPrivateConfigFile, sizeof(fileName));
    }
    if (checkFileExists(fileName)) {
        tsrkDebug(3, "initConfigStore", "Reading private config file: %s", fileName);
        TSRK_RETURN_IF_ERR(step(fileName, ITEM_TYPE_PRIVATE));
    } else {
        anyRead = true;
    }

    if (checkFileExists(kConfigFileName)) {
        tsrkDebug(2, "initConfigStore", "Reading config file: %s", kConfigFileName);
        TSRK_RETURN_IF_ERR(step(kConfigFileName, ITEM_TYPE_PRIVATE));
    } else {
        anyRead = true;
    }
    return anyRead ? ERR_OK : ERR_CONF_FILE;
}
