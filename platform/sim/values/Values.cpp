// The simulated value layer: the store of reference-counted values, the
// constructors the registry builds its properties with, dictionaries, arrays,
// type identifiers, retain and release.
// Strings are in Strings.cpp, the call log in CallLog.cpp.
//
// A value's memory is never reused while the process runs: a value whose last
// reference is gone keeps its header, marked dead, so that any later use is
// caught and reported instead of reading freed memory.
#include <string.h>

#include "ValueStore.h"

namespace sim::values {

// Makes values, checks them, looks them up and ends their lives, all through the one State
// returned here. Make enters each value in the set of all values, and the public calls pass what
// they are given through Check, which consults that set. A value has two counts, one for the
// caller's references and one for the containers holding it; the container constructors move a
// reference from the first to the second. When CFRelease leaves both at zero, Kill empties the
// value and releases what it held, but the header stays allocated until ResetValuesForTesting.
State &S() {
  static State *state = new State;
  return *state;
}

const char *KindName(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "CFString";
    case Kind::Dictionary:
      return "CFDictionary";
    case Kind::Array:
      return "CFArray";
    case Kind::Number:
      return "CFNumber";
    case Kind::Boolean:
      return "CFBoolean";
    case Kind::Data:
      return "CFData";
    case Kind::Date:
      return "CFDate";
  }
  return "CFType";
}

// The caller fills in the contents afterwards. The two totals raised here are lowered in different
// places: ownedReferences when a reference is adopted or released, or the value becomes a
// constant; liveValues in Kill.
Value *Make(Kind kind) {
  State &s = S();
  Value *v = new Value;
  v->kind = kind;
  v->serial = s.nextSerial++;
  s.all.insert(v);
  s.ownedReferences++;
  s.liveValues++;
  return v;
}

namespace {

// Takes over the caller's reference to ITEM on behalf of a container.
void Adopt(Value *item) {
  // The item must arrive with a reference that ownedReferences counts, one for each place it takes
  // in a container. Three new numbers put into a new array bring the total from 4 down to 1, so
  // releasing the array alone brings it back to 0.
  State &s = S();
  item->ownRefs--;
  item->containerRefs++;
  s.ownedReferences--;
}

// Works through a list instead of recursing, so deeply nested containers cannot exhaust the stack.
// FIRST must have both counts at zero already.
void Kill(Value *first) {
  State &s = S();
  std::vector<Value *> dying{first};
  while (!dying.empty()) {
    Value *v = dying.back();
    dying.pop_back();
    v->magic = kDeadMagic;
    s.liveValues--;
    for (Value *item : v->items) {
      item->containerRefs--;
      // An item that the caller still holds, or that another container holds, survives. One that
      // sits twice in the same container has a count of 2 and reaches zero only at its second
      // place, so it is queued once.
      if (item->containerRefs == 0 && item->ownRefs == 0 && !item->constant) dying.push_back(item);
    }
    // Swapping with an empty temporary gives the memory back, which clear() need not do; dead
    // headers stay around, so they should be small.
    std::vector<Value *>().swap(v->items);
    std::string().swap(v->text);
    // The index keys are views into the key strings' text. It goes now, before the keys waiting in
    // the list are emptied in later turns.
    delete v->index;
    v->index = nullptr;
  }
}

}  // namespace

// Returns the value in writable form, or does not return at all. Kind{} is zero, which no
// enumerator uses because String starts at 1, so it can stand for no demand on the kind.
Value *Check(const void *ref, const char *op, Kind kind) {
  if (ref == nullptr) Misuse(op, "NULL value");
  const Value *v = static_cast<const Value *>(ref);
  // This compares the address alone, so a foreign pointer is reported without being read. It must
  // come before the magic test, which reads the header; dead values remain in the set and reach
  // that test.
  if (S().all.count(v) == 0) Misuse(op, "%p is not a value of this platform", ref);
  if (v->magic != kLiveMagic) Misuse(op, "%s#%u used after its last release", KindName(v->kind), v->serial);
  if (kind != Kind{} && v->kind != kind) {
    Misuse(op, "%s#%u is not a %s", KindName(v->kind), v->serial, KindName(kind));
  }
  return const_cast<Value *>(v);
}

