// Helpers shared by the time conversions: the container's version and the
// captured local zone.
#ifndef TESSARK_INTERNAL_TIMETEXT_H
#define TESSARK_INTERNAL_TIMETEXT_H

#include <tessark/TessarkConvert.h>  // the time conversions, and SignedDoc

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal/TimeZone.h"
#include "internal/UtcTime.h"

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

// The span of instants a container time text names. A UTC text names one
// instant. A dotted local text ("1.0") gives local fields and a zone offset
// that writers have printed with either sign, so it names the fields read as
// UTC, less to plus that offset. False when the text does not read.
inline bool timeTextSpan(const SignedDoc* pSigDoc, const char* text, time_t& earliest, time_t& latest) {
    earliest = latest = 0;
    if (!text) return false;
    if (timeTextKind(pSigDoc) != TimeTextKind::DottedLocal) {
        const time_t t = convertStringToTimeT(pSigDoc, text);
        earliest = latest = t;
        return t != 0;
    }
    int f[6] = {0, 0, 0, 0, 0, 0};
    int zone = 0;
    if (std::sscanf(text, "%04d.%02d.%02dT%02d:%02d:%02d%3d:00", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &zone) !=
        7)
        return false;
    if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 || f[3] > 23 || f[4] > 59 || f[5] > 60 || f[3] < 0 ||
        f[4] < 0 || f[5] < 0 || zone < -14 || zone > 14)
        return false;
    struct tm t {};
    t.tm_year = f[0] - 1900;
    t.tm_mon = f[1] - 1;
    t.tm_mday = f[2];
    t.tm_hour = f[3];
    t.tm_min = f[4];
    t.tm_sec = f[5];
    const time_t base = utcSeconds(t);
    const time_t offset = static_cast<time_t>(std::abs(zone)) * 3600;
    earliest = base - offset;
    latest = base + offset;
    return true;
}

// The present time as the container's time text, into `buf` of `len`
// bytes; its length, or 0 on failure (createTimestamp).
int currentTimeText(const SignedDoc* pSigDoc, char* buf, int len);

}  // namespace tessark

#endif  // TESSARK_INTERNAL_TIMETEXT_H
