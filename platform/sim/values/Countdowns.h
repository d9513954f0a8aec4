// Countdown faults: a snapshot's FailCall makes the Nth call (from 1) of an
// operation fail, so that the anomaly loop can make each call fail in turn.
//
// They live in the value library, not in the kernel, because one of the
// operations, CFDictionaryGetValue, is the value library's own; the kernel arms
// them as it reads the snapshot.
//
// One rule at every call site: a call counts as soon as its arguments have passed
// the checks for misuse (which end the process), before anything else decides
// its outcome. A call that a kernel or entry fault, a stale handle or a bad
// argument makes fail counts all the same, so that call N is always the Nth call
// that the tool made.
#ifndef ANCESTRIX_SIM_COUNTDOWNS_H
#define ANCESTRIX_SIM_COUNTDOWNS_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string_view>

namespace sim {

// The operations that a countdown can make fail.
enum class Op : uint8_t {
  IORegistryGetRootEntry,
  IORegistryEntryCreateCFProperty,
  CFDictionaryGetValue,
  IORegistryCreateIterator,
  IOIteratorNext,
  IOObjectGetClass,
  IOObjectRelease,
  IOObjectCopyBundleIdentifierForClass,
  IOObjectCopySuperclassForClass,
};
constexpr size_t kCountdownOpCount = 9;

// Their names, in the order of Op: the one list of them, which the snapshot's
// FailCall, the anomaly loop and the format's documentation all follow.
constexpr const char *kCountdownOps[kCountdownOpCount] = {
    "IORegistryGetRootEntry",
    "IORegistryEntryCreateCFProperty",
    "CFDictionaryGetValue",
    "IORegistryCreateIterator",
    "IOIteratorNext",
    "IOObjectGetClass",
    "IOObjectRelease",
    "IOObjectCopyBundleIdentifierForClass",
    "IOObjectCopySuperclassForClass",
};

constexpr const char *OpName(Op op) { return kCountdownOps[static_cast<size_t>(op)]; }

// The operation of that name, if a countdown can make it fail.
std::optional<Op> CountdownOp(std::string_view name);

// Arms OP's countdown: its Nth call from now fails. Arming restarts its count.
void ArmCountdown(Op op, uint64_t nth);
// Disarms every countdown and zeroes their counts.
void DisarmCountdowns();
// Counts one call of OP; true when it is the call that fails, which the call log
// then notes.
bool CountdownFires(Op op);
// How many calls of OP a countdown has made fail since the countdowns were last
// disarmed (at most one until OP is armed again).
uint64_t FaultsFired(Op op);

}  // namespace sim

#endif  // ANCESTRIX_SIM_COUNTDOWNS_H
