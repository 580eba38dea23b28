#ifndef TESSARK_ENC_GEN_H
#define TESSARK_ENC_GEN_H

/* Writing encrypted documents as "ENCDOC-XML": whole, into a memory buffer
 * or a file, or as a header and a trailer between which the Base64 cipher
 * text of a file is streamed. Attribute values and texts are escaped
 * (&, <, >, " and carriage returns; line breaks and tabs in attribute
 * values), so that any stored value is read back as it was. */

#include <tessark/TessarkEnc.h>
#include <tessark/TessarkExport.h>
#include <tessark/TessarkMem.h>

TESSARK_BEGIN_DECLS

/* Each appends to pBuf and returns 0 or an error code. */
TESSARK_API int tencGenEncryptionProperty_toXML(const TEncEncryptionProperty* pEncProperty, TessarkMemBuf* pBuf);
/* Nothing when the document has no properties. */
TESSARK_API int tencGenEncryptionProperties_toXML(const TEncEncryptedData* pEncData, TessarkMemBuf* pBuf);
TESSARK_API int tencGenEncryptedKey_toXML(const TEncEncryptedKey* pEncKey, TessarkMemBuf* pBuf);
/* The whole document; the cipher data only when the payload is not empty. */
TESSARK_API int tencGenEncryptedData_toXML(const TEncEncryptedData* pEncData, TessarkMemBuf* pBuf);
/* Everything up to and including the start tag of the data's cipher value. */
TESSARK_API int tencGenEncryptedData_header_toXML(const TEncEncryptedData* pEncData, TessarkMemBuf* pBuf);
/* The end of the cipher value and data, the properties and the end tag. */
TESSARK_API int tencGenEncryptedData_trailer_toXML(const TEncEncryptedData* pEncData, TessarkMemBuf* pBuf);
/* Writes the whole document to a file (through a temporary file beside it,
 * renamed into place when complete); 3 when it cannot be written. */
TESSARK_API int tencGenEncryptedData_writeToFile(const TEncEncryptedData* pEncData, const char* szFileName);

TESSARK_END_DECLS

#endif /* TESSARK_ENC_GEN_H */