namespace {

// String keys match by their text, keys of other kinds only by being the same object. With
// duplicate keys the first entry wins on both string paths, since emplace does not replace an
// entry already in the index.
Value *LookUp(Value *dict, const Value *key) {
  if (key->kind != Kind::String) {
    for (size_t i = 0; i < dict->items.size(); i += 2) {
      if (dict->items[i] == key) return dict->items[i + 1];
    }
    return nullptr;
  }
  size_t entries = dict->items.size() / 2;
  if (entries >= kIndexThreshold) {
    // Built once and never updated, which holds because items do not change between MakeDictionary
    // and Kill. With a threshold of 8, a dictionary of 7 entries is still scanned.
    if (dict->index == nullptr) {
      dict->index = new std::unordered_map<std::string_view, size_t, KeyedHasher>;
      dict->index->reserve(entries);
      for (size_t i = 0; i < dict->items.size(); i += 2) {
        // The index stores the position of the value, not of the key: the fourth entry has its key
        // at 6 and its value at 7.
        if (dict->items[i]->kind == Kind::String) dict->index->emplace(dict->items[i]->text, i + 1);
      }
    }
    auto found = dict->index->find(key->text);
    return found == dict->index->end() ? nullptr : dict->items[found->second];
  }
  for (size_t i = 0; i < dict->items.size(); i += 2) {
    const Value *k = dict->items[i];
    if (k->kind == Kind::String && k->text == key->text) return dict->items[i + 1];
  }
  return nullptr;
}

}  // namespace

}  // namespace sim::values

namespace sim {

using values::Adopt;
using values::Check;
using values::Kind;
using values::Make;
using values::S;
using values::State;
using values::Value;

void AdjustLiveHandles(long delta) { S().liveHandles += delta; }

long LiveReferences() { return S().ownedReferences + S().liveHandles; }

long LiveValues() { return S().liveValues; }

// An unsigned number past INT64_MAX comes in as the same 64 bits: 2^64-1 is stored as -1 with the
// flag set, and readers must look at the flag before they trust the sign.
CFNumberRef MakeInteger(int64_t value, bool isUnsigned) {
  Value *v = Make(Kind::Number);
  v->integer = value;
  v->flag = isUnsigned;
  return reinterpret_cast<CFNumberRef>(v);
}

CFNumberRef MakeReal(double value) {
  Value *v = Make(Kind::Number);
  v->isReal = true;
  v->real = value;
  return reinterpret_cast<CFNumberRef>(v);
}

CFBooleanRef MakeBoolean(bool value) {
  Value *v = Make(Kind::Boolean);
  v->flag = value;
  return reinterpret_cast<CFBooleanRef>(v);
}

CFDataRef MakeData(std::string bytes) {
  Value *v = Make(Kind::Data);
  v->text = std::move(bytes);
  return reinterpret_cast<CFDataRef>(v);
}

CFDateRef MakeDate(std::string isoText) {
  Value *v = Make(Kind::Date);
  v->text = std::move(isoText);
  return reinterpret_cast<CFDateRef>(v);
}

CFArrayRef MakeArray(const std::vector<CFTypeRef> &items) {
  Value *v = Make(Kind::Array);
  v->items.reserve(items.size());
  for (CFTypeRef item : items) {
    Value *iv = Check(item, "MakeArray");
    Adopt(iv);
    v->items.push_back(iv);
  }
  return reinterpret_cast<CFArrayRef>(v);
}

// Entries are stored flat, key then value, in the order given. Duplicate keys are kept and
// counted, though a lookup finds only the first. A NULL key or value ends the process in Check.
CFDictionaryRef MakeDictionary(const std::vector<std::pair<CFTypeRef, CFTypeRef>> &entries) {
  Value *v = Make(Kind::Dictionary);
  v->items.reserve(entries.size() * 2);
  for (const auto &[key, value] : entries) {
    Value *kv = Check(key, "MakeDictionary");
    Value *vv = Check(value, "MakeDictionary");
    Adopt(kv);
    Adopt(vv);
    v->items.push_back(kv);
    v->items.push_back(vv);
  }
  return reinterpret_cast<CFDictionaryRef>(v);
}

int64_t IntegerValue(CFNumberRef number, bool *isUnsigned, const char *op) {
  Value *v = Check(number, op, Kind::Number);
  if (v->isReal) Misuse(op, "%s is a real, not an integer", Describe(v).c_str());
  *isUnsigned = v->flag;
  // With the flag set these bits are to be read as uint64_t: 2^63 comes back as INT64_MIN.
  return v->integer;
}

// Walks the set of all values rather than the containers, so each value is deleted once however it
// is shared, constants and dead ones included. Pointers obtained earlier dangle afterwards, and
// serials start again at 1. The call log's state is left alone.
void ResetValuesForTesting() {
  State &s = S();
  for (const Value *v : s.all) {
    delete v->index;
    delete v;
  }
  s.all.clear();
  s.constants.clear();
  s.ownedReferences = 0;
  s.liveHandles = 0;
  s.liveValues = 0;
  s.nextSerial = 1;
}

}  // namespace sim

