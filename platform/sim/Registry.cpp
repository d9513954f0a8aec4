// The simulated kernel: a class table and the IOService plane, booted from a
// registry snapshot at the first registry operation, with the registry
// operations on top of it and the faults a snapshot can ask for.
//
// Handles are never reused within a run, so that a released one is always told
// apart from a live one.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "Kernel.h"
#include "Plist.h"
#include "SimInternal.h"

// Set ahead of the include below, because the preprocessor reads the header's text at that point;
// a definition placed after it could not affect what the header declares.
#define ANCESTRIX_SIM_DEFINES_SUPERCLASS_QUERY 1
#include "../Registry.h"

// An array of unknown bound, on which sizeof cannot be used, so its length travels beside it in
// kAncestrixSampleRegistrySize.
extern "C" const unsigned char kAncestrixSampleRegistry[];
extern "C" const size_t kAncestrixSampleRegistrySize;

namespace sim {
namespace {

using plist::Document;
using plist::kNone;
using NodeKind = plist::Kind;

// The answer of IOObjectRelease for a name that is not in the live table, whether it was released
// before, never issued or null.
constexpr kern_return_t kKernInvalidName = 15;
// The cast is needed because the literal is above INT32_MAX, while a kern_return_t holds the same
// 32 bits as a signed number.
constexpr kern_return_t kIOReturnBadArgument = static_cast<kern_return_t>(0xe00002c2);
// What an operation that a countdown fault makes fail returns.
constexpr kern_return_t kIOReturnError = static_cast<kern_return_t>(0xe00002bc);

// The operations that a countdown fault can make fail.
constexpr const char *kCountdownOps[] = {
    "IORegistryGetRootEntry",
    "IORegistryEntryCreateCFProperty",
    "CFDictionaryGetValue",
    "IORegistryCreateIterator",
    "IOIteratorNext",
    "IOObjectGetClass",
    "IOObjectRelease",
    "IOObjectCopyBundleIdentifierForClass",
    "IOObjectCopySuperclassForClass",
};
// Stands in for the bundle of a class whose dictionary has no BundleIdentifier; see
// Class::bundleNode.
constexpr const char *kDefaultBundle = "__kernel__";
// One byte less than the buffer, for the terminator. BuildClasses refuses longer names, and
// IOObjectGetClass relies on that when it copies a name without checking its length.
constexpr size_t kMaxClassNameBytes = sizeof(io_name_t) - 1;

struct Class {
  // A view into the arena of Kernel::doc, so it holds only as long as that Document stays in place
  // and its arena is not changed.
  std::string_view name;
  // An index into Kernel::classes, or -1 for a class without a superclass. Being signed, it needs
  // a cast before it is used as an index.
  int32_t super = -1;
  uint32_t bundleNode = kNone;  // a string node, or kNone for the kernel itself
  // For a class R with children A and C, where A has a child B, the numbers are R 0, A 1, B 2, C
  // 3, and last is R 3, A 2, B 2, C 3. B conforms to A because 1 <= 2 <= 2; C does not, because 3
  // > 2.
  uint32_t pre = 0;             // the class tree's depth-first numbering: a class
  uint32_t last = 0;            // conforms to C when C.pre <= pre <= C.last
  // Counts entries that name exactly this class. A class whose subclasses alone have entries keeps
  // 0.
  uint32_t liveEntries = 0;
};

// Standing faults of one entry: a status that is set is returned each time the operation gets as
// far as checking it, unlike a countdown. An unset one leaves the operation to succeed.
struct EntryFaults {
  std::optional<kern_return_t> getClass;
  std::optional<kern_return_t> release;
};

// Entries sit in depth-first order, so a subtree is the contiguous range from the entry's own
// index up to end. With root 0, its child 1, grandchild 2 and second child 3, entry 1 ends at 3
// and the root at 4.
struct Entry {
  // Holds kNone only while BuildEntry is still reading the entry; a finished one has a valid index
  // into Kernel::classes.
  uint32_t cls;
  uint32_t node;  // the entry's dictionary in the snapshot
  uint32_t end;   // one past the last entry of this entry's subtree
  // An index into Kernel::entryFaults, or kNone. Few entries need faults, so the two optional
  // statuses are kept out of line.
  uint32_t faults = kNone;
};

// Class names to their index in the table: open addressing, so that a lookup is
// one hash and, mostly, one probe, without chasing list nodes.
class ClassIndex {
 public:
  // Doubles as the mark of a free slot, so no class may be added under this index.
  static constexpr uint32_t kMissing = UINT32_MAX;

  // Must run before Add, with the full number of names to come: the table never grows later. The
  // capacity is a power of two, as masking requires, and at least twice the count, so probing
  // meets free slots early. Nine classes give 32 slots, since 16 < 18.
  void Reserve(size_t count) {
    size_t capacity = 16;
    while (capacity < count * 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }

  // Names are unique: the snapshot reader refuses duplicate keys.
  void Add(std::string_view name, uint32_t index) {
    uint32_t hash = Hash(name);
    size_t i = hash & mask_;
    while (slots_[i].index != kMissing) i = (i + 1) & mask_;
    slots_[i] = Slot{hash, index, name};
  }

  // Ends at the first free slot, and after every slot has been seen at the
  // latest, so that even an index with no free slot cannot make it run on.
  uint32_t Find(std::string_view name) const {
    // On an index that was never reserved there are no slots, the loop below does not run and the
    // answer is kMissing.
    uint32_t hash = Hash(name);
    size_t i = hash & mask_;
    for (size_t probes = 0; probes < slots_.size(); probes++, i = (i + 1) & mask_) {
      const Slot &slot = slots_[i];
      if (slot.index == kMissing) return kMissing;
      // The stored hash is compared first, so that names sharing a probe run are mostly told apart
      // without reading their bytes. The name still decides, since two names can share a 32-bit
      // hash.
      if (slot.hash == hash && slot.name == name) return slot.index;
    }
    return kMissing;
  }

  size_t Slots() const { return slots_.size(); }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t index = kMissing;
    std::string_view name;
  };

