// The registry operations, on top of the running kernel.
//
// Each checks what it is given, consults the kernel and its faults, and writes
// one line to the call log.
#include <string.h>

#include <optional>

#include "Kernel.h"
#include "../values/SimInternal.h"

namespace sim {
namespace {

using plist::Document;
using plist::kNone;
using NodeKind = plist::Kind;

// Answers the registry calls from the booted snapshot. A caller takes the root entry or an
// iterator, draws entry handles from the iterator, and asks those for class, conformance and
// properties; the bundle and superclass queries go by class name instead. Misuse ends the process,
// while a fault the snapshot asks for comes back as an error code or a null result. The calls
// share the kernel and the handle table, where a handle stays until IOObjectRelease takes it out
// or the table is cleared.
constexpr const char *kDefaultBundle = "__kernel__";

// Builds the value for NODE and, by recursion, for everything below it. The reader's limit on
// nested containers also bounds this recursion for a snapshot it has read.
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
// every class of the table, in its order, with its count as the real kernel
// keeps it. A class's count there is its own live objects plus one for each
// direct subclass whose count is not 0: the first object of a class raises its
// superclass's count by one, and the last one gone lowers it again.
SIM_RETURNS_RETAINED CFDictionaryRef MakeDiagnostics(const Kernel &k) {
  // Starts from each class's own objects; the walk below adds the share of the subclasses. For a
  // chain A, B, C with three objects of C and none of the others, C keeps 3, B gets 1 from C, and
  // A gets 1 from B.
  std::vector<uint32_t> live(k.classes.size(), 0);
  for (const Entry &e : k.entries) live[e.cls]++;
  // Subclasses before their superclasses: the tree's numbering, backwards (a
  // boot refuses a table whose superclasses form a cycle).
  std::vector<uint32_t> bottomUp(k.classes.size());
  // Needs the numbers in pre to run from 0 to one less than the number of classes, without
  // repeats, so that each class fills its own place.
  for (size_t i = 0; i < k.classes.size(); i++) bottomUp[k.classes[i].pre] = static_cast<uint32_t>(i);
  for (size_t n = bottomUp.size(); n > 0; n--) {
    const Class &c = k.classes[bottomUp[n - 1]];
    // Adds one however many objects the subclass has. The class's own count is final here because
    // its subclasses were visited before it; a class without a superclass passes nothing on.
    if (live[bottomUp[n - 1]] > 0 && c.super >= 0) live[static_cast<size_t>(c.super)]++;
  }
  std::vector<std::pair<CFTypeRef, CFTypeRef>> counts;
  counts.reserve(k.classes.size());
  for (size_t i = 0; i < k.classes.size(); i++) {
    counts.emplace_back(MakeString(k.classes[i].name), MakeInteger(live[i], false));
  }
  std::vector<std::pair<CFTypeRef, CFTypeRef>> diagnostics;
  diagnostics.emplace_back(MakeString("Classes"), MakeDictionary(counts));
  return MakeDictionary(diagnostics);
}

// The default port is the only one: MACH_PORT_NULL, which kIOMasterPortDefault
// equals, as on Darwin.
void CheckMasterPort(mach_port_t masterPort, const char *op) {
  if (masterPort != MACH_PORT_NULL) Misuse(op, "0x%x is not the default port, MACH_PORT_NULL", masterPort);
}

// The class of the table named NAME, Unknown ones included.
std::optional<uint32_t> ClassNamed(std::string_view name) {
  const Kernel &k = Booted();
  uint32_t found = k.byName.Find(name);
  if (found == ClassIndex::kMissing) return std::nullopt;
  return found;
}

// The class that the class queries know by NAME: not an Unknown one, which the
// snapshot names without knowing its superclass.
std::optional<uint32_t> KnownClassNamed(std::string_view name) {
  std::optional<uint32_t> found = ClassNamed(name);
  if (found && Booted().classes[*found].unknown) return std::nullopt;
  return found;
}

}  // namespace
}  // namespace sim

