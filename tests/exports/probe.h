/* A library that declares one function, for the test of the export check. */
#ifndef TESSARK_EXPORT_PROBE_H
#define TESSARK_EXPORT_PROBE_H
#include <tessark/TessarkExport.h>
TESSARK_BEGIN_DECLS
TESSARK_API int probeDeclared(int n);
TESSARK_END_DECLS
#endif
