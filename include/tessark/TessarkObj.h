#ifndef TESSARK_OBJ_H
#define TESSARK_OBJ_H

#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>

TESSARK_BEGIN_DECLS

struct DataFile_st;
struct SignatureInfo_st;

/* One signed container: format name and version, data files and signatures. */
typedef struct SignedDoc_st {
    char* szFormat;
    char* szFormatVer;
    int nDataFiles;
    struct DataFile_st** pDataFiles;
    int nSignatures;
    struct SignatureInfo_st** pSignatures;
} SignedDoc;

TESSARK_API int setString(char** dest, const char* value, int valLen);

TESSARK_END_DECLS

#endif /* TESSARK_OBJ_H */
