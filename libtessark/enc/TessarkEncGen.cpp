// Writing encrypted documents as "ENCDOC-XML": no whitespace between
// elements, no empty-element tags, Base64 texts in lines of 64 characters.
#include <tessark/TessarkEncGen.h>

#include <cstring>
#include <string>

#include <tessark/TessarkCert.h>
#include <tessark/TessarkConvert.h>
#include <tessark/TessarkDebug.h>
#include <tessark/TessarkGen.h>

#include "enc/EncShared.h"
#include "internal/Errors.h"

using namespace tessark;

namespace {

// Written without its terminating zero (sizeof minus one in addHead) and with no line break after
// it, so the root start tag follows it directly.
const char kXmlDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";

// Appends `text` with the characters that XML would read otherwise written
// as references: & < > " and carriage returns always; in attribute values
// also line feeds and tabs, which a reader would turn into blanks.
int appendEscaped(TessarkMemBuf* pBuf, const char* text, bool attribute) {
    // The escaped text is built whole in a std::string and appended in one call, so pBuf receives
    // nothing until the text is complete.
    try {
        std::string out;
        // The reserve covers the text plus a few references; longer output just grows the string,
        // e.g. "a<b" (3 bytes) becomes "a&lt;b" (6 bytes).
        out.reserve(std::strlen(text) + 16);
        for (const char* c = text; *c; ++c) {
            switch (*c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                case '\r': out += "&#xD;"; break;
                // Inside an attribute "a\nb" becomes "a&#xA;b"; in element text the line feed and
                // tab are kept as they are.
                case '\n': out += attribute ? "&#xA;" : "\n"; break;
                case '\t': out += attribute ? "&#x9;" : "\t"; break;
                default: out += *c;
            }
        }
        return tsrkMemAppendData(pBuf, out.data(), static_cast<long>(out.size()));
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

// An attribute, written only when its value is set.
int addAttr(TessarkMemBuf* pBuf, const char* name, const char* value) {
    // A null value leaves the attribute out, but an empty string still writes it with an empty
    // value.
    if (!value) return ERR_OK;
    try {
        // Holds the escaped value only until it is written; it is freed below whether or not the
        // attribute was added.
        TessarkMemBuf escaped = {nullptr, 0};
        int err = appendEscaped(&escaped, value, true);
        // When the value was empty nothing was appended and pMem can still be null, so "" is
        // passed instead.
        if (!err) err = tsrkGen_addAtribute(pBuf, name, escaped.pMem ? static_cast<const char*>(escaped.pMem) : "");
        tsrkMemBuf_free(&escaped);
        return err;
    }
    TSRK_CATCH_ALLOC(ERR_BAD_ALLOC)
}

// <name>text</name>, the text escaped.
int addTextElem(TessarkMemBuf* pBuf, const char* name, const char* text) {
    // `text` must not be null, since appendEscaped reads it with strlen; every caller checks it
    // first.
    TSRK_RETURN_IF_ERR(tsrkGen_startElem(pBuf, name));
    TSRK_RETURN_IF_ERR(appendEscaped(pBuf, text, false));
    return tsrkGen_endElem(pBuf, name);
}

// <name Algorithm="..."></name>
int addMethod(TessarkMemBuf* pBuf, const char* algorithm) {
    TSRK_RETURN_IF_ERR(tsrkGen_startElemBegin(pBuf, "tenc:EncryptionMethod"));
    TSRK_RETURN_IF_ERR(addAttr(pBuf, "Algorithm", algorithm));
    TSRK_RETURN_IF_ERR(tsrkGen_startElemEnd(pBuf));
    return tsrkGen_endElem(pBuf, "tenc:EncryptionMethod");
}

// The Base64 of a buffer in lines of 64 characters, without a line break
// after the last line.
int addBase64(TessarkMemBuf* pBuf, const TessarkMemBuf* pData) {
    TessarkMemBuf text = {nullptr, 0};
    // The whole Base64 text is produced first; it is appended only if encoding succeeded, and it
    // is freed on every path.
    int err = tsrkEncodeBase64(pData, &text);
    if (!err) {
        long n = text.nLen;
        // Dropping one trailing line break puts the closing tag right after the last Base64
        // character, e.g. "QUJD\n" appends the 4 bytes "QUJD".
        if (n > 0 && static_cast<const char*>(text.pMem)[n - 1] == '\n') --n;
        // Empty input appends nothing, leaving the element with no text.
        if (n > 0) err = tsrkMemAppendData(pBuf, text.pMem, n);
    }
    tsrkMemBuf_free(&text);
    return err;
}

// <tenc:CipherData><tenc:CipherValue>BASE64</tenc:CipherValue></tenc:CipherData>
int addCipherData(TessarkMemBuf* pBuf, const TessarkMemBuf* pData) {
    TSRK_RETURN_IF_ERR(tsrkGen_startElem(pBuf, "tenc:CipherData"));
    TSRK_RETURN_IF_ERR(tsrkGen_startElem(pBuf, "tenc:CipherValue"));
    TSRK_RETURN_IF_ERR(addBase64(pBuf, pData));
    TSRK_RETURN_IF_ERR(tsrkGen_endElem(pBuf, "tenc:CipherValue"));
    return tsrkGen_endElem(pBuf, "tenc:CipherData");
}

// The declaration, the document's start tag, its method and its keys.
int addHead(const TEncEncryptedData* pEncData, TessarkMemBuf* pBuf) {
    // addHead leaves <tenc:EncryptedData> open; each caller writes the rest and closes it.
    TSRK_RETURN_IF_ERR(tsrkMemAppendData(pBuf, kXmlDecl, sizeof(kXmlDecl) - 1));
    TSRK_RETURN_IF_ERR(tsrkGen_startElemBegin(pBuf, "tenc:EncryptedData"));
    // The namespace is always declared on the root; Id, Type and MimeType appear only when set.
    TSRK_RETURN_IF_ERR(tsrkGen_addAtribute(pBuf, "xmlns:tenc", TENC_XMLNS_XMLENC));
    TSRK_RETURN_IF_ERR(addAttr(pBuf, "Id", pEncData->szId));
    TSRK_RETURN_IF_ERR(addAttr(pBuf, "Type", pEncData->szType));
    TSRK_RETURN_IF_ERR(addAttr(pBuf, "MimeType", pEncData->szMimeType));
    TSRK_RETURN_IF_ERR(tsrkGen_startElemEnd(pBuf));
    // Without a method the first child is ds:KeyInfo, tenc:CipherData or whatever follows.
    if (pEncData->szEncryptionMethod) TSRK_RETURN_IF_ERR(addMethod(pBuf, pEncData->szEncryptionMethod));
    // Null entries are skipped below, so an array holding only nulls still writes an empty
    // <ds:KeyInfo> with its namespace.
    if (pEncData->nEncryptedKeys > 0 && pEncData->arrEncryptedKeys) {
        TSRK_RETURN_IF_ERR(tsrkGen_startElemBegin(pBuf, "ds:KeyInfo"));
        // Declared here so that the ds: elements written by each EncryptedKey inside it have their
        // prefix in scope.
        TSRK_RETURN_IF_ERR(tsrkGen_addAtribute(pBuf, "xmlns:ds", TENC_XMLNS_XMLDSIG));
        TSRK_RETURN_IF_ERR(tsrkGen_startElemEnd(pBuf));
        for (int i = 0; i < pEncData->nEncryptedKeys; ++i) {
            const TEncEncryptedKey* k = pEncData->arrEncryptedKeys[i];
            if (k) TSRK_RETURN_IF_ERR(tencGenEncryptedKey_toXML(k, pBuf));
        }
        TSRK_RETURN_IF_ERR(tsrkGen_endElem(pBuf, "ds:KeyInfo"));
    }
    return ERR_OK;
}

}  // namespace

// With no content the property is written as a start and an end tag with nothing between them.
int tencGenEncryptionProperty_toXML(const TEncEncryptionProperty* pEncProperty, TessarkMemBuf* pBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(pEncProperty);
    TSRK_RETURN_IF_ERR(tsrkGen_startElemBegin(pBuf, "tenc:EncryptionProperty"));
    TSRK_RETURN_IF_ERR(addAttr(pBuf, "Id", pEncProperty->szId));
    TSRK_RETURN_IF_ERR(addAttr(pBuf, "Target", pEncProperty->szTarget));
    TSRK_RETURN_IF_ERR(addAttr(pBuf, "Name", pEncProperty->szName));
    TSRK_RETURN_IF_ERR(tsrkGen_startElemEnd(pBuf));
    if (pEncProperty->szContent) TSRK_RETURN_IF_ERR(appendEscaped(pBuf, pEncProperty->szContent, false));
    return tsrkGen_endElem(pBuf, "tenc:EncryptionProperty");
}

int tencGenEncryptionProperties_toXML(const TEncEncryptedData* pEncData, TessarkMemBuf* pBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    const TEncEncryptionProperties& props = pEncData->encProperties;
    // Nothing at all is written when there are no properties, so the element never appears empty
    // for that reason; null entries are still skipped below.
    if (props.nEncryptionProperties <= 0 || !props.arrEncryptionProperties) return ERR_OK;
    TSRK_RETURN_IF_ERR(tsrkGen_startElemBegin(pBuf, "tenc:EncryptionProperties"));
    TSRK_RETURN_IF_ERR(addAttr(pBuf, "Id", props.szId));
    TSRK_RETURN_IF_ERR(tsrkGen_startElemEnd(pBuf));
    for (int i = 0; i < props.nEncryptionProperties; ++i) {
        const TEncEncryptionProperty* p = props.arrEncryptionProperties[i];
        if (p) TSRK_RETURN_IF_ERR(tencGenEncryptionProperty_toXML(p, pBuf));
    }
    return tsrkGen_endElem(pBuf, "tenc:EncryptionProperties");
}

int tencGenEncryptedKey_toXML(const TEncEncryptedKey* pEncKey, TessarkMemBuf* pBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(pEncKey);
    // Children follow a fixed order: EncryptionMethod, ds:KeyInfo, CipherData, CarriedKeyName.
    TSRK_RETURN_IF_ERR(tsrkGen_startElemBegin(pBuf, "tenc:EncryptedKey"));
    TSRK_RETURN_IF_ERR(addAttr(pBuf, "Id", pEncKey->szId));
    TSRK_RETURN_IF_ERR(addAttr(pBuf, "Recipient", pEncKey->szRecipient));
    TSRK_RETURN_IF_ERR(tsrkGen_startElemEnd(pBuf));
    if (pEncKey->szEncryptionMethod) TSRK_RETURN_IF_ERR(addMethod(pBuf, pEncKey->szEncryptionMethod));
    // ds:KeyInfo is always written, and it stays empty when the key has neither a name nor a
    // certificate.
    TSRK_RETURN_IF_ERR(tsrkGen_startElem(pBuf, "ds:KeyInfo"));
    if (pEncKey->szKeyName) TSRK_RETURN_IF_ERR(addTextElem(pBuf, "ds:KeyName", pEncKey->szKeyName));
    if (pEncKey->pCert) {
        char* pem = nullptr;
        // getCertPEM allocates `pem`; the steps below chain through `err` instead of returning
        // early, so the std::free is reached on every path.
        TSRK_RETURN_IF_ERR(getCertPEM(pEncKey->pCert, 0, &pem));
        int err = tsrkGen_startElem(pBuf, "ds:X509Data");
        if (!err) err = tsrkGen_startElem(pBuf, "ds:X509Certificate");
        // The PEM text goes in as getCertPEM returns it, without escaping and without addBase64's
        // line handling.
        if (!err) err = tsrkMemAppendData(pBuf, pem, -1);
        if (!err) err = tsrkGen_endElem(pBuf, "ds:X509Certificate");
        if (!err) err = tsrkGen_endElem(pBuf, "ds:X509Data");
        std::free(pem);
        TSRK_RETURN_IF_ERR(err);
    }
    TSRK_RETURN_IF_ERR(tsrkGen_endElem(pBuf, "ds:KeyInfo"));
    // An empty transport key writes no CipherData element.
    if (pEncKey->mbufTransportKey.nLen > 0) TSRK_RETURN_IF_ERR(addCipherData(pBuf, &pEncKey->mbufTransportKey));
    if (pEncKey->szCarriedKeyName)
        TSRK_RETURN_IF_ERR(addTextElem(pBuf, "tenc:CarriedKeyName", pEncKey->szCarriedKeyName));
    return tsrkGen_endElem(pBuf, "tenc:EncryptedKey");
}

int tencGenEncryptedData_toXML(const TEncEncryptedData* pEncData, TessarkMemBuf* pBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_ERR(addHead(pEncData, pBuf));
    // An empty payload writes no CipherData element, and the properties follow the head directly.
    if (pEncData->mbufEncryptedData.nLen > 0) TSRK_RETURN_IF_ERR(addCipherData(pBuf, &pEncData->mbufEncryptedData));
    TSRK_RETURN_IF_ERR(tencGenEncryptionProperties_toXML(pEncData, pBuf));
    return tsrkGen_endElem(pBuf, "tenc:EncryptedData");
}

// Leaves tenc:CipherData and tenc:CipherValue open, so Base64 cipher text can be appended to the
// same buffer before tencGenEncryptedData_trailer_toXML closes them; the two calls must be made in
// that order.
int tencGenEncryptedData_header_toXML(const TEncEncryptedData* pEncData, TessarkMemBuf* pBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_ERR(addHead(pEncData, pBuf));
    TSRK_RETURN_IF_ERR(tsrkGen_startElem(pBuf, "tenc:CipherData"));
    return tsrkGen_startElem(pBuf, "tenc:CipherValue");
}

// Closes the two elements the header opened without checking that they were written, then adds the
// properties and closes the root.
int tencGenEncryptedData_trailer_toXML(const TEncEncryptedData* pEncData, TessarkMemBuf* pBuf) {
    TSRK_RETURN_IF_NULL_PARAM(pBuf);
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_ERR(tsrkGen_endElem(pBuf, "tenc:CipherValue"));
    TSRK_RETURN_IF_ERR(tsrkGen_endElem(pBuf, "tenc:CipherData"));
    TSRK_RETURN_IF_ERR(tencGenEncryptionProperties_toXML(pEncData, pBuf));
    return tsrkGen_endElem(pBuf, "tenc:EncryptedData");
}

int tencGenEncryptedData_writeToFile(const TEncEncryptedData* pEncData, const char* szFileName) {
    static const char* const func = "tencGenEncryptedData_writeToFile";
    TSRK_RETURN_IF_NULL_PARAM(pEncData);
    TSRK_RETURN_IF_NULL_PARAM(szFileName);
    TessarkMemBuf xml = {nullptr, 0};
    // The whole document is built in memory first, so a generation failure never opens the file;
    // it is reported as ERR_FILE_WRITE.
    int err = tencGenEncryptedData_toXML(pEncData, &xml);
    if (err) {
        tsrkMemBuf_free(&xml);
        TSRK_SET_ERROR(ERR_FILE_WRITE);
        return ERR_FILE_WRITE;
    }
    enc::AtomicOutput out;
    // Open, write and commit are chained through `err`, so commit runs only after a complete
    // write; any failure is returned as ERR_FILE_WRITE.
    err = out.open(szFileName);
    if (!err && xml.nLen > 0 && std::fwrite(xml.pMem, 1, static_cast<size_t>(xml.nLen), out.file()) !=
                                    static_cast<size_t>(xml.nLen)) {
        TSRK_SET_ERROR(ERR_FILE_WRITE);
        err = ERR_FILE_WRITE;
    }
    if (!err) err = out.commit();
    // Logged on success and on failure alike, with the byte count and the last error.
    tsrkDebug(3, func, "Wrote %ld bytes to %s: %d", xml.nLen, szFileName, err);
    tsrkMemBuf_free(&xml);
    return err ? ERR_FILE_WRITE : ERR_OK;
}
