#ifndef TESSARK_DEBUG_H
#define TESSARK_DEBUG_H

#include <stdarg.h>
#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>

TESSARK_BEGIN_DECLS

TESSARK_API void tsrkDebug(int level, const char* func, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
TESSARK_API void tsrkDebugVaArgs(int level, const char* func, const char* msg, va_list args);

TESSARK_END_DECLS

#endif /* TESSARK_DEBUG_H */
