#ifndef TESSARK_MEM_H
#define TESSARK_MEM_H

#include <tessark/TessarkExport.h>

TESSARK_BEGIN_DECLS

/* Growable byte buffer. When pMem is set it holds at least nLen + 1 bytes
 * and pMem[nLen] is 0. A zeroed record is an empty buffer. */
typedef struct TessarkMemBuf_st {
    void* pMem;
    long nLen;
} TessarkMemBuf;

TESSARK_API int tsrkMemAppendData(TessarkMemBuf* pBuf, const void* data, long len);
TESSARK_API int tsrkMemSetLength(TessarkMemBuf* pBuf, long len);
TESSARK_API int tsrkMemAssignData(TessarkMemBuf* pBuf, const void* data, long len);
TESSARK_API int tsrkMemBuf_free(TessarkMemBuf* pBuf);
TESSARK_API int tsrkMemAssignString(char** dest, const char* src);
TESSARK_API int tsrkMemReplaceSubstr(TessarkMemBuf* pBuf1, TessarkMemBuf* pBuf2, const char* search,
                                     const char* replacement);
TESSARK_API int tsrkMemCompareMemBufs(const TessarkMemBuf* pBuf1, const TessarkMemBuf* pBuf2);

TESSARK_END_DECLS

#endif /* TESSARK_MEM_H */
