#ifndef TESSARK_OBJ_H
#define TESSARK_OBJ_H

#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>

TESSARK_BEGIN_DECLS

TESSARK_API int setString(char** dest, const char* value, int valLen);

TESSARK_END_DECLS

#endif /* TESSARK_OBJ_H */
