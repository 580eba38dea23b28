// Subcommand that shows the configuration: config [--file F] [KEY].
#include <tessark/tessark.h>

#include <cstdio>
#include <string>

#include "commands.h"

namespace {

const char* typeName(int type) {
    switch (type) {
        case ITEM_TYPE_GLOBAL: return "global";
        case ITEM_TYPE_PRIVATE: return "private";
        default: return "unknown";
    }
}

int runConfig(const std::vector<std::string>& args) {
    const char* file = nullptr;
    const char* key = nullptr;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        if (a == "--file") {
            if (i + 1 >= args.size()) return fail("config: --file needs a file name");
            file = args[++i].c_str();
        } else if (a.rfind("--file=", 0) == 0) {
            file = a.c_str() + 7;
        } else if (!a.empty() && a[0] == '-') {
            return fail("config: unknown option " + a);
        } else if (key) {
            return fail("config takes at most one key");
        } else {
            key = a.c_str();
        }
    }
    // The library would fall back to the default files for a file that is
    // not there; a file named on the command line must be the one read.
    if (file && !checkFileExists(file)) return fail(std::string("config: cannot read ") + file);
    int err = initConfigStore(file);
    if (err != ERR_OK) {
        cleanupConfigStore(nullptr);
        return failCode("config", err);
    }
    int rc = 0;
    if (key) {
        const char* value = ConfigItem_lookup(key);
        if (value)
            std::printf("%s\n", value);
        else
            rc = fail(std::string("config: no such key: ") + key);
    } else {
        for (int i = 0; i < g_configStore.nItems && g_configStore.pItems[i]; i++) {
            const ConfigItem* item = g_configStore.pItems[i];
            std::printf("%-7s %s=%s\n", typeName(item->nType), item->szKey, item->szValue);
        }
    }
    cleanupConfigStore(nullptr);
    return rc;
}

}  // namespace

const Command cmdConfig = {"config",
                           "print the configuration items (type, key=value) in store order, or one key's effective value",
                           "config [--file F] [KEY]", runConfig};
