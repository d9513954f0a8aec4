// ancestrix-tree: prints the kernel's (IOKit) class tree downwards, each class
// with its number of live objects (and its bundle), as text drawn the way ioreg
// draws its trees or as Graphviz DOT. One source file, built against IOKit and
// CoreFoundation on Darwin, or against the simulated platform in platform/sim
// everywhere else.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/Registry.h"
#include "platform/Values.h"

// The project's version, which the build gives.
#if !defined(ANCESTRIX_VERSION)
#error "ANCESTRIX_VERSION, the project's version, must be defined"
#endif

namespace {

// The tool's own status values, besides the platform's; the first three are
// Ancestrix's, for the same failures.
const kern_return_t kNoRegistryRootErr = -1;
const kern_return_t kNoDiagnosticsPropertyErr = -2;
const kern_return_t kNoClassesEntryErr = -3;
const kern_return_t kBadClassCountErr = -4;

// Exit statuses.
const int kExitUsage = 1;           // also: no class table, no superclass query
const int kExitUnknownClass = 2;    // a named class is not in the class table
const int kExitWriteFailed = 74;    // EX_IOERR: the output could not be written

// What --help and --version ask for.
enum HelpOrVersion { kNeitherHelpNorVersion, kHelpOption, kVersionOption };

// No class: the superclass of a root class or of one whose superclass the
// table lacks, the end of a list of children.
const long kNoClass = -1;

// The port that names the default kernel, for the calls that take one: IOKit
// takes MACH_PORT_NULL as "use the default" on every version. Its named
// constant is kIOMasterPortDefault up to macOS 11, deprecated from macOS 12 on
// for kIOMainPortDefault, which older systems lack.
const mach_port_t kDefaultMainPort = MACH_PORT_NULL;

// A wide fan in the DOT output, more subclasses than kWideFan, would be a column
// too tall to read: its small subtrees, of at most kBoxSubtreeLimit classes each,
// are drawn as text in boxes of at most kBoxLines lines, as the text output draws
// them, with one edge from the superclass to each box.
const long kWideFan = 6;
const long kBoxSubtreeLimit = 16;
const long kBoxLines = 28;
// A fan of at least kStaggeredBoxes boxes has them staggered over kBoxColumns
// columns, as Graphviz's unflatten staggers leaves, so that they stand side by
// side rather than in one column.
const long kBoxColumns = 2;
const long kStaggeredBoxes = 4;

// 'mgit': tags a block of memory as a CopyClassTableContext.
const int kCopyClassTableContextMagic = 0x6D676974;

// What the options ask for.
struct TreeOptions {
    bool liveOnly;    // -l
    bool bundles;     // -b
    bool dot;         // -d
};

// One class of the kernel's class table.
struct ClassNode {
    char *name;          // must free
    char *superName;     // must free; NULL for a root class, or one the kernel does not know
    char *bundle;        // must free; NULL without -b, or when the kernel gives none or an empty one
    int64_t count;       // the kernel's count: own live objects, and 1 for each direct subclass counted
    int64_t own;         // live objects of exactly this class, when ownKnown
    bool ownKnown;       // every direct subclass that counts is known, and the count follows the rule
    long super;          // the superclass's index, or kNoClass (a root, or not in the table, or unknown)
    bool known;          // the kernel knows the class: its bundle query answers
    bool superUnknown;   // superName is a class of the table that the kernel does not know
    long firstChild;     // the subclasses, in name order, through nextSibling
    long lastChild;
    long nextSibling;
    long cycleTop;       // for a class on a cycle of superclasses: the cycle's first class by name
    unsigned char walk;  // the state of the chain walk in FindCycles
    bool live;           // it, or a class below it, has live objects
    bool drawn;          // in the DOT output of this run
    // For the DOT output's boxes: the subtree's size (up to kBoxSubtreeLimit + 1),
    // whether its bundles differ, the box that holds it and the next subtree there.
    long size;
    bool mixed;
    long boxHead;        // the first class of its box, or kNoClass when it is a node of its own
    long boxNext;        // for the top of a subtree in a box: the next one there, or kNoClass
    long boxColumn;      // for the first class of a box: its column of the fan's boxes, from 0
};

// A class in a list of some of the table's classes, sorted another way.
struct ClassRef {
    const ClassNode *node;  // points into the table
};

// What the dictionary walk carries into CopyClassEntry. It owns nothing.
struct CopyClassTableContext {
    int magic;
    ClassNode *nodes;  // borrowed: the caller frees the table
    long capacity;
    long used;
    bool bundles;
    kern_return_t err;
};

// The getopt option string. The GNU C library reorders arguments unless the
// string starts with '+'; options must end at the first class name.
#if defined(__GLIBC__)
const char kOptionString[] = "+bdl";
#else
const char kOptionString[] = "bdl";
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

void PrintUsage(FILE *stream, const char *argv0)
{
    const char *progName;  // points into argv0

    progName = strrchr(argv0, '/');
    if (progName != NULL) {
        progName += 1;
    } else {
        progName = argv0;
    }
    fprintf(stream, "usage: %s [-bdl] [className ...]\n", progName);
    fprintf(stream, "       %s --help | --version\n", progName);
    fprintf(stream, "       -b  Show each class's bundle\n");
    fprintf(stream, "       -d  Print the tree as Graphviz DOT\n");
    fprintf(stream, "       -l  Only classes with live objects, or with subclasses that have them\n");
}

// Finds --help or --version among the options, before the first class name or
// "--": the first of the two decides, and nothing else of the command line is
// looked at then.
HelpOrVersion FindHelpOrVersion(int argc, char *const argv[])
{
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];

        if (arg[0] != '-' || arg[1] == '\0' || strcmp(arg, "--") == 0) {
            break;
        }
        if (strcmp(arg, "--help") == 0) {
            return kHelpOption;
        }
        if (strcmp(arg, "--version") == 0) {
            return kVersionOption;
        }
    }
    return kNeitherHelpNorVersion;
}