  static uint32_t Hash(std::string_view name) { return static_cast<uint32_t>(std::hash<std::string_view>{}(name)); }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// Everything one snapshot boots into. Class names are views into doc, and entries and bundles
// refer to its nodes by index, so the parts live and die together and the object stays at one heap
// address from reading to deletion.
struct Kernel {
  Document doc;
  std::vector<Class> classes;
  ClassIndex byName;
  std::vector<Entry> entries;  // depth first; the root entry first
  std::vector<EntryFaults> entryFaults;

  bool noRootEntry = false;
  bool noDiagnostics = false;
  // Optional rather than 0 for "no fault", as with the iterator limit below, where 0 is itself
  // meaningful: an iterator that ends at once.
  std::optional<kern_return_t> createIteratorFault;
  std::optional<uint32_t> iteratorEndsAfter;
  std::optional<kern_return_t> iteratorReleaseFault;
  // Operation and call number, only collected while building. Install arms them once the whole
  // snapshot has been accepted, so a refused one leaves no countdown behind.
  std::vector<std::pair<std::string, uint64_t>> countdowns;
};

enum class HandleKind : uint8_t { Entry, Iterator };

struct Handle {
  HandleKind kind;
  uint32_t entry = 0;      // Entry: its index
  // An iterator is the range from next to end over Kernel::entries and holds no list of its own;
  // it is finished when the two meet.
  uint32_t next = 0;       // Iterator: the entry it delivers next
  uint32_t end = 0;        // Iterator: where it stops
  bool recursive = false;  // Iterator: descends, or steps over subtrees
  uint32_t delivered = 0;  // Iterator: entries handed out so far
};

// The live handles: an open-addressing table, so that taking and releasing a
// handle allocates nothing once the table has grown to the number held at once.
class HandleTable {
 public:
  // Returns a pointer into handles_, which holds until the next Insert or Erase, as either can
  // move handles to other slots. Null and unknown names give nullptr.
  Handle *Find(mach_port_t name) {
    if (name == MACH_PORT_NULL || names_.empty()) return nullptr;
    // Has no probe limit: Insert keeps at least half the slots free, so the run is sure to meet an
    // empty one.
    for (size_t i = Slot(name);; i = (i + 1) & mask_) {
      if (names_[i] == name) return &handles_[i];
      if (names_[i] == MACH_PORT_NULL) return nullptr;
    }
  }

  // The name must be new and not MACH_PORT_NULL, which marks an empty slot. NewHandle meets the
  // first rule by counting upwards.
  void Insert(mach_port_t name, const Handle &handle) {
    // Checked before probing, so that the table is at most half full afterwards. With 64 slots the
    // 33rd handle makes it grow, since 33 * 2 > 64; an empty table grows on its first insert.
    if ((size_ + 1) * 2 > names_.size()) Grow();
    size_t i = Slot(name);
    while (names_[i] != MACH_PORT_NULL) i = (i + 1) & mask_;
    names_[i] = name;
    handles_[i] = handle;
    size_++;
  }

  // Linear probing with backward-shift deletion: no tombstones pile up.
  void Erase(mach_port_t name) {
    // The name must be in the table, or this search never ends. IOObjectRelease looks it up first.
    size_t i = Slot(name);
    while (names_[i] != name) i = (i + 1) & mask_;
    // Walks the rest of the run after the gap. Simply emptying slot i would cut the run, and Find
    // would stop there and miss names stored beyond it.
    for (size_t j = (i + 1) & mask_; names_[j] != MACH_PORT_NULL; j = (j + 1) & mask_) {
      size_t home = Slot(names_[j]);
      // A name may move back into the gap only if its home slot is not between the gap (exclusive)
      // and its present slot, going round the end. With the gap at 62 and a name at 1 of 64 slots,
      // home 62 moves, while home 63 stays, because a probe from 63 would never reach 62.
      bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
      if (movable) {
        names_[i] = names_[j];
        handles_[i] = handles_[j];
        // The slot just vacated becomes the gap, and the walk goes on from there.
        i = j;
      }
    }
    names_[i] = MACH_PORT_NULL;
    size_--;
  }

  size_t Size() const { return size_; }

  void Clear() {
    // Empties the names and keeps the capacity. The old Handle values stay behind, but a slot
    // counts as used only through its name.
    std::fill(names_.begin(), names_.end(), MACH_PORT_NULL);
    size_ = 0;
  }

 private:
  // The multiplier is odd, so under a power-of-two mask it only permutes the low bits: consecutive
  // names, as NewHandle issues them, get different home slots for as long a run as the table has
  // slots.
  size_t Slot(mach_port_t name) const { return static_cast<uint32_t>(name * 0x9e3779b1u) & mask_; }

  // Home slots depend on the mask, so each name is inserted afresh rather than copied across.
  // Insert cannot call back into Grow here, because at most half the old capacity goes into twice
  // that capacity.
  void Grow() {
    std::vector<mach_port_t> names;
    std::vector<Handle> handles;
    names.swap(names_);
    handles.swap(handles_);
    size_t capacity = names.empty() ? 64 : names.size() * 2;
    names_.assign(capacity, MACH_PORT_NULL);
    handles_.resize(capacity);
    mask_ = capacity - 1;
    // Reset because Insert counts the handles again.
    size_ = 0;
    for (size_t i = 0; i < names.size(); i++) {
      if (names[i] != MACH_PORT_NULL) Insert(names[i], handles[i]);
    }
  }

