// Fuzzes the snapshot loader: arbitrary bytes are booted as a registry snapshot.
// The kernel must accept them or refuse them with one line, and never crash,
// hang or leak. What boots is also served once: every entry's class and the
// published class dictionary.
//
// The same bytes are then booted through the file reader, from a regular file
// or a pipe, read in chunks of a size drawn from the input, so that values,
// names and multi-byte characters straddle the chunk edges: the outcome must be
// the memory boot's, to the byte of its message. (Reads of 1 to 3 bytes are
// only checked for crashes and leaks: expat tells the encoding of a document
// without a byte-order mark from its first bytes, and decides on one byte that
// is not '<'. The platform's own reads are 64 KiB.) Now and then the size limit is
// lowered to the input's size, which must still boot, or to one byte less,
// which must be refused as too large (a pipe has no size to check beforehand,
// so it may meet a refusal of its content first).
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "kernel/BootForTesting.h"
#include "kernel/Kernel.h"
#include "Registry.h"
#include "values/SimInternal.h"

namespace {

std::string scratch;  // the regular file that inputs are written to

struct Outcome {
  bool booted;
  std::string error;
  size_t classes, entries;
  bool operator==(const Outcome &o) const {
    return booted == o.booted && error == o.error && classes == o.classes && entries == o.entries;
  }
};

Outcome Took(bool booted, const std::string &error) {
  const sim::Kernel *k = sim::Running();
  return Outcome{booted, error, k == nullptr ? 0 : k->classes.size(), k == nullptr ? 0 : k->entries.size()};
}

void Serve() {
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
}

bool WriteAll(int fd, const uint8_t *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A refusal of a dump of another form ends with the command that makes a
// snapshot of it, which names the file booted; a boot from memory names none,
// and only a file is looked at again to tell a form that fails as XML at once.
// What stands before that command is what the two boots must agree on.
const char kMakeSnapshot[] = "make a snapshot of it with: ";

Outcome Comparable(Outcome o) {
  size_t at = o.error.find(kMakeSnapshot);
  if (at != std::string::npos) o.error.erase(at);
  return o;
}

bool Named(const Outcome &o) { return o.error.find(kMakeSnapshot) != std::string::npos; }

void Reset() {
  sim::ShutdownKernelForTesting();
  sim::ResetValuesForTesting();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char name[] = "/tmp/ancestrix-fuzz-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) __builtin_trap();
  close(fd);
  scratch = name;
  atexit([] { unlink(scratch.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string error;
  bool booted = sim::BootFromMemory(reinterpret_cast<const char *>(data), size, &error);
  if (!booted && (error.empty() || error.find('\n') != std::string::npos)) {
    __builtin_trap();  // a refusal is one line that says what is wrong
  }
  Outcome fromMemory = Took(booted, error);
  if (booted) Serve();
  Reset();

  // The read's shape comes from the input's bytes, so that the fuzzer varies it.
  uint32_t shape = 2166136261u;
  for (size_t i = 0; i < size; i++) shape = (shape ^ data[i]) * 16777619u;
  size_t chunk = 1 + shape % (size < 4096 ? size + 1 : 4096);
  // A pipe holds 64 KiB unread, and nothing reads it while it is written.
  bool pipeRead = (shape >> 16) % 4 == 0 && size <= 65536;
  unsigned limit = (shape >> 20) % 8;  // 0: the input's size, 1: one byte less, else the real limit
  uint64_t maxBytes = limit == 0 ? size : limit == 1 && size > 0 ? size - 1 : sim::plist::kMaxBytes;

  std::string path = scratch;
  int readEnd = -1;
  if (pipeRead) {
    int ends[2];
    if (pipe(ends) != 0) __builtin_trap();
    if (!WriteAll(ends[1], data, size)) __builtin_trap();
    close(ends[1]);
    readEnd = ends[0];
    path = "/dev/fd/" + std::to_string(readEnd);
  } else {
    int fd = open(scratch.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || !WriteAll(fd, data, size)) __builtin_trap();
    close(fd);
  }
  std::string fileError;
  bool fileBooted = sim::BootFromFileForTesting(path.c_str(), chunk, maxBytes, &fileError);
  Outcome fromFile = Took(fileBooted, fileError);
  if (readEnd >= 0) close(readEnd);
  Reset();
  // A file named as a dump of another form may differ from the memory boot
  // only in what it says of that form, whatever the size limit.
  bool named = Named(fromFile) && !Named(fromMemory);
  if (maxBytes >= size) {
    // Chunk edges change nothing.
    if (chunk >= 4 && !named && !(Comparable(fromFile) == Comparable(fromMemory))) __builtin_trap();
    if (chunk >= 4 && named && fromFile.booted != fromMemory.booted) __builtin_trap();
  } else {
    std::string tooLarge = "larger than the limit of " + std::to_string(maxBytes) + " bytes";
    if (fileBooted) __builtin_trap();
    if (!pipeRead && !named && fileError != tooLarge) __builtin_trap();  // a regular file's size is checked first
    if (pipeRead && chunk >= 4 && !named && fileError != tooLarge &&
        Comparable(fromFile).error != Comparable(fromMemory).error) {
      __builtin_trap();
    }
  }
  return 0;
}
