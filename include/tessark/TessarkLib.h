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

/* The local time zone as captured by initTessarkLib: seconds west of UTC
 * (negative east of Greenwich), and whether daylight saving time was in
 * force then. The time conversions read them at each call, so a caller may
 * set them. The C library declares a `daylight` of its own in <time.h>
 * (non-zero when the zone has daylight saving rules at all); in a program
 * whose `daylight` is the C library's, the library leaves that variable
 * alone and keeps its flag privately. */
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
