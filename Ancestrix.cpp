// Ancestrix: prints the superclasses of kernel (IOKit) classes as the running kernel
// reports them. One source file, built against IOKit and CoreFoundation on Darwin,
// or against the simulated platform in platform/sim everywhere else.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sysexits.h>
#include <unistd.h>

#include "platform/Registry.h"
#include "platform/Values.h"

namespace {

// The tool's own status values, besides the platform's.
const kern_return_t kNoRegistryRootErr = -1;
const kern_return_t kNoDiagnosticsPropertyErr = -2;
const kern_return_t kNoClassesEntryErr = -3;
const kern_return_t kNoInstanceFoundErr = 12345678;

// The port that names the default kernel, for the calls that take one: IOKit
// takes MACH_PORT_NULL as "use the default" on every version. Its named
// constant is kIOMasterPortDefault up to macOS 11, deprecated from macOS 12 on
// for kIOMainPortDefault, which older systems lack.
const mach_port_t kDefaultMainPort = MACH_PORT_NULL;

// 'mgik': tags a block of memory as a PrintIfSuperClassContext.
const int kPrintIfSuperClassContextMagic = 0x6D67696B;

// What the dictionary walk carries into PrintIfSuperClass. It owns nothing.
struct PrintIfSuperClassContext {
    int magic;
    io_service_t service;   // borrowed: the caller releases it after the walk
    const char *className;  // borrowed
};

// The getopt option string. The GNU C library reorders arguments unless the
// string starts with '+'; options must end at the first class name.
#if defined(__GLIBC__)
const char kOptionString[] = "+o";
#else
const char kOptionString[] = "o";
#endif

// Always on, whatever the build type: these guard what the platform returns.
// (noreturn in GCC's spelling: the Darwin build is C++98.)
void AssertionFailed(const char *file, unsigned line, const char *expression) __attribute__((noreturn));

void AssertionFailed(const char *file, unsigned line, const char *expression)
{
    fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, expression);
    fflush(stderr);
    abort();
}

#define Assert(expression) ((expression) ? (void) 0 : AssertionFailed(__FILE__, __LINE__, #expression))
// For an assertion whose operands must be evaluated in a fixed order.
#define AssertAs(condition, text) ((condition) ? (void) 0 : AssertionFailed(__FILE__, __LINE__, text))

