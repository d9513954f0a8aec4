// The builder's classes: the class table, built as the snapshot's Classes are
// read, and checked once it is whole.
#include <string>

#include "Builder.h"
#include "../values/SimInternal.h"

namespace sim {

using plist::Kind;

namespace {

// The byte left over is for the terminating NUL. AddClass's refusal spells the limit out as 127,
// so the two must change together.
constexpr size_t kMaxClassNameBytes = sizeof(io_name_t) - 1;

}  // namespace

void Builder::AddClass(std::string_view key, uint32_t index) {
  // The class and its index slot hold views of this text, so it is copied first into the kernel's
  // store, whose blocks stay where they are as it grows.
  std::string_view name = k_->names.Copy(key);
  Class c;
  c.name = name;
  k_->classes.push_back(c);
  // A refused name is still added to the table, so that each later key's place keeps matching its
  // class's index.
  if (name.size() > kMaxClassNameBytes) {
    Refuse(Rank{kClasses, kClassNames, index, 0}, ClassPath(index) + ": a class name of " + std::to_string(name.size()) +
                                            " bytes; at most 127 fit an io_name_t");
  }
  k_->byName.Add(name, index);
}

std::string Builder::ClassPath(uint32_t index) const { return "Classes." + Printable(k_->classes[index].name); }

bool Builder::PlaceClass(Kind kind) {
  // Key has already counted this class, so the first class finds keys at 1 and gets index 0.
  uint32_t index = stack_.back().keys - 1;
  if (kind == Kind::Dict) {
    Frame info{Part::ClassInfo};
    info.index = index;
    Push(info);
    return true;
  }
  Refuse(Rank{kClasses, kClassInfo, index, 0}, ClassPath(index) + ": " + Expected(Kind::Dict, kind));
  return false;
}

bool Builder::PlaceClassKey(Kind kind, const plist::Scalar *value) {
  // Nothing is pushed in this function, so the reference into stack_ stays valid to its end.
  const Frame &info = stack_.back();
  Rank rank{kClasses, kClassInfo, info.index, info.keys};
  Class &c = k_->classes[info.index];
  std::string path = ClassPath(info.index) + "." + Printable(key_);
  if (key_ == "Superclass" || key_ == "BundleIdentifier" || key_ == "SuperclassSource") {
    if (kind != Kind::String) {
      Refuse(rank, path + ": " + Expected(Kind::String, kind));
      return false;
    }
    if (key_ == "SuperclassSource") return false;  // for the reader of the snapshot only
    // Keys come in either order, so the conflict is checked twice: here for a Superclass or
    // BundleIdentifier after Unknown, and under Unknown for one that came before it. An Unknown of
    // false conflicts with neither.
    if (c.unknown) {
      Refuse(rank, path + ": an Unknown class has no " + std::string(key_));
      return false;
    }
    std::string_view text = k_->names.Copy(value->text);
    if (key_ == "Superclass") {
      // The superclass may stand later in the table, so only its name is kept until EndClasses.
      // The key's place goes along, so that a failed lookup ranks where the key stood.
      supers_.push_back(Super{info.index, info.keys, text});
      c.hasSuper = true;
    } else {
      c.bundle = text;
      c.hasBundle = true;
    }
    return false;
  }
  if (key_ == "Unknown") {
    if (kind != Kind::Boolean) {
      Refuse(rank, path + ": " + Expected(Kind::Boolean, kind));
      return false;
    }
    if (value->flag && (c.hasSuper || c.hasBundle)) {
      Refuse(rank, path + ": a class with " + (c.hasSuper ? "a Superclass" : "a BundleIdentifier") +
                       " is not Unknown");
      return false;
    }
    c.unknown = value->flag;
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
      Refuse(Rank{kClasses, kClassInfo, super.cls, super.key}, ClassPath(super.cls) + ".Superclass: names \"" +
                                                          Printable(super.name) + "\", which the class table lacks");
    } else {
      k_->classes[super.cls].super = static_cast<int32_t>(found);
    }
  }
  supers_.clear();
  // Classes that no root leads to are left unnumbered, and the lowest index among them comes back.
  // That class may only lead into a cycle: with A under B, B under C and C under B, A at index 0
  // is named.
  uint32_t cycle = NumberClasses(&k_->classes);
  if (cycle != ClassIndex::kMissing) {
    Refuse(Rank{kClasses, kClassCycles, cycle, 0}, ClassPath(cycle) + ": its superclasses form a cycle");
  }
  // From here on SetClass resolves by itself at 256 pending lookups; until now they could only
  // pile up, as with a Registry that precedes Classes.
  classesRead_ = true;
  ResolveClasses();
}

// Looks up the pending entries' classes in batches: the slots of a batch are
// prefetched before any is read, so that the cache misses of a large table
// overlap instead of adding up.
void Builder::ResolveClasses() {
  constexpr size_t kBatch = 32;
  uint32_t hashes[kBatch];
  // The last batch may be short: 300 lookups make nine batches of 32 and one of 12.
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
        // Refuse makes this test too, but only after its message is built; asking first spares
        // that work when many entries name missing classes.
        if (!Outranked(rank)) {
          Refuse(rank, &links_[lookup.entry],
                 ".IOObjectClass: names \"" + Printable(name) + "\", which the class table lacks");
        }
        continue;
      }
      Entry &e = k_->entries[lookup.entry];
      e.cls = found.index;
      // The name is taken from the slot, whose text is in the kernel's store; a view of
      // lookupText_ would dangle after the clear below.
      e.className = found.name;
    }
  }
  // Offsets in lookups_ count from the start of lookupText_, so both are emptied together.
  lookups_.clear();
  lookupText_.clear();
}

}  // namespace sim
