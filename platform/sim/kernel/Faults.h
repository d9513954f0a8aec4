// The faults a snapshot can ask for, of the kernel and of one entry. Its
// countdowns (FailCall) are armed in the value library (values/Countdowns.h).
#ifndef ANCESTRIX_SIM_FAULTS_H
#define ANCESTRIX_SIM_FAULTS_H

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ClassTable.h"

#include "../../Registry.h"

namespace sim {

constexpr kern_return_t kKernInvalidName = 15;
constexpr kern_return_t kIOReturnBadArgument = static_cast<kern_return_t>(0xe00002c2);
// What an operation that a countdown fault makes fail returns.
constexpr kern_return_t kIOReturnError = static_cast<kern_return_t>(0xe00002bc);

struct EntryFaults {
  std::optional<kern_return_t> getClass;
  std::optional<kern_return_t> release;
};

struct KernelFaults {
  bool noRootEntry = false;
  bool noDiagnostics = false;
  std::optional<kern_return_t> createIterator;
  std::optional<uint32_t> iteratorEndsAfter;
  std::optional<kern_return_t> iteratorRelease;
  // Class names and what the superclass query answers for each instead of the
  // table's superclass: a name the table lacks, or one that closes a cycle. Each
  // is answered once, at the first query for its name; later queries get the
  // table's answer, so that a lookup that follows the chain still ends. The
  // names are found through an index like the class table's, so that a query
  // costs the same however many answers there are.
  struct SuperclassAnswer {
    std::string_view answer;  // in the kernel's TextStore
    bool given = false;
  };
  std::vector<SuperclassAnswer> superclassAnswers;
  ClassIndex answerFor;  // a class name to its place in superclassAnswers
};

}  // namespace sim

#endif  // ANCESTRIX_SIM_FAULTS_H
