#ifndef TESSARK_CONFIG_H
#define TESSARK_CONFIG_H

#include <tessark/TessarkExport.h>

TESSARK_BEGIN_DECLS

/* Item types: global items come from the system-wide file (or from a file
 * named to initConfigStore), private items from the user's files or from
 * run-time changes. A private item overrides a global item of the same key;
 * only private items are written back. */
#define ITEM_TYPE_GLOBAL 1
#define ITEM_TYPE_PRIVATE 2
/* Item status: as read from (or last written to) a file, or changed at run
 * time and not yet written. */
#define ITEM_STATUS_OK 1
#define ITEM_STATUS_MODIFIED 2

/* Longest configuration line (without its line end) that is read or written:
 * room for a recipient's certificate (its Base64 on one line) of up to
 * 48 KB. */
#define TSRK_CONFIG_LINE_MAX 65535
/* Capacities of the configuration file names (terminating zero included). */
#define TSRK_GLOBAL_CONFIG_FILE_LEN 81
#define TSRK_PRIVATE_CONFIG_FILE_LEN 200

/* One key/value setting. */
typedef struct ConfigItem_st {
    char* szKey;   /* owned copy */
    char* szValue; /* owned copy */
    int nType;     /* ITEM_TYPE_GLOBAL or ITEM_TYPE_PRIVATE */
    int nStatus;   /* ITEM_STATUS_OK or ITEM_STATUS_MODIFIED */
} ConfigItem;

/* A list of items in insertion order; duplicate keys are allowed and the
 * first one wins. */
typedef struct ConfigurationStore_st {
    int nItems;
    ConfigItem** pItems;
} ConfigurationStore;

/* The process-wide store that every lookup uses. */
TESSARK_API extern ConfigurationStore g_configStore;
/* The system-wide file, fixed when the library is built; a caller may point
 * it elsewhere before initConfigStore. */
TESSARK_API extern char g_szGlobalConfigFile[TSRK_GLOBAL_CONFIG_FILE_LEN];
/* The user's private file (set by setPrivateConfigFile or initConfigStore). */
TESSARK_API extern char g_szPrivateConfigFile[TSRK_PRIVATE_CONFIG_FILE_LEN];

TESSARK_API int initConfigStore(const char* szConfigFile);
TESSARK_API void cleanupConfigStore(ConfigurationStore* pConfStore);

TESSARK_API int ConfigItem_new(ConfigItem** pItem, const char* key, const char* value, int type, int status);
TESSARK_API void ConfigItem_free(ConfigItem* pItem);
TESSARK_API int addConfigItem(ConfigurationStore* pConfStore, const char* key, const char* value, int type, int status);
TESSARK_API int createOrReplacePrivateConfigItem(ConfigurationStore* pConfStore, const char* key, const char* value);
TESSARK_API int ConfigItem_delete(const char* key);
TESSARK_API ConfigItem* ConfigItem_find(const char* key);
TESSARK_API int ConfigItem_findByPrefix(ConfigurationStore* pConfStore, const char* prefix);

TESSARK_API const char* ConfigItem_lookup(const char* key);
TESSARK_API const char* ConfigItem_lookup_fromStore(ConfigurationStore* pConfStore, const char* key);
TESSARK_API int ConfigItem_lookup_int(const char* key, int defValue);
TESSARK_API int ConfigItem_lookup_bool(const char* key, int defValue);

TESSARK_API int readConfigFile(const char* fileName, int type);
TESSARK_API int writeConfigFile(const char* fileName, int type);
TESSARK_API int writePrivateConfigFile(void);
TESSARK_API void setPrivateConfigFile(const char* fileName);

TESSARK_END_DECLS

#endif /* TESSARK_CONFIG_H */
