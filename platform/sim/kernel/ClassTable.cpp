// The class table's index of names and the store of their text.
#include "ClassTable.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "../values/SimInternal.h"

namespace sim {
namespace {

constexpr size_t kBlock = size_t{64} * 1024;

}  // namespace

std::string_view TextStore::Copy(std::string_view text) {
  if (blocks_.empty() || text.size() > room_ - used_) {
    room_ = text.size() > kBlock ? text.size() : kBlock;
    blocks_.push_back(std::make_unique<char[]>(room_));
    used_ = 0;
  }
  char *at = blocks_.back().get() + used_;
  if (!text.empty()) memcpy(at, text.data(), text.size());
  used_ += text.size();
  return std::string_view(at, text.size());
}

inline void ClassIndex::Put(const Slot &slot) {
  size_t i = slot.hash & mask_;
  for (size_t probes = 0; probes < slots_.size() && slots_[i].index != kMissing; probes++) i = (i + 1) & mask_;
  slots_[i] = slot;
}

// The table stays at most half full, so that a probe for a missing name ends at
// a free slot soon; the bound on probes holds whatever the load.
void ClassIndex::Add(std::string_view name, uint32_t index) {
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  Put(Slot{Hash(name), index, name});
  size_++;
}

uint32_t ClassIndex::Hash(std::string_view name) { return KeyedHash(name); }

const ClassIndex::Slot &ClassIndex::Lookup(std::string_view name, uint32_t hash) const {
  static const Slot kNoSlot;
  if (slots_.empty()) return kNoSlot;
  size_t i = hash & mask_;
  for (size_t probes = 0; probes < slots_.size(); probes++, i = (i + 1) & mask_) {
    const Slot &slot = slots_[i];
    if (slot.index == kMissing) return kNoSlot;
    if (slot.hash == hash && slot.name == name) return slot;
  }
  return kNoSlot;
}

void ClassIndex::Grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  size_t capacity = old.empty() ? 64 : old.size() * 2;
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  for (const Slot &slot : old) {
    if (slot.index != kMissing) Put(slot);
  }
}

uint32_t NumberClasses(std::vector<Class> *classes) {
  std::vector<Class> &table = *classes;
  uint32_t count = static_cast<uint32_t>(table.size());
  std::vector<std::vector<uint32_t>> subclasses(count);
  std::vector<uint32_t> roots;
  for (uint32_t i = 0; i < count; i++) {
    if (table[i].super < 0)
      roots.push_back(i);
    else
      subclasses[static_cast<size_t>(table[i].super)].push_back(i);
  }
  // Without recursion: a hierarchy may be as deep as the table is long.
  std::vector<bool> seen(count, false);
  uint32_t counter = 0;
  std::vector<std::pair<uint32_t, size_t>> stack;
  for (uint32_t r : roots) {
    stack.emplace_back(r, 0);
    seen[r] = true;
    table[r].pre = counter++;
    while (!stack.empty()) {
      auto &[cls, nextChild] = stack.back();
      if (nextChild < subclasses[cls].size()) {
        uint32_t child = subclasses[cls][nextChild++];
        seen[child] = true;
        table[child].pre = counter++;
        stack.emplace_back(child, 0);
      } else {
        table[cls].last = counter - 1;
        stack.pop_back();
      }
    }
  }
  for (uint32_t i = 0; i < count; i++) {
    if (!seen[i]) return i;
  }
  return ClassIndex::kMissing;
}

}  // namespace sim
