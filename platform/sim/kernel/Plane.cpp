// The handle table, and the checks every operation makes of the handles it gets.
#include "Plane.h"

#include <stdio.h>

#include <algorithm>

#include "Kernel.h"
#include "../values/SimInternal.h"

namespace sim {
namespace {

// Keeps the live handles and turns the names callers hold back into entries or iterators.
// NewHandle takes a name from a counter and stores the handle under it in a hash table;
// CheckHandle and CheckEntry look it up again and end the process when it does not fit. All of
// this shares one Handles object, made at first use. References from the table hold until the next
// Insert, Erase or Clear, since those can move or drop what they point at.
Handles *gHandles = nullptr;

}  // namespace

Handle *HandleTable::Find(mach_port_t name) {
  if (name == MACH_PORT_NULL || names_.empty()) return nullptr;
  // At most half the slots are taken, so a free one ends the probe soon; the
  // bound holds whatever the load.
  size_t i = Slot(name);
  for (size_t probes = 0; probes < names_.size(); probes++, i = (i + 1) & mask_) {
    if (names_[i] == name) return &handles_[i];
    if (names_[i] == MACH_PORT_NULL) return nullptr;
  }
  return nullptr;
}

void HandleTable::Insert(mach_port_t name, const Handle &handle) {
  // Grows before the table would be more than half full: with 64 slots, the 33rd handle doubles it
  // to 128.
  if ((size_ + 1) * 2 > names_.size()) Grow();
  size_t i = Slot(name);
  for (size_t probes = 0; probes < names_.size() && names_[i] != MACH_PORT_NULL; probes++) i = (i + 1) & mask_;
  names_[i] = name;
  handles_[i] = handle;
  size_++;
}

// Linear probing with backward-shift deletion: no tombstones pile up. NAME is
// in the table.
void HandleTable::Erase(mach_port_t name) {
  size_t i = Slot(name);
  for (size_t probes = 0; probes < names_.size() && names_[i] != name; probes++) i = (i + 1) & mask_;
  if (names_[i] != name) return;
  size_t j = (i + 1) & mask_;
  for (size_t probes = 0; probes < names_.size() && names_[j] != MACH_PORT_NULL; probes++, j = (j + 1) & mask_) {
    size_t home = Slot(names_[j]);
    // An entry moves into the hole at i unless its home lies after i on the way to j. With the
    // hole at 3 and an entry at 5, home 3 moves, but home 4 stays, since its probe never crosses
    // slot 3. The second case is the same test once j has wrapped past the end.
    bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
    if (movable) {
      names_[i] = names_[j];
      handles_[i] = handles_[j];
      i = j;
    }
  }
  names_[i] = MACH_PORT_NULL;
  size_--;
}

void HandleTable::Clear() {
  // The names alone say which slots are taken, so the old handles may stay behind them.
  std::fill(names_.begin(), names_.end(), MACH_PORT_NULL);
  size_ = 0;
}

void HandleTable::Grow() {
  std::vector<mach_port_t> names;
  std::vector<Handle> handles;
  names.swap(names_);
  handles.swap(handles_);
  // The capacity stays a power of two, which the mask needs.
  size_t capacity = names.empty() ? 64 : names.size() * 2;
  names_.assign(capacity, MACH_PORT_NULL);
  handles_.resize(capacity);
  mask_ = capacity - 1;
  size_ = 0;
  for (size_t i = 0; i < names.size(); i++) {
    if (names[i] != MACH_PORT_NULL) Insert(names[i], handles[i]);
  }
}

Handles &H() {
  if (gHandles == nullptr) gHandles = new Handles;
  return *gHandles;
}

mach_port_t NewHandle(const Handle &handle) {
  Handles &h = H();
  mach_port_t name = h.next++;
  h.live.Insert(name, handle);
  AdjustLiveHandles(1);
  return name;
}

Handle &CheckHandle(io_object_t object, const char *op) {
  Handles &h = H();
  Handle *found = h.live.Find(object);
  if (found == nullptr) {
    if (object == MACH_PORT_NULL) Misuse(op, "MACH_PORT_NULL is not an object");
    // Names are given out in order from 0x103, so one below the counter that is not in the table
    // was live once.
    if (object >= 0x103 && object < h.next) Misuse(op, "handle 0x%x used after its release", object);
    Misuse(op, "0x%x is not a handle of this kernel", object);
  }
  // cppcheck-suppress nullPointerRedundantCheck ; Misuse does not return
  return *found;
}

const Entry &CheckEntry(io_object_t object, const char *op) {
  Handle &handle = CheckHandle(object, op);
  if (handle.kind != HandleKind::Entry) Misuse(op, "handle 0x%x is an iterator, not a registry entry", object);
  return Booted().entries[handle.entry];
}

std::string DescribeHandle(io_object_t object) {
  char text[32];
  snprintf(text, sizeof text, "0x%x", object);
  const Handle *found = H().live.Find(object);
  // Running() does not boot, so describing a handle never starts a kernel.
  const Kernel *k = Running();
  if (found == nullptr || k == nullptr) return text;
  if (found->kind == HandleKind::Iterator) return std::string(text) + " (iterator)";
  return std::string(text) + " (" + std::string(k->entries[found->entry].className) + ")";
}

void ForgetHandles() {
  if (gHandles == nullptr) return;
  AdjustLiveHandles(-static_cast<long>(gHandles->live.Size()));
  // The counter is kept, so names from before a shutdown are not given out again.
  gHandles->live.Clear();
}

}  // namespace sim