using sim::values::Check;
using sim::values::Kind;
using sim::values::Value;

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;

CFTypeID CFGetTypeID(CFTypeRef cf) {
  Value *v = Check(cf, "CFGetTypeID");
  CFTypeID id = static_cast<CFTypeID>(v->kind);
  SIM_TRACE("CFGetTypeID(%s) = %u", sim::Describe(v).c_str(), id);
  return id;
}

// Uses the same number that CFGetTypeID takes from a value's kind, so the two can be compared: a
// CFNumber gives 4 either way.
static CFTypeID TypeIDOf(Kind kind, const char *op) {
  CFTypeID id = static_cast<CFTypeID>(kind);
  SIM_TRACE("%s() = %u", op, id);
  return id;
}

CFTypeID CFStringGetTypeID(void) { return TypeIDOf(Kind::String, "CFStringGetTypeID"); }
CFTypeID CFDictionaryGetTypeID(void) { return TypeIDOf(Kind::Dictionary, "CFDictionaryGetTypeID"); }
CFTypeID CFArrayGetTypeID(void) { return TypeIDOf(Kind::Array, "CFArrayGetTypeID"); }
CFTypeID CFNumberGetTypeID(void) { return TypeIDOf(Kind::Number, "CFNumberGetTypeID"); }
CFTypeID CFBooleanGetTypeID(void) { return TypeIDOf(Kind::Boolean, "CFBooleanGetTypeID"); }
CFTypeID CFDataGetTypeID(void) { return TypeIDOf(Kind::Data, "CFDataGetTypeID"); }
CFTypeID CFDateGetTypeID(void) { return TypeIDOf(Kind::Date, "CFDateGetTypeID"); }

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
  Value *v = Check(theDict, "CFDictionaryGetCount", Kind::Dictionary);
  CFIndex count = static_cast<CFIndex>(v->items.size() / 2);
  SIM_TRACE("CFDictionaryGetCount(%s) = %d", sim::Describe(v).c_str(), static_cast<int>(count));
  return count;
}

const void *CFDictionaryGetValue(CFDictionaryRef theDict, const void *key) {
  const char *op = "CFDictionaryGetValue";
  Value *dict = Check(theDict, op, Kind::Dictionary);
  Value *k = Check(key, op);
  // The countdown is asked after both checks, so a call that ends in misuse is not counted. When
  // it fires, the caller sees the same NULL as for a missing key. The value found is borrowed: its
  // counts do not change.
  Value *found = sim::CountdownFires(sim::Op::CFDictionaryGetValue) ? nullptr : sim::values::LookUp(dict, k);
  SIM_TRACE("%s(%s, %s) = %s", op, sim::Describe(dict).c_str(), sim::Describe(k).c_str(), sim::Describe(found).c_str());
  return found;
}

void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier, void *context) {
  const char *op = "CFDictionaryApplyFunction";
  Value *dict = Check(theDict, op, Kind::Dictionary);
  if (applier == nullptr) sim::Misuse(op, "NULL applier");
  SIM_TRACE("%s(%s, applier, %s)", op, sim::Describe(dict).c_str(), context == nullptr ? "NULL" : "context");
  size_t count = dict->items.size();
  for (size_t i = 0; i < count; i += 2) {
    // Noted, so that the log shows what the tool was handed (a class count, say).
    SIM_TRACE("# applier(%s, %s)", sim::Describe(dict->items[i]).c_str(), sim::Describe(dict->items[i + 1]).c_str());
    applier(dict->items[i], dict->items[i + 1], context);
    // The applier may drop the last reference to the dictionary. Its header can still be read, but
    // Kill has emptied items, so this test must come before the next turn indexes them.
    if (dict->magic != sim::values::kLiveMagic) sim::Misuse(op, "the dictionary was released during its own walk");
  }
}

