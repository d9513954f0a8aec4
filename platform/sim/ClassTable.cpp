// The class table's index and its depth-first numbering.
#include "ClassTable.h"

#include <functional>
#include <utility>

namespace sim {
namespace {

uint32_t Hash(std::string_view name) { return static_cast<uint32_t>(std::hash<std::string_view>{}(name)); }

}  // namespace

// Makes a power-of-two table at least twice as large as COUNT, so 20 names get 64 slots. At least
// half stays empty, which is what ends the probing in Find(); no more than COUNT names may be
// added.
void ClassIndex::Reserve(size_t count) {
  size_t capacity = 16;
  while (capacity < count * 2) capacity *= 2;
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
}

void ClassIndex::Add(std::string_view name, uint32_t index) {
  uint32_t hash = Hash(name);
  size_t i = hash & mask_;
  while (slots_[i].index != kMissing) i = (i + 1) & mask_;
  slots_[i] = Slot{hash, index, name};
}

uint32_t ClassIndex::Find(std::string_view name) const {
  uint32_t hash = Hash(name);
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Slot &slot = slots_[i];
    if (slot.index == kMissing) return kMissing;
    if (slot.hash == hash && slot.name == name) return slot.index;
  }
}

// Numbers classes in preorder: pre is a class's own number, last the highest one in its subtree.
// So a class is X or below X exactly when its pre lies from X.pre to X.last.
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
      // These refer into the stack, so they must not be used after the emplace_back below.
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
  // A class no root leads to has a cycle among its superclasses; the first such index is returned.
  for (uint32_t i = 0; i < count; i++) {
    if (!seen[i]) return i;
  }
  return ClassIndex::kMissing;
}

}  // namespace sim
