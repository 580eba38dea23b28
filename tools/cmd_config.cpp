// The config command: the configuration items, or one key's value.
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

// The store read again without the settings of this run (DEBUG_LEVEL of
// -v/-q), from the named file or the usual ones.
int runConfig(const cli::Args& args) {
    const std::string file = args.value("file");
    // The library would fall back to the default files for a file that is
    // not there; a file named on the command line must be the one read.
    if (!file.empty()) cli::requireReadable("configuration file", file);
    const int err = initConfigStore(file.empty() ? nullptr : file.c_str());
    if (err != ERR_OK) {
        cleanupConfigStore(nullptr);
        if (file.empty()) cli::failCode("config", err);
        cli::failLib("cannot read configuration file", file, err);
    }
    if (!args.operands().empty()) {
        const std::string& key = args.operand(0);
        const char* value = ConfigItem_lookup(key.c_str());
        if (!value) cli::fail(cli::kInputOutput, "config: no such key: " + key);
        std::printf("%s\n", value);
        return cli::kOk;
    }
    for (int i = 0; i < g_configStore.nItems && g_configStore.pItems[i]; i++) {
        const ConfigItem* item = g_configStore.pItems[i];
        std::printf("%-7s %s=%s\n", typeName(item->nType), item->szKey, item->szValue);
    }
    return cli::kOk;
}

}  // namespace

namespace cmd {

const cli::Command config = {
    "config", "Print the configuration items in store order, or one key's effective value.", "[KEY]", 0, 1,
    "Without KEY, prints every configuration item as 'TYPE KEY=VALUE' (TYPE global or private) in the order the "
    "files were read: the global file, the private file in the home directory, tessark.conf in the working "
    "directory. With KEY, prints the value that counts for it (the first one in store order). With --file only "
    "that file is read. The exit status is 3 when the configuration cannot be read or KEY is not set.",
    {
        {"file", 0, cli::Kind::Value, "FILE", nullptr, "Read only this configuration file."},
    },
    {{"config", "shows every configuration item"},
     {"config DEBUG_LEVEL", "shows the debug level in force"},
     {"config --file ./test.conf", "shows what ./test.conf sets"}},
    runConfig};

}  // namespace cmd
