#ifndef TESSARK_DEBUG_H
#define TESSARK_DEBUG_H

#include <stdarg.h>
#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>

TESSARK_BEGIN_DECLS

#if defined(__GNUC__) || defined(__clang__)
#define TSRK_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define TSRK_PRINTF_FORMAT(fmt, first)
#endif

/* Writes one trace line "FUNC\t[YYYY-MM-DD hh:mm:ss] MESSAGE\n" when `level`
 * does not exceed the configured "DEBUG_LEVEL" (default 1), to the file named
 * by "DEBUG_FILE" or, without one, to standard error. */
TESSARK_API void tsrkDebug(int level, const char* func, const char* format, ...) TSRK_PRINTF_FORMAT(3, 4);
TESSARK_API void tsrkDebugVaArgs(int level, const char* func, const char* msg, va_list args);
/* Appends the content of a buffer to a file when the level allows it. */
TESSARK_API int tsrkDebugWriteFile(int level, const char* szFileName, const TessarkMemBuf* pMemBuf);
/* Deletes the trace file, if one is configured and exists. */
TESSARK_API void tsrkDebugTruncateLog(void);
/* Reads the whole trace file into an empty buffer; 2 when none is configured. */
TESSARK_API int tsrkDebugReadLog(TessarkMemBuf* pMemBuf);

TESSARK_END_DECLS

#endif /* TESSARK_DEBUG_H */
