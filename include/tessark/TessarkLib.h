#ifndef TESSARK_LIB_H
#define TESSARK_LIB_H

#include <time.h>
#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>

TESSARK_BEGIN_DECLS

/* One supported container format and version. */
typedef struct FormatAndVer_st {
    const char* szFormat;
    const char* szVersion;
} FormatAndVer;

TESSARK_API extern char g_szLibName[9];
TESSARK_API extern char g_szLibVer[9];
TESSARK_API extern const char* g_arrFormats[2];
TESSARK_API extern FormatAndVer g_supportedFormatsAndVersions[5];
TESSARK_API extern char g_szGUIVersion[100];

/* The local time zone as captured by initTessarkLib: seconds west of UTC,
 * and whether daylight saving time was in force then. These are the
 * library's own copies. Note that the C library declares a variable
 * `daylight` of its own in <time.h> (non-zero when the zone has daylight
 * saving rules at all); the library never reads or writes that one, and its
 * own time conversions use only the values captured here. */
TESSARK_API extern long tzone;
TESSARK_API extern int daylight;

TESSARK_API void initTessarkLib(void);
TESSARK_API void finalizeTessarkLib(void);

TESSARK_API const char* getLibName(void);
TESSARK_API const char* getLibVersion(void);
TESSARK_API const char** getSupportedFormats(void);
TESSARK_API FormatAndVer* getSupportedFormatsAndVersions(void);
TESSARK_API int tsrkCheckFormatAndVer(const char* format, const char* version);
TESSARK_API const char* getGUIVersion(void);
TESSARK_API void setGUIVersion(const char* szVer);

TESSARK_API int tsrkReadFile(const char* szFileName, TessarkMemBuf* pData);
TESSARK_API int tsrkLocalTime(const time_t* pTime, struct tm* pTmStruct, int bLocal);
TESSARK_API const char* getSimpleFileName(const char* szFileName);
TESSARK_API int getFullFileName(const char* szFileName, char* szDest, int len);
TESSARK_API int getFileNamePath(const char* szFileName, char* szPath, int len);
TESSARK_API int getTempFileName(char* szFileName, int len);
TESSARK_API int checkFileExists(const char* szFileName);

TESSARK_END_DECLS

#endif /* TESSARK_LIB_H */
