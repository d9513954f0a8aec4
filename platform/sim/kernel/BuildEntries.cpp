// The builder's entries: each entry of the Registry as it begins, its class,
// name and children, and the properties that the kernel keeps for it.
#include <string>
#include <vector>

#include "Builder.h"
#include "../values/SimInternal.h"

namespace sim {

using plist::Kind;
using plist::kNone;
using plist::Scalar;

// An entry begins, as the Registry (ITEM kNone) or as a child of the open entry.
bool Builder::PlaceEntry(Kind kind, uint32_t item) {
  uint32_t order = order_++;
  Link link{item == kNone ? kNone : stack_.back().index, item};
  if (kind != Kind::Dict) {
    Refuse(Rank{kRegistry, order, 0, 0}, &link, ": a registry entry: " + Expected(Kind::Dict, kind));
    return false;
  }
  Frame frame{Part::Entry};
  frame.index = static_cast<uint32_t>(k_->entries.size());
  frame.order = order;
  frame.mark = writer_.Mark();
  k_->entries.push_back(Entry{kNone, kNone, 0, kNone, {}});
  links_.push_back(link);
  Push(frame);
  return true;
}

bool Builder::PlaceEntryKey(Kind kind, const Scalar *value) {
  Frame &entry = stack_.back();
  Rank rank{kRegistry, entry.order, entry.keys, 0};
  if (key_ == "IOObjectClass") {
    entry.hasClass = true;
    if (kind == Kind::String) {
      SetClass(entry, value->text);
      return false;
    }
    Refuse(rank, &links_[entry.index], ".IOObjectClass: " + Expected(Kind::String, kind));
  } else if (key_ == "IORegistryEntryName") {
    if (kind != Kind::String)
      Refuse(rank, &links_[entry.index], ".IORegistryEntryName: " + Expected(Kind::String, kind));
  } else if (key_ == "IORegistryEntryOtherParents") {
    // Where else an entry with several parents stands, for the snapshot's
    // readers only: the kernel keeps it as no property.
    if (kind != Kind::String)
      Refuse(rank, &links_[entry.index], ".IORegistryEntryOtherParents: " + Expected(Kind::String, kind));
  } else if (key_ == "IORegistryEntryChildren") {
    if (kind == Kind::Array) {
      Frame children{Part::Children};
      children.index = entry.index;
      children.order = entry.order;
      Push(children);
      return true;
    }
    Refuse(rank, &links_[entry.index], ".IORegistryEntryChildren: " + Expected(Kind::Array, kind));
  } else if (key_ == "Faults") {
    if (kind == Kind::Dict) {
      Frame faults{Part::EntryFaults};
      faults.index = entry.index;
      faults.order = entry.order;
      faults.parentKey = entry.keys;
      Push(faults);
      return true;
    }
    Refuse(rank, &links_[entry.index], ".Faults: " + Expected(Kind::Dict, kind));
  } else {
    writer_.Key(key_);
    return Keep(kind, value);
  }
  return false;
}

// A property the kernel keeps, or a value within one.
bool Builder::Keep(Kind kind, const Scalar *value) {
  if (value != nullptr) {
    writer_.Value(*value);
    return false;
  }
  Frame frame{Part::Keep};
  frame.kind = kind;
  frame.mark = writer_.Mark();
  Push(frame);
  return true;
}

void Builder::SetClass(Frame &entry, std::string_view name) {
  lookups_.push_back(
      Lookup{entry.index, entry.order, entry.keys, static_cast<uint32_t>(name.size()), lookupText_.size()});
  lookupText_.append(name);
  if (classesRead_ && lookups_.size() >= 256) ResolveClasses();
}

// The path of the entry at LINK; the root entry's is "Registry".
std::string Builder::EntryPath(const Link &link) const {
  std::vector<uint32_t> items;
  for (const Link *l = &link; l->item != kNone; l = &links_[l->parent]) items.push_back(l->item);
  std::string path = "Registry";
  for (auto i = items.rbegin(); i != items.rend(); ++i) path += ".IORegistryEntryChildren[" + std::to_string(*i) + "]";
  return path;
}

void Builder::EndEntry(const Frame &entry) {
  if (!entry.hasClass) {
    Refuse(Rank{kRegistry, entry.order, kAfterEveryKey, 0}, &links_[entry.index], ": an entry without IOObjectClass");
  }
  Entry &e = k_->entries[entry.index];
  e.node = writer_.Close(Kind::Dict, entry.mark);
  e.end = static_cast<uint32_t>(k_->entries.size());
}

}  // namespace sim
