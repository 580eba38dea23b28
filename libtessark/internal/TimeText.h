// Helpers shared by the time conversions: the container's version and the
// captured local zone.
#ifndef TESSARK_INTERNAL_TIMETEXT_H
#define TESSARK_INTERNAL_TIMETEXT_H

#include <tessark/TessarkConvert.h>  // the time conversions, and SignedDoc

#include <cstring>

#include "internal/TimeZone.h"

namespace tessark {

// The three kinds of container time text.
enum class TimeTextKind { DashedUtc, DottedUtc, DottedLocal };

// Version "1.3" and no container (or no version) write dashed UTC, "1.0"
// dotted local, every other version dotted UTC.
inline TimeTextKind timeTextKind(const SignedDoc* pSigDoc) {
    if (!pSigDoc || !pSigDoc->szFormatVer || std::strcmp(pSigDoc->szFormatVer, "1.3") == 0)
        return TimeTextKind::DashedUtc;
    if (std::strcmp(pSigDoc->szFormatVer, "1.0") == 0) return TimeTextKind::DottedLocal;
    return TimeTextKind::DottedUtc;
}

// The zone correction in whole hours (negative east of UTC). The captured
// offset is the one in force when it was taken, summer time included, so
// the daylight flag is not added a second time.
inline int zoneCorrectionHours() { return static_cast<int>(capturedTzone() / 3600); }

// The present time as the container's time text, into `buf` of `len`
// bytes; its length, or 0 on failure (createTimestamp).
int currentTimeText(const SignedDoc* pSigDoc, char* buf, int len);

}  // namespace tessark

#endif  // TESSARK_INTERNAL_TIMETEXT_H