  std::vector<mach_port_t> names_;
  std::vector<Handle> handles_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

struct Handles {
  HandleTable live;
  // The next name to issue. It only counts up, and Shutdown leaves it alone, so names stay
  // distinct across kernels booted one after another.
  mach_port_t next = 0x103;
};

// Null until the first boot, after Shutdown and after a failed boot. Handles live apart from the
// kernel, since their counter must outlast it.
Kernel *gKernel = nullptr;
Handles *gHandles = nullptr;

// A key path for messages, built only when one is needed.
struct Path {
  // Points at the caller's Path, usually a local on the stack, so a Path may be used only while
  // its parents are in scope. Passing it down costs no allocation.
  const Path *parent;
  std::string_view key;  // empty for an array index
  uint32_t index;

  std::string Render() const {
    // Recursion reaches the outermost key first and appends on the way back, giving for instance
    // Registry.IORegistryEntryChildren[2].Faults.
    std::string head = parent == nullptr ? std::string() : parent->Render();
    if (key.empty()) return head + "[" + std::to_string(index) + "]";
    return head.empty() ? Printable(key) : head + "." + Printable(key);
  }
};

// Turns a parsed Document into the tables of a Kernel and checks it on the way. A failing step
// writes the message and returns false, which each caller passes up; the half-built Kernel is then
// dropped by Install's caller.
class Builder {
 public:
  explicit Builder(Kernel *k) : k_(k), doc_(k->doc) {}

  bool Build(std::string *error) {
    error_ = error;
    uint32_t root = doc_.root;
    if (!Expect(root, NodeKind::Dict, nullptr, "the snapshot")) return false;
    uint32_t classes = kNone, registry = kNone, faults = kNone;
    // Only notes where the sections are, so that they may stand in any order in the snapshot while
    // being built in the order needed below.
    for (uint32_t i = 0; i < doc_.nodes[root].count; i++) {
      std::string_view key = doc_.Text(doc_.Key(root, i));
      uint32_t value = doc_.Value(root, i);
      if (key == "Classes")
        classes = value;
      else if (key == "Registry")
        registry = value;
      else if (key == "Faults")
        faults = value;
      else
        return Fail(nullptr, "unknown top-level key \"" + Printable(key) + "\"");
    }
    if (classes == kNone) return Fail(nullptr, "the snapshot has no Classes");
    if (registry == kNone) return Fail(nullptr, "the snapshot has no Registry");
    Path classesPath{nullptr, "Classes", 0};
    // Must come before the registry, as entries look up their class by name and count themselves
    // in it.
    if (!BuildClasses(classes, &classesPath)) return false;
    if (faults != kNone) {
      Path faultsPath{nullptr, "Faults", 0};
      if (!BuildKernelFaults(faults, &faultsPath)) return false;
    }
    Path registryPath{nullptr, "Registry", 0};
    return BuildEntry(registry, &registryPath);
  }

 private:
  // Returns false in every case, so that a check can report and leave in one statement.
  bool Fail(const Path *path, const std::string &what) {
    *error_ = path == nullptr ? what : path->Render() + ": " + what;
    return false;
  }

  static const char *KindName(NodeKind kind) {
    switch (kind) {
      case NodeKind::String:
        return "a string";
      case NodeKind::Integer:
        return "an integer";
      case NodeKind::Real:
        return "a real";
      case NodeKind::Boolean:
        return "a boolean";
      case NodeKind::Data:
        return "data";
      case NodeKind::Date:
        return "a date";
      case NodeKind::Array:
        return "an array";
      case NodeKind::Dict:
        return "a dictionary";
    }
    // Not reached for the kinds of the enumeration, which the switch handles one by one; it gives
    // the function a result on every path.
    return "?";
  }

  bool Expect(uint32_t node, NodeKind kind, const Path *path, const char *what = nullptr) {
    if (doc_.nodes[node].kind == kind) return true;
    std::string message = std::string("expected ") + KindName(kind) + ", found " + KindName(doc_.nodes[node].kind);
    if (what != nullptr) message = std::string(what) + ": " + message;
    return Fail(path, message);
  }

  // A 32-bit status, written either as its unsigned pattern or as a signed value.
  bool Status(uint32_t node, const Path *path, kern_return_t *status) {
    if (!Expect(node, NodeKind::Integer, path)) return false;
    int64_t value = doc_.Integer(node);
    // The flag marks an integer past INT64_MAX, which Integer() would return as a negative number,
    // so it is tested before the range. Both 3758097084 and -536870212 are accepted and become the
    // same status, 0xe00002bc.
    if (doc_.nodes[node].flag || value < INT32_MIN || value > static_cast<int64_t>(UINT32_MAX)) {
      return Fail(path, "a status must fit in 32 bits");
    }
    // Zero means success to the operations: a release "failing" with 0 would go on and release the
    // handle.
    if (value == 0) return Fail(path, "a fault's status must not be 0");
    *status = static_cast<kern_return_t>(static_cast<uint32_t>(value));
    return true;
  }

