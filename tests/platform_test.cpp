// Unit tests of the simulated platform: the contracts the tool relies on, and the
// strictness that makes a fault of the tool visible instead of hiding it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kernel/BootForTesting.h"
#include "Registry.h"
#include "values/SimInternal.h"
#include "Values.h"

namespace {

// A snapshot from its three parts, each the XML inside its dictionary.
std::string Snapshot(const std::string &classes, const std::string &registry, const std::string &faults = "") {
  // The three parts go in as they are, with nothing escaped, so a test can pass wrong types or
  // malformed elements and have them reach the reader. Classes stand before Registry and Registry
  // before Faults; a test that needs another order of the top-level keys builds its document with
  // Plist instead.
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n<key>Classes</key><dict>" + classes +
      "</dict>\n<key>Registry</key><dict>" + registry + "</dict>\n";
  // No faults means no Faults key at all, so every snapshot made without them also shows that the
  // key may be left out.
  if (!faults.empty()) xml += "<key>Faults</key><dict>" + faults + "</dict>\n";
  return xml + "</dict></plist>\n";
}

// TEXT, which is ASCII, in UTF-16 of either byte order, with its byte-order mark or without.
std::string Utf16Le(const std::string &text, bool mark) {
  // Neither byte of the mark is NUL, so the literal converts whole. The characters after it need
  // more care, since each ASCII character brings a NUL byte with it.
  std::string out = mark ? "\xff\xfe" : "";
  // The braces build a string of exactly two characters, low byte first: 'A' becomes 41 00.
  // Appending a C string here would stop at the NUL and lose the second byte.
  for (char c : text) out += std::string{c, '\0'};
  return out;
}
std::string Utf16Be(const std::string &text, bool mark) {
  std::string out = mark ? "\xfe\xff" : "";
  // High byte first this time, so 'A' becomes 00 41 and a document without its mark starts with a
  // NUL byte.
  for (char c : text) out += std::string{'\0', c};
  return out;
}

// Gives a key and its dictionary, ready to be joined to others inside Classes. Without SUPER the
// Superclass key is left out, not written empty, which is what makes the class a root class. The
// dictionary is closed here, so a class with more keys, such as BundleIdentifier, has to be
// written out by hand.
std::string Class(const std::string &name, const std::string &super = "") {
  std::string xml = "<key>" + name + "</key><dict>";
  if (!super.empty()) xml += "<key>Superclass</key><string>" + super + "</string>";
  return xml + "</dict>";
}

// The order of these six is part of the tests: the diagnostics are expected to list the classes in
// it. IOStorage and IOPCIDevice are both direct subclasses of IOService, so that a count can
// gather from two subclasses. Adding a class changes the expected key list, the class counts and
// the sizes such as [6] in the misuse messages.
const std::string kClasses = Class("OSObject") + Class("IORegistryEntry", "OSObject") +
                             Class("IOService", "IORegistryEntry") + Class("IOStorage", "IOService") +
                             Class("IOMedia", "IOStorage") + Class("IOPCIDevice", "IOService");

// An entry with a Tag property, so that the walk order can be read back.
std::string Entry(const std::string &cls, const std::string &tag, const std::string &children = "",
                  const std::string &extra = "") {
  // The result is the inside of an entry's dictionary, not the dictionary itself. The same text
  // therefore serves as the root, which Snapshot wraps, and as a child, which Child wraps, and a
  // test can still append further keys to it.
  std::string xml =
      "<key>IOObjectClass</key><string>" + cls + "</string><key>Tag</key><string>" + tag + "</string>" + extra;
  // Without children the key is absent rather than an empty array. Tests that append a children
  // key of their own rely on this, as a second one would be a duplicate key, and an empty array
  // would also add a level of nesting.
  if (!children.empty()) xml += "<key>IORegistryEntryChildren</key><array>" + children + "</array>";
  return xml;
}

// Wraps what Entry returns so that it can stand in a children array. Siblings are made by joining
// several results, and their order in the string is the order the iterator is expected to follow.
std::string Child(const std::string &entryXml) { return "<dict>" + entryXml + "</dict>"; }

// root -> a (-> a1, a2 (-> a2x)), b
const std::string kTree = Entry(
    "IORegistryEntry", "root",
    Child(Entry("IOService", "a",
                Child(Entry("IOPCIDevice", "a1")) + Child(Entry("IOStorage", "a2", Child(Entry("IOMedia", "a2x")))))) +
        Child(Entry("IOMedia", "b")));

// Kernel and values belong to the process, not to the fixture, so the fixture has no state of its
// own. It boots on request, as many tests must first choose their snapshot and some need no kernel
// at all.
class Platform : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so handles and values that a test leaves held do not show
  // in the next test's LiveReferences and LiveValues.
  void TearDown() override {
    sim::ShutdownKernelForTesting();
    sim::ResetValuesForTesting();
  }
  // May be called several times in one test: each boot replaces the kernel before it and drops the
  // handles still held. ASSERT_TRUE leaves only this helper when a boot fails, so the calling test
  // goes on to its next statement with the failure recorded.
  void Boot(const std::string &xml) {
    std::string error;
    ASSERT_TRUE(sim::BootFromMemory(xml.data(), xml.size(), &error)) << error;
  }
};

std::string Text(CFStringRef str) {
  // Room for 255 bytes and the terminator, well above the 127 bytes a class name may have. A
  // longer string makes the expectation fail. The string stays the caller's to release.
  char buffer[256];
  EXPECT_TRUE(CFStringGetCString(str, buffer, sizeof buffer, kCFStringEncodingUTF8));
  return buffer;
}

std::string Tag(io_object_t entry) {
  // A created property belongs to the caller, so its text is copied into a std::string before the
  // release. An entry without a Tag gives "(none)", which no test uses as a tag, so a missing
  // property shows in the compared list instead of ending the walk.
  CFTypeRef tag = IORegistryEntryCreateCFProperty(entry, CFSTR("Tag"), kCFAllocatorDefault, 0);
  if (tag == nullptr) return "(none)";
  std::string text = Text(static_cast<CFStringRef>(tag));
  CFRelease(tag);
  return text;
}

// The tags of every entry an iterator delivers; releases all it gets.
std::vector<std::string> Walk(IOOptionBits options) {
  // Starts as MACH_PORT_NULL so that a failed create leaves a recognisable value, not an undefined
  // one, for the calls below.
  io_iterator_t iter = MACH_PORT_NULL;
  EXPECT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, options, &iter), 0);
  std::vector<std::string> tags;
  // Each entry is released before the next is asked for, so at most one entry and the iterator are
  // held at a time. Callers can then expect LiveReferences to be 0 after a walk.
  for (io_object_t e = IOIteratorNext(iter); e != MACH_PORT_NULL; e = IOIteratorNext(iter)) {
    tags.push_back(Tag(e));
    EXPECT_EQ(IOObjectRelease(e), 0);
  }
  // One call more after the end: the iterator must answer MACH_PORT_NULL again, not start over or
  // fail.
  EXPECT_EQ(IOIteratorNext(iter), MACH_PORT_NULL) << "an ended iterator stays ended";
  EXPECT_EQ(IOObjectRelease(iter), 0);
  return tags;
}

// ---- Strings ----

struct Utf8Case {
  const char *name;
  const char *bytes;
  // Counts UTF-16 units, not characters: U+1F600 takes a surrogate pair and so counts 2, though it
  // is one character of four bytes.
  CFIndex utf16Length;  // -1: ill-formed, no string is made
  // The bytes without the terminator. In the ill-formed rows it is 0 and is not read, because the
  // test goes to the next case once it has seen that no string was made.
  size_t utf8Bytes;
};

// The rows come in pairs around each limit of UTF-8. C2 80 is U+0080, the lowest scalar that needs
// two bytes, and C1 BF would be U+007F in two bytes, which is overlong. ED 9F BF is U+D7FF, just
// below the surrogates, and ED A0 80 would be U+D800. F4 8F BF BF is U+10FFFF, and F4 90 80 80
// lies one past it.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", 0, 0},
    {"ascii", "IOService", 9, 9},
    {"two-byte", "Caf\xc3\xa9", 4, 5},
    {"three-byte", "\xe2\x82\xac", 1, 3},
    {"surrogate pair", "\xf0\x9f\x98\x80", 2, 4},
    {"highest scalar", "\xf4\x8f\xbf\xbf", 2, 4},
    {"lowest two-byte", "\xc2\x80", 1, 2},
    {"lowest three-byte", "\xe0\xa0\x80", 1, 3},
    {"lowest four-byte", "\xf0\x90\x80\x80", 2, 4},
    {"below the surrogates", "\xed\x9f\xbf", 1, 3},
    {"above the surrogates", "\xee\x80\x80", 1, 3},
    {"stray continuation", "a\x80", -1, 0},
    {"truncated two-byte", "a\xc3", -1, 0},
    {"truncated four-byte", "\xf0\x9f\x98", -1, 0},
    {"lead byte for a continuation", "\xc3\xc3", -1, 0},
    {"overlong slash", "\xc0\xaf", -1, 0},
    {"overlong two-byte U+007F", "\xc1\xbf", -1, 0},
    {"overlong three-byte", "\xe0\x80\xaf", -1, 0},
    {"overlong three-byte U+07FF", "\xe0\x9f\xbf", -1, 0},
    {"overlong four-byte", "\xf0\x80\x80\xaf", -1, 0},
    {"overlong four-byte U+FFFF", "\xf0\x8f\xbf\xbf", -1, 0},
    {"encoded surrogate", "\xed\xa0\x80", -1, 0},
    {"last encoded surrogate", "\xed\xbf\xbf", -1, 0},
    {"past U+10FFFF", "\xf4\x90\x80\x80", -1, 0},
    {"invalid lead", "\xff", -1, 0},
};

// Takes every row through creation, the length, the maximum size and the way back to bytes. The
// buffer is sized from the maximum alone, as a caller would do who does not know the real size.
TEST_F(Platform, StringsAreMadeFromStrictUtf8AndCountedInUtf16Units) {
  for (const Utf8Case &c : kUtf8Cases) {
    SCOPED_TRACE(c.name);
    CFStringRef str = CFStringCreateWithCString(kCFAllocatorDefault, c.bytes, kCFStringEncodingUTF8);
    if (c.utf16Length < 0) {
      EXPECT_EQ(str, nullptr);
      // No string was made, so there is nothing to release; CFRelease of NULL would end the
      // process.
      continue;
    }
    ASSERT_NE(str, nullptr);
    EXPECT_EQ(CFStringGetLength(str), c.utf16Length);
    // For "Café" the length is 4 units, so the maximum is 12 bytes, while the text takes 5. The
    // maximum may be generous but must not fall short: the euro sign is 1 unit and needs all 3
    // bytes.
    CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(str), kCFStringEncodingUTF8);
    EXPECT_GE(static_cast<size_t>(max), c.utf8Bytes) << "the maximum must cover the real size";
    // The maximum does not include the terminator, hence the extra byte, here and in the size
    // passed to CFStringGetCString.
    std::vector<char> buffer(static_cast<size_t>(max) + 1);
    ASSERT_TRUE(CFStringGetCString(str, buffer.data(), max + 1, kCFStringEncodingUTF8));
    EXPECT_EQ(std::string(buffer.data()), std::string(c.bytes));
    CFRelease(str);
  }
  // One check for the whole table: a string leaked by a well-formed row, or a reference counted
  // for a refused one, would show here.
  EXPECT_EQ(sim::LiveReferences(), 0);
}

TEST_F(Platform, MaximumSizeIsThreeBytesPerUnitAndRefusesOverflow) {
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(0, kCFStringEncodingUTF8), 0);
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(5, kCFStringEncodingUTF8), 15);
  // 0x7fffffff / 3 is 715827882, and three times that is 2147483646, the largest multiple of 3
  // that fits in 31 bits. One unit more would need 2147483649 bytes, so the answer is kCFNotFound.
  // The limit is the 32-bit one even where CFIndex is wider.
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(0x7fffffff / 3, kCFStringEncodingUTF8), 0x7fffffff / 3 * 3);
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(0x7fffffff / 3 + 1, kCFStringEncodingUTF8), kCFNotFound);
}

// The text takes 5 bytes, so 5 is the size to watch: the characters fit but the terminator does
// not, and the call must fail. 6 is the first size that works. Sizes of 0 and below are answered
// with a failure, not treated as a misuse.
TEST_F(Platform, GetCStringNeedsRoomForTheTerminatorAndNeverWritesPastTheSize) {
  CFStringRef str = CFStringCreateWithCString(kCFAllocatorDefault, "Caf\xc3\xa9", kCFStringEncodingUTF8);  // 5 bytes
  struct {
    CFIndex size;
    bool fits;
  } cases[] = {{-1, false}, {0, false}, {1, false}, {5, false}, {6, true}, {7, true}};
  for (auto c : cases) {
    SCOPED_TRACE(c.size);
    char buffer[16];
    // Fills the buffer with a byte that the text does not contain, so any write past the given
    // size can be told afterwards.
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(CFStringGetCString(str, buffer, c.size, kCFStringEncodingUTF8) != 0, c.fits);
    // Checks from the first byte outside the given size. With size 5 that is bytes 5 to 15; with
    // -1 or 0 it is the whole buffer. Bytes inside the size are left unchecked when the call
    // fails, since their content is not part of the contract.
    for (size_t i = c.size < 0 ? 0 : static_cast<size_t>(c.size); i < sizeof buffer; i++) {
      ASSERT_EQ(buffer[i], '#') << "byte " << i;
    }
    if (c.fits) {
      EXPECT_STREQ(buffer, "Caf\xc3\xa9");
    }
  }
  CFRelease(str);
}

// CFSTR gives the same pointer for the same text, and neither use of it counts as a live
// reference. Tests can therefore pass CFSTR keys freely and still expect a count of 0 at the end.
TEST_F(Platform, ConstantStringsAreSharedAndNotCounted) {
  CFStringRef a = CFSTR("Classes");
  CFStringRef b = CFSTR("Classes");
  EXPECT_EQ(a, b);
  EXPECT_EQ(CFGetTypeID(a), CFStringGetTypeID());
  EXPECT_EQ(sim::LiveReferences(), 0);
  // The release is allowed only because of the retain before it. Releasing a constant that was not
  // retained ends the process, as the misuse test shows.
  CFRetain(a);
  CFRelease(a);
  EXPECT_EQ(sim::LiveReferences(), 0) << "a retain and a release of a constant balance";
  EXPECT_EQ(Text(a), "Classes");
}

// ---- Misuse ends the process, naming the operation ----

using DeathTest = Platform;

// The alias gives these tests the same fixture under a suite name that ends in DeathTest, which
// googletest runs before other suites. Each statement runs in a child process, so its misuse
// leaves the values of the parent untouched.
TEST_F(DeathTest, MisuseOfValuesEndsTheProcess) {
  // EXPECT_EXIT with KilledBySignal also pins down how the process ends, by SIGABRT; EXPECT_DEATH
  // further down asks only that it dies with a matching message. The ^ demands that the message
  // opens the line.
  EXPECT_EXIT(CFRelease(nullptr), ::testing::KilledBySignal(SIGABRT), "^simulated platform: CFRelease: NULL value\n");
  // The first release takes the only reference, so the second touches a value that is already
  // gone. The serial number in the message is matched as a pattern, as its value is of no interest
  // here.
  EXPECT_DEATH(
      {
        CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "x", kCFStringEncodingUTF8);
        CFRelease(s);
        CFRelease(s);
      },
      "CFRelease: CFString#[0-9]+ used after its last release");
  // The string has two references after the retain, and both releases are in order. It is the read
  // after them that must be caught, which shows that the check covers queries as well as releases.
  EXPECT_DEATH(
      {
        CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "x", kCFStringEncodingUTF8);
        CFRetain(s);
        CFRelease(s);
        CFRelease(s);
        CFStringGetLength(s);
      },
      "CFStringGetLength: CFString#[0-9]+ used after its last release");
  // A constant belongs to the platform, so a release without a retain takes a reference the caller
  // does not have. The message carries the text of the string, which makes the culprit easy to
  // find.
  EXPECT_DEATH(CFRelease(CFSTR("IOKitDiagnostics")), "CFRelease: CFString#[0-9]+\"IOKitDiagnostics\" released more");
  // The address is readable memory but was not made by the platform, and the message gives the
  // pointer because there is no value to describe.
  EXPECT_DEATH(
      {
        int notAValue = 0;
        CFGetTypeID(&notAValue);
      },
      "CFGetTypeID: 0x[0-9a-f]+ is not a value of this platform");
  // An encoding other than UTF-8 is a misuse and ends the process, unlike ill-formed bytes, for
  // which the same function returns NULL.
  EXPECT_DEATH(CFStringCreateWithCString(kCFAllocatorDefault, "x", 0x0600), "CFStringCreateWithCString: encoding");
}