// The text of str in UTF-8, in a buffer that the caller frees.
char *CopyUTF8Text(CFStringRef str)
{
    CFIndex bufSize;
    char *buf;  // handed to the caller
    Boolean success;

    Assert(str != NULL);

    bufSize = CFStringGetMaximumSizeForEncoding(CFStringGetLength(str), kCFStringEncodingUTF8) + 1;
    buf = (char *) malloc((size_t) bufSize);
    Assert(buf != NULL);
    success = CFStringGetCString(str, buf, bufSize, kCFStringEncodingUTF8);
    Assert(success);
    return buf;
}

// Gets the kernel's dictionary of class names and live counts, published under
// the registry root's diagnostics property. The caller owns *classDict on success.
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

// The dictionary walk's callback: adds one class to the table, with its live
// count, its superclass's name as the kernel gives it, and its bundle if asked.
void CopyClassEntry(const void *key, const void *value, void *contextUntyped)
{
    CopyClassTableContext *context;
    CFStringRef thisClassStr;      // do not release (borrowed from the dictionary)
    CFNumberRef thisCountNum;      // do not release (borrowed from the dictionary)
    CFStringRef superClassStr;     // must release
    CFStringRef classBundleStr;    // must release
    CFTypeID thisClassTypeID;
    CFTypeID stringTypeID;
    CFTypeID thisCountTypeID;
    CFTypeID numberTypeID;
    ClassNode *thisNode;
    int64_t thisCount;

    Assert(key != NULL);
    Assert(contextUntyped != NULL);
    context = (CopyClassTableContext *) contextUntyped;
    Assert(context->magic == kCopyClassTableContextMagic);

    // After a count that cannot be read the table is useless; the rest is skipped.
    if (context->err != 0) {
        return;
    }
    Assert(context->used < context->capacity);

    thisClassStr = (CFStringRef) key;
    thisClassTypeID = CFGetTypeID(thisClassStr);
    stringTypeID = CFStringGetTypeID();
    AssertAs(thisClassTypeID == stringTypeID, "CFGetTypeID(thisClassStr) == CFStringGetTypeID()");

    // The count is the kernel's number; anything else, or one that is not a
    // whole number of 64 bits, is no count.
    thisCountNum = (CFNumberRef) value;
    thisCount = 0;
    if (thisCountNum == NULL) {
        context->err = kBadClassCountErr;
    } else {
        thisCountTypeID = CFGetTypeID(thisCountNum);
        numberTypeID = CFNumberGetTypeID();
        if (thisCountTypeID != numberTypeID || !CFNumberGetValue(thisCountNum, kCFNumberSInt64Type, &thisCount)) {
            context->err = kBadClassCountErr;
        }
    }
    if (context->err != 0) {
        return;
    }

    thisNode = &context->nodes[context->used];
    context->used += 1;
    thisNode->name = CopyUTF8Text(thisClassStr);
    thisNode->superName = NULL;
    thisNode->bundle = NULL;
    thisNode->count = thisCount;
    thisNode->own = 0;
    thisNode->ownKnown = false;
    thisNode->super = kNoClass;
    thisNode->firstChild = kNoClass;
    thisNode->lastChild = kNoClass;
    thisNode->nextSibling = kNoClass;
    thisNode->cycleTop = kNoClass;
    thisNode->walk = 0;
    thisNode->live = false;
    thisNode->drawn = false;
    thisNode->size = 0;
    thisNode->mixed = false;
    thisNode->boxHead = kNoClass;
    thisNode->boxNext = kNoClass;
    thisNode->boxColumn = 0;
    thisNode->superUnknown = false;

    // The existence test of the direct lookup: a class that the kernel does not
    // know is no class of the tree, and its superclass is not asked for.
    classBundleStr = IOObjectCopyBundleIdentifierForClass(thisClassStr);
    thisNode->known = classBundleStr != NULL;
    if (classBundleStr != NULL) {
        // An empty bundle is the snapshot's way of saying that the dump does
        // not tell it: no bundle, as for -b without one.
        if (context->bundles && CFStringGetLength(classBundleStr) > 0) {
            thisNode->bundle = CopyUTF8Text(classBundleStr);
        }
        CFRelease(classBundleStr);

        superClassStr = IOObjectCopySuperclassForClass(thisClassStr);
        if (superClassStr != NULL) {
            thisNode->superName = CopyUTF8Text(superClassStr);
            CFRelease(superClassStr);
        }
    }
}

// Orders classes by name, byte by byte.
int CompareClassNodes(const void *left, const void *right)
{
    return strcmp(((const ClassNode *) left)->name, ((const ClassNode *) right)->name);
}

int CompareNameWithClassNode(const void *name, const void *node)
{
    return strcmp((const char *) name, ((const ClassNode *) node)->name);
}

// The index of the class named name in the table, or kNoClass.
long FindClass(const ClassNode *nodes, long nodeCount, const char *name)
{
    const ClassNode *found;  // points into nodes

    if (nodeCount == 0) {
        return kNoClass;
    }
    found = (const ClassNode *) bsearch(name, nodes, (size_t) nodeCount, sizeof(ClassNode), CompareNameWithClassNode);
    return found == NULL ? kNoClass : (long) (found - nodes);
}

// FNV-1a over the name's bytes: the same on every target.
uint32_t HashName(const char *name)
{
    uint32_t hash = 2166136261u;

    for (const unsigned char *p = (const unsigned char *) name; *p != 0; p++) {
        hash = (hash ^ *p) * 16777619u;
    }
    return hash;
}

// The slot of name in an index of the table's names (open addressing, linear
// probing): the one that holds it, or the empty one where it would go.
size_t FindIndexSlot(const long *slots, size_t slotMask, const ClassNode *nodes, const char *name)
{
    size_t slot = HashName(name) & slotMask;

    while (slots[slot] != kNoClass && strcmp(nodes[slots[slot]].name, name) != 0) {
        slot = (slot + 1) & slotMask;
    }
    return slot;
}