  bool BuildClasses(uint32_t node, const Path *path) {
    if (!Expect(node, NodeKind::Dict, path)) return false;
    uint32_t count = doc_.nodes[node].count;
    // Sized once and never grown, so that the references taken in the loops below stay valid.
    k_->classes.resize(count);
    k_->byName.Reserve(count);
    // A pass of its own over the names, so that a Superclass may name a class that comes later in
    // the table.
    for (uint32_t i = 0; i < count; i++) {
      Class &c = k_->classes[i];
      c.name = doc_.Text(doc_.Key(node, i));
      Path classPath{path, c.name, 0};
      if (c.name.size() > kMaxClassNameBytes) {
        return Fail(&classPath,
                    "a class name of " + std::to_string(c.name.size()) + " bytes; at most 127 fit an io_name_t");
      }
      k_->byName.Add(c.name, i);
    }
    // The child lists, by index of the superclass. They are needed only for the numbering and
    // dropped afterwards.
    std::vector<std::vector<uint32_t>> subclasses(count);
    std::vector<uint32_t> roots;
    for (uint32_t i = 0; i < count; i++) {
      Class &c = k_->classes[i];
      Path classPath{path, c.name, 0};
      uint32_t info = doc_.Value(node, i);
      if (!Expect(info, NodeKind::Dict, &classPath)) return false;
      for (uint32_t j = 0; j < doc_.nodes[info].count; j++) {
        std::string_view key = doc_.Text(doc_.Key(info, j));
        uint32_t value = doc_.Value(info, j);
        Path keyPath{&classPath, key, 0};
        if (key == "Superclass") {
          if (!Expect(value, NodeKind::String, &keyPath)) return false;
          uint32_t found = k_->byName.Find(doc_.Text(value));
          if (found == ClassIndex::kMissing) {
            return Fail(&keyPath, "names \"" + Printable(doc_.Text(value)) + "\", which the class table lacks");
          }
          c.super = static_cast<int32_t>(found);
        } else if (key == "BundleIdentifier") {
          if (!Expect(value, NodeKind::String, &keyPath)) return false;
          c.bundleNode = value;
        } else {
          return Fail(&classPath, "unknown key \"" + Printable(key) + "\"");
        }
      }
      if (c.super < 0)
        roots.push_back(i);
      else
        subclasses[static_cast<size_t>(c.super)].push_back(i);
    }
    // Number the class tree depth first, without recursion: a hierarchy may be
    // as deep as the table is long.
    std::vector<bool> seen(count, false);
    uint32_t counter = 0;
    // Each element is a class and the position of the next child to visit in its list.
    std::vector<std::pair<uint32_t, size_t>> stack;
    for (uint32_t r : roots) {
      stack.emplace_back(r, 0);
      seen[r] = true;
      k_->classes[r].pre = counter++;
      while (!stack.empty()) {
        // These are references into the stack. The emplace_back below can move its storage, so
        // nextChild is advanced before it and neither name is used after it in the same round.
        auto &[cls, nextChild] = stack.back();
        if (nextChild < subclasses[cls].size()) {
          uint32_t child = subclasses[cls][nextChild++];
          seen[child] = true;
          k_->classes[child].pre = counter++;
          stack.emplace_back(child, 0);
        } else {
          // All descendants have been numbered by now, so the last number given out closes the
          // range; a class without children gets last equal to pre.
          k_->classes[cls].last = counter - 1;
          stack.pop_back();
        }
      }
    }
    for (uint32_t i = 0; i < count; i++) {
      // Numbering starts from classes without a superclass, so what it did not reach has a chain
      // that never ends: a class on a cycle, one that names itself, or one below such a class.
      if (!seen[i]) {
        Path classPath{path, k_->classes[i].name, 0};
        return Fail(&classPath, "its superclasses form a cycle");
      }
    }
    return true;
  }

  bool BuildKernelFaults(uint32_t node, const Path *path) {
    if (!Expect(node, NodeKind::Dict, path)) return false;
    for (uint32_t i = 0; i < doc_.nodes[node].count; i++) {
      std::string_view key = doc_.Text(doc_.Key(node, i));
      uint32_t value = doc_.Value(node, i);
      Path keyPath{path, key, 0};
      kern_return_t status = 0;
      if (key == "NoRootEntry" || key == "NoDiagnostics") {
        if (!Expect(value, NodeKind::Boolean, &keyPath)) return false;
        (key == "NoRootEntry" ? k_->noRootEntry : k_->noDiagnostics) = doc_.nodes[value].flag;
      } else if (key == "IORegistryCreateIterator") {
        if (!Status(value, &keyPath, &status)) return false;
        k_->createIteratorFault = status;
      } else if (key == "IteratorRelease") {
        if (!Status(value, &keyPath, &status)) return false;
        k_->iteratorReleaseFault = status;
      } else if (key == "IteratorEndsAfter") {
        if (!Expect(value, NodeKind::Integer, &keyPath)) return false;
        int64_t n = doc_.Integer(value);
        // Zero is allowed here, unlike in a status.
        if (doc_.nodes[value].flag || n < 0 || n > static_cast<int64_t>(UINT32_MAX)) {
          return Fail(&keyPath, "a count from 0 to 4294967295");
        }
        k_->iteratorEndsAfter = static_cast<uint32_t>(n);
      } else if (key == "FailCall") {
        if (!BuildCountdowns(value, &keyPath)) return false;
      } else {
        return Fail(path, "unknown fault \"" + Printable(key) + "\"");
      }
    }
    return true;
  }

  bool BuildCountdowns(uint32_t node, const Path *path) {
    if (!Expect(node, NodeKind::Dict, path)) return false;
    for (uint32_t i = 0; i < doc_.nodes[node].count; i++) {
      std::string_view op = doc_.Text(doc_.Key(node, i));
      uint32_t value = doc_.Value(node, i);
      Path opPath{path, op, 0};
      bool known = false;
      // Only listed names pass, so that a misspelt operation is refused at boot instead of leaving
      // a countdown that never fires.
      for (const char *k : kCountdownOps) known = known || op == k;
      if (!known) return Fail(path, "no countdown fault for \"" + Printable(op) + "\"");
      if (!Expect(value, NodeKind::Integer, &opPath)) return false;
      // Calls are counted from 1. The flag is tested as well, since a value past INT64_MAX cannot
      // be read through Integer().
      if (doc_.nodes[value].flag || doc_.Integer(value) < 1) return Fail(&opPath, "a call number from 1");
      k_->countdowns.emplace_back(op, static_cast<uint64_t>(doc_.Integer(value)));
    }
    return true;
  }

