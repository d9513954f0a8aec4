// The countdown faults' arming, counting and firing.
#include "Countdowns.h"

#include "SimInternal.h"

namespace sim {
namespace {

struct Countdown {
  uint64_t nth = 0;  // 0: not armed
  uint64_t calls = 0;
  uint64_t fired = 0;
};

Countdown gCountdowns[kCountdownOpCount];
// Whether any is armed, so that a run without countdowns counts nothing.
bool gArmed = false;

}  // namespace

std::optional<Op> CountdownOp(std::string_view name) {
  for (size_t i = 0; i < kCountdownOpCount; i++) {
    if (name == kCountdownOps[i]) return static_cast<Op>(i);
  }
  return std::nullopt;
}

void ArmCountdown(Op op, uint64_t nth) {
  Countdown &c = gCountdowns[static_cast<size_t>(op)];
  c.nth = nth;
  c.calls = 0;
  gArmed = gArmed || nth != 0;
}

void DisarmCountdowns() {
  for (Countdown &c : gCountdowns) c = Countdown{};
  gArmed = false;
}

bool CountdownFires(Op op) {
  if (!gArmed) return false;
  Countdown &c = gCountdowns[static_cast<size_t>(op)];
  if (c.nth == 0 || ++c.calls != c.nth) return false;
  c.fired++;
  Trace("# fault: call %llu of %s fails", static_cast<unsigned long long>(c.nth), OpName(op));
  return true;
}

uint64_t FaultsFired(Op op) { return gCountdowns[static_cast<size_t>(op)].fired; }

}  // namespace sim