// Finds each class's superclass in the table by name, through an index made for
// the purpose: one hash a class, where a binary search would compare names some
// seventeen times in a table of 100,000.
void ResolveSuperclasses(ClassNode *nodes, long nodeCount)
{
    long *slots;  // must free
    size_t slotCount;

    // At least twice as many slots as names, so that most probes end at once.
    slotCount = 2;
    while (slotCount < (size_t) nodeCount * 2) {
        slotCount *= 2;
    }
    slots = (long *) malloc(slotCount * sizeof(long));
    Assert(slots != NULL);
    for (size_t i = 0; i < slotCount; i++) {
        slots[i] = kNoClass;
    }
    for (long i = 0; i < nodeCount; i++) {
        slots[FindIndexSlot(slots, slotCount - 1, nodes, nodes[i].name)] = i;
    }
    for (long i = 0; i < nodeCount; i++) {
        if (nodes[i].superName != NULL) {
            long super = slots[FindIndexSlot(slots, slotCount - 1, nodes, nodes[i].superName)];

            // A superclass that the kernel does not know leads to no root class.
            if (super != kNoClass && !nodes[super].known) {
                nodes[i].superUnknown = true;
                super = kNoClass;
            }
            nodes[i].super = super;
        }
    }
    free(slots);
}

void FreeClassTable(ClassNode *nodes, long nodeCount)
{
    for (long i = 0; i < nodeCount; i++) {
        free(nodes[i].name);
        free(nodes[i].superName);
        free(nodes[i].bundle);
    }
    free(nodes);
}

// Reads the class table from the class dictionary: every class with its live
// count, its superclass (and its bundle), sorted by name, each class linked to
// its superclass and its subclasses. The caller frees *nodes on success.
kern_return_t CopyClassTable(CFDictionaryRef classDict, bool bundles, ClassNode **nodes, long *nodeCount)
{
    kern_return_t err;
    CopyClassTableContext context;
    CFIndex dictCount;

    Assert(classDict != NULL);
    Assert(nodes != NULL);
    Assert(*nodes == NULL);
    Assert(nodeCount != NULL);

    dictCount = CFDictionaryGetCount(classDict);
    Assert(dictCount >= 0);

    context.magic = kCopyClassTableContextMagic;
    // One more than needed, so that an empty table is an allocation too.
    context.nodes = (ClassNode *) malloc(((size_t) dictCount + 1) * sizeof(ClassNode));
    Assert(context.nodes != NULL);
    context.capacity = (long) dictCount;
    context.used = 0;
    context.bundles = bundles;
    context.err = 0;
    CFDictionaryApplyFunction(classDict, CopyClassEntry, &context);
    err = context.err;

    if (err == 0) {
        Assert(context.used == context.capacity);
        qsort(context.nodes, (size_t) context.used, sizeof(ClassNode), CompareClassNodes);
        ResolveSuperclasses(context.nodes, context.used);
        // Taken in name order, each class's subclasses are listed in name order.
        for (long i = 0; i < context.used; i++) {
            ClassNode *thisNode = &context.nodes[i];

            if (thisNode->super != kNoClass) {
                ClassNode *superNode = &context.nodes[thisNode->super];

                if (superNode->lastChild == kNoClass) {
                    superNode->firstChild = i;
                } else {
                    context.nodes[superNode->lastChild].nextSibling = i;
                }
                superNode->lastChild = i;
            }
        }
        *nodes = context.nodes;
        *nodeCount = context.used;
    } else {
        FreeClassTable(context.nodes, context.used);
    }
    Assert((err == 0) == (*nodes != NULL));
    return err;
}

// Finds the cycles of superclasses, which a class table that the kernel got
// wrong can hold, and marks each class on one with the cycle's first class by
// name. Every chain is followed once, so that this takes linear time.
void FindCycles(ClassNode *nodes, long nodeCount)
{
    const unsigned char kUnwalked = 0, kOnPath = 1, kWalked = 2;

    for (long start = 0; start < nodeCount; start++) {
        long thisClass;

        thisClass = start;
        while (thisClass != kNoClass && nodes[thisClass].walk == kUnwalked) {
            nodes[thisClass].walk = kOnPath;
            thisClass = nodes[thisClass].super;
        }
        if (thisClass != kNoClass && nodes[thisClass].walk == kOnPath) {
            // The walk came back to a class of its own path: a new cycle.
            long cycleTop = thisClass;
            long member = nodes[thisClass].super;

            while (member != thisClass) {
                if (member < cycleTop) {
                    cycleTop = member;
                }
                member = nodes[member].super;
            }
            member = thisClass;
            do {
                nodes[member].cycleTop = cycleTop;
                member = nodes[member].super;
            } while (member != thisClass);
        }
        thisClass = start;
        while (thisClass != kNoClass && nodes[thisClass].walk == kOnPath) {
            nodes[thisClass].walk = kWalked;
            thisClass = nodes[thisClass].super;
        }
    }
}

// Finds each class's own live objects from the kernel's counts. A real kernel
// counts a class's own objects and one for each direct subclass whose count is
// not 0 (its first object raises the superclass's count, its last one gone
// lowers it), so the own objects are the count less those subclasses. That is
// told only when every subclass that counts is known: a class that the kernel
// does not know, with a count, may be a subclass of any class that counts. A
// count below the subclasses that count does not follow the rule, and tells
// nothing either.
void FindOwnCounts(ClassNode *nodes, long nodeCount)
{
    bool untoldSubclass = false;

    for (long i = 0; i < nodeCount; i++) {
        nodes[i].own = nodes[i].count;
        nodes[i].ownKnown = nodes[i].count >= 0;
        if (!nodes[i].known && nodes[i].count > 0) {
            untoldSubclass = true;
        }
    }
    for (long i = 0; i < nodeCount; i++) {
        if (nodes[i].super != kNoClass && nodes[i].count > 0) {
            ClassNode *superNode = &nodes[nodes[i].super];

            if (superNode->own > 0) {
                superNode->own -= 1;
            } else {
                superNode->ownKnown = false;
            }
        }
    }
    for (long i = 0; i < nodeCount; i++) {
        if (nodes[i].own > 0 && untoldSubclass) {
            nodes[i].ownKnown = false;
        }
    }
}

