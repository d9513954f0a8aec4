// Booting from a snapshot: the snapshot is read, checked and turned into the
// class table, the plane's entries and the faults it asks for.
#include "Boot.h"

#include <stdlib.h>

#include <memory>

#include "Kernel.h"
#include "SimInternal.h"

extern "C" const unsigned char kAncestrixSampleRegistry[];
extern "C" const size_t kAncestrixSampleRegistrySize;

namespace sim {
namespace {

using plist::Document;
using plist::kNone;
using NodeKind = plist::Kind;

// An io_name_t holds 128 chars including its terminating NUL, which leaves 127 for the name
// itself.
constexpr size_t kMaxClassNameBytes = sizeof(io_name_t) - 1;

// Owns the running kernel as a raw pointer: Install() fills it, Shutdown() deletes it, and it is
// null in between.
Kernel *gKernel = nullptr;

// A key path for messages, built only when one is needed.
struct Path {
  // Paths link upwards through the callers' stack frames, so a Path must not outlive the one it
  // points to.
  const Path *parent;
  std::string_view key;  // empty for an array index
  uint32_t index;

  // Renders the parents first, then appends this step: a key after a dot, an index in brackets.
  // The class key of the root's third child reads
  // Registry.IORegistryEntryChildren[2].IOObjectClass.
  std::string Render() const {
    std::string head = parent == nullptr ? std::string() : parent->Render();
    if (key.empty()) return head + "[" + std::to_string(index) + "]";
    return head.empty() ? Printable(key) : head + "." + Printable(key);
  }
};

// Fills a Kernel from the document it already holds. Each step returns false after putting a
// message into the caller's string, and the first failure ends the build, leaving a half-filled
// kernel for the caller to discard.
class Builder {
 public:
  explicit Builder(Kernel *k) : k_(k), doc_(k->doc) {}

  bool Build(std::string *error) {
    error_ = error;
    uint32_t root = doc_.root;
    if (!Expect(root, NodeKind::Dict, nullptr, "the snapshot")) return false;
    // The three values are only noted here and built afterwards, so their order in the document
    // does not matter: entries look up their classes by name, and the class table must be complete
    // by then.
    uint32_t classes = kNone, registry = kNone, faults = kNone;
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
    if (!BuildClasses(classes, &classesPath)) return false;
    if (faults != kNone) {
      Path faultsPath{nullptr, "Faults", 0};
      if (!BuildKernelFaults(faults, &faultsPath)) return false;
    }
    Path registryPath{nullptr, "Registry", 0};
    return BuildEntry(registry, &registryPath);
  }

 private:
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
    // The flag marks an integer above INT64_MAX, which reads as negative here; without that test
    // 18446744073709551615 would pass for -1.
    if (doc_.nodes[node].flag || value < INT32_MIN || value > static_cast<int64_t>(UINT32_MAX)) {
      return Fail(path, "a status must fit in 32 bits");
    }
    // Zero is KERN_SUCCESS, so a fault with it would not be a failure. The cast below goes through
    // uint32_t to give both spellings the same bits: 4294967295 and -1 both end as -1.
    if (value == 0) return Fail(path, "a fault's status must not be 0");
    *status = static_cast<kern_return_t>(static_cast<uint32_t>(value));
    return true;
  }

  // Works in two passes, because a Superclass may name a class that comes later in the dictionary:
  // the first pass records every name, the second resolves the references. The keys are unique,
  // since the reader refuses duplicates.
  bool BuildClasses(uint32_t node, const Path *path) {
    if (!Expect(node, NodeKind::Dict, path)) return false;
    uint32_t count = doc_.nodes[node].count;
    k_->classes.resize(count);
    // Add() does not grow the index, so room for all the names is made first.
    k_->byName.Reserve(count);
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
    }
    // Needs every super link resolved. A class that names itself, or one that sits below a cycle,
    // is caught here too.
    uint32_t cycle = NumberClasses(&k_->classes);
    if (cycle != ClassIndex::kMissing) {
      Path classPath{path, k_->classes[cycle].name, 0};
      return Fail(&classPath, "its superclasses form a cycle");
    }
    return true;
  }

  // Reads the faults that concern the kernel as a whole; those of a single entry are read by
  // BuildEntryFaults(). An unknown name is an error, so a misspelt fault cannot go unnoticed.
  bool BuildKernelFaults(uint32_t node, const Path *path) {
    if (!Expect(node, NodeKind::Dict, path)) return false;
    for (uint32_t i = 0; i < doc_.nodes[node].count; i++) {
      std::string_view key = doc_.Text(doc_.Key(node, i));
      uint32_t value = doc_.Value(node, i);
      Path keyPath{path, key, 0};
      kern_return_t status = 0;
      if (key == "NoRootEntry" || key == "NoDiagnostics") {
        if (!Expect(value, NodeKind::Boolean, &keyPath)) return false;
        (key == "NoRootEntry" ? k_->faults.noRootEntry : k_->faults.noDiagnostics) = doc_.nodes[value].flag;
      } else if (key == "IORegistryCreateIterator") {
        if (!Status(value, &keyPath, &status)) return false;
        k_->faults.createIterator = status;
      } else if (key == "IteratorRelease") {
        if (!Status(value, &keyPath, &status)) return false;
        k_->faults.iteratorRelease = status;
      } else if (key == "IteratorEndsAfter") {
        if (!Expect(value, NodeKind::Integer, &keyPath)) return false;
        int64_t n = doc_.Integer(value);
        // Zero is a valid count here, unlike in FailCall, where numbering starts at 1.
        if (doc_.nodes[value].flag || n < 0 || n > static_cast<int64_t>(UINT32_MAX)) {
          return Fail(&keyPath, "a count from 0 to 4294967295");
        }
        k_->faults.iteratorEndsAfter = static_cast<uint32_t>(n);
      } else if (key == "FailCall") {
        if (!BuildCountdowns(value, &keyPath)) return false;
      } else {
        return Fail(path, "unknown fault \"" + Printable(key) + "\"");
      }
    }
    return true;
  }