TEST_F(DeathTest, ReleasingABorrowedValueEndsTheProcess) {
  // Booted in the parent; the child processes below start from this kernel, and their releases do
  // not reach it.
  Boot(Snapshot(kClasses, kTree));
  // CFDictionaryGetValue lends the inner dictionary, and its reference belongs to the diagnostics.
  // Releasing it is reported at once, with the [6] telling its size, one key for each of the six
  // classes.
  EXPECT_DEATH(
      {
        io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
        auto diag = static_cast<CFDictionaryRef>(
            IORegistryEntryCreateCFProperty(root, CFSTR("IOKitDiagnostics"), kCFAllocatorDefault, 0));
        CFRelease(CFDictionaryGetValue(diag, CFSTR("Classes")));
      },
      "CFRelease: CFDictionary#[0-9]+\\[6\\] released more often than it was created, copied or retained");
  // A borrowed value dies with its container.
  EXPECT_DEATH(
      {
        io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
        auto diag = static_cast<CFDictionaryRef>(
            IORegistryEntryCreateCFProperty(root, CFSTR("IOKitDiagnostics"), kCFAllocatorDefault, 0));
        auto classes = static_cast<CFDictionaryRef>(CFDictionaryGetValue(diag, CFSTR("Classes")));
        CFRelease(diag);
        CFDictionaryGetCount(classes);
      },
      "CFDictionaryGetCount: CFDictionary#[0-9]+ used after its last release");
}

// Using a dead or wrong handle ends the process, whereas releasing one only returns an error,
// which the next test covers. The three kinds of wrong handle have messages of their own: released
// before, live but of the wrong kind, and not a handle at all.
TEST_F(DeathTest, MisuseOfHandlesEndsTheProcess) {
  Boot(Snapshot(kClasses, kTree));
  EXPECT_DEATH(
      {
        io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
        IOObjectRelease(root);
        io_name_t name;
        IOObjectGetClass(root, name);
      },
      "IOObjectGetClass: handle 0x[0-9a-f]+ used after its release");
  EXPECT_DEATH(IOIteratorNext(IORegistryGetRootEntry(kIOMasterPortDefault)),
               "IOIteratorNext: handle .* is not an iterator");
  // A number that was not given out as a handle is told apart from a handle that was released, so
  // the message points at the right kind of mistake.
  EXPECT_DEATH(IOObjectConformsTo(0x7777, "IOService"), "IOObjectConformsTo: 0x7777 is not a handle");
  // 1234 is 0x4d2. The port is checked before any handle is made, and MACH_PORT_NULL is the only
  // one accepted.
  EXPECT_DEATH(IORegistryGetRootEntry(1234), "IORegistryGetRootEntry: 0x4d2 is not the default port, MACH_PORT_NULL");
}

TEST_F(Platform, ReleasingAHandleThatIsNotLiveFails) {
  Boot(Snapshot(kClasses, kTree));
  io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
  // A root entry counts as a reference like any other handle, so the caller must release it.
  EXPECT_EQ(sim::LiveReferences(), 1);
  EXPECT_EQ(IOObjectRelease(root), 0);
  // The second release reports an error and does not end the process, and the final count shows
  // that it does not take the number of live references below 0.
  EXPECT_NE(IOObjectRelease(root), 0);
  EXPECT_NE(IOObjectRelease(MACH_PORT_NULL), 0);
  EXPECT_NE(IOObjectRelease(0x5555), 0);
  EXPECT_EQ(sim::LiveReferences(), 0);
}

TEST_F(Platform, ManyHandlesHeldAtOnceStayDistinctAndReleaseInAnyOrder) {
  std::string children;
  // Classes alternate between IOMedia for odd and IOPCIDevice for even numbers, so neighbouring
  // handles stand for entries of different classes.
  for (int i = 0; i < 300; i++) children += Child(Entry(i % 2 ? "IOMedia" : "IOPCIDevice", std::to_string(i)));
  Boot(Snapshot(kClasses, Entry("IORegistryEntry", "root", children)));
  io_iterator_t iter = MACH_PORT_NULL;
  // Option 1 is the recursive walk. The root has 300 direct children and no deeper entries, so
  // exactly these are delivered.
  ASSERT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, 1, &iter), 0);
  std::vector<io_object_t> held;
  for (io_object_t e = IOIteratorNext(iter); e != MACH_PORT_NULL; e = IOIteratorNext(iter)) held.push_back(e);
  ASSERT_EQ(held.size(), 300u);
  // The 300 entries and the iterator itself, which is a handle too.
  EXPECT_EQ(sim::LiveReferences(), 301);
  // Release every third one first, then the rest from the back, checking the
  // survivors after each pass.
  std::vector<io_object_t> order;
  // Takes the places 0, 3, and so on up to 297, which is 100 handles scattered over the whole
  // range.
  for (size_t i = 0; i < held.size(); i += 3) order.push_back(held[i]);
  // The test and the decrement are one step because the index is unsigned: it runs from 299 down
  // to 0 and stops without wrapping. Places divisible by 3 are already in the list, so 200 more
  // are added.
  for (size_t i = held.size(); i-- > 0;) {
    if (i % 3 != 0) order.push_back(held[i]);
  }
  for (size_t n = 0; n < order.size(); n++) {
    ASSERT_EQ(IOObjectRelease(order[n]), 0) << n;
    // Repeats the release while other handles are still live, so a dead handle must not be taken
    // for one of its neighbours.
    ASSERT_NE(IOObjectRelease(order[n]), 0) << "released twice: " << n;
    // At 99 the last of the scattered hundred has just been released. The 200 handles that follow
    // in the list must all still resolve, though gaps now lie between them.
    if (n == 99) {
      for (size_t i = 100; i < order.size(); i++) {
        io_name_t name;
        ASSERT_EQ(IOObjectGetClass(order[i], name), 0) << "a live handle was lost: " << i;
      }
    }
  }
  EXPECT_EQ(IOObjectRelease(iter), 0);
  EXPECT_EQ(sim::LiveReferences(), 0);
}

// ---- Dictionaries and the registry ----

TEST_F(Platform, DiagnosticsListEveryClassInTableOrderWithTheKernelsCounts) {
  // The diagnostics are not written in this snapshot; the kernel builds them from the class table
  // and the registry tree when the property is asked for.
  Boot(Snapshot(kClasses, kTree));
  io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
  auto diag = static_cast<CFDictionaryRef>(
      IORegistryEntryCreateCFProperty(root, CFSTR("IOKitDiagnostics"), kCFAllocatorDefault, 0));
  ASSERT_NE(diag, nullptr);
  // Borrowed from the diagnostics, so only diag is released at the end; from then on neither this
  // dictionary nor its numbers may be used.
  auto classes = static_cast<CFDictionaryRef>(CFDictionaryGetValue(diag, CFSTR("Classes")));
  ASSERT_NE(classes, nullptr);
  std::vector<std::string> keys;
  // The callback is a plain C function, so the lambda captures nothing and reaches the vector
  // through the context pointer. The keys are copied as text because they are only lent for the
  // walk.
  CFDictionaryApplyFunction(
      classes,
      [](const void *key, const void *, void *context) {
        static_cast<std::vector<std::string> *>(context)->push_back(Text(static_cast<CFStringRef>(key)));
      },
      &keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"OSObject", "IORegistryEntry", "IOService", "IOStorage", "IOMedia",
                                            "IOPCIDevice"}));
  // As a real kernel counts: each class's own entries in the plane, the root
  // included, and one for each direct subclass whose count is not 0. Own
  // entries: IORegistryEntry 1, IOService 1, IOStorage 1, IOMedia 2,
  // IOPCIDevice 1, none of OSObject.
  const std::pair<const char *, int64_t> counts[] = {{"OSObject", 1},  {"IORegistryEntry", 2}, {"IOService", 3},
                                                     {"IOStorage", 2}, {"IOMedia", 2},         {"IOPCIDevice", 1}};
  // Traced from the bottom: IOMedia has 2 entries. IOStorage has 1 and its subclass IOMedia adds
  // 1, which makes 2, not 3, since a subclass adds 1 whatever its count. IOService has 1 and gains
  // 1 each from IOStorage and IOPCIDevice, giving 3. IORegistryEntry has the root and gains 1,
  // giving 2, and OSObject has no entry and gains 1.
  for (const auto &[name, count] : counts) {
    SCOPED_TRACE(name);
    CFStringRef key = CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8);
    auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(classes, key));
    // The key is needed only for the lookup. The number belongs to the dictionary, so it stays
    // valid after this release.
    CFRelease(key);
    ASSERT_NE(number, nullptr);
    ASSERT_EQ(CFGetTypeID(number), CFNumberGetTypeID());
    // Starts as true so that the later check proves IntegerValue sets it and did not just leave it
    // alone.
    bool isUnsigned = true;
    EXPECT_EQ(sim::IntegerValue(number, &isUnsigned, "test"), count);
    EXPECT_FALSE(isUnsigned);
  }
  // An absent key gives NULL and is not a misuse, so callers can probe for a class name.
  EXPECT_EQ(CFDictionaryGetValue(classes, CFSTR("IONothing")), nullptr);
  CFRelease(diag);
  EXPECT_EQ(IOObjectRelease(root), 0);
  EXPECT_EQ(sim::LiveReferences(), 0);
  // LiveValues counts constants, which LiveReferences leaves out. The three are
  // "IOKitDiagnostics", "Classes" and "IONothing"; another CFSTR in this test would change the
  // number.
  EXPECT_EQ(sim::LiveValues(), 3) << "only the three constant strings remain";
}

TEST_F(Platform, RecursiveIterationIsDepthFirstInSnapshotOrderWithoutTheRoot) {
  Boot(Snapshot(kClasses, kTree));
  // An entry comes before its children, and a whole subtree before the next sibling: a2x follows
  // a2 before b is reached. The root is left out, so code that needs it has to ask for it
  // separately.
  EXPECT_EQ(Walk(kIORegistryIterateRecursively), (std::vector<std::string>{"a", "a1", "a2", "a2x", "b"}));
  // Without the recursive option only the root's direct children are delivered.
  EXPECT_EQ(Walk(0), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sim::LiveReferences(), 0);
}

// Another plane and an option bit other than recursion are both bad arguments. They are answered
// with a status, so a caller sees an error and not the end of the process.
TEST_F(Platform, IteratorsExistOnlyForTheServicePlane) {
  Boot(Snapshot(kClasses, kTree));
  io_iterator_t iter = MACH_PORT_NULL;
  // The status is a signed type, and this value has its top bit set, so it is cast to unsigned to
  // compare with the constant as it is usually written.
  EXPECT_EQ(static_cast<uint32_t>(IORegistryCreateIterator(kIOMasterPortDefault, "IODeviceTree", 1, &iter)),
            0xe00002c2u);
  EXPECT_EQ(static_cast<uint32_t>(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, 2, &iter)),
            0xe00002c2u);
  // A refused call leaves the iterator variable as it was, and the count of 0 below shows that no
  // hidden handle was made.
  EXPECT_EQ(iter, MACH_PORT_NULL);
  EXPECT_EQ(sim::LiveReferences(), 0);
}

TEST_F(Platform, EntriesReportTheirOwnClassAndConformFromTheClassTable) {
  Boot(Snapshot(kClasses, kTree));
  io_iterator_t iter = MACH_PORT_NULL;
  ASSERT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, kIORegistryIterateRecursively, &iter), 0);
  // Relies on the order of the recursive walk: a is an IOService, a1 an IOPCIDevice and a2 an
  // IOStorage. The fourth and fifth entries are not fetched, so the iterator is released before
  // its end.
  io_object_t a = IOIteratorNext(iter);
  io_object_t a1 = IOIteratorNext(iter);
  io_object_t a2 = IOIteratorNext(iter);
  io_name_t name;
  // The class reported is the entry's own, not a superclass it also conforms to.
  ASSERT_EQ(IOObjectGetClass(a2, name), 0);
  EXPECT_STREQ(name, "IOStorage");
  struct {
    io_object_t object;
    const char *cls;
    bool conforms;
  } cases[] = {
      {a2, "IOStorage", true},      {a2, "IOService", true},   {a2, "OSObject", true},   {a2, "IOMedia", false},
      {a2, "iostorage", false},     {a2, "IONothing", false},  {a1, "IOStorage", false}, {a, "IOService", true},
      {a, "IORegistryEntry", true}, {a1, "IOPCIDevice", true},
  };
  // Conformance runs upwards only: a2, an IOStorage, is an IOService and an OSObject but not an
  // IOMedia, which is its subclass. Names are compared with their case, and a class that the table
  // lacks gives false and no error.
  for (auto c : cases) EXPECT_EQ(IOObjectConformsTo(c.object, c.cls) != 0, c.conforms) << c.cls;
  for (io_object_t o : {a, a1, a2, iter}) EXPECT_EQ(IOObjectRelease(o), 0);
}

// What the two class queries answer for one class name.
struct ClassAnswers {
  // The name asked for, which need not be in the table: unknown, misspelt and empty names are rows
  // too.
  const char *cls;
  const char *bundle;  // NULL: unknown class
  const char *super;   // NULL: root class or unknown
};

// Asks both queries for one name, so each case also checks that they agree on whether the class is
// known. A NULL superclass alone does not tell, since a root class has none either; the bundle is
// what separates the two.
void ExpectClassAnswers(const ClassAnswers &c) {
  SCOPED_TRACE(c.cls);
  CFStringRef cls = CFStringCreateWithCString(kCFAllocatorDefault, c.cls, kCFStringEncodingUTF8);
  // Both queries return copies that belong to the caller, even for a class that shares its bundle
  // with others.
  CFStringRef bundle = IOObjectCopyBundleIdentifierForClass(cls);
  CFStringRef super = IOObjectCopySuperclassForClass(cls);
  // NULL is turned into the text "(null)" on both sides, so that an unexpected NULL shows as a
  // readable difference and is not passed to Text.
  EXPECT_EQ(bundle == nullptr ? "(null)" : Text(bundle), c.bundle == nullptr ? "(null)" : c.bundle);
  EXPECT_EQ(super == nullptr ? "(null)" : Text(super), c.super == nullptr ? "(null)" : c.super);
  // The key is released along with the answers. NULL answers are skipped, because releasing NULL
  // ends the process.
  for (CFStringRef s : {cls, bundle, super}) {
    if (s != nullptr) CFRelease(s);
  }
}

// IOMediaX brings a bundle of its own, while a class without the key is answered with
// "__kernel__". "iomedia" shows that case matters, and the empty name is an unknown class and no
// misuse.
TEST_F(Platform, ClassQueriesAnswerFromTheTable) {
  Boot(Snapshot(kClasses + "<key>IOMediaX</key><dict><key>Superclass</key><string>IOMedia</string>"
                           "<key>BundleIdentifier</key><string>sim.test.Media</string></dict>",
                kTree));
  ClassAnswers cases[] = {{"IOMediaX", "sim.test.Media", "IOMedia"},
               {"IOMedia", "__kernel__", "IOStorage"},
               {"OSObject", "__kernel__", nullptr},
               {"iomedia", nullptr, nullptr},
               {"", nullptr, nullptr}};
  for (auto c : cases) ExpectClassAnswers(c);
  EXPECT_EQ(sim::LiveReferences(), 0);
}

// Unknown false says what a class without the key says: before or after its
// Superclass and BundleIdentifier, the class is known and answered for.
TEST_F(Platform, AClassMarkedNotUnknownIsAKnownClass) {
  // A has Unknown after its Superclass, and B has it before both other keys, so neither order may
  // turn the false into a refusal. A also serves as the superclass of B.
  Boot(Snapshot(kClasses + "<key>A</key><dict><key>Superclass</key><string>IOMedia</string><key>Unknown</key><false/>"
                           "</dict><key>B</key><dict><key>Unknown</key><false/><key>Superclass</key><string>A</string>"
                           "<key>BundleIdentifier</key><string>sim.test.B</string></dict>",
                kTree));
  ClassAnswers cases[] = {{"A", "__kernel__", "IOMedia"}, {"B", "sim.test.B", "A"}};
  for (auto c : cases) ExpectClassAnswers(c);
  EXPECT_EQ(sim::LiveReferences(), 0);
}