// Whether the class has live objects of its own: by the own count where it is
// told, by the kernel's count otherwise.
bool HasLiveObjects(const ClassNode *node)
{
    return node->ownKnown ? node->own > 0 : node->count > 0;
}

// Marks each class that has live objects, and every class above it.
void MarkLiveClasses(ClassNode *nodes, long nodeCount)
{
    for (long i = 0; i < nodeCount; i++) {
        if (HasLiveObjects(&nodes[i])) {
            long thisClass = i;

            // A class marked already has its superclasses marked, cycles included.
            while (thisClass != kNoClass && !nodes[thisClass].live) {
                nodes[thisClass].live = true;
                thisClass = nodes[thisClass].super;
            }
        }
    }
}

// Whether the class is drawn in the tree under top: not when -l hides it, and
// never top itself again, which a cycle would lead back to.
bool IsShown(const ClassNode *nodes, long thisClass, long top, const TreeOptions *options)
{
    return thisClass != top && (!options->liveOnly || nodes[thisClass].live);
}

// The first class from thisClass on, through the siblings, that is shown.
long NextShown(const ClassNode *nodes, long thisClass, long top, const TreeOptions *options)
{
    while (thisClass != kNoClass && !IsShown(nodes, thisClass, top, options)) {
        thisClass = nodes[thisClass].nextSibling;
    }
    return thisClass;
}

// The length of the well-formed UTF-8 character at p, or 0 for a byte that
// begins none: a stray or truncated byte, an overlong form, an encoded
// surrogate, a value past U+10FFFF.
int WellFormedLength(const unsigned char *p)
{
    unsigned char lead = *p;
    int extra;
    uint32_t codePoint;

    if (lead < 0x80) {
        return 1;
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
        return 0;
    }
    for (int i = 1; i <= extra; i++) {
        // The terminating NUL fails this test too.
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (p[i] & 0x3F);
    }
    if ((extra == 2 && codePoint < 0x800) || (extra == 3 && codePoint < 0x10000)
        || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
        return 0;
    }
    return extra + 1;
}

// Where escaped text goes: a line of the text output, the inside of a DOT
// string (a node's name), of a DOT string that is a label, or the text of a
// DOT HTML-like label.
enum EscapeFor { kForText, kForDot, kForDotLabel, kForHtml };

// Writes text so that no name can forge a line of the output or play on the
// terminal: a backslash as "\\\\", and each byte of a control character (C0, DEL
// and the C1 controls U+0080 to U+009F) or of what is not UTF-8 as "\\xNN", the
// way the simulated kernel quotes names in its messages, so that distinct
// texts stay distinct. For the inside of a DOT string (kForDot), each backslash
// and double quote of that is escaped once more: Graphviz reads "\\\"" as a
// quote and keeps "\\\\" as two backslashes, so distinct names are distinct
// nodes, no control character reaches it, and a label shows the name as the
// text output does. Graphviz reads entities in a label, so there (kForDotLabel)
// "&" is one too; an HTML-like label (kForHtml) reads backslashes as a DOT
// string does, and "&", "<", ">" and the double quote as entities.
void PrintEscaped(const char *text, EscapeFor escapeFor)
{
    const char *backslash = escapeFor == kForText ? "\\" : "\\\\";
    const unsigned char *p = (const unsigned char *) text;
    const unsigned char *plain = p;  // the start of the run of bytes written as they are

    while (*p != 0) {
        int length;
        bool control;
        bool markup;

        markup = (escapeFor == kForHtml && (*p == '&' || *p == '<' || *p == '>')) ||
                 (escapeFor == kForDotLabel && *p == '&');
        // The common case, printable ASCII, without the decoding.
        if (*p >= 0x20 && *p < 0x7F && *p != '\\' && *p != '"' && !markup) {
            p += 1;
            continue;
        }
        length = WellFormedLength(p);
        control = length == 1 ? (*p < 0x20 || *p == 0x7F) : (length == 2 && p[0] == 0xC2 && p[1] < 0xA0);

        if (length == 0) {
            length = 1;
            control = true;
        }
        if (control || markup || *p == '\\' || (*p == '"' && escapeFor != kForText)) {
            fwrite(plain, 1, (size_t) (p - plain), stdout);
            if (control) {
                for (int i = 0; i < length; i++) {
                    printf("%sx%02x", backslash, (unsigned int) p[i]);
                }
            } else if (*p == '\\') {
                printf("%s%s", backslash, backslash);
            } else if (*p != '"' || escapeFor == kForHtml) {
                printf("%s", *p == '&' ? "&amp;" : *p == '<' ? "&lt;" : *p == '>' ? "&gt;" : "&quot;");
            } else {
                printf("\\\"");
            }
            plain = p + length;
        }
        p += length;
    }
    fwrite(plain, 1, (size_t) (p - plain), stdout);
}

void PrintClassLine(const ClassNode *node, const char *prefix, long depth, const TreeOptions *options)
{
    fwrite(prefix, 1, (size_t) depth * 2, stdout);
    printf("+-o ");
    PrintEscaped(node->name, kForText);
    printf("  <count %lld", (long long) node->count);
    if (node->ownKnown) {
        printf(", own %lld", (long long) node->own);
    }
    if (options->bundles) {
        printf(", bundle ");
        if (node->bundle != NULL) {
            PrintEscaped(node->bundle, kForText);
        } else {
            printf("unknown");
        }
    }
    printf(">\n");
}

