#ifndef TESSARK_CONVERT_H
#define TESSARK_CONVERT_H

#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>

TESSARK_BEGIN_DECLS

TESSARK_API int tsrkConvertFileName(char* dest, int destlen, const char* src);

TESSARK_END_DECLS

#endif /* TESSARK_CONVERT_H */