// A class that the snapshot names without knowing its superclass (Unknown) is
// answered for as one the kernel does not know, but its entries are served and
// counted; an empty BundleIdentifier is served as given; SuperclassSource is
// read and ignored.
TEST_F(Platform, UnknownClassesAreServedAsClassesTheKernelDoesNotKnow) {
  // The four added classes differ in one point each: U has no known superclass, B descends from U,
  // E has an empty bundle, and F says outright that it is not unknown. SuperclassSource takes two
  // different texts, neither of which shows in any answer.
  const std::string classes =
      kClasses + "<key>U</key><dict><key>Unknown</key><true/></dict>" +
      "<key>B</key><dict><key>Superclass</key><string>U</string><key>SuperclassSource</key><string>dump</string>"
      "</dict><key>E</key><dict><key>BundleIdentifier</key><string></string><key>Superclass</key>"
      "<string>IOService</string></dict><key>F</key><dict><key>Unknown</key><false/><key>Superclass</key>"
      "<string>IOService</string><key>SuperclassSource</key><string>classes x.txt</string></dict>";
  // Only U and B get an entry each, so that conformance and counts can be checked for the unknown
  // class and for a class below it.
  Boot(Snapshot(classes, Entry("IORegistryEntry", "root", Child(Entry("U", "u")) + Child(Entry("B", "b")))));
  ClassAnswers cases[] = {{"U", nullptr, nullptr},
               {"B", "__kernel__", "U"},
               {"E", "", "IOService"},
               {"F", "__kernel__", "IOService"}};
  for (auto c : cases) ExpectClassAnswers(c);
  io_iterator_t iter = MACH_PORT_NULL;
  ASSERT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, kIORegistryIterateRecursively, &iter), 0);
  io_object_t u = IOIteratorNext(iter);
  io_object_t b = IOIteratorNext(iter);
  io_name_t name;
  // The entry still reports its class by name. It is the class queries that do not know U, not the
  // registry.
  ASSERT_EQ(IOObjectGetClass(u, name), 0);
  EXPECT_STREQ(name, "U");
  struct {
    io_object_t object;
    const char *cls;
    bool conforms;
  } conformance[] = {{u, "U", true},         {u, "OSObject", false}, {u, "IOService", false}, {u, "B", false},
                     {b, "B", true},         {b, "U", true},         {b, "OSObject", false},  {b, "IORegistryEntry", false}};
  // B's chain ends at U, so it conforms to B and U but to nothing above, not even OSObject.
  // Nothing is assumed about the part of the chain that the snapshot does not give.
  for (auto c : conformance) EXPECT_EQ(IOObjectConformsTo(c.object, c.cls) != 0, c.conforms) << c.cls;
  for (io_object_t o : {u, b, iter}) EXPECT_EQ(IOObjectRelease(o), 0);

  io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
  auto diag = static_cast<CFDictionaryRef>(
      IORegistryEntryCreateCFProperty(root, CFSTR("IOKitDiagnostics"), kCFAllocatorDefault, 0));
  ASSERT_NE(diag, nullptr);
  auto counts = static_cast<CFDictionaryRef>(CFDictionaryGetValue(diag, CFSTR("Classes")));
  ASSERT_NE(counts, nullptr);
  // The six classes of the common table and the four added here. U is listed too, although the
  // class queries answer NULL for it.
  EXPECT_EQ(CFDictionaryGetCount(counts), 10);
  auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(counts, CFSTR("U")));
  ASSERT_NE(number, nullptr);
  bool isUnsigned = true;
  EXPECT_EQ(sim::IntegerValue(number, &isUnsigned, "test"), 2)
      << "the Unknown class's entry is counted, and B, its subclass with an entry, as the kernel counts";
  CFRelease(diag);
  EXPECT_EQ(IOObjectRelease(root), 0);
  EXPECT_EQ(sim::LiveReferences(), 0);
}

TEST_F(Platform, PropertiesAreServedAsNewValuesButNotTheStructuralKeys) {
  // The array holds one of each scalar kind at least. The two integers need different
  // representations, one negative and one above the signed 64-bit range, and the three data
  // elements have none, two and one padding characters.
  Boot(Snapshot(kClasses, Entry("IORegistryEntry", "root", "",
                                "<key>Numbers</key><array><integer>-5</integer><integer>18446744073709551615</integer>"
                                "<real>2.5</real><true/><data>AAEC</data><date>2026-01-02T03:04:05Z</date>"
                                "<data>AA==</data><data>AAA=</data></array>"
                                "<key>IORegistryEntryName</key><string>Root</string><key>Faults</key><dict/>"
                                "<key>IORegistryEntryOtherParents</key><string>0 Registry</string>")));
  io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
  auto numbers = static_cast<CFArrayRef>(IORegistryEntryCreateCFProperty(root, CFSTR("Numbers"), nullptr, 0));
  ASSERT_NE(numbers, nullptr);
  EXPECT_EQ(CFGetTypeID(numbers), CFArrayGetTypeID());
  ASSERT_EQ(CFArrayGetCount(numbers), 8);
  CFTypeID expected[] = {CFNumberGetTypeID(), CFNumberGetTypeID(), CFNumberGetTypeID(), CFBooleanGetTypeID(),
                         CFDataGetTypeID(),   CFDateGetTypeID(),   CFDataGetTypeID(),   CFDataGetTypeID()};
  // Both integers and the real share the number type, while the boolean has one of its own. The
  // elements are borrowed from the array and are not released.
  for (CFIndex i = 0; i < 8; i++) EXPECT_EQ(CFGetTypeID(CFArrayGetValueAtIndex(numbers, i)), expected[i]);
  auto again = IORegistryEntryCreateCFProperty(root, CFSTR("Numbers"), nullptr, 0);
  // Both values are alive at once, so different pointers mean different values, and each needs its
  // own release.
  EXPECT_NE(again, static_cast<CFTypeRef>(numbers)) << "each call creates a value of its own";
  // The structural keys shape the tree and the faults and give NULL here like the key "Missing",
  // which is not in the snapshot. A caller cannot tell the two cases apart.
  for (const char *hidden : {"IOObjectClass", "IORegistryEntryName", "Faults", "IORegistryEntryChildren",
                             "IORegistryEntryOtherParents", "Missing"}) {
    CFStringRef key = CFStringCreateWithCString(nullptr, hidden, kCFStringEncodingUTF8);
    EXPECT_EQ(IORegistryEntryCreateCFProperty(root, key, nullptr, 0), nullptr) << hidden;
    CFRelease(key);
  }
  CFRelease(numbers);
  CFRelease(again);
  IOObjectRelease(root);
  EXPECT_EQ(sim::LiveReferences(), 0);
}

// The call log describes a number with its value. Reals are whatever strtod reads
// in full, so nan, infinities and hexadecimal reals are numbers too.
TEST_F(Platform, NumbersAreDescribedWithTheirValue) {
  // The signed and the unsigned 64-bit limits are both here, so neither may pass through a type
  // that cannot hold it. The reals need enough digits to tell 0.30000000000000004 from 0.3, yet
  // 0.1 must stay short. 1e999 is too large for a double and becomes infinity.
  const struct {
    const char *xml;
    const char *shown;
  } cases[] = {
      {"<integer>3</integer>", "=3"},
      {"<integer>-5</integer>", "=-5"},
      {"<integer>-9223372036854775808</integer>", "=-9223372036854775808"},
      {"<integer>18446744073709551615</integer>", "=18446744073709551615"},
      {"<real>2.5</real>", "=2.5"},
      {"<real>0.1</real>", "=0.1"},
      {"<real>0.30000000000000004</real>", "=0.30000000000000004"},
      {"<real>-1e300</real>", "=-1e+300"},
      {"<real>0x1p3</real>", "=8"},
      {"<real>nan</real>", "=nan"},
      {"<real>-Infinity</real>", "=-inf"},
      {"<real>1e999</real>", "=inf"},
  };
  std::string items;
  // All the numbers go into one array, so a single boot serves every case, and the place in the
  // array is the place in the table.
  for (const auto &c : cases) items += c.xml;
  Boot(Snapshot(kClasses, Entry("IORegistryEntry", "root", "", "<key>Numbers</key><array>" + items + "</array>")));
  io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
  auto numbers = static_cast<CFArrayRef>(IORegistryEntryCreateCFProperty(root, CFSTR("Numbers"), nullptr, 0));
  ASSERT_NE(numbers, nullptr);
  ASSERT_EQ(CFArrayGetCount(numbers), static_cast<CFIndex>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); i++) {
    std::string described = sim::Describe(CFArrayGetValueAtIndex(numbers, static_cast<CFIndex>(i)));
    // A search that starts at place 0 and may not go beyond it is a test for the start of the
    // text.
    EXPECT_EQ(described.rfind("CFNumber#", 0), 0u) << described;
    // The part before the equals sign holds a serial number, so only what follows is compared.
    EXPECT_EQ(described.substr(described.find('=')), cases[i].shown) << cases[i].xml;
  }
  CFRelease(numbers);
  IOObjectRelease(root);
}

// An IOKitDiagnostics property on the root replaces the computed one. Its Classes is a string
// here, which the kernel would not build itself, so the type alone proves where the value came
// from. Code that reads the diagnostics therefore has to check types.
TEST_F(Platform, GivenDiagnosticsAreServedAsGiven) {
  Boot(Snapshot(kClasses, Entry("IORegistryEntry", "root", "",
                                "<key>IOKitDiagnostics</key><dict><key>Classes</key><string>x</string></dict>")));
  io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
  auto diag =
      static_cast<CFDictionaryRef>(IORegistryEntryCreateCFProperty(root, CFSTR("IOKitDiagnostics"), nullptr, 0));
  ASSERT_NE(diag, nullptr);
  EXPECT_EQ(CFGetTypeID(CFDictionaryGetValue(diag, CFSTR("Classes"))), CFStringGetTypeID());
  CFRelease(diag);
  IOObjectRelease(root);
}

// Class tables whose size is a power of two and their neighbours: every name is
// found, names of no class are not, and the index keeps half its slots free.
TEST_F(Platform, TheClassIndexWorksAtEveryTableSize) {
  // Each count boots a new kernel, so the index is built afresh at every size and handles no names
  // from the round before.
  for (int count : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 128, 256}) {
    SCOPED_TRACE(count);
    std::string classes = Class("C0");
    // Class i has class i / 2 as its superclass, which forms a binary tree: C5 goes to C2, C1 and
    // C0. The chains stay short even with 256 classes, and each superclass is defined before its
    // subclasses.
    for (int i = 1; i < count; i++) classes += Class("C" + std::to_string(i), "C" + std::to_string(i / 2));
    Boot(Snapshot(classes, "<key>IOObjectClass</key><string>C0</string>"));
    // At least twice as many slots as classes. With 16 classes that means 32 or more, so a search
    // for a missing name has free slots to stop at.
    EXPECT_GE(sim::ClassIndexSlotsForTesting(), 2u * static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
      std::string name = "C" + std::to_string(i);
      CFStringRef cls = CFStringCreateWithCString(nullptr, name.c_str(), kCFStringEncodingUTF8);
      CFStringRef bundle = IOObjectCopyBundleIdentifierForClass(cls);
      EXPECT_NE(bundle, nullptr) << name;
      if (bundle != nullptr) CFRelease(bundle);
      CFRelease(cls);
    }
    // Near misses of the real names: the empty name, the common prefix, another case, a class of
    // other snapshots, and numbers just outside and far outside the range. A match on part of a
    // name would show here.
    for (const char *unknown : {"", "C", "c0", "IOService", "C-1", "C99999"}) {
      CFStringRef cls = CFStringCreateWithCString(nullptr, unknown, kCFStringEncodingUTF8);
      EXPECT_EQ(IOObjectCopyBundleIdentifierForClass(cls), nullptr) << unknown;
      CFRelease(cls);
    }
    EXPECT_EQ(sim::LiveReferences(), 0);
  }
}

// ---- Faults ----

// The other side of the fault refusals below: a status is any 32-bit pattern but
// 0, written signed or unsigned; a count runs from 0 to 4294967295; a call
// number from 1 to 9223372036854775807.
TEST_F(Platform, FaultStatusesAndCountsAtTheEndsOfTheirRangesAreAccepted) {
  const std::pair<const char *, uint32_t> statuses[] = {{"-2147483648", 0x80000000u},
                                                        {"-1", 0xffffffffu},
                                                        {"1", 1u},
                                                        {"2147483648", 0x80000000u},
                                                        {"4294967295", 0xffffffffu}};
  // The same 32 bits can be written in two ways: -2147483648 and 2147483648 both give 0x80000000.
  // The XML carries the text, and the returned status is compared as unsigned.
  for (const auto &[text, expected] : statuses) {
    SCOPED_TRACE(text);
    Boot(Snapshot(kClasses, kTree, std::string("<key>IORegistryCreateIterator</key><integer>") + text + "</integer>"));
    io_iterator_t iter = MACH_PORT_NULL;
    EXPECT_EQ(static_cast<uint32_t>(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, 1, &iter)),
              expected);
  }
  for (const char *count : {"5", "3000000000", "4294967295"}) {
    SCOPED_TRACE(count);
    Boot(Snapshot(kClasses, kTree, std::string("<key>IteratorEndsAfter</key><integer>") + count + "</integer>"));
    // Both 5, the exact number of entries, and far larger counts leave the walk complete.
    // 3000000000 lies above the signed 32-bit range, so it would turn negative if it were kept in
    // a signed type.
    EXPECT_EQ(Walk(kIORegistryIterateRecursively).size(), 5u) << "a count past the entries cuts nothing";
  }
  for (const char *nth : {"1", "9223372036854775807"}) {
    SCOPED_TRACE(nth);
    Boot(Snapshot(kClasses, kTree,
                  std::string("<key>FailCall</key><dict><key>IORegistryCreateIterator</key><integer>") + nth +
                      "</integer></dict>"));
    io_iterator_t iter = MACH_PORT_NULL;
    // The second character is the terminator only for "1". In that case the first call must fail;
    // with the largest call number the countdown is still far off and the call succeeds.
    EXPECT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, 1, &iter) != 0, nth[1] == '\0');
    if (iter != MACH_PORT_NULL) IOObjectRelease(iter);
  }
}

TEST_F(Platform, KernelFaults) {
  Boot(Snapshot(kClasses, kTree,
                "<key>NoRootEntry</key><true/><key>IORegistryCreateIterator</key><integer>3758097088</integer>"));
  // The root entry is refused on its own, without a status, as the function returns a handle. The
  // iterator fault in the same snapshot is separate, and each shows only in its own call.
  EXPECT_EQ(IORegistryGetRootEntry(kIOMasterPortDefault), MACH_PORT_NULL);
  io_iterator_t iter = MACH_PORT_NULL;
  // 3758097088 is 0xe00002c0. The second snapshot writes the same bits as -536870208, so the
  // signed and the unsigned form are both seen to arrive unchanged.
  EXPECT_EQ(static_cast<uint32_t>(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, 1, &iter)),
            0xe00002c0u);
  EXPECT_EQ(iter, MACH_PORT_NULL);

  Boot(Snapshot(kClasses, kTree,
                "<key>NoDiagnostics</key><true/><key>IteratorEndsAfter</key><integer>2</integer>"
                "<key>IteratorRelease</key><integer>-536870208</integer>"));
  // NoDiagnostics leaves the root itself usable: the handle is given and released normally, and
  // only the property is missing.
  io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
  EXPECT_EQ(IORegistryEntryCreateCFProperty(root, CFSTR("IOKitDiagnostics"), nullptr, 0), nullptr);
  EXPECT_EQ(IOObjectRelease(root), 0);
  ASSERT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, 1, &iter), 0);
  io_object_t first = IOIteratorNext(iter);
  io_object_t second = IOIteratorNext(iter);
  EXPECT_NE(second, MACH_PORT_NULL);
  // The limit of two entries looks exactly like a normal end, although a2, a2x and b are still to
  // come.
  EXPECT_EQ(IOIteratorNext(iter), MACH_PORT_NULL);
  // IteratorRelease affects the iterator alone; the two entries below release without error. The
  // fixture's teardown clears the handle that remains.
  EXPECT_EQ(static_cast<uint32_t>(IOObjectRelease(iter)), 0xe00002c0u);
  EXPECT_EQ(IOObjectRelease(first), 0);
  EXPECT_EQ(IOObjectRelease(second), 0);
  EXPECT_EQ(sim::LiveReferences(), 1) << "the iterator whose release failed is still held";
}