// Draws top and every class below it, children in name order, two columns a
// level, with a bar in the column of each class whose later siblings are still
// to come. prefix and pending hold a column pair and a class per level.
void DrawTree(const ClassNode *nodes, long top, const TreeOptions *options, char *prefix, long *pending)
{
    long depth;
    long thisClass;

    depth = 0;
    PrintClassLine(&nodes[top], prefix, depth, options);
    prefix[0] = ' ';
    prefix[1] = ' ';
    thisClass = NextShown(nodes, nodes[top].firstChild, top, options);
    for (;;) {
        if (thisClass != kNoClass) {
            depth += 1;
            PrintClassLine(&nodes[thisClass], prefix, depth, options);
            pending[depth] = NextShown(nodes, nodes[thisClass].nextSibling, top, options);
            prefix[depth * 2] = pending[depth] != kNoClass ? '|' : ' ';
            prefix[depth * 2 + 1] = ' ';
            thisClass = NextShown(nodes, nodes[thisClass].firstChild, top, options);
        } else if (depth > 0) {
            thisClass = pending[depth];
            depth -= 1;
        } else {
            break;
        }
    }
}

// Marks top and every class below it that is shown, for the DOT output.
void MarkTree(ClassNode *nodes, long top, const TreeOptions *options, long *pending)
{
    long depth;
    long thisClass;

    depth = 0;
    nodes[top].drawn = true;
    thisClass = NextShown(nodes, nodes[top].firstChild, top, options);
    for (;;) {
        if (thisClass != kNoClass) {
            depth += 1;
            nodes[thisClass].drawn = true;
            pending[depth] = NextShown(nodes, nodes[thisClass].nextSibling, top, options);
            thisClass = NextShown(nodes, nodes[thisClass].firstChild, top, options);
        } else if (depth > 0) {
            thisClass = pending[depth];
            depth -= 1;
        } else {
            break;
        }
    }
}

// Whether the class heads a tree of its own: a root, a class whose superclass
// the table lacks or the kernel does not know, or the first class by name of a
// cycle. A class that the kernel does not know heads nothing.
bool IsTreeTop(const ClassNode *nodes, long thisClass)
{
    return nodes[thisClass].known && (nodes[thisClass].super == kNoClass || nodes[thisClass].cycleTop == thisClass);
}

// Orders the heads of trees that are not under a root class: first those whose
// superclass the table lacks, by that name, then the cycles; by name within each.
int CompareUnrootedTops(const void *left, const void *right)
{
    const ClassNode *leftNode = ((const ClassRef *) left)->node;
    const ClassNode *rightNode = ((const ClassRef *) right)->node;
    int order;

    if ((leftNode->cycleTop == kNoClass) != (rightNode->cycleTop == kNoClass)) {
        return leftNode->cycleTop == kNoClass ? -1 : 1;
    }
    order = 0;
    if (leftNode->cycleTop == kNoClass) {
        order = strcmp(leftNode->superName, rightNode->superName);
    }
    if (order == 0) {
        order = strcmp(leftNode->name, rightNode->name);
    }
    return order;
}

// The heading of a tree that is not under a root class, which says why.
void PrintUnrootedHeading(const ClassNode *nodes, long top)
{
    long member;

    printf("Not under a root class: ");
    if (nodes[top].cycleTop == kNoClass) {
        printf("the superclass ");
        PrintEscaped(nodes[top].superName, kForText);
        printf(nodes[top].superUnknown ? " is unknown to the kernel.\n" : " is not in the class table.\n");
    } else {
        printf("the superclasses form a cycle, ");
        PrintEscaped(nodes[top].name, kForText);
        for (member = nodes[top].super; member != top; member = nodes[member].super) {
            printf(" -> ");
            PrintEscaped(nodes[member].name, kForText);
        }
        printf(" -> ");
        PrintEscaped(nodes[top].name, kForText);
        printf(".\n");
    }
}

// Writes text for the inside of a DOT string.
void PrintDotEscaped(const char *text)
{
    PrintEscaped(text, kForDot);
}

// Writes text as a DOT string, quoted.
void PrintDotString(const char *text)
{
    putchar('"');
    PrintDotEscaped(text);
    putchar('"');
}

// The count as a label gives it: the kernel's count, and the own objects where
// they are told.
void PrintDotCount(const ClassNode *node)
{
    printf("%lld", (long long) node->count);
    if (node->ownKnown) {
        printf(", own %lld", (long long) node->own);
    }
}

// A node labelled with the class's name and its count.
void PrintDotNode(const ClassNode *node, const char *indent)
{
    fputs(indent, stdout);
    PrintDotString(node->name);
    printf(" [label=\"");
    PrintEscaped(node->name, kForDotLabel);
    printf(" (");
    PrintDotCount(node);
    printf(")\"];\n");
}

// The number of classes of the class dictionary that the kernel does not know,
// which are not drawn.
long CountUnknownClasses(const ClassNode *nodes, long nodeCount)
{
    long unknownCount = 0;

    for (long i = 0; i < nodeCount; i++) {
        if (!nodes[i].known) {
            unknownCount += 1;
        }
    }
    return unknownCount;
}

void PrintUnknownCount(long unknownCount)
{
    printf(unknownCount == 1 ? "%ld class of the class dictionary is unknown to the kernel."
                             : "%ld classes of the class dictionary are unknown to the kernel.",
           unknownCount);
}

// The tree's closing line, after a blank line when anything came before.
void PrintUnknownCountLine(long unknownCount, bool printedAny)
{
    if (unknownCount > 0) {
        if (printedAny) {
            printf("\n");
        }
        PrintUnknownCount(unknownCount);
        printf("\n");
    }
}

// Whether two classes have the same bundle, none being a bundle of its own.
bool SameBundle(const ClassNode *left, const ClassNode *right)
{
    if (left->bundle == NULL || right->bundle == NULL) {
        return left->bundle == right->bundle;
    }
    return strcmp(left->bundle, right->bundle) == 0;
}