  // Maps an operation's name to the number of the call that is to fail. The pairs are only listed
  // here; Install() arms them once the whole snapshot has been accepted.
  bool BuildCountdowns(uint32_t node, const Path *path) {
    if (!Expect(node, NodeKind::Dict, path)) return false;
    for (uint32_t i = 0; i < doc_.nodes[node].count; i++) {
      std::string_view op = doc_.Text(doc_.Key(node, i));
      uint32_t value = doc_.Value(node, i);
      Path opPath{path, op, 0};
      bool known = false;
      for (const char *k : kCountdownOps) known = known || op == k;
      if (!known) return Fail(path, "no countdown fault for \"" + Printable(op) + "\"");
      if (!Expect(value, NodeKind::Integer, &opPath)) return false;
      if (doc_.nodes[value].flag || doc_.Integer(value) < 1) return Fail(&opPath, "a call number from 1");
      k_->faults.countdowns.emplace_back(op, static_cast<uint64_t>(doc_.Integer(value)));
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
    // The entry refers to its faults by their position in a shared list, taken before the push:
    // with two sets already stored, this entry gets 2.
    entry->faults = static_cast<uint32_t>(k_->entryFaults.size());
    k_->entryFaults.push_back(faults);
    return true;
  }

  // Nesting is bounded by the reader's depth limit, so recursion is safe here.
  bool BuildEntry(uint32_t node, const Path *path) {
    if (!Expect(node, NodeKind::Dict, path, "a registry entry")) return false;
    // Entries are stored in preorder, a parent before its children. The index is kept instead of a
    // reference because the recursion below pushes more entries and may move the vector.
    uint32_t index = static_cast<uint32_t>(k_->entries.size());
    k_->entries.push_back(Entry{kNone, node, 0});
    uint32_t children = kNone;
    // Keys not named in this loop are accepted as they are; they stay reachable through the node
    // stored in the entry.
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
        // Counts the entries of exactly this class; the counts of its superclasses stay as they
        // are.
        k_->classes[found].liveEntries++;
      } else if (key == "IORegistryEntryName") {
        if (!Expect(value, NodeKind::String, &keyPath)) return false;
      } else if (key == "IORegistryEntryChildren") {
        if (!Expect(value, NodeKind::Array, &keyPath)) return false;
        // Children wait until the whole dictionary is read, so an entry's own errors, a missing
        // class among them, are reported before theirs.
        children = value;
      } else if (key == "Faults") {
        Entry entry = k_->entries[index];
        if (!BuildEntryFaults(value, &keyPath, &entry)) return false;
        k_->entries[index].faults = entry.faults;
      }
    }
    if (k_->entries[index].cls == kNone) return Fail(path, "an entry without IOObjectClass");
    if (children != kNone) {
      Path childrenPath{path, "IORegistryEntryChildren", 0};
      for (uint32_t i = 0; i < doc_.nodes[children].count; i++) {
        Path childPath{&childrenPath, {}, i};
        if (!BuildEntry(doc_.Item(children, i), &childPath)) return false;
      }
    }
    // The entries from index + 1 up to but not including end are the descendants. If root 0 has
    // children 1 and 3, and 1 has child 2, the ends of entries 0 to 3 are 4, 3, 3 and 4; an entry
    // without children ends at index + 1.
    k_->entries[index].end = static_cast<uint32_t>(k_->entries.size());
    return true;
  }

  Kernel *k_;
  const Document &doc_;
  std::string *error_ = nullptr;
};

// Takes ownership; on failure the unique_ptr deletes the kernel and nothing is armed. The old
// kernel must be gone by now, since the assignment to gKernel does not delete it.
bool Install(std::unique_ptr<Kernel> kernel, std::string *error) {
  Builder builder(kernel.get());
  if (!builder.Build(error)) return false;
  for (const auto &[op, nth] : kernel->faults.countdowns) ArmCountdown(op, nth);
  gKernel = kernel.release();
  return true;
}

}  // namespace

// Forgets the kernel and every handle it gave out.
void Shutdown() {
  DisarmCountdowns();
  delete gKernel;
  gKernel = nullptr;
  ForgetHandles();
}

// Null while nothing is booted; unlike Booted(), it does not boot.
const Kernel *Running() { return gKernel; }

// Boots on first use, from the file named in the environment or else from the sample, and
// afterwards returns the same kernel until a shutdown or another boot.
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
  // After a failed boot gKernel is null and the lines below dereference it, so this relies on
  // BootFailure() not returning.
  if (!ok) BootFailure("simulated kernel: cannot boot registry snapshot '" + Printable(name, 4096) + "': " + error);
  Trace("# booted %s: %zu classes, %zu entries", Quote(name).c_str(), gKernel->classes.size(), gKernel->entries.size());
  return *gKernel;
}

// The running kernel goes first, even if the new snapshot turns out to be bad: after a failed boot
// there is none. The document is read straight into the new kernel, and handing that over moves
// only the pointer.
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

// The next Booted() starts afresh and reads the environment again.
void ShutdownKernelForTesting() { Shutdown(); }

}  // namespace sim