TEST_F(Platform, CountdownFaultsFailTheNthCallOnly) {
  Boot(Snapshot(kClasses, kTree,
                "<key>FailCall</key><dict><key>IOIteratorNext</key><integer>3</integer>"
                "<key>IOObjectCopySuperclassForClass</key><integer>2</integer></dict>"));
  // The third call fails alone: the walk sees an early end, then goes on.
  io_iterator_t iter = MACH_PORT_NULL;
  ASSERT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, 1, &iter), 0);
  std::vector<std::string> tags;
  // Seven calls are five entries, the one that fails and the real end. The failed third call does
  // not use up an entry: a2 comes on the fourth.
  for (int call = 1; call <= 7; call++) {
    io_object_t e = IOIteratorNext(iter);
    // Reading the tag calls other operations, and these do not count toward the IOIteratorNext
    // countdown, as each operation has its own.
    tags.push_back(e == MACH_PORT_NULL ? "(end)" : Tag(e));
    if (e != MACH_PORT_NULL) IOObjectRelease(e);
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "a1", "(end)", "a2", "a2x", "b", "(end)"}));
  IOObjectRelease(iter);
  CFStringRef media = CFStringCreateWithCString(nullptr, "IOMedia", kCFStringEncodingUTF8);
  CFStringRef first = IOObjectCopySuperclassForClass(media);
  CFStringRef second = IOObjectCopySuperclassForClass(media);
  CFStringRef third = IOObjectCopySuperclassForClass(media);
  ASSERT_NE(first, nullptr);
  // The same class is asked for three times, so the NULL can only come from the countdown. It is
  // left out of the releases below.
  EXPECT_EQ(second, nullptr);
  ASSERT_NE(third, nullptr);
  for (CFStringRef str : {media, first, third}) CFRelease(str);
  EXPECT_EQ(sim::LiveReferences(), 0);
}

// Every call counts toward its countdown, whatever else makes it fail: a kernel
// or entry fault on the same call, a stale handle, a bad argument, an unknown
// class. Each case arms call 1 of OP, makes one call of OP, and reads how many
// faults fired; a second call is past the countdown.
TEST_F(Platform, CountdownsCountEveryCallAtEverySite) {
  const std::string faulty = Child(Entry("IOMedia", "bad", "",
                                         "<key>Faults</key><dict><key>IOObjectGetClass</key><integer>5</integer>"
                                         "<key>IOObjectRelease</key><integer>6</integer></dict>"));
  const std::string tree = Entry("IORegistryEntry", "root", faulty);
  // Delivers the faulty entry, the only one in the tree. The iterator stays held, and the shutdown
  // after each case drops it. EXPECT is used because an ASSERT cannot leave a function that
  // returns a value.
  auto nextOf = [](io_iterator_t *iter) {
    EXPECT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, 1, iter), 0);
    return IOIteratorNext(*iter);
  };
  struct Case {
    const char *what;
    sim::Op op;
    std::string faults;  // besides the countdown
    // A std::function, since some of the cases capture nextOf and others capture nothing. It runs
    // twice per boot, so it must make exactly one call of the operation under test each time;
    // other operations may be called freely.
    std::function<void()> call;
  };
  const Case cases[] = {
      {"the root entry, with NoRootEntry", sim::Op::IORegistryGetRootEntry, "<key>NoRootEntry</key><true/>",
       [] { EXPECT_EQ(IORegistryGetRootEntry(kIOMasterPortDefault), MACH_PORT_NULL); }},
      {"the diagnostics, with NoDiagnostics", sim::Op::IORegistryEntryCreateCFProperty,
       "<key>NoDiagnostics</key><true/>",
       [] {
         io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
         EXPECT_EQ(IORegistryEntryCreateCFProperty(root, CFSTR("IOKitDiagnostics"), kCFAllocatorDefault, 0), nullptr);
         IOObjectRelease(root);
       }},
      {"an iterator, with a kernel fault", sim::Op::IORegistryCreateIterator,
       "<key>IORegistryCreateIterator</key><integer>7</integer>",
       [] {
         io_iterator_t iter = MACH_PORT_NULL;
         // The status is 7 on both runs. On the first the countdown falls due as well, but the
         // configured status is the one returned, so only FaultsFired can show that the call was
         // counted.
         EXPECT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, 1, &iter), 7);
       }},
      {"an iterator of another plane", sim::Op::IORegistryCreateIterator, "",
       [] {
         io_iterator_t iter = MACH_PORT_NULL;
         EXPECT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, "IOUSB", 1, &iter),
                   static_cast<kern_return_t>(0xe00002c2));
       }},
      {"the next entry, past IteratorEndsAfter", sim::Op::IOIteratorNext,
       "<key>IteratorEndsAfter</key><integer>0</integer>",
       [] {
         io_iterator_t iter = MACH_PORT_NULL;
         ASSERT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, 1, &iter), 0);
         // A limit of 0 ends the iterator before its first entry, so this call would fail without
         // the countdown too.
         EXPECT_EQ(IOIteratorNext(iter), MACH_PORT_NULL);
         IOObjectRelease(iter);
       }},
      {"a class, with the entry's fault", sim::Op::IOObjectGetClass, "",
       [&] {
         io_iterator_t iter = MACH_PORT_NULL;
         io_object_t bad = nextOf(&iter);
         io_name_t name;
         // The entry's own status is returned whether or not the countdown falls due on the same
         // call.
         EXPECT_EQ(IOObjectGetClass(bad, name), 5);
       }},
      {"a release, with the entry's fault", sim::Op::IOObjectRelease, "",
       [&] {
         io_iterator_t iter = MACH_PORT_NULL;
         io_object_t bad = nextOf(&iter);
         // Only a failure is asked for and not a particular status, because two faults meet on the
         // first run and one remains on the second.
         EXPECT_NE(IOObjectRelease(bad), 0);
       }},
      {"a release of a handle no longer live", sim::Op::IOObjectRelease, "",
       [] { EXPECT_EQ(IOObjectRelease(0x12345), 15); }},
      {"a release, with IteratorRelease", sim::Op::IOObjectRelease,
       "<key>IteratorRelease</key><integer>9</integer>",
       [] {
         io_iterator_t iter = MACH_PORT_NULL;
         ASSERT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, 1, &iter), 0);
         // Again any failure will do, as the countdown and IteratorRelease both apply to the first
         // run.
         EXPECT_NE(IOObjectRelease(iter), 0);
       }},
      {"the bundle of an unknown class", sim::Op::IOObjectCopyBundleIdentifierForClass, "",
       [] { EXPECT_EQ(IOObjectCopyBundleIdentifierForClass(CFSTR("NoSuchClass")), nullptr); }},
      {"the superclass of an unknown class", sim::Op::IOObjectCopySuperclassForClass, "",
       [] { EXPECT_EQ(IOObjectCopySuperclassForClass(CFSTR("NoSuchClass")), nullptr); }},
      {"a value of a dictionary", sim::Op::CFDictionaryGetValue, "",
       [] {
         io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
         CFTypeRef diagnostics = IORegistryEntryCreateCFProperty(root, CFSTR("IOKitDiagnostics"), kCFAllocatorDefault, 0);
         ASSERT_NE(diagnostics, nullptr);
         // The key is absent, so the answer is NULL either way. A lookup that finds nothing still
         // counts as a call.
         EXPECT_EQ(CFDictionaryGetValue(static_cast<CFDictionaryRef>(diagnostics), CFSTR("NoSuchKey")), nullptr);
         CFRelease(diagnostics);
         IOObjectRelease(root);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The name of the operation doubles as its key under FailCall, so OpName and the snapshot
    // format have to agree.
    const std::string name = sim::OpName(c.op);
    Boot(Snapshot(kClasses, tree,
                  c.faults + "<key>FailCall</key><dict><key>" + name + "</key><integer>1</integer></dict>"));
    // The boot must have reset the counter; if it did not, a later case for the same operation
    // would start above 0.
    EXPECT_EQ(sim::FaultsFired(c.op), 0u);
    c.call();
    EXPECT_EQ(sim::FaultsFired(c.op), 1u) << "the first call counts, and fails";
    c.call();
    EXPECT_EQ(sim::FaultsFired(c.op), 1u) << "the second call is past the countdown";
    // Several cases leave handles held on purpose. Clearing both here lets the next case start
    // from nothing, without waiting for the teardown at the end of the test.
    sim::ShutdownKernelForTesting();
    sim::ResetValuesForTesting();
  }
}

TEST_F(Platform, EntryFaults) {
  // The faults hang on one entry and fire on every call for it, unlike a countdown. They affect
  // only the named operations: conformance still works, and so does the release of the iterator.
  std::string faulty =
      "<key>Faults</key><dict><key>IOObjectGetClass</key><integer>5</integer>"
      "<key>IOObjectRelease</key><integer>6</integer></dict>";
  Boot(Snapshot(kClasses, Entry("IORegistryEntry", "root", Child(Entry("IOMedia", "bad", "", faulty)))));
  io_iterator_t iter = MACH_PORT_NULL;
  ASSERT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, 1, &iter), 0);
  io_object_t bad = IOIteratorNext(iter);
  io_name_t name;
  EXPECT_EQ(IOObjectGetClass(bad, name), 5);
  EXPECT_TRUE(IOObjectConformsTo(bad, "IOMedia"));
  EXPECT_EQ(IOObjectRelease(bad), 6);
  EXPECT_EQ(IOObjectRelease(iter), 0);
}

// ---- Snapshots that cannot be used ----

struct Refusal {
  const char *what;
  std::string xml;
  // Matched anywhere in the message, so a row can leave out the position where that is not its
  // point.
  const char *error;  // a part of the message
};

// The snapshot does not boot, and the message holds the case's part of it.
void ExpectRefused(const Refusal &c) {
  SCOPED_TRACE(c.what);
  std::string error;
  // A refused boot must return false and also say why; an empty or vague message fails the second
  // check.
  EXPECT_FALSE(sim::BootFromMemory(c.xml.data(), c.xml.size(), &error));
  EXPECT_NE(error.find(c.error), std::string::npos) << "message: " << error;
}

