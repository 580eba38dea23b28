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

/* ---- Digests and RSA signatures with a key file ---- */

/* Digest types: only SHA-1 exists. */
#define DIGEST_SHA1 0
#define DIGEST_SHA1_LEN 20
/* Signature types: only RSA exists. */
#define SIGNATURE_RSA 0
/* The smallest signature buffer (a 1024-bit key) and the largest value any
 * accepted key yields (a 4096-bit key). */
#define SIGNATURE_LEN 128
#define SIGNATURE_MAX_LEN 512

/* DER prefix of a PKCS#1 DigestInfo for SHA-1 (15 bytes). */
TESSARK_API extern const unsigned char g_sigPrefix[15];

/* SHA-1 of a buffer or a file. *nDigestLen: capacity of pDigestBuf on entry
 * (at least 20), 20 on return. The buffer is zero-filled first. */
TESSARK_API int calculateDigest(const unsigned char* data, int nDataLen, int nDigestType, unsigned char* pDigestBuf, int* nDigestLen);
TESSARK_API int calculateFileDigest(const char* szFileName, int nDigestType, unsigned char* pDigestBuf, int* nDigestLen, long* lFileLen);
TESSARK_API int calculateFileSize(const char* szFileName, long* lFileLen);
/* RSA-SHA1 signature with a PEM private key file (RSA keys of 1024 to 4096
 * bits). *nSigLen: capacity of pSigBuf on entry (at least 128 and at least
 * the key's modulus size, else 6), the signature length on return. A key
 * that cannot be read or used for signing gives 7. */
TESSARK_API int signData(const unsigned char* data, int dlen, unsigned char* pSigBuf, int* nSigLen, int nDigestType, const char* keyfile, const char* passwd);
TESSARK_API int calculateFileSignature(const char* szFileName, int nDigestType, unsigned char* pSigBuf, int* nSigLen, const char* keyfile, const char* passwd);

TESSARK_END_DECLS

#endif /* TESSARK_LIB_H */
