// The class table and its index: every class, its superclass, its bundle, its numbering.
//
// The class tree is numbered depth first, so that conformance is one comparison.
#ifndef ANCESTRIX_SIM_CLASS_TABLE_H
#define ANCESTRIX_SIM_CLASS_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string_view>
#include <vector>

namespace sim {

struct Class {
  std::string_view name;
  std::string_view bundle;  // when hasBundle; the kernel's own otherwise
  bool hasBundle = false;
  bool hasSuper = false;  // the snapshot names its superclass
  // Named by the snapshot (an entry is of it) with no superclass known: the
  // class queries answer for it as for a class the kernel does not know.
  bool unknown = false;
  int32_t super = -1;
  uint32_t pre = 0;   // the class tree's depth-first numbering: a class
  uint32_t last = 0;  // conforms to C when C.pre <= pre <= C.last
};

// Text that stays where it was put, for names that views point at while more
// are added.
class TextStore {
 public:
  std::string_view Copy(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
  size_t room_ = 0;
};

// Class names to their index in the table: open addressing, so that a lookup is
// one hash and, mostly, one probe, without chasing list nodes.
class ClassIndex {
 public:
  static constexpr uint32_t kMissing = UINT32_MAX;

  // Names are unique: the snapshot reader refuses duplicate keys. NAME must
  // stay where it is while the index lives.
  void Add(std::string_view name, uint32_t index);
  uint32_t Find(std::string_view name) const { return Lookup(name).index; }

  struct Slot {
    uint32_t hash = 0;
    uint32_t index = kMissing;
    std::string_view name;
  };
  // NAME's slot, or one whose index is kMissing. HASH is Hash(NAME); a caller
  // with many names to look up prefetches each one's slot first.
  const Slot &Lookup(std::string_view name) const { return Lookup(name, Hash(name)); }
  const Slot &Lookup(std::string_view name, uint32_t hash) const;
  static uint32_t Hash(std::string_view name);
  size_t Slots() const { return slots_.size(); }
  void Prefetch(uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & mask_]);
  }

 private:
  // Puts SLOT in the first free slot at or after its hash's.
  void Put(const Slot &slot);
  void Grow();

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// Numbers the class tree depth first (Class::pre and Class::last) from each
// class's superclass. Returns kMissing, or the first class, in table order, that
// no root reaches: its superclasses form a cycle.
uint32_t NumberClasses(std::vector<Class> *classes);

}  // namespace sim

#endif  // ANCESTRIX_SIM_CLASS_TABLE_H