TEST_F(Platform, BadSnapshotsAreRefusedWithWhatAndWhere) {
  const std::string ok = Entry("IORegistryEntry", "root");
  // A snapshot that boots, without its XML declaration.
  const std::string bare = Snapshot(kClasses, ok).substr(Snapshot(kClasses, ok).find("<plist"));
  // 600 arrays are opened and none is closed, so the limit of 512 must stop the reader on the way
  // in. If it did not, the message would be about the missing end tags.
  std::string deep;
  for (int i = 0; i < 600; i++) deep += "<array>";
  // One byte above the longest class name allowed, which is 127 bytes. With its terminator that is
  // 128.
  const std::string longName(128, 'N');
  std::string manyKeys;
  for (int i = 0; i < 10; i++) manyKeys += "<key>k" + std::to_string(i) + "</key><true/>";
  // Enough keys that the dictionary's table of keys has been rebuilt larger.
  std::string moreKeys;
  for (int i = 0; i < 40; i++) moreKeys += "<key>k" + std::to_string(i) + "</key><true/>";
  auto date = [](const std::string &text) { return "<plist><date>" + text + "</date></plist>"; };
  const char *const notADay = "is not a day and time of the calendar";
  // Where a row gives a place, it can be counted out: in the unknown element row, <plist><dict>
  // takes 13 columns and <key>a</key> 12 more, so <foo/> starts at column 26. The NUL row passes
  // its length, 35, because a C string would end at the NUL. The Unknown rows come in both orders,
  // since the message is expected to name whichever key comes second.
  const Refusal cases[] = {
      {"not XML", "hello", "line 1, column 1: syntax error"},
      {"not well formed", "<plist><dict></plist>", "line 1, column 16: mismatched tag"},
      {"ill-formed UTF-8", "<plist><string>\xff</string></plist>", "line 1, column 16: not well-formed"},
      {"NUL byte", std::string("<plist><string>a\0b</string></plist>", 35), "not well-formed"},
      {"not a plist", "<dict/>", "not a property list: the root element is <dict>"},
      {"empty plist", "<plist></plist>", "the property list holds no value"},
      {"two values", "<plist><dict/><dict/></plist>", "more than one value"},
      {"unknown element", "<plist><dict><key>a</key><foo/></dict></plist>", "line 1, column 26: unknown element <foo>"},
      {"element name one byte long", "<plist><stringx/></plist>", "unknown element <stringx>"},
      {"element name one byte short", "<plist><dat/></plist>", "unknown element <dat>"},
      {"element name wrong in its last byte", "<plist><dicx/></plist>", "unknown element <dicx>"},
      {"element name wrong in its last byte", "<plist><datE/></plist>", "unknown element <datE>"},
      {"key without value", "<plist><dict><key>a</key></dict></plist>", "the key \"a\" has no value"},
      {"two keys", "<plist><dict><key>a</key><key>b</key></dict></plist>", "the key \"a\" has no value"},
      {"value without key", "<plist><dict><string>x</string></dict></plist>", "value without a key"},
      {"duplicate key", "<plist><dict><key>a</key><true/><key>a</key><true/></dict></plist>", "duplicate key \"a\""},
      {"garbage integer", "<plist><integer>12x</integer></plist>", "integer \"12x\" is not a decimal integer"},
      {"empty integer", "<plist><integer></integer></plist>", "is not a decimal integer"},
      {"hex integer", "<plist><integer>0x10</integer></plist>", "is not a decimal integer"},
      {"integer too large", "<plist><integer>18446744073709551616</integer></plist>", "out of range"},
      {"bad real", "<plist><real>1.5e</real></plist>", "is not a number"},
      {"bad data", "<plist><data>AB$=</data></plist>", "not base64"},
      {"bad date", date("yesterday"), "YYYY-MM-DDTHH:MM:SSZ"},
      {"truncated date", date("2026"), "date \"2026\" is not of the form YYYY-MM-DDTHH:MM:SSZ"},
      {"empty date", date(""), "date \"\" is not of the form"},
      {"date with more after it", date("2026-01-02T03:04:05Z1"), "is not of the form"},
      {"month 13", date("2020-13-01T00:00:00Z"), notADay},
      {"month 0", date("2020-00-10T00:00:00Z"), notADay},
      {"day 0", date("2020-01-00T00:00:00Z"), notADay},
      {"31 April", date("2021-04-31T00:00:00Z"), notADay},
      {"31 April, leap year", date("2024-04-31T00:00:00Z"), notADay},
      {"30 February", date("2024-02-30T00:00:00Z"), notADay},
      {"29 February, common year", date("2021-02-29T00:00:00Z"), notADay},
      {"29 February, century", date("1900-02-29T00:00:00Z"), notADay},
      {"hour 24", date("2021-01-01T24:00:00Z"), notADay},
      {"minute 60", date("2021-01-01T23:60:00Z"), notADay},
      {"second 60", date("2016-12-31T23:59:60Z"), notADay},
      {"text in a dict", "<plist><dict>oops</dict></plist>", "text \"oops\" outside any value"},
      {"element in a string", "<plist><string><true/></string></plist>", "element <true> inside <string>"},
      {"plist in a plist", "<plist><plist/></plist>", "<plist> inside a property list"},
      {"key in an array", "<plist><array><key>a</key></array></plist>", "a <key> inside <array>"},
      {"text in a boolean", "<plist><true>yes</true></plist>", "text inside <true/>"},
      {"text in a false boolean", "<plist><false>no</false></plist>", "text inside <false/>"},
      {"duplicate key in a large dictionary", "<plist><dict>" + manyKeys + "<key>k3</key><true/></dict></plist>",
       "duplicate key \"k3\""},
      {"duplicate of the first key in a large dictionary",
       "<plist><dict>" + manyKeys + "<key>k0</key><true/></dict></plist>", "duplicate key \"k0\""},
      {"duplicate of the first key after the table of keys has grown",
       "<plist><dict>" + moreKeys + "<key>k0</key><true/></dict></plist>", "duplicate key \"k0\""},
      {"negative integer too large", "<plist><integer>-9223372036854775809</integer></plist>", "out of range"},
      {"data after its padding", "<plist><data>AA==AA==</data></plist>", "base64 text after its padding"},
      {"data after one padding character", "<plist><data>AA=A</data></plist>", "base64 text after its padding"},
      {"incomplete data", "<plist><data>AAA</data></plist>", "not complete base64"},
      {"three padding characters", "<plist><data>A===</data></plist>", "not complete base64"},
      {"undefined entity", "<!DOCTYPE plist SYSTEM \"x.dtd\"><plist><string>&bogus;</string></plist>",
       "undefined entity &bogus;"},
      {"entity declaration", "<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><string>&e;</string></plist>",
       "entity declarations are not allowed"},
      {"too deep", "<plist>" + deep, "containers nested deeper than 512 levels"},
      {"not a dictionary", "<plist><array/></plist>", "the snapshot: expected a dictionary, found an array"},
      {"an array, as a dump of ioreg -a -r has", "<plist><array><dict/></array></plist>",
       "the snapshot: expected a dictionary, found an array, as in a registry dump (ioreg -a -r); "
       "make a snapshot of it with: ancestrix-snapshot --registry DUMP snapshot.plist"},
      {"an entry at the top level, after a property, as a dump of ioreg -a -l has",
       "<plist><dict><key>IOConsoleLocked</key><false/><key>IOObjectClass</key><string>IORegistryEntry</string>"
       "</dict></plist>",
       "a registry dump (ioreg -a -l), not a snapshot: the top level has IOObjectClass; make a snapshot of it"},
      {"children at the top level", "<plist><dict><key>IORegistryEntryChildren</key><array/></dict></plist>",
       "a registry dump (ioreg -a -l), not a snapshot: the top level has IORegistryEntryChildren"},
      {"a name alone at the top level is an unknown key",
       "<plist><dict><key>IORegistryEntryName</key><string/></dict></plist>",
       "unknown top-level key \"IORegistryEntryName\""},
      {"no classes", "<plist><dict><key>Registry</key><dict/></dict></plist>", "the snapshot has no Classes"},
      {"no registry", "<plist><dict><key>Classes</key><dict/></dict></plist>", "the snapshot has no Registry"},
      {"unknown top-level key", "<plist><dict><key>Extra</key><true/></dict></plist>",
       "unknown top-level key \"Extra\""},
      {"class info not a dict", Snapshot("<key>A</key><string/>", ok), "Classes.A: expected a dictionary"},
      {"superclass not a string", Snapshot("<key>A</key><dict><key>Superclass</key><true/></dict>", ok),
       "Classes.A.Superclass: expected a string, found a boolean"},
      {"unknown class key", Snapshot("<key>A</key><dict><key>Super</key><string/></dict>", ok),
       "Classes.A: unknown key \"Super\""},
      {"Unknown not a boolean", Snapshot("<key>A</key><dict><key>Unknown</key><string>yes</string></dict>", ok),
       "Classes.A.Unknown: expected a boolean, found a string"},
      {"Unknown after a Superclass",
       Snapshot(Class("O") + "<key>A</key><dict><key>Superclass</key><string>O</string><key>Unknown</key><true/></dict>",
                ok),
       "Classes.A.Unknown: a class with a Superclass is not Unknown"},
      {"Unknown after a BundleIdentifier",
       Snapshot("<key>A</key><dict><key>BundleIdentifier</key><string/><key>Unknown</key><true/></dict>", ok),
       "Classes.A.Unknown: a class with a BundleIdentifier is not Unknown"},
      {"a Superclass after Unknown",
       Snapshot(Class("O") + "<key>A</key><dict><key>Unknown</key><true/><key>Superclass</key><string>O</string></dict>",
                ok),
       "Classes.A.Superclass: an Unknown class has no Superclass"},
      {"a BundleIdentifier after Unknown",
       Snapshot("<key>A</key><dict><key>Unknown</key><true/><key>BundleIdentifier</key><string>b</string></dict>", ok),
       "Classes.A.BundleIdentifier: an Unknown class has no BundleIdentifier"},
      {"SuperclassSource not a string",
       Snapshot("<key>A</key><dict><key>SuperclassSource</key><integer>1</integer></dict>", ok),
       "Classes.A.SuperclassSource: expected a string, found an integer"},
      {"BundleIdentifier not a string", Snapshot("<key>A</key><dict><key>BundleIdentifier</key><data/></dict>", ok),
       "Classes.A.BundleIdentifier: expected a string, found data"},
      {"unknown superclass", Snapshot(Class("A", "Nope"), ok),
       "Classes.A.Superclass: names \"Nope\", which the class table lacks"},
      {"cycle", Snapshot(Class("A", "B") + Class("B", "A"), ok), "Classes.A: its superclasses form a cycle"},
      {"self cycle", Snapshot(Class("O") + Class("A", "A"), ok), "Classes.A: its superclasses form a cycle"},
      {"class name too long", Snapshot(Class(longName), ok), "a class name of 128 bytes; at most 127"},
      {"entry without class", Snapshot(kClasses, "<key>Tag</key><string/>"),
       "Registry: an entry without IOObjectClass"},
      {"child without class",
       Snapshot(kClasses, Entry("IORegistryEntry", "r", Child(ok) + Child("<key>Tag</key><string/>"))),
       "Registry.IORegistryEntryChildren[1]: an entry without IOObjectClass"},
      {"entry of unknown class", Snapshot(kClasses, Entry("IONope", "r")),
       "Registry.IOObjectClass: names \"IONope\", which the class table lacks"},
      {"children not an array", Snapshot(kClasses, ok + "<key>IORegistryEntryChildren</key><dict/>"),
       "Registry.IORegistryEntryChildren: expected an array"},
      {"child not a dict", Snapshot(kClasses, ok + "<key>IORegistryEntryChildren</key><array><true/></array>"),
       "Registry.IORegistryEntryChildren[0]: a registry entry: expected a dictionary"},
      {"name not a string", Snapshot(kClasses, ok + "<key>IORegistryEntryName</key><true/>"),
       "Registry.IORegistryEntryName: expected a string"},
      {"other parents not a string", Snapshot(kClasses, ok + "<key>IORegistryEntryOtherParents</key><array/>"),
       "Registry.IORegistryEntryOtherParents: expected a string"},
      {"unknown fault", Snapshot(kClasses, ok, "<key>Crash</key><true/>"), "Faults: unknown fault \"Crash\""},
      {"fault of wrong type", Snapshot(kClasses, ok, "<key>NoRootEntry</key><integer>1</integer>"),
       "Faults.NoRootEntry: expected a boolean"},
      {"status too wide", Snapshot(kClasses, ok, "<key>IteratorRelease</key><integer>4294967296</integer>"),
       "Faults.IteratorRelease: a status must fit in 32 bits"},
      {"status as a 64-bit pattern",
       Snapshot(kClasses, ok, "<key>IteratorRelease</key><integer>18446744073709551615</integer>"),
       "Faults.IteratorRelease: a status must fit in 32 bits"},
      {"status too negative",
       Snapshot(kClasses, ok, "<key>IORegistryCreateIterator</key><integer>-2147483649</integer>"),
       "Faults.IORegistryCreateIterator: a status must fit in 32 bits"},
      {"entry status too wide",
       Snapshot(kClasses, ok + "<key>Faults</key><dict><key>IOObjectRelease</key><integer>4294967296</integer></dict>"),
       "Registry.Faults.IOObjectRelease: a status must fit in 32 bits"},
      {"count too large", Snapshot(kClasses, ok, "<key>IteratorEndsAfter</key><integer>4294967296</integer>"),
       "Faults.IteratorEndsAfter: a count from 0 to 4294967295"},
      {"status zero", Snapshot(kClasses, ok, "<key>IORegistryCreateIterator</key><integer>0</integer>"),
       "Faults.IORegistryCreateIterator: a fault's status must not be 0"},
      {"negative count", Snapshot(kClasses, ok, "<key>IteratorEndsAfter</key><integer>-1</integer>"),
       "Faults.IteratorEndsAfter: a count from 0"},
      {"countdown of an unknown operation",
       Snapshot(kClasses, ok, "<key>FailCall</key><dict><key>CFRetain</key><integer>1</integer></dict>"),
       "Faults.FailCall: no countdown fault for \"CFRetain\""},
      {"countdown from zero",
       Snapshot(kClasses, ok, "<key>FailCall</key><dict><key>IOObjectRelease</key><integer>0</integer></dict>"),
       "Faults.FailCall.IOObjectRelease: a call number from 1 to 9223372036854775807"},
      {"countdown past the largest call number",
       Snapshot(kClasses, ok,
                "<key>FailCall</key><dict><key>IOObjectRelease</key><integer>9223372036854775808</integer></dict>"),
       "Faults.FailCall.IOObjectRelease: a call number from 1 to 9223372036854775807"},
      {"UTF-16 with its mark, declaring UTF-8", Utf16Le("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + bare, true),
       "the document declares the encoding \"UTF-8\", but its byte-order mark is UTF-16's"},
      {"UTF-16 big-endian with its mark, declaring UTF-8",
       Utf16Be("<?xml version=\"1.0\" encoding=\"utf-8\"?>" + bare, true),
       "the document declares the encoding \"utf-8\", but its byte-order mark is UTF-16's"},
      {"UTF-16 without a mark", Utf16Le(bare, false),
       "line 1, column 1: UTF-16 without a byte-order mark (a NUL byte at the start)"},
      {"UTF-16 big-endian without a mark", Utf16Be(bare, false),
       "line 1, column 1: UTF-16 without a byte-order mark (a NUL byte at the start)"},
      {"a reference to an undeclared parameter entity", "<!DOCTYPE plist [ %undeclared; ]>" + bare,
       "line 1, column 19: undefined entity %undeclared;"},
      {"a declared parameter entity", "<!DOCTYPE plist [ <!ENTITY % e \"\"> %e; ]>" + bare,
       "entity declarations are not allowed (e)"},
      {"newline in a duplicate key", "<plist><dict><key>a\nb</key><true/><key>a\nb</key><true/></dict></plist>",
       "duplicate key \"a\\x0ab\""},
      {"unknown entry fault", Snapshot(kClasses, ok + "<key>Faults</key><dict><key>X</key><true/></dict>"),
       "Registry.Faults: unknown fault \"X\""},
      {"declared Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<plist><string>caf\xe9</string></plist>",
       "line 1, column 1: the document declares the encoding \"ISO-8859-1\"; a snapshot must be UTF-8"},
      {"declared UTF-16 in a UTF-8 file", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><true/></plist>",
       "the document declares the encoding \"UTF-16\""},
  };
  // Each row boots on its own, and a failed expectation does not stop the loop, so one run shows
  // all the rows that differ.
  for (const Refusal &c : cases) ExpectRefused(c);
}

// The snapshot is read in one pass; a refusal is still the first one in the order
// of the checks (the top level, the classes, the faults, the registry entry by
// entry, an entry's own keys before its children), not the first in the file.
std::string Plist(const std::string &topLevel) {
  // Takes the whole top level as given, where Snapshot fixes its order. Tests can put the registry
  // before its classes with it, leave a part out, or add a value that has no key.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + topLevel + "</dict></plist>\n";
}

TEST_F(Platform, ARegistryBeforeItsClassesBoots) {
  // Entries name classes that have not been read yet when the registry comes first, so the names
  // must be kept until the class table is complete. NoDiagnostics is false, which sets no fault.
  Boot(Plist("<key>Faults</key><dict><key>NoDiagnostics</key><false/></dict><key>Registry</key><dict>" + kTree +
             "</dict><key>Classes</key><dict>" + kClasses + "</dict>"));
  EXPECT_EQ(Walk(kIORegistryIterateRecursively), (std::vector<std::string>{"a", "a1", "a2", "a2x", "b"}));
  io_iterator_t iter = MACH_PORT_NULL;
  ASSERT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, 0, &iter), 0);
  io_object_t a = IOIteratorNext(iter);
  io_name_t name;
  EXPECT_EQ(IOObjectGetClass(a, name), 0);
  EXPECT_STREQ(name, "IOService");
  // Conformance needs the links to the superclasses too, so this shows that the early entry was
  // tied to the full table and not only to a name.
  EXPECT_TRUE(IOObjectConformsTo(a, "IORegistryEntry"));
  EXPECT_FALSE(IOObjectConformsTo(a, "IOMedia"));
  EXPECT_EQ(IOObjectRelease(a), 0);
  EXPECT_EQ(IOObjectRelease(iter), 0);
  // More entries than the builder keeps pending before it looks up their classes
  // in a batch: the batch must wait for the classes.
  std::string many;
  for (int i = 0; i < 300; i++) many += Child(Entry("IOMedia", "m" + std::to_string(i)));
  Boot(Plist("<key>Registry</key><dict>" + Entry("IORegistryEntry", "root", many) + "</dict><key>Classes</key><dict>" +
             kClasses + "</dict>"));
  // All 300 must be delivered: an entry lost between two batches would show in the count.
  EXPECT_EQ(Walk(kIORegistryIterateRecursively).size(), 300u);
}

TEST_F(Platform, RefusalsFollowTheOrderOfTheChecksNotOfTheFile) {
  const std::string ok = Entry("IORegistryEntry", "root");
  const std::string registry = "<key>Registry</key><dict>" + ok + "</dict>";
  const std::string classes = "<key>Classes</key><dict>" + kClasses + "</dict>";
  const std::string badClasses = "<key>Classes</key><dict>" + kClasses + Class("A", "Nope") + "</dict>";
  const std::string unknownEntryClass = "<key>Registry</key><dict>" + Entry("IONope", "r") + "</dict>";
  const std::string badFaults = "<key>Faults</key><dict><key>Crash</key><true/></dict>";
  // Refused only for its unknown class, so where it stands in a tree decides whether its message
  // is the first one.
  const std::string badChild = Child(Entry("IONope", "c"));
  const std::string badName = "<key>IORegistryEntryName</key><true/>";
  const std::string badNameRegistry = "<key>Registry</key><dict>" + ok + badName + "</dict>";
  const std::string noCountdown = "<key>FailCall</key><dict><key>CFRetain</key><integer>1</integer></dict>";
  // Most rows hold two refusals and expect the one that the order of the checks puts first,
  // whichever comes first in the file. The badClasses row with a value that lacks a key is
  // different: there the document is no valid property list, and this outranks the refusals of its
  // contents, though it stands last.
  const Refusal cases[] = {
      {"a registry refusal before the classes' one", Plist(unknownEntryClass + badClasses),
       "Classes.A.Superclass: names \"Nope\""},
      {"an entry of unknown class before the classes", Plist(unknownEntryClass + classes),
       "Registry.IOObjectClass: names \"IONope\", which the class table lacks"},
      {"a registry refusal before the faults' one", Plist(classes + unknownEntryClass + badFaults),
       "Faults: unknown fault \"Crash\""},
      {"a faults refusal before the classes' one", Plist(badFaults + badClasses + registry),
       "Classes.A.Superclass: names \"Nope\""},
      {"an entry's bad name before the faults", Plist(classes + badNameRegistry + badFaults),
       "Faults: unknown fault \"Crash\""},
      {"an unknown class before a later bad key of the entry",
       Plist(classes + "<key>Registry</key><dict>" + Entry("IONope", "r") + badName + "</dict>"),
       "Registry.IOObjectClass: names \"IONope\""},
      {"an unknown top-level key last", Plist(badClasses + registry + "<key>Extra</key><true/>"),
       "unknown top-level key \"Extra\""},
      {"a missing class after the other classes' refusals",
       Plist("<key>Classes</key><dict>" + Class("A", "A") + Class("B", "Nope") + "</dict>" + registry),
       "Classes.B.Superclass: names \"Nope\""},
      {"a class name too long after a bad class",
       Plist("<key>Classes</key><dict>" + Class("A", "Nope") + Class(std::string(128, 'N')) + "</dict>" + registry),
       "a class name of 128 bytes"},
      {"a class name too long after a class with an unknown key",
       Plist("<key>Classes</key><dict><key>A</key><dict><key>Super</key><string/></dict>" +
             Class(std::string(128, 'N')) + "</dict>" + registry),
       "a class name of 128 bytes"},
      {"the classes' refusal after the registry's", Plist(badNameRegistry + badClasses),
       "Classes.A.Superclass: names \"Nope\""},
      {"an entry's own refusal after its children",
       Plist(classes + "<key>Registry</key><dict>" + Entry("IORegistryEntry", "r", badChild + "<true/>") + badName +
             "</dict>"),
       "Registry.IORegistryEntryName: expected a string"},
      {"an entry without a class, its children refused too",
       Plist(classes + "<key>Registry</key><dict><key>IORegistryEntryChildren</key><array>" + badChild +
             "<true/></array></dict>"),
       "Registry: an entry without IOObjectClass"},
      {"the first child's refusal before the second's",
       Plist(classes + "<key>Registry</key><dict>" +
             Entry("IORegistryEntry", "r", "<true/>" + Child(Entry("IOMedia", "m", badChild)) + badChild) + "</dict>"),
       "Registry.IORegistryEntryChildren[0]: a registry entry: expected a dictionary"},
      {"a grandchild's path, the classes read last",
       Plist("<key>Registry</key><dict>" +
             Entry("IORegistryEntry", "r", Child(ok) + Child(Entry("IOMedia", "m", badChild + Child(ok)))) + "</dict>" +
             classes),
       "Registry.IORegistryEntryChildren[1].IORegistryEntryChildren[0].IOObjectClass: names \"IONope\""},
      {"the reader's refusal after the kernel's", Plist(badClasses + registry + "<integer>x</integer>"),
       "a <integer> value without a key in a dictionary"},
      // Two refusals in one part: the one whose key comes first, whatever its kind.
      {"an entry's bad name before its bad faults",
       Plist(classes + "<key>Registry</key><dict>" + ok + badName +
             "<key>Faults</key><dict><key>X</key><true/></dict></dict>"),
       "Registry.IORegistryEntryName: expected a string"},
      {"an entry's bad faults before its bad name",
       Plist(classes + "<key>Registry</key><dict>" + ok + "<key>Faults</key><dict><key>X</key><true/></dict>" +
             badName + "</dict>"),
       "Registry.Faults: unknown fault \"X\""},
      {"an entry without a class and with a bad name: the name",
       Plist(classes + "<key>Registry</key><dict>" + badName + "</dict>"),
       "Registry.IORegistryEntryName: expected a string"},
      {"neither Classes nor Registry: the classes", Plist(""), "the snapshot has no Classes"},
      {"an unknown class key before a missing superclass",
       Plist("<key>Classes</key><dict>" + kClasses +
             "<key>A</key><dict><key>Super</key><string/><key>Superclass</key><string>Nope</string></dict></dict>" +
             registry),
       "Classes.A: unknown key \"Super\""},
      {"a missing superclass before an unknown class key",
       Plist("<key>Classes</key><dict>" + kClasses +
             "<key>A</key><dict><key>Superclass</key><string>Nope</string><key>Super</key><string/></dict></dict>" +
             registry),
       "Classes.A.Superclass: names \"Nope\""},
      {"an unknown fault before a countdown of an operation that has none",
       Plist(classes + registry + "<key>Faults</key><dict><key>Bogus</key><true/>" + noCountdown + "</dict>"),
       "Faults: unknown fault \"Bogus\""},
      {"a countdown of an operation that has none before an unknown fault",
       Plist(classes + registry + "<key>Faults</key><dict>" + noCountdown + "<key>Bogus</key><true/></dict>"),
       "Faults.FailCall: no countdown fault for \"CFRetain\""},
  };
  for (const Refusal &c : cases) ExpectRefused(c);
}

