// Reads the simulated kernel through the platform's own calls, for the test of
// the snapshot maker, which needs what a real machine would give:
//
//   registry_probe diagnostics   the root entry's IOKitDiagnostics property, as
//                                the kernel publishes it, as an XML property list
//   registry_probe walk          the class of every entry of the IOService plane,
//                                the root first, then depth first; one a line
//
// The kernel boots as it does for the tool: from ANCESTRIX_REGISTRY, or the
// built-in sample machine.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "Registry.h"
#include "values/SimInternal.h"
#include "Values.h"

namespace {

[[noreturn]] void Fail(const std::string &what) {
  fprintf(stderr, "registry_probe: %s\n", what.c_str());
  exit(2);
}

std::string Text(CFStringRef str) {
  CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(str), kCFStringEncodingUTF8) + 1;
  std::vector<char> buffer(static_cast<size_t>(size));
  if (!CFStringGetCString(str, buffer.data(), size, kCFStringEncodingUTF8)) Fail("a string does not convert");
  return buffer.data();
}

std::string Escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

void Write(CFTypeRef value, std::string *out);

void WriteEntry(const void *key, const void *value, void *context) {
  auto *out = static_cast<std::string *>(context);
  if (CFGetTypeID(key) != CFStringGetTypeID()) Fail("a dictionary key that is not a string");
  *out += "<key>" + Escaped(Text(static_cast<CFStringRef>(key))) + "</key>";
  Write(value, out);
}

// The kinds that the published diagnostics hold: dictionaries, strings, integers.
void Write(CFTypeRef value, std::string *out) {
  CFTypeID type = CFGetTypeID(value);
  if (type == CFDictionaryGetTypeID()) {
    *out += "<dict>";
    CFDictionaryApplyFunction(static_cast<CFDictionaryRef>(value), WriteEntry, out);
    *out += "</dict>";
  } else if (type == CFStringGetTypeID()) {
    *out += "<string>" + Escaped(Text(static_cast<CFStringRef>(value))) + "</string>";
  } else if (type == CFNumberGetTypeID()) {
    bool isUnsigned = false;
    int64_t n = sim::IntegerValue(static_cast<CFNumberRef>(value), &isUnsigned, "registry_probe");
    *out += "<integer>" + (isUnsigned ? std::to_string(static_cast<uint64_t>(n)) : std::to_string(n)) + "</integer>";
  } else {
    Fail("a value of a kind that the diagnostics do not hold");
  }
}

std::string ClassOf(io_object_t entry) {
  io_name_t name;
  if (IOObjectGetClass(entry, name) != 0) Fail("IOObjectGetClass failed");
  return name;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 || (strcmp(argv[1], "diagnostics") != 0 && strcmp(argv[1], "walk") != 0)) {
    fprintf(stderr, "usage: registry_probe diagnostics|walk\n");
    return 2;
  }
  io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
  if (root == MACH_PORT_NULL) Fail("no root entry");
  std::string out;
  if (strcmp(argv[1], "diagnostics") == 0) {
    CFTypeRef diagnostics = IORegistryEntryCreateCFProperty(root, CFSTR("IOKitDiagnostics"), kCFAllocatorDefault, 0);
    if (diagnostics == nullptr) Fail("the root entry has no IOKitDiagnostics");
    out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    Write(diagnostics, &out);
    out += "</plist>\n";
    CFRelease(diagnostics);
  } else {
    out = ClassOf(root) + "\n";
    io_iterator_t iterator = MACH_PORT_NULL;
    if (IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, kIORegistryIterateRecursively, &iterator) != 0)
      Fail("IORegistryCreateIterator failed");
    for (io_object_t e = IOIteratorNext(iterator); e != MACH_PORT_NULL; e = IOIteratorNext(iterator)) {
      out += ClassOf(e) + "\n";
      IOObjectRelease(e);
    }
    IOObjectRelease(iterator);
  }
  IOObjectRelease(root);
  fwrite(out.data(), 1, out.size(), stdout);
  return fflush(stdout) == 0 ? 0 : 2;
}