int CompareBundleThenName(const void *left, const void *right)
{
    const ClassNode *leftNode = ((const ClassRef *) left)->node;
    const ClassNode *rightNode = ((const ClassRef *) right)->node;
    int order;

    if ((leftNode->bundle == NULL) != (rightNode->bundle == NULL)) {
        return leftNode->bundle == NULL ? 1 : -1;
    }
    order = 0;
    if (leftNode->bundle != NULL) {
        order = strcmp(leftNode->bundle, rightNode->bundle);
    }
    if (order == 0) {
        order = strcmp(leftNode->name, rightNode->name);
    }
    return order;
}

// The rows of a box for the subtree under thisClass, as the text output draws
// it: each class indented below its superclass, its count beside it. A subtree
// in a box has at most kBoxSubtreeLimit classes, so the recursion is as shallow.
void PrintDotBoxRows(const ClassNode *nodes, long thisClass, long depth)
{
    printf("<tr><td align=\"left\">");
    for (long i = 0; i < depth; i++) {
        printf("&#160;&#160;&#160;");
    }
    PrintEscaped(nodes[thisClass].name, kForHtml);
    printf("</td><td align=\"right\">&#160;&#160;");
    PrintDotCount(&nodes[thisClass]);
    printf("</td></tr>");
    for (long child = nodes[thisClass].firstChild; child != kNoClass; child = nodes[child].nextSibling) {
        if (nodes[child].drawn && nodes[child].boxHead == nodes[thisClass].boxHead) {
            PrintDotBoxRows(nodes, child, depth + 1);
        }
    }
}

// A box of small subtrees, named after its first class (which is no node of its
// own, so the name is no other node's), as an HTML-like label: a table of rows.
void PrintDotBox(const ClassNode *nodes, long head, const char *indent)
{
    fputs(indent, stdout);
    PrintDotString(nodes[head].name);
    printf(" [label=<<table border=\"0\" cellborder=\"0\" cellspacing=\"0\" cellpadding=\"1\">");
    for (long top = head; top != kNoClass; top = nodes[top].boxNext) {
        PrintDotBoxRows(nodes, top, 0);
    }
    printf("</table>>];\n");
}

// Puts boxHead on every class of the subtree under top that is drawn.
void MarkBoxMembers(ClassNode *nodes, long top, long head)
{
    nodes[top].boxHead = head;
    for (long child = nodes[top].firstChild; child != kNoClass; child = nodes[child].nextSibling) {
        if (nodes[child].drawn) {
            MarkBoxMembers(nodes, child, head);
        }
    }
}

// Finds the wide fans among the drawn classes and puts their small subtrees in
// boxes: those of no cycle and, with -b, of one bundle, which then goes in that
// bundle's cluster. A fan is wide under a class whose own subtree is too big for
// a box, so that no box is inside another. Each class counts itself on its way
// up to each superclass, and stops at one already past the limit, whose own
// superclasses are past it too: no class is counted past kBoxSubtreeLimit + 1.
void MarkBoxes(ClassNode *nodes, long nodeCount, const TreeOptions *options)
{
    ClassRef *fan;  // must free
    long fanCount;

    for (long i = 0; i < nodeCount; i++) {
        long thisClass = i;

        while (nodes[i].drawn && thisClass != kNoClass && nodes[thisClass].size <= kBoxSubtreeLimit) {
            nodes[thisClass].size += 1;
            if (!SameBundle(&nodes[i], &nodes[thisClass])) {
                nodes[thisClass].mixed = true;
            }
            thisClass = nodes[thisClass].super;
            if (thisClass != kNoClass && !nodes[thisClass].drawn) {
                thisClass = kNoClass;
            }
        }
    }

    fan = (ClassRef *) malloc(((size_t) nodeCount + 1) * sizeof(ClassRef));
    Assert(fan != NULL);
    for (long i = 0; i < nodeCount; i++) {
        long subclassCount = 0;

        if (!nodes[i].drawn || nodes[i].size <= kBoxSubtreeLimit) {
            continue;
        }
        fanCount = 0;
        for (long child = nodes[i].firstChild; child != kNoClass; child = nodes[child].nextSibling) {
            if (nodes[child].drawn) {
                subclassCount += 1;
                if (nodes[child].size <= kBoxSubtreeLimit && !nodes[child].mixed && nodes[child].cycleTop == kNoClass) {
                    fan[fanCount].node = &nodes[child];
                    fanCount += 1;
                }
            }
        }
        if (subclassCount <= kWideFan || fanCount < 2) {
            continue;
        }
        if (options->bundles) {
            qsort(fan, (size_t) fanCount, sizeof(ClassRef), CompareBundleThenName);
        }
        // In order, a box as long as the next subtree fits, or as the first does.
        long head = kNoClass;
        long last = kNoClass;
        long lines = 0;
        long boxCount = 0;
        for (long j = 0; j < fanCount; j++) {
            long top = (long) (fan[j].node - nodes);

            if (head == kNoClass || lines + nodes[top].size > kBoxLines || !SameBundle(&nodes[head], &nodes[top])) {
                head = top;
                lines = 0;
                nodes[head].boxColumn = boxCount % kBoxColumns;
                boxCount += 1;
            } else {
                nodes[last].boxNext = top;
            }
            MarkBoxMembers(nodes, top, head);
            lines += nodes[top].size;
            last = top;
        }
        // A few boxes stand in one column: staggered, they would only widen
        // the picture.
        if (boxCount < kStaggeredBoxes) {
            for (long j = 0; j < fanCount; j++) {
                nodes[fan[j].node - nodes].boxColumn = 0;
            }
        }
    }
    free(fan);
}

// A drawn class as its node, or as the box it begins; nothing for the other
// classes of a box.
void PrintDrawnNode(const ClassNode *nodes, const ClassNode *node, const char *indent)
{
    long thisClass = (long) (node - nodes);

    if (node->boxHead == kNoClass) {
        PrintDotNode(node, indent);
    } else if (node->boxHead == thisClass) {
        PrintDotBox(nodes, thisClass, indent);
    }
}