// True when NAME is well-formed UTF-8: no stray or truncated bytes, overlong
// forms, encoded surrogates or values past U+10FFFF.
bool IsWellFormedUTF8(const char *name)
{
    const unsigned char *p = (const unsigned char *) name;

    while (*p != 0) {
        unsigned char lead = *p;
        int extra;
        uint32_t codePoint;

        if (lead < 0x80) {
            p += 1;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        for (int i = 1; i <= extra; i++) {
            // A NUL ends the name here too, and fails this test.
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (p[i] & 0x3F);
        }
        if ((extra == 2 && codePoint < 0x800) || (extra == 3 && codePoint < 0x10000)
            || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
            return false;
        }
        p += extra + 1;
    }
    return true;
}

void PrintUsage(const char *argv0)
{
    const char *progName;  // points into argv0

    progName = strrchr(argv0, '/');
    if (progName != NULL) {
        progName += 1;
    } else {
        progName = argv0;
    }
    fprintf(stderr, "usage: [options] %s className...\n", progName);
    fprintf(stderr, "       -o  Always use old algorithm\n");
}

// Prints the chain of superclasses of className, nearest first, by asking the
// kernel for each level in turn.
void PrintSuperClassesDirectly(const char *className)
{
    CFStringRef classStr = NULL;        // must release; moves up the chain
    CFStringRef classBundleStr = NULL;  // must release
    CFStringRef superClassStr = NULL;   // must release, unless handed to classStr

    classStr = CFStringCreateWithCString(kCFAllocatorDefault, className, kCFStringEncodingUTF8);
    if (classStr == NULL && !IsWellFormedUTF8(className)) {
        // No string, and so no kernel class, can have a name that is not UTF-8.
        fprintf(stderr, "Unknown class '%s'.\n", className);
    } else {
        Assert(classStr != NULL);

        classBundleStr = IOObjectCopyBundleIdentifierForClass(classStr);
        if (classBundleStr == NULL) {
            fprintf(stderr, "Unknown class '%s'.\n", className);
        } else {
            fprintf(stderr, "Superclasses of %s:\n", className);
            for (;;) {
                CFIndex superClassBufSize;
                char *superClassBuf;  // must free
                Boolean success;

                superClassStr = IOObjectCopySuperclassForClass(classStr);
                if (superClassStr == NULL) {
                    break;
                }
                superClassBufSize =
                    CFStringGetMaximumSizeForEncoding(CFStringGetLength(superClassStr), kCFStringEncodingUTF8) + 1;
                superClassBuf = (char *) malloc((size_t) superClassBufSize);
                Assert(superClassBuf != NULL);
                success = CFStringGetCString(superClassStr, superClassBuf, superClassBufSize, kCFStringEncodingUTF8);
                Assert(success);
                fprintf(stderr, "  %s\n", superClassBuf);
                free(superClassBuf);

                CFRelease(classStr);
                classStr = superClassStr;  // the reference moves over unchanged
            }
            Assert(superClassStr == NULL);
        }
    }

    if (classBundleStr != NULL) {
        CFRelease(classBundleStr);
    }
    if (classStr != NULL) {
        CFRelease(classStr);
    }
}

// Gets the kernel's dictionary of class names, published under the registry
// root's diagnostics property. The caller owns *classDict on success.
kern_return_t CopyClassDictionary(CFDictionaryRef *classDict)
{
    kern_return_t err;
    kern_return_t junk;
    io_registry_entry_t root;  // must release
    CFDictionaryRef diagDict;  // must release

    Assert(classDict != NULL);
    Assert(*classDict == NULL);

    diagDict = NULL;
    err = 0;

    root = IORegistryGetRootEntry(kDefaultMainPort);
    if (root == MACH_PORT_NULL) {
        err = kNoRegistryRootErr;
    }
    if (err == 0) {
        diagDict = (CFDictionaryRef) IORegistryEntryCreateCFProperty(root, CFSTR("IOKitDiagnostics"),
                                                                     kCFAllocatorDefault, 0);
        // A value of another kind is no diagnostics dictionary; it is still ours to release.
        if (diagDict == NULL || CFGetTypeID(diagDict) != CFDictionaryGetTypeID()) {
            err = kNoDiagnosticsPropertyErr;
        }
    }
    if (err == 0) {
        *classDict = (CFDictionaryRef) CFDictionaryGetValue(diagDict, CFSTR("Classes"));  // do not release (Get)
        if (*classDict != NULL && CFGetTypeID(*classDict) != CFDictionaryGetTypeID()) {
            *classDict = NULL;
        }
        if (*classDict == NULL) {
            err = kNoClassesEntryErr;
        } else {
            // The caller's reference, taken before its container goes.
            (void) CFRetain(*classDict);
        }
    }

    if (root != MACH_PORT_NULL) {
        junk = IOObjectRelease(root);
        Assert(junk == 0);
    }
    if (diagDict != NULL) {
        CFRelease(diagDict);
    }
    Assert((err == 0) == (*classDict != NULL));
    return err;
}

// Finds the first entry of the service plane whose own class is exactly
// className. The caller owns *foundObject on success.
kern_return_t FindInstanceOfClass(const char *className, io_object_t *foundObject)
{
    kern_return_t err;
    kern_return_t junk;
    io_iterator_t iter;     // must release
    io_object_t thisEntry;  // must release, unless handed to the caller
    boolean_t found;
    io_name_t thisClassName;

    Assert(foundObject != NULL);
    Assert(*foundObject == MACH_PORT_NULL);

    iter = MACH_PORT_NULL;
    err = IORegistryCreateIterator(kDefaultMainPort, kIOServicePlane, kIORegistryIterateRecursively, &iter);
    if (err == 0) {
        found = false;
        do {
            thisEntry = IOIteratorNext(iter);
            if (thisEntry != MACH_PORT_NULL) {
                err = IOObjectGetClass(thisEntry, thisClassName);
                if (err == 0) {
                    found = (strcmp(thisClassName, className) == 0);
                }
                if (found) {
                    *foundObject = thisEntry;
                } else {
                    junk = IOObjectRelease(thisEntry);
                    Assert(junk == 0);
                }
            }
        } while (err == 0 && thisEntry != MACH_PORT_NULL && !found);

        if (err == 0 && !found) {
            err = kNoInstanceFoundErr;
        }
    }

    if (iter != MACH_PORT_NULL) {
        junk = IOObjectRelease(iter);
        Assert(junk == 0);
    }
    Assert((err == 0) == (*foundObject != MACH_PORT_NULL));
    return err;
}

// The dictionary walk's callback: prints the entry's class when the found
// object conforms to it, unless it is the object's own class.
void PrintIfSuperClass(const void *key, const void *value, void *contextUntyped)
{
    PrintIfSuperClassContext *context;
    CFStringRef thisClassStr;  // do not release (borrowed from the dictionary)
    CFTypeID thisClassTypeID;
    CFTypeID stringTypeID;
    io_name_t thisClass;
    Boolean success;

    (void) value;

    Assert(key != NULL);
    Assert(contextUntyped != NULL);
    context = (PrintIfSuperClassContext *) contextUntyped;
    Assert(context->magic == kPrintIfSuperClassContextMagic);

    thisClassStr = (CFStringRef) key;
    thisClassTypeID = CFGetTypeID(thisClassStr);
    stringTypeID = CFStringGetTypeID();
    AssertAs(thisClassTypeID == stringTypeID, "CFGetTypeID(thisClassStr) == CFStringGetTypeID()");

    success = CFStringGetCString(thisClassStr, thisClass, sizeof(thisClass), kCFStringEncodingUTF8);
    Assert(success);

    if (strcmp(thisClass, context->className) == 0) {
        return;
    }
    if (IOObjectConformsTo(context->service, thisClass)) {
        fprintf(stderr, "  %s\n", thisClass);
    }
}

// Prints the superclasses of className by testing one live instance of it
// against every class the kernel knows.
void FindInstanceOfClassAndPrintSuperClasses(CFDictionaryRef classDict, const char *className)
{
    kern_return_t err;
    kern_return_t junk;
    io_service_t foundService;  // must release

    Assert(classDict != NULL);
    Assert(className != NULL);

    foundService = MACH_PORT_NULL;
    err = FindInstanceOfClass(className, &foundService);

    if (err == 0) {
        fprintf(stderr, "Looking for superclasses of %s:\n", className);
    } else if (err == kNoInstanceFoundErr) {
        fprintf(stderr, "No instances of '%s', can't look for superclasses.\n", className);
    }

    if (err == 0) {
        PrintIfSuperClassContext context;

        context.magic = kPrintIfSuperClassContextMagic;
        context.service = foundService;
        context.className = className;
        CFDictionaryApplyFunction(classDict, PrintIfSuperClass, &context);
    }

    if (foundService != MACH_PORT_NULL) {
        junk = IOObjectRelease(foundService);
        Assert(junk == 0);
    }

    if (err != 0 && err != kNoInstanceFoundErr) {
        fprintf(stderr, "Error 0x%08x finding superclasses of %s.\n", (unsigned int) (uint32_t) err, className);
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    int retVal;
    int ch;
    bool useOldAlgorithm;
    int argIndex;
    kern_return_t err;
    CFDictionaryRef classDict;  // must release

    useOldAlgorithm = false;
    retVal = 0;

    do {
        ch = getopt(argc, argv, kOptionString);
        if (ch != -1) {
            switch (ch) {
                case 'o':
                    useOldAlgorithm = true;
                    break;
                default:
                    PrintUsage(argv[0]);
                    retVal = 1;
                    break;
            }
        }
    } while (ch != -1);

    if (retVal == 0 && optind == argc) {
        PrintUsage(argv[0]);
        retVal = 1;
    }

    if (retVal != 0) {
        // A usage error: no name is looked up.
    } else if (IOObjectCopySuperclassForClass == NULL || useOldAlgorithm) {
        classDict = NULL;
        err = CopyClassDictionary(&classDict);
        if (err == 0) {
            for (argIndex = optind; argIndex < argc; argIndex++) {
                FindInstanceOfClassAndPrintSuperClasses(classDict, argv[argIndex]);
                if (argIndex != argc - 1) {
                    fprintf(stderr, "\n");
                }
            }
        }
        if (classDict != NULL) {
            CFRelease(classDict);
        }
        if (err == 0) {
            retVal = 0;
        } else {
            fprintf(stderr, "Failed with error 0x%08x.\n", (unsigned int) (uint32_t) err);
            retVal = 1;
        }
    } else {
        for (argIndex = optind; argIndex < argc; argIndex++) {
            PrintSuperClassesDirectly(argv[argIndex]);
            if (argIndex != argc - 1) {
                fprintf(stderr, "\n");
            }
        }
        retVal = 0;
    }

    // Every report goes to stderr; when any of it could not be written, the run
    // must not end as one that reported.
    if (fflush(stderr) != 0 || ferror(stderr)) {
        retVal = EX_IOERR;
    }
    return retVal;
}
