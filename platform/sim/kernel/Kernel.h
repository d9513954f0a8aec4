// The running kernel: what a boot makes of a snapshot, and how the operations reach it.
#ifndef ANCESTRIX_SIM_KERNEL_H
#define ANCESTRIX_SIM_KERNEL_H

#include <vector>

#include "ClassTable.h"
#include "Faults.h"
#include "Plane.h"
#include "../plist/Plist.h"
#include "../values/SimInternal.h"

namespace sim {

struct Kernel {
  plist::Document doc;  // the entries' properties, each entry's in one dictionary
  TextStore names;      // class names and bundles
  std::vector<Class> classes;
  ClassIndex byName;
  std::vector<Entry> entries;  // depth first; the root entry first
  std::vector<EntryFaults> entryFaults;
  KernelFaults faults;
};

extern Kernel *gKernel;
Kernel &BootNow();

// The running kernel, booted at the first call from the snapshot that
// ANCESTRIX_REGISTRY names or from the built-in sample; a snapshot that cannot
// be used ends the process with one line.
inline Kernel &Booted() { return gKernel != nullptr ? *gKernel : BootNow(); }

// The running kernel, or NULL before the first boot.
const Kernel *Running();
// Forgets the kernel and every handle it gave out.
void Shutdown();

}  // namespace sim

#endif  // ANCESTRIX_SIM_KERNEL_H