// The nesting limit counts containers, whatever they are: the top-level dictionary
// is the first, the root entry the second, then each children array and each
// entry in it.
TEST_F(Platform, ContainersNest512LevelsDeepAndNoDeeper) {
  // N arrays inside each other and all closed, so the document is well formed and only its depth
  // can be at fault.
  auto arrays = [](int n) {
    std::string xml;
    for (int i = 0; i < n; i++) xml += "<array>";
    for (int i = 0; i < n; i++) xml += "</array>";
    return xml;
  };
  // A chain of N entries below the top level; LEAF goes into the last.
  auto chain = [](int n, const std::string &leaf) {
    std::string xml = "<plist><dict><key>Classes</key><dict>" + kClasses + "</dict><key>Registry</key>";
    // An entry opens a children array only when another entry follows inside it. The last one has
    // none, so that LEAF alone decides whether one more level is added.
    for (int i = 1; i <= n; i++) {
      xml += "<dict><key>IOObjectClass</key><string>IOService</string>";
      if (i < n) xml += "<key>IORegistryEntryChildren</key><array>";
    }
    xml += leaf;
    // Closes from the inside out. The innermost entry has only its dictionary to close, and each
    // entry around it closes its array first.
    for (int i = n; i >= 1; i--) xml += i < n ? "</array></dict>" : "</dict>";
    return xml + "</dict></plist>";
  };
  const std::string emptyChildren = "<key>IORegistryEntryChildren</key><array/>";
  // A chain of n entries has n dictionaries and n - 1 arrays below the top level, so it is 2n
  // levels deep: 256 entries reach 512 exactly. An empty children array at the end makes 513,
  // though nothing is in it, and 255 entries with such an array make 511.
  const struct {
    const char *what;
    std::string xml;
    bool boots;
  } cases[] = {
      {"510 arrays in a property: 512 levels",
       Snapshot(kClasses, Entry("IOService", "r", "", "<key>P</key>" + arrays(510))), true},
      {"511 arrays in a property: 513 levels",
       Snapshot(kClasses, Entry("IOService", "r", "", "<key>P</key>" + arrays(511))), false},
      {"256 entries deep, the last without children: 512 levels", chain(256, ""), true},
      {"256 entries deep, the last with an empty children array: 513 levels", chain(256, emptyChildren), false},
      {"255 entries deep, the last with an empty children array: 511 levels", chain(255, emptyChildren), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_EQ(sim::BootFromMemory(c.xml.data(), c.xml.size(), &error), c.boots) << error;
    // A boot that fails for another reason would still satisfy the check above, so the message is
    // checked as well.
    if (!c.boots) {
      EXPECT_NE(error.find("containers nested deeper than 512 levels"), std::string::npos) << error;
    }
    sim::ShutdownKernelForTesting();
  }
}

// The other side of the date rows above: the last day of each kind of month and
// year, and the last second of a day.
TEST_F(Platform, DatesOfTheCalendarBoot) {
  // 2000 is divisible by 400 and has its 29 February, while 1900 in the refusals does not. The
  // years 0000 and 9999 are the ends of four digits. The last row has blanks around the date,
  // which are allowed.
  for (const char *date : {"2021-01-31T00:00:00Z", "2021-04-30T12:00:00Z", "2021-02-28T00:00:00Z",
                           "2024-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "0000-01-01T00:00:00Z",
                           "9999-12-31T23:59:59Z", " 2026-01-02T03:04:05Z\n"}) {
    SCOPED_TRACE(date);
    Boot(Snapshot(kClasses, Entry("IORegistryEntry", "root", "", std::string("<key>When</key><date>") + date +
                                                                       "</date>")));
    sim::ShutdownKernelForTesting();
  }
}

TEST_F(Platform, ARealDumpWithDoctypeAndCommentsBoots) {
  std::string xml = Snapshot(kClasses, kTree);
  // The insertion goes before <plist and so after the XML declaration, which must come first in a
  // document. The doctype names a DTD but declares no entity; entity declarations are what the
  // refusals cover.
  xml.insert(xml.find("<plist"),
             "<!DOCTYPE plist PUBLIC \"-//Test//DTD PLIST 1.0//EN\" \"http://localhost/PropertyList-1.0.dtd\">\n"
             "<!-- a comment --><?pi ignored?>\n");
  Boot(xml);
  EXPECT_EQ(Walk(kIORegistryIterateRecursively).size(), 5u);
}

// UTF-8 is declared in any case or not at all; expat itself reads a byte-order
// mark, and a UTF-16 document with its mark that declares no encoding, in
// either byte order, with an XML declaration or without. (The other side, in
// the refusals: UTF-16 that declares UTF-8, and UTF-16 without its mark.)
TEST_F(Platform, SnapshotsThatAreUtf8OrDeclareNoEncodingBoot) {
  std::string xml = Snapshot(kClasses, kTree);
  const std::string declared = "encoding=\"UTF-8\"";
  // Guards the replacement below: without this text there would be no encoding to change.
  ASSERT_NE(xml.find(declared), std::string::npos);
  Boot(std::string(xml).replace(xml.find(declared), declared.size(), "encoding=\"utf-8\""));
  EXPECT_EQ(Walk(kIORegistryIterateRecursively).size(), 5u);
  // The byte-order mark has to be the very first thing, before the XML declaration.
  Boot("\xef\xbb\xbf" + xml);
  EXPECT_EQ(Walk(kIORegistryIterateRecursively).size(), 5u);
  // Starts at the root element, which removes the declaration and its encoding. The third UTF-16
  // document puts a declaration back that names a version but no encoding.
  std::string undeclared = xml.substr(xml.find("<plist"));
  for (const std::string &utf16 :
       {Utf16Le(undeclared, true), Utf16Be(undeclared, true), Utf16Le("<?xml version=\"1.0\"?>" + undeclared, true)}) {
    Boot(utf16);
    EXPECT_EQ(Walk(kIORegistryIterateRecursively).size(), 5u);
  }
}

// Attributes mean nothing to the reader: the version of <plist> is not checked,
// and an attribute of a value is ignored, as the snapshot maker's reader
// (Python's plistlib) ignores them.
TEST_F(Platform, AttributesAreIgnored) {
  std::string xml = Snapshot(kClasses, kTree);
  // The 14 characters include the closing >, which keeps the search from matching the XML
  // declaration, where the same version is followed by its encoding.
  xml.replace(xml.find("version=\"1.0\">"), 14, "version=\"9\">");
  // Only the first element of each kind gets the attribute. The length less one leaves the > in
  // place: "<dict" is replaced by "<dict a="1"", and the bracket after it closes the tag.
  for (const char *element : {"<string>", "<dict>", "<key>"})
    xml.replace(xml.find(element), strlen(element) - 1, std::string(element, strlen(element) - 1) + " a=\"1\"");
  // Makes sure that the edit took place, since an unchanged document would boot as well and prove
  // nothing.
  ASSERT_NE(xml.find("<string a=\"1\">"), std::string::npos);
  Boot(xml);
  EXPECT_EQ(Walk(kIORegistryIterateRecursively).size(), 5u);
}

TEST_F(Platform, SnapshotFilesBootAndMissingOnesAreRefused) {
  char path[] = "/tmp/ancestrix-snapshot-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string xml = Snapshot(kClasses, kTree);
  // Larger than one read, so that the file is fed in several chunks.
  xml.insert(xml.find("<plist"), "<!-- " + std::string(200000, 'x') + " -->\n");
  // The comment added above is 200000 characters long and has no effect on the tree, so the count
  // of 5 below shows that nothing was lost between the chunks.
  ASSERT_EQ(write(fd, xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
  close(fd);
  std::string error;
  EXPECT_TRUE(sim::BootFromFile(path, &error)) << error;
  EXPECT_EQ(Walk(1).size(), 5u);
  unlink(path);
  // The path is the one that has just booted, so the refusal can only come from its removal. The
  // message is the system's own text for the error.
  EXPECT_FALSE(sim::BootFromFile(path, &error));
  EXPECT_EQ(error, "No such file or directory");
  // Opening a directory for reading can succeed, so it needs a message of its own.
  EXPECT_FALSE(sim::BootFromFile("/tmp", &error));
  EXPECT_EQ(error, "is a directory");
}

// The size limit holds whatever the word size: a file of 4 GiB and one byte is
// larger than the limit, not one byte long and not unreadable. The files are
// sparse, all zeros, so one within the limit is read and refused at its first
// bytes, a NUL that no UTF-8 document starts with.
TEST_F(Platform, FilesUpToTheSizeLimitAreReadAndLargerOnesRefused) {
  const std::string tooLarge = "larger than the limit of 1073741824 bytes";
  const struct {
    // The sizes are shifted as off_t, because a shift by 32 does not fit in an int. The last one
    // would come out as 1 if it were cut to 32 bits.
    off_t size;
    const char *error;
  } cases[] = {
      {off_t{1} << 30,
       "line 1, column 1: UTF-16 without a byte-order mark (a NUL byte at the start); a snapshot is UTF-8, or "
       "UTF-16 with its mark"},
      {(off_t{1} << 30) + 1, tooLarge.c_str()},
      {(off_t{1} << 32) + 1, tooLarge.c_str()},
  };
  for (const auto &c : cases) {
    char path[] = "/tmp/ancestrix-snapshot-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Extends the empty file without writing data, so even the largest case takes almost no space
    // on a file system that supports holes.
    ASSERT_EQ(ftruncate(fd, c.size), 0) << c.size;
    close(fd);
    std::string error;
    EXPECT_FALSE(sim::BootFromFile(path, &error)) << c.size;
    // The whole message is compared. In the first case it concerns the content, which proves that
    // a file of exactly the limit was opened and read.
    EXPECT_EQ(error, c.error) << c.size;
    unlink(path);
  }
}

// A file written to a temporary path, removed when the test ends.
class ScratchFile {
 public:
  // The expectations are the non-fatal kind, since googletest's fatal ones cannot be used in a
  // constructor. A failure is recorded, and the test goes on.
  explicit ScratchFile(const std::string &bytes) {
    int fd = mkstemp(path_);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  ~ScratchFile() { unlink(path_); }
  // A copy would hold the same path, and the first of the two to go would remove the file under
  // the other.
  ScratchFile(const ScratchFile &) = delete;
  ScratchFile &operator=(const ScratchFile &) = delete;
  const char *Path() const { return path_; }

 private:
  // mkstemp replaces the X characters in place, so this must be a writable array. The 30
  // characters and their terminator fit into the 32 bytes, and the member is set before the
  // constructor's body runs.
  char path_[32] = "/tmp/ancestrix-snapshot-XXXXXX";
};

// A dump of any form given as a snapshot is named in one line, with the command
// that makes a snapshot of it; ioreg's text is told by a "+-o " line in the
// file's first 64 KiB, and not past them.
TEST_F(Platform, DumpsOfEveryFormAreNamedWithTheCommandThatMakesASnapshot) {
  // PATH stands for the scratch file's name, which is not known until the file has been made; the
  // loop puts it in. The command has to name the file the user gave, so that it can be run as
  // shown.
  const std::string make = "; make a snapshot of it with: ancestrix-snapshot --registry PATH snapshot.plist";
  const std::string text = "ioreg's text (ioreg -l), not a snapshot" + make;
  // The tree's first line as ioreg prints it. Its opening "+-o " is what marks the file as ioreg's
  // text.
  const std::string line = "+-o Root  <class IORegistryEntry, id 0x100000100, retain 11>\n";
  // The two 64 KiB rows differ by one byte. 65531 characters, the line end and the four of "+-o "
  // make 65536, the last place that is looked at. One character more pushes the final blank out of
  // reach, and the reader's own message remains. Rows that hold or might hold a NUL byte give
  // their length.
  const struct {
    const char *what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"the registry explorer's archive", std::string("bplist00\xd4\x01\x02", 11),
       "the registry explorer's archive (.ioreg, a binary property list), not a snapshot" + make},
      {"ioreg's text", line, text},
      {"ioreg's text under a prompt, with CR LF", "$ ioreg -l\r\n" + line, text},
      {"ioreg's text with CR alone", "Title\r" + line, text},
      {"the tree's first line ending at 64 KiB", std::string(65536 - 5, 'x') + "\n+-o ", text},
      {"the tree's first line past 64 KiB", std::string(65536 - 4, 'x') + "\n+-o ",
       "line 1, column 1: syntax error"},
      {"a gzip-compressed file", std::string("\x1f\x8b\x08\x00", 4),
       "a gzip-compressed file, not a snapshot" + make},
      {"ioreg -a -r", "<plist><array><dict/></array></plist>",
       "the snapshot: expected a dictionary, found an array, as in a registry dump (ioreg -a -r)" + make},
      {"ioreg -a -l", "<plist><dict><key>IOObjectClass</key><string>IORegistryEntry</string></dict></plist>",
       "a registry dump (ioreg -a -l), not a snapshot: the top level has IOObjectClass" + make},
      {"no dump at all", "hello\n", "line 1, column 1: syntax error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFile file(c.bytes);
    std::string error, expected = c.error;
    // Only rows with the command contain PATH; the others keep their text unchanged.
    if (expected.find("PATH") != std::string::npos) expected.replace(expected.find("PATH"), 4, file.Path());
    EXPECT_FALSE(sim::BootFromFile(file.Path(), &error));
    EXPECT_EQ(error, expected);
  }
  // A name that a shell must have quoted is quoted, its own quotes too.
  char dir[] = "/tmp/ancestrix-dump-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The name has blanks and a single quote, so it would break apart in a shell if it were printed
  // bare.
  std::string path = std::string(dir) + "/it's a dump.txt";
  FILE *file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fputs(line.c_str(), file);
  fclose(file);
  std::string error;
  EXPECT_FALSE(sim::BootFromFile(path.c_str(), &error));
  // Inside single quotes a shell cannot escape a single quote, so the name closes its quotes, adds
  // a double-quoted ' and opens them again. That is the sequence '"'"' in the middle.
  EXPECT_EQ(error, "ioreg's text (ioreg -l), not a snapshot; make a snapshot of it with: ancestrix-snapshot "
                   "--registry '" + std::string(dir) + "/it'\"'\"'s a dump.txt' snapshot.plist");
  unlink(path.c_str());
  // A FIFO is read once: its first bytes are gone, and opening it again
  // would wait for a writer that never comes, so it gets the reader's message.
  std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO waits until the other side is opened too, so the writer needs a thread of its
  // own while this one reads.
  std::thread writer([&fifo, &line] {
    int fd = open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      close(fd);
    }
  });
  EXPECT_FALSE(sim::BootFromFile(fifo.c_str(), &error));
  // The thread uses fifo and line by reference and must end before the FIFO is removed and these
  // go out of scope.
  writer.join();
  // The same line in a regular file is named as ioreg's text; here the message stays the XML one.
  EXPECT_EQ(error, "line 1, column 1: not well-formed (invalid token)");
  unlink(fifo.c_str());
  // rmdir removes only an empty directory, hence the two unlink calls before it.
  rmdir(dir);
}

// Whatever the size of the reads, the file reader's outcome is the memory
// reader's, to the byte of its message: a run of text where none may stand is
// quoted whole and placed at its first byte that is not blank, though its
// blanks and its text may come in many pieces.
TEST_F(Platform, TheFileReaderGivesTheSameOutcomeWhereverItsReadsEnd) {
  // Both readers must agree on success as well, not only on refusals.
  const std::string ok = Snapshot(kClasses, kTree);
  // The bad integer shows how a place is counted: 13 columns up to the dictionary, 12 for the
  // first key, 8 + 5000 + 9 for the string, 12 for the second key, 9 for <integer> and 3 for its
  // text make 5066. The refusal is placed at the end tag, column 5067, where the text is complete.
  // A quote of stray text stops after 40 characters.
  const struct {
    const char *what;
    std::string xml;
    std::string error;  // the memory reader's; empty: it boots
  } cases[] = {
      {"a snapshot that boots", ok, ""},
      {"a run of text in a dictionary, in blanks and across lines",
       "<plist><dict>\n  \t\r\n   oops \n here  \n<key>a</key><true/></dict></plist>",
       "line 3, column 4: text \"oops \\x0a here\" outside any value"},
      {"a run of text before an unknown element", "<plist><array>   x y <bogus/></array></plist>",
       "line 1, column 18: text \"x y\" outside any value"},
      {"a run of text longer than its quote, and what follows it",
       "<plist><dict> " + std::string(300, 'z') + " tail</dict></plist>",
       "line 1, column 15: text \"" + std::string(40, 'z') + "...\" outside any value"},
      {"a run of text whose blanks outlast what is kept of it",
       "<plist><dict>x" + std::string(300, ' ') + "y</dict></plist>",
       "line 1, column 14: text \"x" + std::string(39, ' ') + "...\" outside any value"},
      {"text in a boolean after blanks", "<plist><true>\n\n   yes</true></plist>",
       "line 3, column 4: text inside <true/>"},
      {"a run of text cut off by the end of the input: expat's refusal", "<plist><dict>  left open",
       "line 1, column 25: no element found"},
      {"a run of text before a fault of XML: expat's refusal", "<plist><dict>\t\tkey\t\t]]></dict></plist>",
       "line 1, column 23: not well-formed (invalid token)"},
      {"a two-byte character in a class name",
       Snapshot(kClasses + Class("Caf\xc3\xa9", "OSObject"), Entry("Caf\xc3\xa9", "root")), ""},
      {"a bad integer late in the file",
       "<plist><dict><key>a</key><string>" + std::string(5000, 'a') +
           "</string><key>b</key><integer>1 2</integer></dict></plist>",
       "line 1, column 5067: integer \"1 2\" is not a decimal integer"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string memoryError;
    // The memory reader gets the document in one piece, so its result serves as the reference for
    // all the chunk sizes.
    bool memoryBooted = sim::BootFromMemory(c.xml.data(), c.xml.size(), &memoryError);
    EXPECT_EQ(memoryBooted, c.error.empty()) << memoryError;
    EXPECT_EQ(memoryError, c.error);
    ScratchFile file(c.xml);
    // Chunks of 1 byte split every tag, line end and two-byte character; 2 to 7 move the splits to
    // different places. 4096 falls inside the text of 5000 characters, and small documents fit
    // into it whole.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, size_t{64}, size_t{4096}}) {
      SCOPED_TRACE(chunk);
      std::string error;
      // The limit of 1 GiB is far above every case, so only the size of the reads can make a
      // difference.
      EXPECT_EQ(sim::BootFromFileForTesting(file.Path(), chunk, uint64_t{1} << 30, &error), memoryBooted);
      EXPECT_EQ(error, memoryError);
    }
  }
}

// What follows the root element may be blanks, comments and processing
// instructions; anything else is refused in one wording, at the place where it
// begins, wherever a read ends: expat itself refuses a name that ends at a bad
// byte at that byte when it reads the name whole, and where the name begins
// when a read ends inside it. Every edge from three bytes before the end tag's
// end to one past the input, from a regular file and from a pipe.
TEST_F(Platform, JunkAfterTheDocumentIsRefusedAlikeWhereverAReadEnds) {
  // Cuts right after the 8 characters of </plist>, dropping the line end that Snapshot adds. Each
  // trailer then begins directly after the root element.
  const std::string doc = Snapshot(kClasses, kTree).substr(0, Snapshot(kClasses, kTree).rfind("</plist>") + 8);
  // A document with n line ends has its last character on line n + 1.
  const size_t lines = static_cast<size_t>(std::count(doc.begin(), doc.end(), '\n')) + 1;
  // If the last line is </dict></plist>, 15 characters, the distance from the line end before it
  // is 16, the column where a trailer starts.
  const size_t column = doc.size() - doc.rfind('\n');  // just after the end tag, from 1
  // The first argument counts lines below the end tag's own. On that same line the column has to
  // be given from its start, which is why those rows use the variable column.
  auto at = [&](size_t lineAfter, size_t col) {
    return "line " + std::to_string(lines + lineAfter) + ", column " + std::to_string(col) +
           ": junk after document element";
  };
  // Trailing blanks and comments move the place: in the row with "junk" three line ends come first
  // and then two blanks, so it is at line + 3, column 3. A CR LF pair counts as one line end and a
  // lone CR as one too. The comment with a two-byte character is 10 characters and 11 bytes long,
  // and the column follows the characters.
  const struct {
    const char *what;
    std::string trailer;
    std::string error;  // empty: it boots
  } cases[] = {
      {"a name, then a byte that XML forbids", "abcdef\x01", at(0, column)},
      {"a name, then a second element", "x<y/>", at(0, column)},
      {"a name, then a reference", "ab&x;", at(0, column)},
      {"a name, then a stray <", "abc<<", at(0, column)},
      {"a name, then a CDATA end", "a]]>", at(0, column)},
      {"a character cut off at the end", "ab\xc3", at(0, column)},
      {"a byte that is not UTF-8 at once", "\xff", at(0, column)},
      {"blanks and a comment, then a name and a bad byte", "\n<!-- a\ncomment -->\n  junk\x01", at(3, 3)},
      {"line ends of every kind, a processing instruction, then text", "\r\n<?pi a?>\r\r\xc3\xa9t\x01", at(3, 1)},
      {"a comment that XML does not allow", "\n<!-- a -- b -->", at(1, 1)},
      {"a comment with a two-byte character, then text: columns count characters", "<!-- \xc3\xa9 -->x",
       at(0, column + 10)},
      {"a comment cut off", "<!-- open", at(0, column)},
      {"blanks, a comment and a processing instruction: allowed", "\n\n<!-- fine -->\n<?pi x?>\n\t \n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string xml = doc + c.trailer;
    std::string memoryError;
    EXPECT_EQ(sim::BootFromMemory(xml.data(), xml.size(), &memoryError), c.error.empty()) << memoryError;
    EXPECT_EQ(memoryError, c.error);
    // Some rows boot, so the kernel is dropped before the file reader starts its own.
    sim::ShutdownKernelForTesting();
    ScratchFile file(xml);
    // The edge is passed as the size of a read, so the first read ends exactly there. At one past
    // the input the whole document arrives in a single read that is not full.
    for (size_t edge = doc.size() - 3; edge <= xml.size() + 1; edge++) {
      for (bool fromPipe : {false, true}) {
        SCOPED_TRACE("a read ends at byte " + std::to_string(edge) + (fromPipe ? ", from a pipe" : ", from a file"));
        std::string path = file.Path();
        int ends[2] = {-1, -1};
        if (fromPipe) {
          ASSERT_EQ(pipe(ends), 0);
          // Written before anyone reads, which works as long as the document fits into the pipe's
          // buffer. A larger snapshot would block here and would need a writer thread.
          ASSERT_EQ(write(ends[1], xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
          // Closing the write end is what lets the reader see the end of the input; otherwise it
          // would wait for more.
          close(ends[1]);
          // The path names the descriptor that is already open, so a pipe can be read by a
          // function that takes only a path.
          path = "/dev/fd/" + std::to_string(ends[0]);
        }
        std::string error;
        EXPECT_EQ(sim::BootFromFileForTesting(path.c_str(), edge, uint64_t{1} << 30, &error), c.error.empty());
        EXPECT_EQ(error, c.error);
        // The boot does not take over this descriptor, and with so many edges the process would
        // run out of them if they stayed open.
        if (fromPipe) close(ends[0]);
        sim::ShutdownKernelForTesting();
      }
    }
  }
}

// The limit on the size holds for input of no size known beforehand: a pipe of
// exactly the limit is read and boots, one byte more is refused, whatever the
// reads. A regular file is refused by its size before it is read.
TEST_F(Platform, APipeIsReadUpToTheSizeLimitAndNoFurther) {
  const std::string xml = Snapshot(kClasses, kTree);
  const uint64_t size = xml.size();
  // With chunks of 1 and 7 the limit is reached after many reads. A chunk of the document's own
  // size meets it in one read, and 65536 asks for far more than there is.
  for (size_t chunk : {size_t{1}, size_t{7}, xml.size(), size_t{65536}}) {
    // The second limit is one byte less than the document, so the same input is one byte too long.
    for (uint64_t limit : {size, size - 1}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + ", limit " + std::to_string(limit));
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      ASSERT_EQ(write(ends[1], xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
      close(ends[1]);
      std::string path = "/dev/fd/" + std::to_string(ends[0]);
      std::string error;
      bool booted = sim::BootFromFileForTesting(path.c_str(), chunk, limit, &error);
      close(ends[0]);
      EXPECT_EQ(booted, limit == size) << error;
      EXPECT_EQ(error, limit == size ? "" : "larger than the limit of " + std::to_string(limit) + " bytes");
    }
  }
  ScratchFile file(xml);
  std::string error;
  // The message is the one for a pipe, though a regular file can be judged by its size alone.
  EXPECT_FALSE(sim::BootFromFileForTesting(file.Path(), 1, size - 1, &error));
  EXPECT_EQ(error, "larger than the limit of " + std::to_string(size - 1) + " bytes");
  // A size equal to the limit is allowed, as for the pipe.
  EXPECT_TRUE(sim::BootFromFileForTesting(file.Path(), 1, size, &error)) << error;
}

// The same at the real limit: a pipe of exactly 1 GiB, a snapshot and blanks
// after it, boots, and one byte more is refused after it has been read.
TEST_F(Platform, APipeOfExactlyOneGibibyteBootsAndOneByteMoreIsRefused) {
  // A reader that stops early closes the pipe while the writer is still busy. With the signal
  // ignored, write returns an error that ends the loop, where the default action would end the
  // test process.
  signal(SIGPIPE, SIG_IGN);
  const std::string xml = Snapshot(kClasses, kTree);
  for (uint64_t extra : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(extra);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The pipe's buffer is far smaller than 1 GiB, so the writer must run beside the reader. The
    // descriptor is copied into the thread, and xml is referenced, which holds because the thread
    // is joined within the same round.
    std::thread writer([&xml, extra, fd = ends[1]] {
      // The snapshot and these blanks add up to 1 GiB plus extra. Blanks after the root element
      // are allowed, so only the length can cause a refusal.
      uint64_t left = (uint64_t{1} << 30) + extra - xml.size();
      bool ok = write(fd, xml.data(), xml.size()) == static_cast<ssize_t>(xml.size());
      const std::string blanks(size_t{1} << 20, ' ');
      while (ok && left > 0) {
        // The last piece may be shorter than the 1 MiB block, so that the total comes out exact to
        // the byte.
        size_t n = left < blanks.size() ? static_cast<size_t>(left) : blanks.size();
        ssize_t done = write(fd, blanks.data(), n);
        ok = done > 0;
        // A write to a pipe may take less than it was given, so only what was really written is
        // subtracted.
        if (ok) left -= static_cast<uint64_t>(done);
      }
      close(fd);
    });
    std::string path = "/dev/fd/" + std::to_string(ends[0]);
    std::string error;
    bool booted = sim::BootFromFile(path.c_str(), &error);
    // Closed before the join: a writer still waiting for room in the pipe then gets an error,
    // where it could otherwise wait without end.
    close(ends[0]);
    writer.join();
    EXPECT_EQ(booted, extra == 0) << error;
    EXPECT_EQ(error, extra == 0 ? "" : "larger than the limit of 1073741824 bytes");
  }
}

// ---- The built-in sample ----

TEST_F(Platform, TheSampleMachineIsLargeAndRealistic) {
  // The sample is a snapshot like any other and boots through the same reader, so the text built
  // into the program is checked here as well.
  Boot(sim::SampleSnapshot());
  io_iterator_t iter = MACH_PORT_NULL;
  ASSERT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, 1, &iter), 0);
  int entries = 0;
  int media = 0;
  for (io_object_t e = IOIteratorNext(iter); e != MACH_PORT_NULL; e = IOIteratorNext(iter)) {
    io_name_t name;
    ASSERT_EQ(IOObjectGetClass(e, name), 0);
    entries++;
    // The comparison yields 1 or 0, so this adds one for each entry whose own class is IOMedia;
    // subclasses are not counted.
    media += strcmp(name, "IOMedia") == 0;
    IOObjectRelease(e);
  }
  IOObjectRelease(iter);
  // The iterator does not deliver the root, so it is added here.
  EXPECT_GE(entries + 1, 150);
  EXPECT_GE(media, 3);
  io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
  auto diag =
      static_cast<CFDictionaryRef>(IORegistryEntryCreateCFProperty(root, CFSTR("IOKitDiagnostics"), nullptr, 0));
  auto classes = static_cast<CFDictionaryRef>(CFDictionaryGetValue(diag, CFSTR("Classes")));
  // The lower bounds leave room for the sample to grow, while the named keys below tie the test to
  // classes that must stay in it. "AxThermalSensor" has to remain the last class in the table.
  EXPECT_GE(CFDictionaryGetCount(classes), 100);
  // A dictionary this large: a key within it, its first and its last, and misses.
  auto mediaCount = static_cast<CFNumberRef>(CFDictionaryGetValue(classes, CFSTR("IOMedia")));
  ASSERT_NE(mediaCount, nullptr);
  EXPECT_EQ(CFGetTypeID(mediaCount), CFNumberGetTypeID());
  EXPECT_NE(CFDictionaryGetValue(classes, CFSTR("OSObject")), nullptr);
  EXPECT_NE(CFDictionaryGetValue(classes, CFSTR("AxThermalSensor")), nullptr) << "the last key";
  EXPECT_EQ(CFDictionaryGetValue(classes, CFSTR("iomedia")), nullptr);
  EXPECT_EQ(CFDictionaryGetValue(classes, CFSTR("")), nullptr);
  CFRelease(diag);
  IOObjectRelease(root);
  // IOMedia -> IOStorage -> IOService -> IORegistryEntry -> OSObject
  std::vector<std::string> chain;
  CFStringRef cls = CFStringCreateWithCString(nullptr, "IOMedia", kCFStringEncodingUTF8);
  // Each round asks for the superclass before it releases the class, then takes the answer over as
  // the new one. The copy for OSObject is NULL, which ends the loop with nothing left to release.
  while (cls != nullptr) {
    chain.push_back(Text(cls));
    CFStringRef super = IOObjectCopySuperclassForClass(cls);
    CFRelease(cls);
    cls = super;
  }
  EXPECT_EQ(chain, (std::vector<std::string>{"IOMedia", "IOStorage", "IOService", "IORegistryEntry", "OSObject"}));
  EXPECT_EQ(sim::LiveReferences(), 0);
}

// ---- The call log ----

TEST_F(Platform, TheCallLogHasOneLinePerCallAndEndsWithTheLiveCount) {
  char path[] = "/tmp/ancestrix-trace-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp serves only to reserve a name; the child process opens the log itself by its path.
  close(fd);
  // Runs in a child because the last line is written when the process exits. The parent then reads
  // what the child left in the file.
  EXPECT_EXIT(
      {
        sim::TraceOpenForTesting(path);
        Boot(Snapshot(kClasses, kTree));
        CFStringRef s = CFStringCreateWithCString(nullptr, "IOMedia", kCFStringEncodingUTF8);
        CFStringRef b = IOObjectCopyBundleIdentifierForClass(s);
        CFRelease(s);
        (void)IORegistryGetRootEntry(kIOMasterPortDefault);  // kept: one live reference
        (void)b;                                             // kept: another
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  unlink(path);
  // Four calls and the closing count. The boot is not one of the logged calls, so it adds no line.
  ASSERT_EQ(lines.size(), 5u);
  // Serial numbers start at 1 in the child, since no value has been made before. A NULL allocator
  // and the encoding are shown by name.
  EXPECT_EQ(lines[0], "CFStringCreateWithCString(NULL, \"IOMedia\", UTF8) = CFString#1\"IOMedia\"");
  EXPECT_EQ(lines[1], "IOObjectCopyBundleIdentifierForClass(CFString#1\"IOMedia\") = CFString#2\"__kernel__\"");
  // The count after the release is given, so the log alone tells when a value ends.
  EXPECT_EQ(lines[2], "CFRelease(CFString#1\"IOMedia\") refs 0");
  // The number of a handle is not part of the contract, so only the text before it is compared. It
  // also shows kIOMasterPortDefault written as MACH_PORT_NULL.
  EXPECT_EQ(lines[3].rfind("IORegistryGetRootEntry(MACH_PORT_NULL) = 0x", 0), 0u) << lines[3];
  // The bundle string and the root handle, both kept on purpose: values and handles go into one
  // count.
  EXPECT_EQ(lines[4], "live references: 2");
}

// ---- Behaviours of the reader, the faults and the contracts, one table each ----

// Scalars keep their values: an integer of 19 digits past INT64_MAX, and one
// with blanks around it.
TEST_F(Platform, IntegersKeepTheirValueWhateverTheirDigitsAndBlanks) {
  // 9223372036854775808 is one above the signed 64-bit maximum and has 19 digits, as many as that
  // maximum, so the number of digits cannot decide which type fits. Blanks, tabs and line ends
  // around the digits are dropped; blanks between digits are refused elsewhere.
  const struct {
    const char *xml;
    const char *shown;
  } cases[] = {
      {"<integer>9223372036854775808</integer>", "=9223372036854775808"},
      {"<integer>1000000000000000000</integer>", "=1000000000000000000"},
      {"<integer> 12 </integer>", "=12"},
      {"<integer>\n\t-7\t\n</integer>", "=-7"},
  };
  std::string items;
  for (const auto &c : cases) items += c.xml;
  Boot(Snapshot(kClasses, Entry("IORegistryEntry", "root", "", "<key>Numbers</key><array>" + items + "</array>")));
  io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
  auto numbers = static_cast<CFArrayRef>(IORegistryEntryCreateCFProperty(root, CFSTR("Numbers"), nullptr, 0));
  ASSERT_NE(numbers, nullptr);
  for (size_t i = 0; i < std::size(cases); i++) {
    std::string described = sim::Describe(CFArrayGetValueAtIndex(numbers, static_cast<CFIndex>(i)));
    EXPECT_EQ(described.substr(described.find('=')), cases[i].shown) << cases[i].xml;
  }
  CFRelease(numbers);
  IOObjectRelease(root);
}

// Two names whose hashes are equal are still two names: not duplicate keys, and
// two classes of their own. The names are found by trying, under this process's
// key.
TEST_F(Platform, NamesWhoseHashesAreEqualAreStillDifferent) {
  // Maps each hash to the first name that had it, so a clash is found in one lookup per name.
  std::unordered_map<uint32_t, std::string> seen;
  std::string first, second;
  // With 32 bits a clash is expected after roughly 80000 names, as pairs of names grow with the
  // square of their number. Four million names give some 1800 pairs, so running out without one is
  // practically impossible.
  for (uint32_t i = 0; second.empty() && i < 4000000; i++) {
    std::string name = "Kx" + std::to_string(i);
    // When the hash is already present, emplace leaves the entry alone and returns it, so the
    // earlier name can be read from it.
    auto [at, added] = seen.emplace(sim::KeyedHash(name), name);
    if (!added) {
      first = at->second;
      second = name;
    }
  }
  ASSERT_FALSE(second.empty());
  // Compares the results as KeyedHash returns them and not as the map stores them.
  ASSERT_EQ(sim::KeyedHash(first), sim::KeyedHash(second));
  // Ten keys: the dictionary finds duplicates through its table.
  std::string keys;
  // Eight plain keys and the two that clash make the ten.
  for (int i = 0; i < 8; i++) keys += "<key>k" + std::to_string(i) + "</key><true/>";
  keys += "<key>" + first + "</key><true/><key>" + second + "</key><true/>";
  const std::string classes = kClasses + Class(first, "IOService") + Class(second, "IOService");
  Boot(Snapshot(classes, Entry("IORegistryEntry", "root", Child(Entry(first, "one")) + Child(Entry(second, "two")),
                               "<key>Keys</key><dict>" + keys + "</dict>")));
  io_iterator_t iter = MACH_PORT_NULL;
  ASSERT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, 0, &iter), 0);
  for (const std::string &expected : {first, second}) {
    io_object_t entry = IOIteratorNext(iter);
    io_name_t name;
    ASSERT_EQ(IOObjectGetClass(entry, name), 0);
    EXPECT_EQ(std::string(name), expected);
    EXPECT_TRUE(IOObjectConformsTo(entry, expected.c_str()));
    // The crosswise question: a lookup by hash alone would take one class for the other and answer
    // true.
    EXPECT_FALSE(IOObjectConformsTo(entry, (expected == first ? second : first).c_str()));
    IOObjectRelease(entry);
  }
  IOObjectRelease(iter);
  std::string error;
  std::string twice = Snapshot(
      kClasses,
      Entry("IORegistryEntry", "root", "", "<key>Keys</key><dict>" + keys + "<key>" + second + "</key><true/></dict>"));
  // The second name now appears twice and is a real duplicate. It must be found although the first
  // name, with the same hash, is in the table too.
  EXPECT_FALSE(sim::BootFromMemory(twice.data(), twice.size(), &error));
  EXPECT_NE(error.find("duplicate key \"" + second + "\""), std::string::npos) << error;
}

// Text for one-line messages and the call log: a cut falls on a character
// boundary and shows as "...", DEL, quotes and backslashes are escaped.
TEST_F(Platform, TextIsCutOnACharacterBoundaryAndEscaped) {
  // One single byte in front shifts all the two-byte characters, so that each starts at an odd
  // place.
  std::string twoByte = "a";
  for (int i = 0; i < 63; i++) twoByte += "\xc3\xa9";  // 127 bytes: every cut at an even place splits one
  std::string expectedCut = "a";
  // The one-byte letter and 19 characters take 39 bytes. A twentieth would end at 41, past the
  // limit of 40, so the cut falls back to 39.
  for (int i = 0; i < 19; i++) expectedCut += "\xc3\xa9";
  const struct {
    std::string text;
    // A limit in bytes on the text itself: the dots and the escapes come on top. 40 bytes with a
    // limit of 40 stay whole, and 41 are cut to 40 and get the dots.
    size_t max;
    std::string printable;
  } cases[] = {
      {twoByte, 40, expectedCut + "..."},
      {twoByte, 128, twoByte},
      {std::string(40, 'x'), 40, std::string(40, 'x')},
      {std::string(41, 'x'), 40, std::string(40, 'x') + "..."},
      {std::string("a\x7f") + "b\\c\"d\x1f", 40, "a\\x7fb\\\\c\\\"d\\x1f"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sim::Printable(c.text, c.max), c.printable);
  }
  // Quote escapes every byte outside printable ASCII, so é appears as \xc3\xa9, while Printable
  // lets it stand. The line end becomes \x0a, which keeps the result on one line.
  EXPECT_EQ(sim::Quote(std::string_view("\xc3\xa9\x7f\\\"\n")), "\"\\xc3\\xa9\\x7f\\\\\\\"\\x0a\"");
}

TEST_F(Platform, FaultsThatAreOffOrCountEveryCall) {
  // <false/> is no fault.
  Boot(Snapshot(kClasses, kTree, "<key>NoRootEntry</key><false/><key>NoDiagnostics</key><false/>"));
  // Both the root and its diagnostics must be there, as the keys name the faults but switch them
  // off.
  io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
  ASSERT_NE(root, MACH_PORT_NULL);
  CFTypeRef diag = IORegistryEntryCreateCFProperty(root, CFSTR("IOKitDiagnostics"), nullptr, 0);
  EXPECT_NE(diag, nullptr);
  if (diag != nullptr) CFRelease(diag);
  IOObjectRelease(root);
  // The countdown of the bundle query counts its calls for unknown names too.
  Boot(Snapshot(kClasses, kTree,
                "<key>FailCall</key><dict><key>IOObjectCopyBundleIdentifierForClass</key><integer>2</integer></dict>"));
  CFStringRef unknown = CFStringCreateWithCString(nullptr, "IONoSuchClass", kCFStringEncodingUTF8);
  CFStringRef known = CFStringCreateWithCString(nullptr, "IOService", kCFStringEncodingUTF8);
  // This call would give NULL without any fault, yet it uses up the first of the two calls.
  EXPECT_EQ(IOObjectCopyBundleIdentifierForClass(unknown), nullptr);
  EXPECT_EQ(IOObjectCopyBundleIdentifierForClass(known), nullptr) << "the second call fails";
  CFStringRef bundle = IOObjectCopyBundleIdentifierForClass(known);
  EXPECT_NE(bundle, nullptr) << "the third does not";
  if (bundle != nullptr) CFRelease(bundle);
  CFRelease(unknown);
  CFRelease(known);
  EXPECT_EQ(sim::LiveReferences(), 0);
}

TEST_F(Platform, ContractsOfTheRegistry) {
  Boot(Snapshot(kClasses, kTree));
  // The diagnostics are the root's alone.
  io_iterator_t iter = MACH_PORT_NULL;
  ASSERT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, 0, &iter), 0);
  // The child is not released here, so that one entry is still held when the kernel boots again
  // further down.
  io_object_t child = IOIteratorNext(iter);
  EXPECT_EQ(IORegistryEntryCreateCFProperty(child, CFSTR("IOKitDiagnostics"), nullptr, 0), nullptr);
  // The entry outlives the iterator that delivered it: it still counts as a reference below.
  IOObjectRelease(iter);
  // Options other than recursion are refused, and no iterator is made.
  iter = MACH_PORT_NULL;
  EXPECT_EQ(IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, 2, &iter),
            static_cast<kern_return_t>(0xe00002c2))
      << "kIOReturnBadArgument";
  EXPECT_EQ(iter, MACH_PORT_NULL);
  // Handles still held when the kernel boots again are forgotten: they count no
  // more, and releasing one is releasing a handle that is not live.
  io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
  // The child and the root; the iterator is gone, and the refused one was not made.
  EXPECT_EQ(sim::LiveReferences(), 2);
  Boot(Snapshot(kClasses, kTree));
  EXPECT_EQ(sim::LiveReferences(), 0);
  // The old number is not taken for a handle of the new kernel, although the tree is the same.
  // Like other releases of dead handles it returns a status and does not end the process.
  EXPECT_EQ(IOObjectRelease(root), 15) << "KERN_INVALID_NAME";
  EXPECT_EQ(IOObjectRelease(child), 15) << "KERN_INVALID_NAME";
  EXPECT_EQ(sim::LiveReferences(), 0);
}

// A borrowed value retained and released again is still its container's, and
// alive while the container is.
TEST_F(Platform, ABorrowedValueRetainedAndReleasedStaysWithItsContainer) {
  Boot(Snapshot(kClasses, kTree));
  io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
  auto diag =
      static_cast<CFDictionaryRef>(IORegistryEntryCreateCFProperty(root, CFSTR("IOKitDiagnostics"), nullptr, 0));
  auto classes = static_cast<CFDictionaryRef>(CFDictionaryGetValue(diag, CFSTR("Classes")));
  // Adds a reference that belongs to the test, and the release gives up that one only. A further
  // release would take the container's and end the process.
  CFRetain(classes);
  CFRelease(classes);
  EXPECT_EQ(CFDictionaryGetCount(classes), 6) << "still alive, and still the container's";
  EXPECT_EQ(sim::LiveValues() > 0, true);
  // Ends the inner dictionary as well, so the count of 0 needs no release of its own for it.
  CFRelease(diag);
  IOObjectRelease(root);
  EXPECT_EQ(sim::LiveReferences(), 0);
}

void ReleaseTheDictionary(const void *, const void *, void *context) {
  // The callback gets the dictionary through its context and drops the only reference while the
  // walk is still going on, which the walk has to notice.
  CFRelease(static_cast<CFDictionaryRef>(context));
}

TEST_F(DeathTest, ContractsOfTheValuesEndTheProcessWhenBroken) {
  // Used by the first and the last statement. The one in the middle needs an array of known length
  // and boots its own snapshot in its child process, which leaves this kernel as it is.
  Boot(Snapshot(kClasses, kTree));
  // Undefined options of a property query are a misuse.
  EXPECT_DEATH(IORegistryEntryCreateCFProperty(IORegistryGetRootEntry(kIOMasterPortDefault), CFSTR("Tag"), nullptr, 1),
               "IORegistryEntryCreateCFProperty: options 0x1; only 0 is defined");
  // An index equal to the count is outside the array.
  EXPECT_DEATH(
      {
        Boot(Snapshot(kClasses, Entry("IORegistryEntry", "root", "", "<key>A</key><array><true/><true/></array>")));
        auto array = static_cast<CFArrayRef>(
            IORegistryEntryCreateCFProperty(IORegistryGetRootEntry(kIOMasterPortDefault), CFSTR("A"), nullptr, 0));
        CFArrayGetValueAtIndex(array, CFArrayGetCount(array));
      },
      "CFArrayGetValueAtIndex: index 2 outside CFArray#[0-9]+\\[2\\]");
  // Releasing the dictionary in its own walk is a misuse, not a crash.
  EXPECT_EXIT(
      {
        auto diag = static_cast<CFDictionaryRef>(IORegistryEntryCreateCFProperty(
            IORegistryGetRootEntry(kIOMasterPortDefault), CFSTR("IOKitDiagnostics"), nullptr, 0));
        CFDictionaryApplyFunction(diag, ReleaseTheDictionary, const_cast<void *>(static_cast<const void *>(diag)));
      },
      ::testing::KilledBySignal(SIGABRT), "CFDictionaryApplyFunction: the dictionary was released during its own walk");
}

// A misuse is noted in the call log before the process ends.
TEST_F(DeathTest, AMisuseIsLogged) {
  char path[] = "/tmp/ancestrix-trace-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // Two things are checked about the same process: its message and signal here, and the file it
  // leaves behind below.
  EXPECT_EXIT(
      {
        sim::TraceOpenForTesting(path);
        CFRelease(nullptr);
      },
      ::testing::KilledBySignal(SIGABRT), "CFRelease: NULL value");
  std::ifstream in(path);
  // Reads the file as it is, with its line end. The extra parentheses around the first argument
  // keep the line from being read as the declaration of a function.
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  // The note is the only line: the process is aborted, so the closing count of live references is
  // not written, nor is the call itself logged as an ordinary one.
  EXPECT_EQ(log, "# misuse in CFRelease: NULL value\n");
}

}  // namespace
