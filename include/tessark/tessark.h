#ifndef TESSARK_H
#define TESSARK_H

/* The whole public interface of the library. */
#include <tessark/TessarkExport.h>
#include <tessark/TessarkError.h>
#include <tessark/TessarkMem.h>
#include <tessark/TessarkLib.h>
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkConfig.h>
#include <tessark/TessarkObj.h>
#include <tessark/TessarkGen.h>
#include <tessark/TessarkCert.h>
#include <tessark/TessarkOCSP.h>
#include <tessark/TessarkSAXParser.h>
#include <tessark/TessarkDfExtract.h>
#include <tessark/TessarkStack.h>
#include <tessark/TessarkParser.h>
#include <tessark/TessarkVerify.h>
#include <tessark/TessarkPKCS11.h>
#include <tessark/TessarkEnc.h>
#include <tessark/TessarkEncGen.h>
#include <tessark/TessarkEncSAXParser.h>

#endif /* TESSARK_H */
