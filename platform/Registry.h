// Kernel registry operations (IOKit) that Ancestrix calls.
//
// On Darwin this is the system's IOKit. Everywhere else it declares the simulated
// kernel in platform/sim, which boots a registry snapshot at its first operation.
//
// IOObjectCopySuperclassForClass is optional: older systems lack it. It is declared
// weak, so that the tool still loads where the running library does not define it
// and finds its address NULL. The simulated registry library that defines it is
// built with ANCESTRIX_SIM_DEFINES_SUPERCLASS_QUERY, so that its definition is a
// strong one; the legacy library is built without the definition.
//
// On Darwin IOObjectCopyBundleIdentifierForClass is weak too: it came with the
// superclass query (Mac OS X 10.4), and a strong import of it would stop the
// dynamic loader from starting the tool on the very systems that lack both. It is
// called only where the superclass query exists. The Darwin half is C++98, as the
// 32-bit systems' compilers are.
#ifndef ANCESTRIX_PLATFORM_REGISTRY_H
#define ANCESTRIX_PLATFORM_REGISTRY_H

#include "Values.h"

#if defined(__APPLE__)

#include <IOKit/IOKitLib.h>

extern "C" CFStringRef IOObjectCopySuperclassForClass(CFStringRef classname) __attribute__((weak_import));
extern "C" CFStringRef IOObjectCopyBundleIdentifierForClass(CFStringRef classname) __attribute__((weak_import));

#else

#include <stdint.h>

extern "C" {

typedef int32_t kern_return_t;
typedef int boolean_t;
typedef uint32_t mach_port_t;
typedef uint32_t IOOptionBits;

typedef mach_port_t io_object_t;
typedef io_object_t io_registry_entry_t;
typedef io_object_t io_service_t;
typedef io_object_t io_iterator_t;

typedef char io_name_t[128];

#define MACH_PORT_NULL ((mach_port_t)0)
#define kIOServicePlane "IOService"

enum : IOOptionBits { kIORegistryIterateRecursively = 0x00000001 };

// The default port, MACH_PORT_NULL, by its name up to macOS 11 (deprecated from
// macOS 12 on). The tools pass MACH_PORT_NULL; the platform's tests use the name.
extern const mach_port_t kIOMasterPortDefault;

io_registry_entry_t IORegistryGetRootEntry(mach_port_t masterPort);
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef allocator,
                                          IOOptionBits options);
kern_return_t IORegistryCreateIterator(mach_port_t masterPort, const char *plane, IOOptionBits options,
                                       io_iterator_t *iterator);
io_object_t IOIteratorNext(io_iterator_t iterator);
kern_return_t IOObjectGetClass(io_object_t object, io_name_t className);
boolean_t IOObjectConformsTo(io_object_t object, const char *className);
CFStringRef IOObjectCopyBundleIdentifierForClass(CFStringRef classname);
kern_return_t IOObjectRelease(io_object_t object);

#if defined(ANCESTRIX_SIM_DEFINES_SUPERCLASS_QUERY)
CFStringRef IOObjectCopySuperclassForClass(CFStringRef classname);
#else
CFStringRef IOObjectCopySuperclassForClass(CFStringRef classname) __attribute__((weak));
#endif

}  // extern "C"

#endif  // __APPLE__

#endif  // ANCESTRIX_PLATFORM_REGISTRY_H