  bool BuildEntryFaults(uint32_t node, const Path *path, Entry *entry) {
    if (!Expect(node, NodeKind::Dict, path)) return false;
    EntryFaults faults;
    for (uint32_t i = 0; i < doc_.nodes[node].count; i++) {
      std::string_view key = doc_.Text(doc_.Key(node, i));
      uint32_t value = doc_.Value(node, i);
      Path keyPath{path, key, 0};
      kern_return_t status = 0;
      if (key == "IOObjectGetClass" || key == "IOObjectRelease") {
        if (!Status(value, &keyPath, &status)) return false;
        (key == "IOObjectGetClass" ? faults.getClass : faults.release) = status;
      } else {
        return Fail(path, "unknown fault \"" + Printable(key) + "\"");
      }
    }
    // The index is taken before the push and is therefore that of the new element. An empty Faults
    // dictionary also gets one, with both statuses unset.
    entry->faults = static_cast<uint32_t>(k_->entryFaults.size());
    k_->entryFaults.push_back(faults);
    return true;
  }

  // Nesting is bounded by the reader's depth limit, so recursion is safe here.
  bool BuildEntry(uint32_t node, const Path *path) {
    if (!Expect(node, NodeKind::Dict, path, "a registry entry")) return false;
    // The entry is addressed by index from here on, because the recursion below appends to the
    // same vector and may move it, which would leave a reference dangling.
    uint32_t index = static_cast<uint32_t>(k_->entries.size());
    // Pushed before its children, which is what puts parents ahead of their subtrees and the root
    // at index 0.
    k_->entries.push_back(Entry{kNone, node, 0});
    uint32_t children = kNone;
    for (uint32_t i = 0; i < doc_.nodes[node].count; i++) {
      std::string_view key = doc_.Text(doc_.Key(node, i));
      uint32_t value = doc_.Value(node, i);
      Path keyPath{path, key, 0};
      if (key == "IOObjectClass") {
        if (!Expect(value, NodeKind::String, &keyPath)) return false;
        uint32_t found = k_->byName.Find(doc_.Text(value));
        if (found == ClassIndex::kMissing) {
          return Fail(&keyPath, "names \"" + Printable(doc_.Text(value)) + "\", which the class table lacks");
        }
        k_->entries[index].cls = found;
        k_->classes[found].liveEntries++;
      } else if (key == "IORegistryEntryName") {
        // Checked for its type only; the name is not stored in the entry.
        if (!Expect(value, NodeKind::String, &keyPath)) return false;
      } else if (key == "IORegistryEntryChildren") {
        if (!Expect(value, NodeKind::Array, &keyPath)) return false;
        // Set aside until the loop is over, so that the entry's own keys are checked, and its
        // class is known, before any child is built, wherever the children stand in the
        // dictionary.
        children = value;
      } else if (key == "Faults") {
        // Works on a copy and takes back only the fault index. Keys that match no branch are not
        // errors: they are the entry's properties, read later straight from the document.
        Entry entry = k_->entries[index];
        if (!BuildEntryFaults(value, &keyPath, &entry)) return false;
        k_->entries[index].faults = entry.faults;
      }
    }
    // Later code indexes the class table with cls unchecked, so no entry may leave here without
    // one.
    if (k_->entries[index].cls == kNone) return Fail(path, "an entry without IOObjectClass");
    if (children != kNone) {
      Path childrenPath{path, "IORegistryEntryChildren", 0};
      for (uint32_t i = 0; i < doc_.nodes[children].count; i++) {
        Path childPath{&childrenPath, {}, i};
        if (!BuildEntry(doc_.Item(children, i), &childPath)) return false;
      }
    }
    // The whole subtree has been appended by now, so the current size is one past its last entry.
    k_->entries[index].end = static_cast<uint32_t>(k_->entries.size());
    return true;
  }

