// Value operations (strings, dictionaries, reference counting) that Ancestrix calls,
// and a few that only the platform's tests call, to read back what the kernel
// serves: the type identifiers other than the string's and the dictionary's, and
// the array operations.
//
// On Darwin this is the system's CoreFoundation. Everywhere else it declares the
// simulated value layer in platform/sim, which keeps the same contracts and checks
// the caller's ownership more strictly than the real one: a NULL release, an
// over-release or any use of a value after its last release ends the process.
#ifndef ANCESTRIX_PLATFORM_VALUES_H
#define ANCESTRIX_PLATFORM_VALUES_H

#if defined(__APPLE__)

#include <CoreFoundation/CoreFoundation.h>

#else

#include <stdint.h>

extern "C" {

typedef int32_t CFIndex;
typedef uint8_t Boolean;
typedef uint32_t CFTypeID;
typedef uint32_t CFStringEncoding;
typedef CFIndex CFNumberType;

typedef const void *CFTypeRef;
typedef const struct SimAllocator *CFAllocatorRef;
typedef const struct SimString *CFStringRef;
typedef const struct SimDictionary *CFDictionaryRef;
typedef const struct SimArray *CFArrayRef;
typedef const struct SimNumber *CFNumberRef;
typedef const struct SimBoolean *CFBooleanRef;
typedef const struct SimData *CFDataRef;
typedef const struct SimDate *CFDateRef;

typedef void (*CFDictionaryApplierFunction)(const void *key, const void *value, void *context);

enum : CFStringEncoding { kCFStringEncodingUTF8 = 0x08000100 };
enum : CFIndex { kCFNotFound = -1 };
enum : CFNumberType { kCFNumberSInt32Type = 3, kCFNumberSInt64Type = 4 };

// The default allocator is NULL, as on the real platform.
extern const CFAllocatorRef kCFAllocatorDefault;

// A literal string that lives for the whole run and is never freed. The same text
// always gives the same value; releasing it more often than it was retained is an
// over-release like any other.
CFStringRef SimConstantString(const char *literal);
#define CFSTR(literal) SimConstantString("" literal "")

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr, CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef theString);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize, CFStringEncoding encoding);

CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeID CFStringGetTypeID(void);
CFTypeID CFDictionaryGetTypeID(void);
CFTypeID CFArrayGetTypeID(void);
CFTypeID CFNumberGetTypeID(void);
CFTypeID CFBooleanGetTypeID(void);
CFTypeID CFDataGetTypeID(void);
CFTypeID CFDateGetTypeID(void);

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);
const void *CFDictionaryGetValue(CFDictionaryRef theDict, const void *key);
void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier, void *context);

// Stores NUMBER's value as THETYPE at VALUEPTR; false when the value had to be
// changed to fit (a fraction cut off, or a value out of the type's range).
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void *valuePtr);

CFIndex CFArrayGetCount(CFArrayRef theArray);
const void *CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);

}  // extern "C"

#endif  // __APPLE__

#endif  // ANCESTRIX_PLATFORM_VALUES_H