// Stores a number even when the result is 0, cut or clamped to fit the type. The type asked for
// decides whether 4 or 8 bytes are written at valuePtr.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void *valuePtr) {
  const char *op = "CFNumberGetValue";
  Value *v = Check(number, op, Kind::Number);
  if (theType != kCFNumberSInt32Type && theType != kCFNumberSInt64Type) {
    sim::Misuse(op, "number type %d; only kCFNumberSInt32Type and kCFNumberSInt64Type are simulated",
                static_cast<int>(theType));
  }
  if (valuePtr == nullptr) sim::Misuse(op, "NULL value address");
  int64_t low = theType == kCFNumberSInt32Type ? INT32_MIN : INT64_MIN;
  int64_t high = theType == kCFNumberSInt32Type ? INT32_MAX : INT64_MAX;
  int64_t value;
  bool exact;
  if (v->isReal) {
    // Cut toward zero and held to the type's range, as a lossy conversion is.
    double r = v->real;
    // Only a NaN differs from itself; it is stored as 0 and reported as inexact.
    if (r != r) {
      value = 0;
    } else if (r <= static_cast<double>(low)) {
      value = low;
    } else if (r >= static_cast<double>(high)) {
      // INT64_MAX as a double rounds up to 2^63, so this branch also keeps 2^63 itself away from
      // the cast below, where it would overflow.
      value = high;
    } else {
      value = static_cast<int64_t>(r);
    }
    // A lost fraction shows here: 2.5 is stored as 2, and 2.0 is not 2.5.
    exact = r == r && static_cast<double>(value) == r;
  } else if (v->flag && static_cast<uint64_t>(v->integer) > static_cast<uint64_t>(high)) {
    // Without this case 2^64-1, held as -1, would be handed out as a negative number.
    value = high;
    exact = false;
  } else {
    // As a 32-bit type, 3000000000 is stored as 2147483647 and reported as inexact.
    value = v->integer < low ? low : v->integer > high ? high : v->integer;
    exact = value == v->integer;
  }
  if (theType == kCFNumberSInt32Type) {
    int32_t narrow = static_cast<int32_t>(value);
    memcpy(valuePtr, &narrow, sizeof narrow);
  } else {
    memcpy(valuePtr, &value, sizeof value);
  }
  SIM_TRACE("%s(%s, %d, &value) = %d, %lld", op, sim::Describe(v).c_str(), static_cast<int>(theType), exact ? 1 : 0,
            static_cast<long long>(value));
  return exact;
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
  Value *v = Check(theArray, "CFArrayGetCount", Kind::Array);
  CFIndex count = static_cast<CFIndex>(v->items.size());
  SIM_TRACE("CFArrayGetCount(%s) = %d", sim::Describe(v).c_str(), static_cast<int>(count));
  return count;
}

const void *CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  const char *op = "CFArrayGetValueAtIndex";
  Value *v = Check(theArray, op, Kind::Array);
  // The sign is tested before the cast, which would turn -1 into a huge index.
  if (idx < 0 || static_cast<size_t>(idx) >= v->items.size()) {
    sim::Misuse(op, "index %d outside %s", static_cast<int>(idx), sim::Describe(v).c_str());
  }
  Value *item = v->items[static_cast<size_t>(idx)];
  SIM_TRACE("%s(%s, %d) = %s", op, sim::Describe(v).c_str(), static_cast<int>(idx), sim::Describe(item).c_str());
  return item;
}

CFTypeRef CFRetain(CFTypeRef cf) {
  Value *v = Check(cf, "CFRetain");
  // Retaining a value borrowed from a container takes this count from 0 to 1 and lets the value
  // outlive the container.
  v->ownRefs++;
  if (!v->constant) sim::values::S().ownedReferences++;
  SIM_TRACE("CFRetain(%s) refs %d", sim::Describe(v).c_str(), v->ownRefs);
  return cf;
}

void CFRelease(CFTypeRef cf) {
  const char *op = "CFRelease";
  Value *v = Check(cf, op);
  // Zero here means the value lives on only through a container, or is a constant without
  // outstanding retains, so the caller has no reference to give up.
  if (v->ownRefs == 0) {
    sim::Misuse(op, "%s released more often than it was created, copied or retained", sim::Describe(v).c_str());
  }
  std::string described = sim::TraceOn() ? sim::Describe(v) : std::string();
  v->ownRefs--;
  if (!v->constant) sim::values::S().ownedReferences--;
  SIM_TRACE("%s(%s) refs %d", op, described.c_str(), v->ownRefs);
  // A value still held by a container stays alive; Kill reaches it when its last container dies.
  if (!v->constant && v->ownRefs == 0 && v->containerRefs == 0) sim::values::Kill(v);
}

}  // extern "C"
