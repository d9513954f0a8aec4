// Booting: the running kernel, made from a snapshot (the file that
// ANCESTRIX_REGISTRY names, or the built-in sample) by the builder in the
// reader's one pass, and replaced or forgotten.
#include "Kernel.h"

#include <stdlib.h>

#include <memory>

#include "Builder.h"
#include "BootForTesting.h"
#include "../values/SimInternal.h"

extern "C" const unsigned char kAncestrixSampleRegistry[];
extern "C" const size_t kAncestrixSampleRegistrySize;

namespace sim {

Kernel *gKernel = nullptr;

namespace {

bool Boot(const char *path, const plist::ReadLimits &limits, const char *data, size_t size, std::string *error) {
  Shutdown();
  auto kernel = std::make_unique<Kernel>();
  Builder builder(kernel.get());
  bool read =
      path != nullptr ? plist::ReadFile(path, &builder, error, limits) : plist::ReadMemory(data, size, &builder, error);
  if (!read || !builder.Finish(error)) {
    DisarmCountdowns();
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