// The classes marked drawn as a DOT graph, left to right: a node per class,
// labelled with its count, and an edge from its superclass to it, the small
// subtrees of a wide fan in boxes (MarkBoxes); with -b, one cluster per bundle.
// The edges of a cycle are red. missingTops, sorted by their superclass's name, are
// the drawn classes whose superclass the table lacks: that superclass is a
// dashed node, which says so.
void PrintDot(ClassNode *nodes, long nodeCount, const ClassRef *missingTops, long missingCount,
              const TreeOptions *options, long unknownCount)
{
    ClassRef *drawnNodes;  // must free
    long drawnCount;
    long clusterCount;

    drawnNodes = (ClassRef *) malloc(((size_t) nodeCount + 1) * sizeof(ClassRef));
    Assert(drawnNodes != NULL);
    drawnCount = 0;
    for (long i = 0; i < nodeCount; i++) {
        if (nodes[i].drawn) {
            drawnNodes[drawnCount].node = &nodes[i];
            drawnCount += 1;
        }
    }

    MarkBoxes(nodes, nodeCount, options);
    printf("digraph classes {\n");
    printf("  rankdir=LR;\n");
    printf("  ranksep=0.3;\n");
    printf("  nodesep=0.08;\n");
    printf("  node [shape=box, fontsize=11, height=0.25, margin=\"0.06,0.02\"];\n");
    if (options->bundles) {
        qsort(drawnNodes, (size_t) drawnCount, sizeof(ClassRef), CompareBundleThenName);
        clusterCount = 0;
        for (long i = 0; i < drawnCount; i++) {
            bool opens = drawnNodes[i].node->bundle != NULL &&
                         (i == 0 || !SameBundle(drawnNodes[i].node, drawnNodes[i - 1].node));
            bool closes = drawnNodes[i].node->bundle != NULL &&
                          (i + 1 == drawnCount || !SameBundle(drawnNodes[i].node, drawnNodes[i + 1].node));

            if (opens) {
                clusterCount += 1;
                printf("  subgraph cluster_%ld {\n", clusterCount);
                printf("    label=\"");
                PrintEscaped(drawnNodes[i].node->bundle, kForDotLabel);
                printf("\";\n");
            }
            PrintDrawnNode(nodes, drawnNodes[i].node, drawnNodes[i].node->bundle != NULL ? "    " : "  ");
            if (closes) {
                printf("  }\n");
            }
        }
    } else {
        for (long i = 0; i < drawnCount; i++) {
            PrintDrawnNode(nodes, drawnNodes[i].node, "  ");
        }
    }
    for (long i = 0; i < nodeCount; i++) {
        const ClassNode *thisNode = &nodes[i];

        if (!thisNode->drawn) {
            continue;
        }
        // Inside a box only its first class has an edge, the box's.
        if (thisNode->boxHead != kNoClass && thisNode->boxHead != i) {
            continue;
        }
        if (thisNode->super != kNoClass && nodes[thisNode->super].drawn) {
            printf("  ");
            PrintDotString(nodes[thisNode->super].name);
            printf(" -> ");
            PrintDotString(thisNode->name);
            if (thisNode->cycleTop != kNoClass) {
                printf(" [color=red];\n");
            } else if (thisNode->boxColumn > 0) {
                printf(" [minlen=%ld];\n", thisNode->boxColumn + 1);
            } else {
                printf(";\n");
            }
        }
    }
    for (long i = 0; i < missingCount; i++) {
        if (i == 0 || strcmp(missingTops[i - 1].node->superName, missingTops[i].node->superName) != 0) {
            printf("  ");
            PrintDotString(missingTops[i].node->superName);
            printf(" [label=\"");
            PrintEscaped(missingTops[i].node->superName, kForDotLabel);
            printf(missingTops[i].node->superUnknown ? "\\nunknown to the kernel\", style=dashed];\n"
                                                     : "\\nnot in the class table\", style=dashed];\n");
        }
        printf("  ");
        PrintDotString(missingTops[i].node->superName);
        printf(" -> ");
        PrintDotString(missingTops[i].node->name);
        printf(" [style=dashed];\n");
    }
    if (unknownCount > 0) {
        // The closing line of the text, as the graph's caption.
        printf("  label=\"");
        PrintUnknownCount(unknownCount);
        printf("\";\n");
    }
    printf("}\n");

    free(drawnNodes);
}

// Draws the whole table: the trees of the root classes, then, each under a
// heading that says why, those of the classes that no root class reaches.
void PrintWholeTable(ClassNode *nodes, long nodeCount, const TreeOptions *options, char *prefix, long *pending)
{
    ClassRef *unrooted;  // must free
    long unrootedCount;
    long missingCount;
    bool printedAny;

    unrooted = (ClassRef *) malloc(((size_t) nodeCount + 1) * sizeof(ClassRef));
    Assert(unrooted != NULL);
    unrootedCount = 0;
    printedAny = false;

    for (long i = 0; i < nodeCount; i++) {
        if (IsTreeTop(nodes, i) && (!options->liveOnly || nodes[i].live)) {
            if (nodes[i].superName == NULL) {
                if (options->dot) {
                    MarkTree(nodes, i, options, pending);
                } else {
                    DrawTree(nodes, i, options, prefix, pending);
                }
                printedAny = true;
            } else {
                unrooted[unrootedCount].node = &nodes[i];
                unrootedCount += 1;
            }
        }
    }

    qsort(unrooted, (size_t) unrootedCount, sizeof(ClassRef), CompareUnrootedTops);
    missingCount = 0;
    for (long i = 0; i < unrootedCount; i++) {
        long top = (long) (unrooted[i].node - nodes);

        if (unrooted[i].node->cycleTop == kNoClass) {
            missingCount += 1;
        }
        if (options->dot) {
            MarkTree(nodes, top, options, pending);
        } else {
            // Classes under the same missing superclass share one heading.
            if (i == 0 || unrooted[i].node->cycleTop != kNoClass ||
                strcmp(unrooted[i - 1].node->superName, unrooted[i].node->superName) != 0) {
                if (printedAny) {
                    printf("\n");
                }
                PrintUnrootedHeading(nodes, top);
            }
            DrawTree(nodes, top, options, prefix, pending);
            printedAny = true;
        }
    }
    if (options->dot) {
        // The missing superclasses' tops come first.
        PrintDot(nodes, nodeCount, unrooted, missingCount, options, CountUnknownClasses(nodes, nodeCount));
    } else {
        PrintUnknownCountLine(CountUnknownClasses(nodes, nodeCount), printedAny);
    }

    free(unrooted);
}

