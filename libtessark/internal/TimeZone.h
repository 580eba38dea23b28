// The captured local zone, read through hidden aliases so that the library
// always uses its own storage, whatever another object in the process
// defines under the same exported names.
#ifndef TESSARK_INTERNAL_TIMEZONE_H
#define TESSARK_INTERNAL_TIMEZONE_H

extern "C" {
extern long tsrkTzoneLocal;
extern int tsrkDaylightLocal;
}

#endif