extern "C" {

const mach_port_t kIOMasterPortDefault = MACH_PORT_NULL;

io_registry_entry_t IORegistryGetRootEntry(mach_port_t masterPort) {
  const char *op = "IORegistryGetRootEntry";
  sim::CheckMasterPort(masterPort, op);
  sim::Kernel &k = sim::Booted();
  io_registry_entry_t root = MACH_PORT_NULL;
  // The countdown is asked before the other fault is looked at, so it also sees calls that fail
  // for that other reason. The operations below keep to this order.
  bool fails = sim::CountdownFires(sim::Op::IORegistryGetRootEntry);
  if (!k.faults.noRootEntry && !fails) root = sim::NewHandle(sim::Handle{sim::HandleKind::Entry, 0});
  SIM_TRACE("%s(MACH_PORT_NULL) = %s", op, sim::DescribeHandle(root).c_str());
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
  // CheckEntry returns a reference into the kernel's entries, not a copy, so comparing addresses
  // tells the root apart.
  bool isRoot = &e == &k.entries[0];
  bool fails = sim::CountdownFires(sim::Op::IORegistryEntryCreateCFProperty);
  // This fault hides the diagnostics even when the snapshot gives its own.
  if (fails || (isRoot && name == "IOKitDiagnostics" && k.faults.noDiagnostics)) {
    property = nullptr;
  } else {
    // The keys that describe the entry itself (its class, name, children and
    // faults) are not among the properties the boot kept for it.
    uint32_t node = k.doc.Find(e.node, name);
    // A property from the snapshot wins. The root's diagnostics are made up only when the snapshot
    // has none, and are built afresh at each such request.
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

// A null argument ends the process, but a wrong plane or option is an ordinary error for the
// caller to handle. That error outranks the snapshot's fixed result, which outranks the countdown.
kern_return_t IORegistryCreateIterator(mach_port_t masterPort, const char *plane, IOOptionBits options,
                                       io_iterator_t *iterator) {
  const char *op = "IORegistryCreateIterator";
  sim::CheckMasterPort(masterPort, op);
  if (plane == nullptr) sim::Misuse(op, "NULL plane");
  if (iterator == nullptr) sim::Misuse(op, "NULL iterator address");
  sim::Kernel &k = sim::Booted();
  kern_return_t result = 0;
  bool fails = sim::CountdownFires(sim::Op::IORegistryCreateIterator);
  if (strcmp(plane, kIOServicePlane) != 0 || (options & ~kIORegistryIterateRecursively) != 0) {
    result = sim::kIOReturnBadArgument;
  } else if (k.faults.createIterator) {
    result = *k.faults.createIterator;
  } else if (fails) {
    result = sim::kIOReturnError;
  } else {
    sim::Handle handle{sim::HandleKind::Iterator};
    // Entry 0 is the root, which the iterator does not deliver; its end is one past the last entry
    // of the whole tree.
    handle.next = 1;
    handle.end = k.entries[0].end;
    handle.recursive = (options & kIORegistryIterateRecursively) != 0;
    *iterator = sim::NewHandle(handle);
  }
  // The iterator's address is read only on success, because a failed call writes nothing there.
  SIM_TRACE("%s(MACH_PORT_NULL, %s, %u, &iterator) = 0x%08x%s", op, sim::Quote(plane).c_str(), options,
            static_cast<uint32_t>(result), result == 0 ? (", iterator " + sim::DescribeHandle(*iterator)).c_str() : "");
  return result;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
  const char *op = "IOIteratorNext";
  sim::Handle &it = sim::CheckHandle(iterator, op);
  if (it.kind != sim::HandleKind::Iterator) sim::Misuse(op, "handle 0x%x is not an iterator", iterator);
  sim::Kernel &k = sim::Booted();
  io_object_t next = MACH_PORT_NULL;
  bool fails = sim::CountdownFires(sim::Op::IOIteratorNext);
  // A limit of 0 ends the iteration at the first call. A cut call leaves the position alone, so
  // after a countdown failure the next call can go on with the same entry.
  bool cut = fails || (k.faults.iteratorEndsAfter && it.delivered >= *k.faults.iteratorEndsAfter);
  if (!cut && it.next < it.end) {
    uint32_t index = it.next;
    // Stepping to the entry's end skips its subtree. If entry 1 ends at 4 and the root at 5, a
    // flat walk delivers 1 and 4, a recursive one 1, 2, 3 and 4.
    it.next = it.recursive ? index + 1 : k.entries[index].end;
    it.delivered++;
    // The iterator is updated before this call because a new handle can grow the table and move
    // the one that the reference points at.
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
  bool fails = sim::CountdownFires(sim::Op::IOObjectGetClass);
  // The entry's own fault goes before the countdown, so its code is returned when both apply.
  if (e.faults != sim::kNone && k.entryFaults[e.faults].getClass) {
    result = *k.entryFaults[e.faults].getClass;
  } else if (fails) {
    result = sim::kIOReturnError;
  } else {
    std::string_view name = e.className;
    memcpy(className, name.data(), name.size());
    // The name is a view with no terminator of its own to copy.
    className[name.size()] = '\0';
  }
  if (sim::TraceOn()) {
    std::string shown;
    // After a failure the buffer was not written, so it must not be quoted.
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
  // Unknown classes count here, unlike in the bundle and superclass queries, so an entry still
  // conforms to its own class. A name outside the table gives 0.
  if (std::optional<uint32_t> target = sim::ClassNamed(className)) {
    const sim::Class &of = k.classes[*target];
    uint32_t pre = k.classes[e.cls].pre;
    // If the target has pre 2 and last 5, an entry whose class has pre 2 or 4 conforms, and one
    // with pre 6 does not.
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
  std::optional<uint32_t> cls = sim::KnownClassNamed(name);
  bool fails = sim::CountdownFires(sim::Op::IOObjectCopyBundleIdentifierForClass);
  if (cls && !fails) {
    const sim::Class &c = k.classes[*cls];
    // A known class without a bundle answers with the default one; null is left for an unknown
    // class or a countdown failure.
    bundle = sim::MakeString(c.hasBundle ? c.bundle : std::string_view(sim::kDefaultBundle));
  }
  SIM_TRACE("%s(%s) = %s", op, sim::Describe(classname).c_str(), sim::Describe(bundle).c_str());
  return bundle;
}

#if !defined(ANCESTRIX_SIM_LEGACY)
CFStringRef IOObjectCopySuperclassForClass(CFStringRef classname) {
  const char *op = "IOObjectCopySuperclassForClass";
  std::string_view name = sim::StringText(classname, op);
  sim::Kernel &k = sim::Booted();
  CFStringRef super = nullptr;
  std::optional<uint32_t> cls = sim::KnownClassNamed(name);
  bool fails = sim::CountdownFires(sim::Op::IOObjectCopySuperclassForClass);
  sim::KernelFaults::SuperclassAnswer *answer = nullptr;
  // Looked up apart from the class table, so an answer can be given for a name the table lacks.
  uint32_t answered = k.faults.answerFor.Find(name);
  if (answered != sim::ClassIndex::kMissing && !k.faults.superclassAnswers[answered].given) {
    answer = &k.faults.superclassAnswers[answered];
  }
  // A countdown failure comes first and leaves a prepared answer unused for the next query of that
  // name.
  if (fails) {
    super = nullptr;
  } else if (answer != nullptr) {
    answer->given = true;
    super = sim::MakeString(answer->answer);
  } else if (cls && k.classes[*cls].super >= 0) {
    // A root class has super -1 and falls through to null.
    super = sim::MakeString(k.classes[static_cast<size_t>(k.classes[*cls].super)].name);
  }
  SIM_TRACE("%s(%s) = %s", op, sim::Describe(classname).c_str(), sim::Describe(super).c_str());
  return super;
}
#endif

kern_return_t IOObjectRelease(io_object_t object) {
  const char *op = "IOObjectRelease";
  sim::Handles &h = sim::H();
  // Uses Find rather than CheckHandle, so a name that is not live gives an error code instead of
  // ending the process.
  const sim::Handle *found = h.live.Find(object);
  kern_return_t result = 0;
  bool tracing = sim::TraceOn();
  // Described before the release, since afterwards the table no longer has the handle's kind or
  // class.
  std::string described = tracing ? sim::DescribeHandle(object) : std::string();
  bool fails = sim::CountdownFires(sim::Op::IOObjectRelease);
  if (found == nullptr) {
    result = sim::kKernInvalidName;
  } else {
    const sim::Handle &handle = *found;
    sim::Kernel &k = sim::Booted();
    if (fails) {
      result = sim::kIOReturnError;
    } else if (handle.kind == sim::HandleKind::Iterator && k.faults.iteratorRelease) {
      result = *k.faults.iteratorRelease;
    } else if (handle.kind == sim::HandleKind::Entry) {
      uint32_t faults = k.entries[handle.entry].faults;
      if (faults != sim::kNone && k.entryFaults[faults].release) result = *k.entryFaults[faults].release;
    }
    // A release that fails keeps the handle live and counted, so the caller can still use it or
    // try again. Nothing may read the found handle after Erase, which can shift another one into
    // its slot.
    if (result == 0) {
      h.live.Erase(object);
      sim::AdjustLiveHandles(-1);
    }
  }
  if (tracing) sim::Trace("%s(%s) = 0x%08x", op, described.c_str(), static_cast<uint32_t>(result));
  return result;
}

}  // extern "C"
