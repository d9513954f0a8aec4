// Fuzzes the snapshot loader: arbitrary bytes are booted as a registry snapshot.
// The kernel must accept them or refuse them with one line, and never crash,
// hang or leak. What boots is also served once: every entry's class and the
// published class dictionary.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "kernel/BootForTesting.h"
#include "Registry.h"
#include "values/SimInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string error;
  if (sim::BootFromMemory(reinterpret_cast<const char *>(data), size, &error)) {
    io_iterator_t iter = MACH_PORT_NULL;
    if (IORegistryCreateIterator(kIOMasterPortDefault, kIOServicePlane, kIORegistryIterateRecursively, &iter) == 0) {
      for (io_object_t e = IOIteratorNext(iter); e != MACH_PORT_NULL; e = IOIteratorNext(iter)) {
        io_name_t name;
        (void)IOObjectGetClass(e, name);
        (void)IOObjectRelease(e);
      }
      (void)IOObjectRelease(iter);
    }
    io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
    if (root != MACH_PORT_NULL) {
      CFTypeRef diag = IORegistryEntryCreateCFProperty(root, CFSTR("IOKitDiagnostics"), kCFAllocatorDefault, 0);
      if (diag != nullptr) CFRelease(diag);
      (void)IOObjectRelease(root);
    }
  } else if (error.empty() || error.find('\n') != std::string::npos) {
    __builtin_trap();  // a refusal is one line that says what is wrong
  }
  sim::ShutdownKernelForTesting();
  sim::ResetValuesForTesting();
  return 0;
}
