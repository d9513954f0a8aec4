// Booting: the running kernel, made from a snapshot (the file that
// ANCESTRIX_REGISTRY names, or the built-in sample) by the builder in the
// reader's one pass, and replaced or forgotten.
#include "Kernel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>
#include <vector>

#include "Builder.h"
#include "BootForTesting.h"
#include "../values/SimInternal.h"

extern "C" const unsigned char kAncestrixSampleRegistry[];
extern "C" const size_t kAncestrixSampleRegistrySize;

namespace sim {

Kernel *gKernel = nullptr;

namespace {

// What the file at PATH is, when it begins as a dump that no property list
// reader takes for a snapshot ("" otherwise): the registry explorer's archive,
// ioreg's text, or a gzip-compressed file (which ancestrix-snapshot reads as it
// reads the dump inside). Its first 64 KiB tell: ioreg's text has a "+-o " line
// there, after any title or prompt. Only a regular file is looked at again: a
// pipe's first bytes are gone, and opening a FIFO anew would wait for a writer.
std::string DumpFormOf(const char *path) {
  struct stat info {};
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return "";
  FILE *file = fopen(path, "rb");
  if (file == nullptr) return "";
  std::vector<char> head(65536);
  size_t got = fread(head.data(), 1, head.size(), file);
  fclose(file);
  std::string_view text(head.data(), got);
  if (text.substr(0, 8) == "bplist00") {
    return "the registry explorer's archive (.ioreg, a binary property list), not a snapshot";
  }
  if (text.substr(0, 4) == "+-o " || text.find("\n+-o ") != std::string_view::npos ||
      text.find("\r+-o ") != std::string_view::npos) {
    return "ioreg's text (ioreg -l), not a snapshot";
  }
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0x1F && static_cast<unsigned char>(text[1]) == 0x8B) {
    return "a gzip-compressed file, not a snapshot";
  }
  return "";
}

// The command of kMakeSnapshot for the file at PATH, quoted for a shell where
// it needs it.
std::string MakeSnapshotCommand(const char *path) {
  std::string quoted;
  bool plain = *path != '\0' && *path != '-';
  for (const char *p = path; *p != '\0'; p++) {
    if (strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./,:+@%=-", *p) == nullptr) {
      plain = false;
    }
    if (*p == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += *p;
    }
  }
  if (!plain) quoted = "'" + quoted + "'";
  // A name of other than printable ASCII is shown escaped, as elsewhere, so
  // that it cannot play on a terminal.
  for (unsigned char c : quoted) {
    if (c < 0x20 || c > 0x7E) return Printable(quoted, 4096) + " snapshot.plist";
  }
  return quoted + " snapshot.plist";
}

bool Boot(const char *path, const plist::ReadLimits &limits, const char *data, size_t size, std::string *error) {
  Shutdown();
  auto kernel = std::make_unique<Kernel>();
  Builder builder(kernel.get());
  bool read =
      path != nullptr ? plist::ReadFile(path, &builder, error, limits) : plist::ReadMemory(data, size, &builder, error);
  if (!read || !builder.Finish(error)) {
    DisarmCountdowns();
    if (path != nullptr) {
      // A dump of another form fails as XML at once; say what it is instead.
      std::string form = read ? "" : DumpFormOf(path);
      if (!form.empty()) *error = form + "; " + kMakeSnapshot;
      size_t dump = error->rfind(kMakeSnapshotDump);
      if (dump != std::string::npos && dump + strlen(kMakeSnapshotDump) == error->size()) {
        error->replace(dump, error->size() - dump, MakeSnapshotCommand(path));
      }
    }
    return false;
  }
  gKernel = kernel.release();
  return true;
}

}  // namespace

void Shutdown() {
  DisarmCountdowns();
  delete gKernel;
  gKernel = nullptr;
  ForgetHandles();
}

const Kernel *Running() { return gKernel; }

Kernel &BootNow() {
  const char *path = getenv("ANCESTRIX_REGISTRY");
  std::string error;
  bool ok;
  std::string name;
  if (path != nullptr) {
    name = path;
    ok = BootFromFile(path, &error);
  } else {
    name = "built-in sample";
    ok = BootFromMemory(reinterpret_cast<const char *>(kAncestrixSampleRegistry), kAncestrixSampleRegistrySize, &error);
  }
  if (!ok) BootFailure("simulated kernel: cannot boot registry snapshot '" + Printable(name, 4096) + "': " + error);
  Trace("# booted %s: %zu classes, %zu entries", Quote(name).c_str(), gKernel->classes.size(), gKernel->entries.size());
  return *gKernel;
}

bool BootFromMemory(const char *data, size_t size, std::string *error) {
  return Boot(nullptr, plist::ReadLimits{}, data, size, error);
}

bool BootFromFile(const char *path, std::string *error) { return Boot(path, plist::ReadLimits{}, nullptr, 0, error); }

bool BootFromFileForTesting(const char *path, size_t chunk, uint64_t maxBytes, std::string *error) {
  return Boot(path, plist::ReadLimits{chunk, maxBytes}, nullptr, 0, error);
}

std::string SampleSnapshot() {
  return std::string(reinterpret_cast<const char *>(kAncestrixSampleRegistry), kAncestrixSampleRegistrySize);
}

void ShutdownKernelForTesting() { Shutdown(); }

size_t ClassIndexSlotsForTesting() { return gKernel == nullptr ? 0 : gKernel->byName.Slots(); }

}  // namespace sim