  Kernel *k_;
  const Document &doc_;
  std::string *error_ = nullptr;
};

// Keys by which the snapshot describes the entry itself. IORegistryEntryCreateCFProperty answers
// NULL for them, so that callers do not see them as properties.
bool IsHiddenKey(std::string_view key) {
  return key == "IOObjectClass" || key == "IORegistryEntryName" || key == "IORegistryEntryChildren" || key == "Faults";
}

// Builds a new object for each call, nested values included. The recursion is bounded by the depth
// limit that the reader puts on the document.
SIM_RETURNS_RETAINED CFTypeRef MakeValue(const Document &doc, uint32_t node) {
  const plist::Node &n = doc.nodes[node];
  switch (n.kind) {
    case NodeKind::String:
      return MakeString(doc.Text(node));
    case NodeKind::Integer:
      return MakeInteger(doc.Integer(node), n.flag);
    case NodeKind::Real:
      return MakeReal(doc.Real(node));
    case NodeKind::Boolean:
      return MakeBoolean(n.flag);
    case NodeKind::Data:
      return MakeData(std::string(doc.Text(node)));
    case NodeKind::Date:
      return MakeDate(std::string(doc.Text(node)));
    case NodeKind::Array: {
      std::vector<CFTypeRef> items;
      items.reserve(n.count);
      for (uint32_t i = 0; i < n.count; i++) items.push_back(MakeValue(doc, doc.Item(node, i)));
      return MakeArray(items);
    }
    case NodeKind::Dict: {
      std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
      entries.reserve(n.count);
      for (uint32_t i = 0; i < n.count; i++) {
        entries.emplace_back(MakeString(doc.Text(doc.Key(node, i))), MakeValue(doc, doc.Value(node, i)));
      }
      return MakeDictionary(entries);
    }
  }
  return nullptr;
}

// The diagnostics dictionary the kernel publishes when the snapshot gives none:
// every class of the table, in its order, with its number of live entries.
SIM_RETURNS_RETAINED CFDictionaryRef MakeDiagnostics(const Kernel &k) {
  std::vector<std::pair<CFTypeRef, CFTypeRef>> counts;
  counts.reserve(k.classes.size());
  for (const Class &c : k.classes) counts.emplace_back(MakeString(c.name), MakeInteger(c.liveEntries, false));
  std::vector<std::pair<CFTypeRef, CFTypeRef>> diagnostics;
  diagnostics.emplace_back(MakeString("Classes"), MakeDictionary(counts));
  return MakeDictionary(diagnostics);
}

// Forgets the kernel and every handle it gave out.
void Shutdown() {
  // Countdowns belong to the snapshot that armed them and must not fire under the next one.
  DisarmCountdowns();
  delete gKernel;
  gKernel = nullptr;
  if (gHandles != nullptr) {
    // Converted to long before the minus sign, as negating the unsigned size would wrap. It is
    // taken before Clear, which sets the size to 0.
    AdjustLiveHandles(-static_cast<long>(gHandles->live.Size()));
    // The table and its counter are kept, so an old handle used under a later kernel is reported
    // as released rather than taken for a new one.
    gHandles->live.Clear();
  }
}

// Publishes the kernel only when it is complete. If Build fails, the unique_ptr frees it and
// gKernel stays null.
bool Install(std::unique_ptr<Kernel> kernel, std::string *error) {
  Builder builder(kernel.get());
  if (!builder.Build(error)) return false;
  for (const auto &[op, nth] : kernel->countdowns) ArmCountdown(op, nth);
  gKernel = kernel.release();
  return true;
}

// Boots at the first call that needs a kernel, from the file named by ANCESTRIX_REGISTRY or, when
// that is unset, from the built-in sample. Later calls return the same kernel until Shutdown.
Kernel &Booted() {
  if (gKernel != nullptr) return *gKernel;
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
  // Must not return: the trace line below reads gKernel, which is null after a failed boot.
  if (!ok) BootFailure("simulated kernel: cannot boot registry snapshot '" + Printable(name, 4096) + "': " + error);
  Trace("# booted %s: %zu classes, %zu entries", Quote(name).c_str(), gKernel->classes.size(), gKernel->entries.size());
  return *gKernel;
}

Handles &H() {
  if (gHandles == nullptr) gHandles = new Handles;
  return *gHandles;
}

// Inserting may move the table's storage, so a Handle reference obtained earlier must not be used
// after this call.
mach_port_t NewHandle(const Handle &handle) {
  Handles &h = H();
  mach_port_t name = h.next++;
  h.live.Insert(name, handle);
  AdjustLiveHandles(1);
  return name;
}

// The reference points into the table and ends with the next insertion or erasure.
Handle &CheckHandle(io_object_t object, const char *op) {
  Handles &h = H();
  Handle *found = h.live.Find(object);
  if (found == nullptr) {
    if (object == MACH_PORT_NULL) Misuse(op, "MACH_PORT_NULL is not an object");
    // Names are issued in sequence, so one below the counter that is no longer live must have been
    // released. After 0x103 to 0x105 have been issued, a missing 0x104 was released, while 0x106
    // was never given out.
    if (object >= 0x103 && object < h.next) Misuse(op, "handle 0x%x used after its release", object);
    Misuse(op, "0x%x is not a handle of this kernel", object);
  }
  // cppcheck-suppress nullPointerRedundantCheck ; Misuse does not return
  return *found;
}

const Entry &CheckEntry(io_object_t object, const char *op) {
  Handle &handle = CheckHandle(object, op);
  if (handle.kind != HandleKind::Entry) Misuse(op, "handle 0x%x is an iterator, not a registry entry", object);
  // Unlike a Handle, an Entry does not move after boot, so this reference survives new handles.
  // Booted() does not boot here: handles are made only under a booted kernel and cleared with it.
  return Booted().entries[handle.entry];
}

void CheckMasterPort(mach_port_t masterPort, const char *op) {
  if (masterPort != kIOMasterPortDefault) Misuse(op, "0x%x is not the master port", masterPort);
}

// Looks the name up without CheckHandle, since traces also show null and released handles, which
// must come out as a bare number, "0x0" for null, instead of ending in Misuse.
std::string DescribeHandle(io_object_t object) {
  char text[32];
  snprintf(text, sizeof text, "0x%x", object);
  const Handle *found = H().live.Find(object);
  if (found == nullptr || gKernel == nullptr) return text;
  if (found->kind == HandleKind::Iterator) return std::string(text) + " (iterator)";
  return std::string(text) + " (" + std::string(gKernel->classes[gKernel->entries[found->entry].cls].name) + ")";
}

std::optional<uint32_t> ClassNamed(std::string_view name) {
  const Kernel &k = Booted();
  uint32_t found = k.byName.Find(name);
  if (found == ClassIndex::kMissing) return std::nullopt;
  return found;
}

}  // namespace

// Shuts the old kernel down before reading, so after a failure none is booted, and the next
// registry operation boots the default snapshot through Booted().
bool BootFromMemory(const char *data, size_t size, std::string *error) {
  Shutdown();
  auto kernel = std::make_unique<Kernel>();
  if (!plist::ReadMemory(data, size, &kernel->doc, error)) return false;
  return Install(std::move(kernel), error);
}

bool BootFromFile(const char *path, std::string *error) {
  Shutdown();
  auto kernel = std::make_unique<Kernel>();
  if (!plist::ReadFile(path, &kernel->doc, error)) return false;
  return Install(std::move(kernel), error);
}

std::string SampleSnapshot() {
  return std::string(reinterpret_cast<const char *>(kAncestrixSampleRegistry), kAncestrixSampleRegistrySize);
}

void ShutdownKernelForTesting() { Shutdown(); }

size_t ClassIndexSlotsForTesting() { return gKernel == nullptr ? 0 : gKernel->byName.Slots(); }

}  // namespace sim

extern "C" {

const mach_port_t kIOMasterPortDefault = MACH_PORT_NULL;

io_registry_entry_t IORegistryGetRootEntry(mach_port_t masterPort) {
  const char *op = "IORegistryGetRootEntry";
  sim::CheckMasterPort(masterPort, op);
  sim::Kernel &k = sim::Booted();
  io_registry_entry_t root = MACH_PORT_NULL;
  // Asked on its own line, so that the countdown is consulted on each call, even when NoRootEntry
  // already withholds the entry.
  bool fails = sim::CountdownFires(op);
  if (!k.noRootEntry && !fails) root = sim::NewHandle(sim::Handle{sim::HandleKind::Entry, 0});
  SIM_TRACE("%s(master) = %s", op, sim::DescribeHandle(root).c_str());
  return root;
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef allocator,
                                          IOOptionBits options) {
  const char *op = "IORegistryEntryCreateCFProperty";
  const sim::Entry &e = sim::CheckEntry(entry, op);
  std::string_view name = sim::StringText(key, op);
  if (allocator != nullptr) sim::Misuse(op, "unknown allocator %p", static_cast<const void *>(allocator));
  if (options != 0) sim::Misuse(op, "options 0x%x; only 0 is defined", options);
  sim::Kernel &k = sim::Booted();
  CFTypeRef property = nullptr;
  // The root is known by its address: CheckEntry returns a reference into this same vector, where
  // the root is first.
  bool isRoot = &e == &k.entries[0];
  // The countdown is consulted only if the first condition is false, so a read that NoDiagnostics
  // answers does not reach it.
  if ((isRoot && name == "IOKitDiagnostics" && k.noDiagnostics) || sim::CountdownFires(op)) {
    property = nullptr;
  } else if (!sim::IsHiddenKey(name)) {
    // The snapshot's own value comes first; for the root's IOKitDiagnostics a generated dictionary
    // fills in only when the snapshot has none.
    uint32_t node = k.doc.Find(e.node, name);
    if (node != sim::kNone) {
      property = sim::MakeValue(k.doc, node);
    } else if (isRoot && name == "IOKitDiagnostics") {
      property = sim::MakeDiagnostics(k);
    }
  }
  SIM_TRACE("%s(%s, %s, NULL, 0) = %s", op, sim::DescribeHandle(entry).c_str(), sim::Describe(key).c_str(),
            sim::Describe(property).c_str());
  return property;
}

kern_return_t IORegistryCreateIterator(mach_port_t masterPort, const char *plane, IOOptionBits options,
                                       io_iterator_t *iterator) {
  const char *op = "IORegistryCreateIterator";
  sim::CheckMasterPort(masterPort, op);
  if (plane == nullptr) sim::Misuse(op, "NULL plane");
  if (iterator == nullptr) sim::Misuse(op, "NULL iterator address");
  sim::Kernel &k = sim::Booted();
  kern_return_t result = 0;
  // An unknown plane or option bit is answered with a status, whereas null pointers above go to
  // Misuse. This comes before the faults, so such a call does not consult the countdown.
  if (strcmp(plane, kIOServicePlane) != 0 || (options & ~kIORegistryIterateRecursively) != 0) {
    result = sim::kIOReturnBadArgument;
  } else if (k.createIteratorFault) {
    result = *k.createIteratorFault;
  } else if (sim::CountdownFires(op)) {
    result = sim::kIOReturnError;
  } else {
    sim::Handle handle{sim::HandleKind::Iterator};
    // Starts past the root, which is not delivered. With a root that has no children, next and end
    // are both 1 and the iterator is empty from the start.
    handle.next = 1;
    handle.end = k.entries[0].end;
    handle.recursive = (options & kIORegistryIterateRecursively) != 0;
    *iterator = sim::NewHandle(handle);
  }
  // The iterator is read only on success, as a failing call leaves the caller's variable
  // untouched.
  SIM_TRACE("%s(master, %s, %u, &iterator) = 0x%08x%s", op, sim::Quote(plane).c_str(), options,
            static_cast<uint32_t>(result), result == 0 ? (", iterator " + sim::DescribeHandle(*iterator)).c_str() : "");
  return result;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
  const char *op = "IOIteratorNext";
  sim::Handle &it = sim::CheckHandle(iterator, op);
  if (it.kind != sim::HandleKind::Iterator) sim::Misuse(op, "handle 0x%x is not an iterator", iterator);
  sim::Kernel &k = sim::Booted();
  io_object_t next = MACH_PORT_NULL;
  bool fails = sim::CountdownFires(op);
  // A cut leaves the position as it is, so after a countdown failure a later call can go on with
  // the same entry. With IteratorEndsAfter 2, the third call and those after it return null.
  bool cut = fails || (k.iteratorEndsAfter && it.delivered >= *k.iteratorEndsAfter);
  if (!cut && it.next < it.end) {
    uint32_t index = it.next;
    // Without recursion, jumping to the entry's end skips its subtree, so just the root's direct
    // children come out: with ends 3 and 4 for entries 1 and 3, the steps are 1, 3, stop. The
    // position must be stored before NewHandle, which can move the handle that "it" refers to.
    it.next = it.recursive ? index + 1 : k.entries[index].end;
    it.delivered++;
    next = sim::NewHandle(sim::Handle{sim::HandleKind::Entry, index});
  }
  SIM_TRACE("%s(0x%x) = %s", op, iterator, sim::DescribeHandle(next).c_str());
  return next;
}

kern_return_t IOObjectGetClass(io_object_t object, io_name_t className) {
  const char *op = "IOObjectGetClass";
  const sim::Entry &e = sim::CheckEntry(object, op);
  if (className == nullptr) sim::Misuse(op, "NULL buffer");
  sim::Kernel &k = sim::Booted();
  kern_return_t result = 0;
  // The standing fault goes first, and a call it answers does not consult the countdown.
  if (e.faults != sim::kNone && k.entryFaults[e.faults].getClass) {
    result = *k.entryFaults[e.faults].getClass;
  } else if (sim::CountdownFires(op)) {
    result = sim::kIOReturnError;
  } else {
    std::string_view name = k.classes[e.cls].name;
    // The view is not terminated, hence the explicit end byte. Boot has limited names to what the
    // caller's io_name_t can hold.
    memcpy(className, name.data(), name.size());
    className[name.size()] = '\0';
  }
  if (sim::TraceOn()) {
    std::string shown;
    // On failure the buffer has not been written, so it is not read for the trace.
    if (result == 0) shown.append(" ").append(sim::Quote(className));
    sim::Trace("%s(%s, buffer) = 0x%08x%s", op, sim::DescribeHandle(object).c_str(), static_cast<uint32_t>(result),
               shown.c_str());
  }
  return result;
}

boolean_t IOObjectConformsTo(io_object_t object, const char *className) {
  const char *op = "IOObjectConformsTo";
  const sim::Entry &e = sim::CheckEntry(object, op);
  if (className == nullptr) sim::Misuse(op, "NULL class name");
  sim::Kernel &k = sim::Booted();
  boolean_t conforms = 0;
  // A class name that the table lacks gives false rather than Misuse.
  if (std::optional<uint32_t> target = sim::ClassNamed(className)) {
    const sim::Class &of = k.classes[*target];
    uint32_t pre = k.classes[e.cls].pre;
    // One range test on the depth-first numbers replaces a walk up the superclasses. A class
    // conforms to itself, as pre is within its own range.
    conforms = of.pre <= pre && pre <= of.last;
  }
  SIM_TRACE("%s(%s, %s) = %d", op, sim::DescribeHandle(object).c_str(), sim::Quote(className).c_str(), conforms);
  return conforms;
}

CFStringRef IOObjectCopyBundleIdentifierForClass(CFStringRef classname) {
  const char *op = "IOObjectCopyBundleIdentifierForClass";
  std::string_view name = sim::StringText(classname, op);
  sim::Kernel &k = sim::Booted();
  CFStringRef bundle = nullptr;
  std::optional<uint32_t> cls = sim::ClassNamed(name);
  // Consulted whether or not the class exists, so calls for unknown classes reach the countdown
  // too.
  bool fails = sim::CountdownFires(op);
  if (cls && !fails) {
    uint32_t node = k.classes[*cls].bundleNode;
    bundle = sim::MakeString(node == sim::kNone ? std::string_view(sim::kDefaultBundle) : k.doc.Text(node));
  }
  SIM_TRACE("%s(%s) = %s", op, sim::Describe(classname).c_str(), sim::Describe(bundle).c_str());
  return bundle;
}

#if !defined(ANCESTRIX_SIM_LEGACY)
// Returns NULL alike for an unknown class, for one without a superclass and for a failed call.
CFStringRef IOObjectCopySuperclassForClass(CFStringRef classname) {
  const char *op = "IOObjectCopySuperclassForClass";
  std::string_view name = sim::StringText(classname, op);
  sim::Kernel &k = sim::Booted();
  CFStringRef super = nullptr;
  std::optional<uint32_t> cls = sim::ClassNamed(name);
  bool fails = sim::CountdownFires(op);
  if (cls && k.classes[*cls].super >= 0 && !fails)
    super = sim::MakeString(k.classes[static_cast<size_t>(k.classes[*cls].super)].name);
  SIM_TRACE("%s(%s) = %s", op, sim::Describe(classname).c_str(), sim::Describe(super).c_str());
  return super;
}
#endif

kern_return_t IOObjectRelease(io_object_t object) {
  const char *op = "IOObjectRelease";
  sim::Handles &h = sim::H();
  // Does not go through CheckHandle, because releasing an invalid name is answered with a status
  // and not with Misuse.
  const sim::Handle *found = h.live.Find(object);
  kern_return_t result = 0;
  // Taken before the handle is erased; afterwards its kind and class could no longer be looked up.
  std::string described = sim::TraceOn() ? sim::DescribeHandle(object) : std::string();
  if (found == nullptr) {
    result = sim::kKernInvalidName;
  } else {
    const sim::Handle &handle = *found;
    sim::Kernel &k = sim::Booted();
    // Here the countdown comes before the standing faults, the reverse of IOObjectGetClass, so
    // each release of a live handle consults it.
    if (sim::CountdownFires(op)) {
      result = sim::kIOReturnError;
    } else if (handle.kind == sim::HandleKind::Iterator && k.iteratorReleaseFault) {
      result = *k.iteratorReleaseFault;
    } else if (handle.kind == sim::HandleKind::Entry) {
      uint32_t faults = k.entries[handle.entry].faults;
      if (faults != sim::kNone && k.entryFaults[faults].release) result = *k.entryFaults[faults].release;
    }
    // A failed release keeps the handle live and the live count unchanged, so the caller still
    // holds it. After Erase the references "found" and "handle" no longer denote this handle and
    // are not used.
    if (result == 0) {
      h.live.Erase(object);
      sim::AdjustLiveHandles(-1);
    }
  }
  SIM_TRACE("%s(%s) = 0x%08x", op, described.c_str(), static_cast<uint32_t>(result));
  return result;
}

}  // extern "C"
