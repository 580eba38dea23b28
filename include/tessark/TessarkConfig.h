#ifndef TESSARK_CONFIG_H
#define TESSARK_CONFIG_H

#include <tessark/TessarkExport.h>

TESSARK_BEGIN_DECLS

TESSARK_END_DECLS

#endif /* TESSARK_CONFIG_H */
