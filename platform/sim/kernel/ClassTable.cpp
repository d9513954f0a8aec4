// The class table and its index, and the boot's part that builds them from the Classes.
#include "ClassTable.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "Builder.h"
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

// The class table's part of the boot.

using plist::Kind;

namespace {

constexpr size_t kMaxClassNameBytes = sizeof(io_name_t) - 1;

}  // namespace

void Builder::AddClass(std::string_view key, uint32_t index) {
  std::string_view name = k_->names.Copy(key);
  Class c;
  c.name = name;
  k_->classes.push_back(c);
  if (name.size() > kMaxClassNameBytes) {
    Refuse(Rank{kClasses, 1, index, 0}, ClassPath(index) + ": a class name of " + std::to_string(name.size()) +
                                            " bytes; at most 127 fit an io_name_t");
  }
  k_->byName.Add(name, index);
}

std::string Builder::ClassPath(uint32_t index) const { return "Classes." + Printable(k_->classes[index].name); }

bool Builder::PlaceClass(Kind kind) {
  uint32_t index = stack_.back().keys - 1;
  if (kind == Kind::Dict) {
    Frame info{Part::ClassInfo};
    info.index = index;
    Push(info);
    return true;
  }
  Refuse(Rank{kClasses, 2, index, 0}, ClassPath(index) + ": " + Expected(Kind::Dict, kind));
  return false;
}

bool Builder::PlaceClassKey(Kind kind, const plist::Scalar *value) {
  const Frame &info = stack_.back();
  Rank rank{kClasses, 2, info.index, info.keys};
  if (key_ == "Superclass" || key_ == "BundleIdentifier") {
    if (kind != Kind::String) {
      Refuse(rank, ClassPath(info.index) + "." + std::string(key_) + ": " + Expected(Kind::String, kind));
      return false;
    }
    std::string_view text = k_->names.Copy(value->text);
    if (key_ == "Superclass") {
      supers_.push_back(Super{info.index, info.keys, text});
    } else {
      Class &c = k_->classes[info.index];
      c.bundle = text;
      c.hasBundle = true;
    }
    return false;
  }
  Refuse(rank, ClassPath(info.index) + ": unknown key \"" + Printable(key_) + "\"");
  return false;
}

// Every class is known now: superclasses are resolved and the tree numbered,
// and entries read before the table get their class.
void Builder::EndClasses() {
  for (const Super &super : supers_) {
    uint32_t found = k_->byName.Find(super.name);
    if (found == ClassIndex::kMissing) {
      Refuse(Rank{kClasses, 2, super.cls, super.key}, ClassPath(super.cls) + ".Superclass: names \"" +
                                                          Printable(super.name) + "\", which the class table lacks");
    } else {
      k_->classes[super.cls].super = static_cast<int32_t>(found);
    }
  }
  supers_.clear();
  uint32_t cycle = NumberClasses(&k_->classes);
  if (cycle != ClassIndex::kMissing) {
    Refuse(Rank{kClasses, 3, cycle, 0}, ClassPath(cycle) + ": its superclasses form a cycle");
  }
  classesRead_ = true;
  ResolveClasses();
}

// Looks up the pending entries' classes in batches: the slots of a batch are
// prefetched before any is read, so that the cache misses of a large table
// overlap instead of adding up.
void Builder::ResolveClasses() {
  constexpr size_t kBatch = 32;
  uint32_t hashes[kBatch];
  for (size_t begin = 0; begin < lookups_.size(); begin += kBatch) {
    size_t end = std::min(lookups_.size(), begin + kBatch);
    for (size_t i = begin; i < end; i++) {
      hashes[i - begin] = ClassIndex::Hash(LookupName(lookups_[i]));
      k_->byName.Prefetch(hashes[i - begin]);
    }
    for (size_t i = begin; i < end; i++) {
      const Lookup &lookup = lookups_[i];
      std::string_view name = LookupName(lookup);
      const ClassIndex::Slot &found = k_->byName.Lookup(name, hashes[i - begin]);
      if (found.index == ClassIndex::kMissing) {
        Rank rank{kRegistry, lookup.order, lookup.key, 0};
        if (!Outranked(rank)) {
          Refuse(rank, &links_[lookup.entry],
                 ".IOObjectClass: names \"" + Printable(name) + "\", which the class table lacks");
        }
        continue;
      }
      Entry &e = k_->entries[lookup.entry];
      e.cls = found.index;
      e.className = found.name;
    }
  }
  lookups_.clear();
  lookupText_.clear();
}

}  // namespace sim
