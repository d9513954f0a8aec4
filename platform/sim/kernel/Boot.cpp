// Booting from a snapshot: the builder's top level and entries, and the running kernel.
//
// The reader's one pass over the snapshot feeds the builder, which makes the
// plane's entries and keeps their properties.
#include "Kernel.h"

#include <stdlib.h>

#include <memory>

#include "Builder.h"
#include "BootForTesting.h"
#include "../values/SimInternal.h"

extern "C" const unsigned char kAncestrixSampleRegistry[];
extern "C" const size_t kAncestrixSampleRegistrySize;

namespace sim {

using plist::Kind;
using plist::kNone;
using plist::Scalar;

Kernel *gKernel = nullptr;

namespace {

// What a refusal of a dump says to do.
constexpr const char *kMakeSnapshot = "ancestrix-snapshot makes a snapshot of a dump";

const char *KindName(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "a string";
    case Kind::Integer:
      return "an integer";
    case Kind::Real:
      return "a real";
    case Kind::Boolean:
      return "a boolean";
    case Kind::Data:
      return "data";
    case Kind::Date:
      return "a date";
    case Kind::Array:
      return "an array";
    case Kind::Dict:
      return "a dictionary";
  }
  return "?";
}

}  // namespace

void Builder::Refuse(const Rank &rank, const Link *entry, const std::string &what) {
  if (Outranked(rank)) return;
  refused_ = true;
  rank_ = rank;
  refusalAtEntry_ = entry != nullptr;
  if (entry != nullptr) refusalEntry_ = *entry;
  refusal_ = what;
}

std::string Builder::Expected(Kind wanted, Kind found) {
  return std::string("expected ") + KindName(wanted) + ", found " + KindName(found);
}

// A 32-bit status, written either as its unsigned pattern or as a signed value.
bool Builder::Status(Kind kind, const Scalar *value, const Rank &rank, const Link *entry, const std::string &path,
                     kern_return_t *status) {
  if (kind != Kind::Integer) {
    Refuse(rank, entry, path + ": " + Expected(Kind::Integer, kind));
    return false;
  }
  int64_t number = static_cast<int64_t>(value->bits);
  if (value->flag || number < INT32_MIN || number > static_cast<int64_t>(UINT32_MAX)) {
    Refuse(rank, entry, path + ": a status must fit in 32 bits");
    return false;
  }
  if (number == 0) {
    Refuse(rank, entry, path + ": a fault's status must not be 0");
    return false;
  }
  *status = static_cast<kern_return_t>(static_cast<uint32_t>(number));
  return true;
}

void Builder::Expect(uint64_t bytes) {
  writer_.Reserve(bytes);
  // A registry entry takes some 60 bytes of XML at the least.
  k_->entries.reserve(bytes / 64);
  links_.reserve(bytes / 64);
}

void Builder::Key(std::string_view key) {
  if (skip_ > 0) return;
  Frame &frame = stack_.back();
  if (frame.part == Part::Keep) {
    writer_.Key(key);
    return;
  }
  frame.keys++;
  key_ = key;
  if (frame.part == Part::Classes) AddClass(key, frame.keys - 1);
}

void Builder::Value(const Scalar &value) {
  if (skip_ > 0) return;
  if (!stack_.empty() && stack_.back().part == Part::Keep) {
    writer_.Value(value);
    return;
  }
  Place(value.kind, &value);
}

void Builder::Begin(Kind kind) {
  if (skip_ > 0) {
    skip_++;
  } else if (!stack_.empty() && stack_.back().part == Part::Keep) {
    Keep(kind, nullptr);
  } else if (!Place(kind, nullptr)) {
    skip_ = 1;
  }
}

void Builder::End() {
  if (skip_ > 0) {
    skip_--;
    return;
  }
  Frame frame = stack_.back();
  stack_.pop_back();
  switch (frame.part) {
    case Part::Keep:
      writer_.Push(writer_.Close(frame.kind, frame.mark));
      break;
    case Part::Top:
      EndTop();
      break;
    case Part::Classes:
      EndClasses();
      break;
    case Part::Entry:
      EndEntry(frame);
      break;
    case Part::EntryFaults:
      EndEntryFaults(frame);
      break;
    default:
      break;
  }
}

bool Builder::Place(Kind kind, const Scalar *value) {
  if (stack_.empty()) {
    if (kind == Kind::Dict) {
      Push(Frame{Part::Top});
      return true;
    }
    std::string what = "the snapshot: " + Expected(Kind::Dict, kind);
    // ioreg -a -r writes its entries as a top-level array.
    if (kind == Kind::Array) what += ", as in a registry dump (ioreg -a -r); " + std::string(kMakeSnapshot);
    Refuse(Rank{kRoot, 0, 0, 0}, what);
    return false;
  }
  switch (stack_.back().part) {
    case Part::Top:
      return PlaceInTop(kind);
    case Part::Classes:
      return PlaceClass(kind);
    case Part::ClassInfo:
      return PlaceClassKey(kind, value);
    case Part::Faults:
      return PlaceFault(kind, value);
    case Part::FailCall:
      return PlaceCountdown(kind, value);
    case Part::SuperclassAnswers:
      return PlaceSuperclassAnswer(kind, value);
    case Part::Entry:
      return PlaceEntryKey(kind, value);
    case Part::EntryFaults:
      return PlaceEntryFault(kind, value);
    case Part::Children:
      return PlaceEntry(kind, stack_.back().keys++);
    case Part::Keep:
      break;
  }
  return false;
}

