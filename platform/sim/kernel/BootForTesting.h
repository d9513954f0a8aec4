// Booting the simulated kernel by hand, for tests and fuzzers. The registry
// operations boot it by themselves at their first call, from the snapshot that
// ANCESTRIX_REGISTRY names or from the built-in sample machine.
#ifndef ANCESTRIX_SIM_BOOT_FOR_TESTING_H
#define ANCESTRIX_SIM_BOOT_FOR_TESTING_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace sim {

// Replaces the running kernel by one booted from SIZE bytes of snapshot. On a
// refusal returns false, sets *error to what is wrong and where, and leaves no
// kernel running. Every handle of the previous kernel is forgotten.
bool BootFromMemory(const char *data, size_t size, std::string *error);
bool BootFromFile(const char *path, std::string *error);
// The same, with the file read CHUNK bytes at a time (from 1) and refused when
// larger than MAX_BYTES, so that small inputs reach the chunk edges and the limit.
bool BootFromFileForTesting(const char *path, size_t chunk, uint64_t maxBytes, std::string *error);

// The built-in sample machine, as compiled into the registry library.
std::string SampleSnapshot();

// Forgets the kernel and its handles; the next registry operation boots anew.
void ShutdownKernelForTesting();

// The number of slots of the running kernel's class-name index, 0 when none runs.
// The index is sized to keep at least half of them free.
size_t ClassIndexSlotsForTesting();

}  // namespace sim

#endif  // ANCESTRIX_SIM_BOOT_FOR_TESTING_H