// Draws the tree under each named class, in the order given. Returns whether
// every name was a class of the table.
bool PrintNamedTrees(ClassNode *nodes, long nodeCount, int nameCount, char *const names[],
                     const TreeOptions *options, char *prefix, long *pending)
{
    bool allKnown;
    bool printedAny;

    allKnown = true;
    printedAny = false;
    for (int i = 0; i < nameCount; i++) {
        long top = FindClass(nodes, nodeCount, names[i]);

        // As the direct lookup answers: a class of the dictionary that the kernel
        // does not know is unknown too.
        if (top == kNoClass || !nodes[top].known) {
            fprintf(stderr, "Unknown class '%s'.\n", names[i]);
            allKnown = false;
        } else if (!options->liveOnly || nodes[top].live) {
            if (options->dot) {
                MarkTree(nodes, top, options, pending);
            } else {
                DrawTree(nodes, top, options, prefix, pending);
                printedAny = true;
            }
        }
    }
    if (options->dot) {
        // The classes that the kernel does not know are under no class that
        // it does: none of them is a named tree's own, for its caption.
        PrintDot(nodes, nodeCount, NULL, 0, options, 0);
    } else {
        PrintUnknownCountLine(CountUnknownClasses(nodes, nodeCount), printedAny);
    }
    return allKnown;
}

}  // namespace

int main(int argc, char *argv[])
{
    int retVal;
    int ch;
    bool usageError;
    HelpOrVersion helpOrVersion;
    TreeOptions options;
    kern_return_t err;
    CFDictionaryRef classDict;  // must release
    ClassNode *nodes;           // must free (FreeClassTable)
    long nodeCount;
    char *prefix;               // must free
    long *pending;              // must free

    options.liveOnly = false;
    options.bundles = false;
    options.dot = false;
    usageError = false;
    classDict = NULL;
    nodes = NULL;
    nodeCount = 0;
    prefix = NULL;
    pending = NULL;
    retVal = 0;

    helpOrVersion = FindHelpOrVersion(argc, argv);
    if (helpOrVersion == kNeitherHelpNorVersion) {
        do {
            // Any other long option is unknown: one line of its own, as the
            // C library's for an unknown option character.
            while (optind < argc && strncmp(argv[optind], "--", 2) == 0 && argv[optind][2] != '\0') {
                fprintf(stderr, "%s: unrecognized option '%s'\n", argv[0], argv[optind]);
                usageError = true;
                optind += 1;
            }
            ch = getopt(argc, argv, kOptionString);
            if (ch != -1) {
                switch (ch) {
                    case 'b':
                        options.bundles = true;
                        break;
                    case 'd':
                        options.dot = true;
                        break;
                    case 'l':
                        options.liveOnly = true;
                        break;
                    default:
                        usageError = true;
                        break;
                }
            }
        } while (ch != -1);
    }

    if (helpOrVersion == kHelpOption) {
        // Asked for, the usage is the output, and no error.
        PrintUsage(stdout, argv[0]);
    } else if (helpOrVersion == kVersionOption) {
        printf("ancestrix-tree %s\n", ANCESTRIX_VERSION);
    } else if (usageError) {
        PrintUsage(stderr, argv[0]);
        retVal = kExitUsage;
    } else if (IOObjectCopySuperclassForClass == NULL) {
        // The tree comes from each class's superclass; without the query there
        // is none to draw, and none is guessed.
        fprintf(stderr, "This system has no superclass query (IOObjectCopySuperclassForClass): "
                        "no class tree can be drawn.\n");
        retVal = kExitUsage;
    } else {
        err = CopyClassDictionary(&classDict);
        if (err == 0) {
            err = CopyClassTable(classDict, options.bundles, &nodes, &nodeCount);
        }
        if (err != 0) {
            fprintf(stderr, "Failed with error 0x%08x.\n", (unsigned int) (uint32_t) err);
            retVal = kExitUsage;
        }
    }

    if (nodes != NULL) {
        FindCycles(nodes, nodeCount);
        FindOwnCounts(nodes, nodeCount);
        MarkLiveClasses(nodes, nodeCount);
        // A column pair and a pending sibling for each level a tree can have.
        prefix = (char *) malloc((size_t) nodeCount * 2 + 2);
        Assert(prefix != NULL);
        pending = (long *) malloc(((size_t) nodeCount + 1) * sizeof(long));
        Assert(pending != NULL);
        if (optind == argc) {
            PrintWholeTable(nodes, nodeCount, &options, prefix, pending);
        } else if (!PrintNamedTrees(nodes, nodeCount, argc - optind, argv + optind, &options, prefix, pending)) {
            retVal = kExitUnknownClass;
        }
    }

    free(pending);
    free(prefix);
    if (nodes != NULL) {
        FreeClassTable(nodes, nodeCount);
    }
    if (classDict != NULL) {
        CFRelease(classDict);
    }

    // What could not be written is a failed run, whatever else happened.
    errno = 0;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        if (errno != 0) {
            fprintf(stderr, "Cannot write the standard output: %s.\n", strerror(errno));
        } else {
            fprintf(stderr, "Cannot write the standard output.\n");
        }
        retVal = kExitWriteFailed;
    }
    if (fflush(stderr) != 0 || ferror(stderr)) {
        retVal = kExitWriteFailed;
    }
    return retVal;
}