bool Builder::PlaceInTop(Kind kind) {
  if (key_ == "Classes") {
    sawClasses_ = true;
    if (kind == Kind::Dict) {
      Push(Frame{Part::Classes});
      return true;
    }
    Refuse(Rank{kClasses, 0, 0, 0}, "Classes: " + Expected(Kind::Dict, kind));
  } else if (key_ == "Registry") {
    sawRegistry_ = true;
    return PlaceEntry(kind, kNone);
  } else if (key_ == "Faults") {
    if (kind == Kind::Dict) {
      Push(Frame{Part::Faults});
      return true;
    }
    Refuse(Rank{kFaults, 0, 0, 0}, "Faults: " + Expected(Kind::Dict, kind));
  } else if (key_ == "IOObjectClass" || key_ == "IORegistryEntryChildren") {
    // A registry entry at the top level: the whole of an ioreg -a -l dump.
    Refuse(Rank{kDump, 0, 0, 0}, "a registry dump (ioreg -a -l), not a snapshot: the top level has " +
                                     std::string(key_) + "; " + kMakeSnapshot);
  } else {
    Refuse(Rank{kTopKey, stack_.back().keys, 0, 0}, "unknown top-level key \"" + Printable(key_) + "\"");
  }
  return false;
}

void Builder::EndTop() {
  if (classesRead_) ResolveClasses();
  if (!sawClasses_) Refuse(Rank{kNoClasses, 0, 0, 0}, "the snapshot has no Classes");
  if (!sawRegistry_) Refuse(Rank{kNoRegistry, 0, 0, 0}, "the snapshot has no Registry");
}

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
    Refuse(Rank{kRegistry, entry.order, UINT32_MAX, 0}, &links_[entry.index], ": an entry without IOObjectClass");
  }
  Entry &e = k_->entries[entry.index];
  e.node = writer_.Close(Kind::Dict, entry.mark);
  e.end = static_cast<uint32_t>(k_->entries.size());
}

bool Builder::Finish(std::string *error) {
  if (!refused_) return true;
  *error = refusalAtEntry_ ? EntryPath(refusalEntry_) + refusal_ : refusal_;
  return false;
}

namespace {

bool Boot(const char *path, const plist::ReadLimits &limits, const char *data, size_t size, std::string *error) {
  Shutdown();
  auto kernel = std::make_unique<Kernel>();
  Builder builder(kernel.get());
  bool read =
      path != nullptr ? plist::ReadFile(path, &builder, error, limits) : plist::ReadMemory(data, size, &builder, error);
  if (!read || !builder.Finish(error)) {
    DisarmCountdowns();
    return false;
  }
  gKernel = kernel.release();
  return true;
}

}  // namespace

void Shutdown() {
  DisarmCountdowns();
  delete gKernel;
  gKernel = nullptr;
  ForgetHandles();
}

const Kernel *Running() { return gKernel; }

Kernel &BootNow() {
  const char *path = getenv("ANCESTRIX_REGISTRY");
  std::string error;
  bool ok;
  std::string name;
  if (path != nullptr) {
    name = path;
    ok = BootFromFile(path, &error);
  } else {
    name = "built-in sample";
    ok = BootFromMemory(reinterpret_cast<const char *>(kAncestrixSampleRegistry), kAncestrixSampleRegistrySize, &error);
  }
  if (!ok) BootFailure("simulated kernel: cannot boot registry snapshot '" + Printable(name, 4096) + "': " + error);
  Trace("# booted %s: %zu classes, %zu entries", Quote(name).c_str(), gKernel->classes.size(), gKernel->entries.size());
  return *gKernel;
}

bool BootFromMemory(const char *data, size_t size, std::string *error) {
  return Boot(nullptr, plist::ReadLimits{}, data, size, error);
}

bool BootFromFile(const char *path, std::string *error) { return Boot(path, plist::ReadLimits{}, nullptr, 0, error); }

bool BootFromFileForTesting(const char *path, size_t chunk, uint64_t maxBytes, std::string *error) {
  return Boot(path, plist::ReadLimits{chunk, maxBytes}, nullptr, 0, error);
}

std::string SampleSnapshot() {
  return std::string(reinterpret_cast<const char *>(kAncestrixSampleRegistry), kAncestrixSampleRegistrySize);
}

void ShutdownKernelForTesting() { Shutdown(); }

size_t ClassIndexSlotsForTesting() { return gKernel == nullptr ? 0 : gKernel->byName.Slots(); }

}  // namespace sim
