// The local zone captured by initTessarkLib, as the library reads it.
#ifndef TESSARK_INTERNAL_TIMEZONE_H
#define TESSARK_INTERNAL_TIMEZONE_H

namespace tessark {

// Seconds west of UTC, and whether daylight saving time was in force,
// read from the exported `tzone` and `daylight` as the process sees them
// (a caller that sets them is heard), except where the process's `daylight`
// is the C library's own: then the library keeps its value privately.
long capturedTzone();
int capturedDaylight();

}  // namespace tessark

#endif
