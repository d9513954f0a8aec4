// The simulated value layer: reference-counted strings, dictionaries and the
// other property-list kinds, with the call log and the live-reference count.
//
// A value's memory is never reused while the process runs: a value whose last
// reference is gone keeps its header, marked dead, so that any later use is
// caught and reported instead of reading freed memory.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "SimInternal.h"

namespace sim {
namespace {

// Hands out property-list values as opaque CF references and polices their use. The Make functions
// create a value with one caller-held reference, and a container takes that reference over when
// the value is put into it. The CF functions taking a reference first pass it through Check, which
// ends the process through Misuse on a bad one. CFRetain and CFRelease move a value's own count
// and the shared total in State together, and the release that leaves neither caller nor container
// holding a value runs Kill. Kinds start at 1 because they double as type IDs and because zero
// means "any kind" to Check.
enum class Kind : uint8_t { String = 1, Dictionary, Array, Number, Boolean, Data, Date };

constexpr uint32_t kLiveMagic = 0x53696d56;  // "SimV"
constexpr uint32_t kDeadMagic = 0x44656164;  // "Dead"

// Dictionaries this large get a hash index on their first lookup.
constexpr size_t kIndexThreshold = 8;

// One struct serves all kinds, and the kind decides which of the later fields mean anything. A
// non-constant value stays live while ownRefs or containerRefs is above zero; a constant stays
// live with both at zero.
struct Value {
  uint32_t magic = kLiveMagic;
  Kind kind;
  bool constant = false;
  bool isReal = false;  // Number
  bool flag = false;    // Boolean: its value; Number: an unsigned integer
  uint32_t serial = 0;
  int32_t ownRefs = 1;        // references the caller holds
  // Counts slots, not distinct containers: a value stored twice in one array counts 2, and Kill
  // takes one off for each slot.
  int32_t containerRefs = 0;  // containers that hold this value
  // Measured once when the string is made, so asking for the length needs no scan. A two-byte "é"
  // counts 1 here.
  int64_t utf16Length = 0;    // String
  int64_t integer = 0;
  double real = 0;
  std::string text;  // String: UTF-8; Data: bytes; Date: ISO 8601 text
  // Array: the items; Dictionary: key and value of each entry, in order.
  std::vector<Value *> items;
  // Maps a string key's text to the position of its value in items. The views point into the keys'
  // own text, which stays put because the dictionary's container reference keeps each key live.
  // Null until a string lookup first needs it.
  std::unordered_map<std::string_view, size_t> *index = nullptr;
};

struct State {
  // Dead values stay in the set, which is how Check tells a stale reference from a pointer that
  // was never a value.
  std::unordered_set<const Value *> all;  // every value made, live or dead
  std::unordered_map<std::string, Value *> constants;
  uint32_t nextSerial = 1;
  // References held by containers are left out, so a value moved into an array stops counting here
  // even though it is still live.
  long ownedReferences = 0;  // non-constant references the caller holds
  long liveHandles = 0;
  long liveValues = 0;
  // Set once the environment has been consulted or a log opened, so TraceOn reads the variable at
  // most once.
  bool traceChecked = false;
  FILE *trace = nullptr;
  struct Countdown {
    uint64_t nth;
    uint64_t calls;
  };
  std::unordered_map<std::string, Countdown> countdowns;
};

// Never destroyed: the exit handler that writes the last log line runs after
// static destructors would.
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

// Runs as an exit handler, so it is reached on a normal exit but not through abort or _exit, which
// Misuse and BootFailure use.
void WriteLastTraceLine() {
  State &s = S();
  if (s.trace != nullptr) {
    fprintf(s.trace, "live references: %ld\n", LiveReferences());
    fflush(s.trace);
  }
}

void OpenTrace(const char *path) {
  State &s = S();
  // Set before the open, because a failed open goes to BootFailure, whose own Trace call would
  // otherwise consult the environment and could try to open a log again.
  s.traceChecked = true;
  s.trace = fopen(path, "w");
  if (s.trace == nullptr) {
    BootFailure(std::string("simulated platform: cannot open call log '") + path + "': " + strerror(errno));
  }
  atexit(WriteLastTraceLine);
}

// The new value is registered and counted before its contents are filled in. Callers therefore
// validate input first when they mean to return null, as MakeString does.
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

// Takes over the caller's reference to ITEM on behalf of a container.
void Adopt(Value *item) {
  State &s = S();
  // Moves one reference from the caller's count to the container's, leaving their sum unchanged. A
  // freshly made value goes from 1 and 0 to 0 and 1, and the live-reference total drops by one.
  item->ownRefs--;
  item->containerRefs++;
  s.ownedReferences--;
}

// Expects a value with no references left. Works from an explicit list rather than by recursion,
// so deeply nested containers cannot exhaust the stack.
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
      // Only the slot that brings the count to zero queues the item, so one stored twice goes 2,
      // 1, 0 and is queued once. Items the caller still holds, and constants, survive their
      // container.
      if (item->containerRefs == 0 && item->ownRefs == 0 && !item->constant) dying.push_back(item);
    }
    // Swapping with an empty vector gives the storage back, where clear() would keep the capacity.
    // Only the header is meant to outlive the value.
    std::vector<Value *>().swap(v->items);
    std::string().swap(v->text);
    delete v->index;
    v->index = nullptr;
  }
}

// Checks that REF is a live value, of KIND unless KIND is zero.
Value *Check(const void *ref, const char *op, Kind kind = Kind{}) {
  if (ref == nullptr) Misuse(op, "NULL value");
  const Value *v = static_cast<const Value *>(ref);
  // Membership is tested on the pointer alone, before anything is read through it, so a foreign
  // pointer is reported without being dereferenced. The magic test below relies on this order.
  if (S().all.count(v) == 0) Misuse(op, "%p is not a value of this platform", ref);
  if (v->magic != kLiveMagic) Misuse(op, "%s#%u used after its last release", KindName(v->kind), v->serial);
  if (kind != Kind{} && v->kind != kind) {
    Misuse(op, "%s#%u is not a %s", KindName(v->kind), v->serial, KindName(kind));
  }
  return const_cast<Value *>(v);
}

void CheckEncoding(CFStringEncoding encoding, const char *op) {
  if (encoding != kCFStringEncodingUTF8) Misuse(op, "encoding 0x%08x is not UTF-8", encoding);
}

// String keys match by their bytes, other keys only by being the same value object. Returns the
// stored value without adding a reference, or null when there is no match.
Value *LookUp(Value *dict, const Value *key) {
  if (key->kind != Kind::String) {
    for (size_t i = 0; i < dict->items.size(); i += 2) {
      if (dict->items[i] == key) return dict->items[i + 1];
    }
    return nullptr;
  }
  size_t entries = dict->items.size() / 2;
  if (entries >= kIndexThreshold) {
    // Built once and never refreshed, which holds because a dictionary's items do not change
    // between MakeDictionary and Kill.
    if (dict->index == nullptr) {
      dict->index = new std::unordered_map<std::string_view, size_t>;
      dict->index->reserve(entries);
      for (size_t i = 0; i < dict->items.size(); i += 2) {
        // emplace keeps the first of two equal keys, so the index gives the same answer as the
        // linear scan below. The key at position 4 is stored with 5, the position of its value.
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

// Does not return, and callers count on that: the code after a failed check would otherwise go on
// to use the bad value. The message is cut to fit the buffer, and both outputs are flushed before
// abort, which runs no exit handlers.
void Misuse(const char *op, const char *format, ...) {
  char detail[512];
  va_list args;
  va_start(args, format);
  vsnprintf(detail, sizeof detail, format, args);
  va_end(args);
  Trace("# misuse in %s: %s", op, detail);
  fprintf(stderr, "simulated platform: %s: %s\n", op, detail);
  fflush(stderr);
  abort();
}

void BootFailure(const std::string &line) {
  Trace("# boot failed: %s", line.c_str());
  fprintf(stderr, "%s\n", line.c_str());
  fflush(stderr);
  if (S().trace != nullptr) fflush(S().trace);
  // _exit skips exit handlers and stdio flushing, hence the explicit flushes above; the log of a
  // failed boot has no closing "live references" line.
  _exit(kBootFailureStatus);
}

bool TraceOn() {
  State &s = S();
  if (!s.traceChecked) {
    // Set before OpenTrace, so that a Trace call made while the open is failing does not come back
    // in here.
    s.traceChecked = true;
    const char *path = getenv("ANCESTRIX_TRACE");
    if (path != nullptr && path[0] != '\0') OpenTrace(path);
  }
  return s.trace != nullptr;
}

void Trace(const char *format, ...) {
  if (!TraceOn()) return;
  FILE *trace = S().trace;
  va_list args;
  va_start(args, format);
  vfprintf(trace, format, args);
  va_end(args);
  fputc('\n', trace);
  // Flushed line by line, so the log is complete up to the last call even when the process aborts.
  fflush(trace);
}

void TraceOpenForTesting(const char *path) { OpenTrace(path); }

// The call log starts when the library is loaded, so that every normal exit
// ends it with the live count, even a run that never calls the platform.
__attribute__((constructor)) static void StartTrace() { (void)TraceOn(); }

// Bytes from 0x7f up are escaped too, so the result is pure ASCII: "é" comes out as \xc3\xa9.
// Compare Printable, which lets UTF-8 through.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // Room for the backslash, the x, two hex digits and the terminator.
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Unlike Quote, adds no surrounding quotes and keeps bytes from 0x80 up. MAX limits the input
// bytes, not the output, which escapes and the dots can make longer. The cut backs up to a
// character boundary: "abcé" is 5 bytes, so with a max of 4 it lands inside the "é", moves back to
// 3 and gives "abc...".
std::string Printable(std::string_view text, size_t max) {
  std::string out;
  size_t cut = text.size();
  if (cut > max) {
    cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) cut--;
  }
  for (unsigned char c : text.substr(0, cut)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return cut < text.size() ? out + "..." : out;
}

std::string Quote(const char *text) { return text == nullptr ? "NULL" : Quote(std::string_view(text)); }

// A number's value as the snapshot would write it: decimal integers, and reals in
// the shortest form that reads back to the same double ("2.5", "1e+300", "nan").
static std::string NumberText(const Value &v) {
  // An unsigned number is kept as the same 64 bits in a signed field, so a stored -1 with the flag
  // set prints as 18446744073709551615.
  if (!v.isReal) return v.flag ? std::to_string(static_cast<uint64_t>(v.integer)) : std::to_string(v.integer);
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, v.real);
  // to_chars writes no terminator, so the end pointer it returns bounds the string.
  return std::string(buffer, result.ptr);
}

// Accepts null, foreign and dead references, since it also serves error messages. Typical results
// are CFString#3"abc", CFNumber#4=2.5 and CFDictionary#5[2], where the bracket holds entries
// rather than slots.
std::string Describe(CFTypeRef ref) {
  if (ref == nullptr) return "NULL";
  const Value *v = static_cast<const Value *>(ref);
  if (S().all.count(v) == 0) return "<not a value>";
  std::string out = KindName(v->kind);
  out += '#';
  out += std::to_string(v->serial);
  // Leaves before the contents are read, because Kill has already emptied them; kind and serial
  // survive in the header.
  if (v->magic != kLiveMagic) return out + "(dead)";
  if (v->kind == Kind::String) out += Quote(v->text);
  if (v->kind == Kind::Number) out += '=' + NumberText(*v);
  if (v->kind == Kind::Dictionary || v->kind == Kind::Array) {
    out += '[' + std::to_string(v->kind == Kind::Dictionary ? v->items.size() / 2 : v->items.size()) + ']';
  }
  return out;
}

void AdjustLiveHandles(long delta) { S().liveHandles += delta; }

long LiveReferences() { return S().ownedReferences + S().liveHandles; }

long LiveValues() { return S().liveValues; }

// Validates and counts in one pass. The output is written only on success, and empty input
// succeeds with 0.
bool MeasureUtf8(std::string_view bytes, int64_t *utf16Units) {
  int64_t units = 0;
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  const unsigned char *end = p + bytes.size();
  while (p < end) {
    unsigned char lead = *p;
    int extra;
    uint32_t cp;
    if (lead < 0x80) {
      p++;
      units++;
      continue;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      extra = 1;
      cp = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      extra = 2;
      cp = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      extra = 3;
      cp = lead & 0x07;
    } else {
      return false;  // a stray continuation byte, or a lead byte that only overlong or too large forms use
    }
    // The sequence needs extra + 1 bytes. A two-byte lead as the last byte leaves 1, which is not
    // more than extra, so it fails before p[1] is read.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; i++) {
      if ((p[i] & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: for c3 a9 the lead gives 3, and 3 << 6 | 0x29 is
      // 0xe9, "é".
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Two-byte overlong forms need no test here, since the leads c0 and c1 were already refused.
    // As an example, e0 80 80 decodes to 0 and is caught.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return false;  // overlong
    if (cp >= 0xd800 && cp <= 0xdfff) return false;                                // surrogate
    if (cp > 0x10ffff) return false;
    // Code points beyond the basic plane take a surrogate pair in UTF-16, so the four-byte U+1F600
    // adds 2.
    units += cp >= 0x10000 ? 2 : 1;
    p += extra + 1;
  }
  *utf16Units = units;
  return true;
}

CFStringRef MakeString(std::string_view utf8) {
  int64_t units = 0;
  // Null means invalid UTF-8 or a length that CFIndex cannot hold. Nothing has been made by then,
  // so the counts are unaffected.
  if (!MeasureUtf8(utf8, &units) || units > std::numeric_limits<CFIndex>::max()) return nullptr;
  Value *v = Make(Kind::String);
  v->text.assign(utf8);
  v->utf16Length = units;
  return reinterpret_cast<CFStringRef>(v);
}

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

// Takes over one caller reference per item, so the caller must not release the items afterwards.
// The array itself comes back with one reference, and releasing it lets go of the items.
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

// Takes over the references to keys and values alike. Equal keys are not merged: both entries
// count and are walked, while a lookup finds the first.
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

// Arming an operation again replaces its countdown and starts counting from zero.
void ArmCountdown(const std::string &op, uint64_t nth) { S().countdowns[op] = State::Countdown{nth, 0}; }

void DisarmCountdowns() { S().countdowns.clear(); }

bool CountdownFires(const char *op) {
  State &s = S();
  if (s.countdowns.empty()) return false;
  auto found = s.countdowns.find(op);
  // The call is counted as part of the test, and equality makes the countdown fire once: with nth
  // at 3, calls 1 and 2 pass, call 3 fails and call 4 passes again.
  if (found == s.countdowns.end() || ++found->second.calls != found->second.nth) return false;
  Trace("# fault: call %llu of %s fails", static_cast<unsigned long long>(found->second.nth), op);
  return true;
}

// The view points into the value's own text, so it is good only while the value stays live.
std::string_view StringText(CFStringRef str, const char *op) { return Check(str, op, Kind::String)->text; }

int64_t IntegerValue(CFNumberRef number, bool *isUnsigned, const char *op) {
  Value *v = Check(number, op, Kind::Number);
  if (v->isReal) Misuse(op, "%s is a real, not an integer", Describe(v).c_str());
  *isUnsigned = v->flag;
  return v->integer;
}

// The one place where headers are freed, so every reference handed out before it becomes invalid.
// Serials restart at 1; the log and any armed countdowns stay as they are.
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

using sim::Check;
using sim::Kind;
using sim::Value;

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;

// Equal literals share one value, so repeated calls return the same pointer.
CFStringRef SimConstantString(const char *literal) {
  if (literal == nullptr) sim::Misuse("CFSTR", "NULL literal");
  sim::State &s = sim::S();
  auto found = s.constants.find(literal);
  Value *v;
  if (found != s.constants.end()) {
    v = found->second;
  } else {
    int64_t units = 0;
    if (!sim::MeasureUtf8(literal, &units))
      sim::Misuse("CFSTR", "literal %s is not UTF-8", sim::Quote(literal).c_str());
    v = sim::Make(Kind::String);
    v->constant = true;
    // Make counted one reference for the caller. It is taken back here and from the total, so
    // literals do not show up as live references.
    v->ownRefs = 0;
    s.ownedReferences--;
    v->text = literal;
    v->utf16Length = units;
    s.constants.emplace(literal, v);
  }
  SIM_TRACE("CFSTR(%s) = %s", sim::Quote(literal).c_str(), sim::Describe(v).c_str());
  return reinterpret_cast<CFStringRef>(v);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr, CFStringEncoding encoding) {
  const char *op = "CFStringCreateWithCString";
  if (alloc != nullptr) sim::Misuse(op, "unknown allocator %p", static_cast<const void *>(alloc));
  if (cStr == nullptr) sim::Misuse(op, "NULL C string");
  sim::CheckEncoding(encoding, op);
  // Bytes that are not UTF-8 give a null result here, whereas a null pointer or another encoding
  // is a misuse that ends the process.
  CFStringRef made = sim::MakeString(cStr);
  SIM_TRACE("%s(NULL, %s, UTF8) = %s", op, sim::Quote(cStr).c_str(), sim::Describe(made).c_str());
  return made;
}

CFIndex CFStringGetLength(CFStringRef theString) {
  Value *v = Check(theString, "CFStringGetLength", Kind::String);
  CFIndex length = static_cast<CFIndex>(v->utf16Length);
  SIM_TRACE("CFStringGetLength(%s) = %d", sim::Describe(v).c_str(), static_cast<int>(length));
  return length;
}

// The result leaves out the terminator, so a buffer for CFStringGetCString needs one byte more.
// The limit is divided by 3 rather than the length multiplied, so the test itself cannot overflow;
// too large a length gives kCFNotFound.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  const char *op = "CFStringGetMaximumSizeForEncoding";
  sim::CheckEncoding(encoding, op);
  if (length < 0) sim::Misuse(op, "negative length %d", static_cast<int>(length));
  // A UTF-16 unit of the basic plane takes at most three bytes; a surrogate pair,
  // two units, takes four.
  CFIndex size = length > std::numeric_limits<CFIndex>::max() / 3 ? kCFNotFound : length * 3;
  SIM_TRACE("%s(%d, UTF8) = %d", op, static_cast<int>(length), static_cast<int>(size));
  return size;
}

Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  const char *op = "CFStringGetCString";
  Value *v = Check(theString, op, Kind::String);
  if (buffer == nullptr) sim::Misuse(op, "NULL buffer");
  sim::CheckEncoding(encoding, op);
  // Strictly less leaves room for the terminator: "abc" needs a bufferSize of 4. The sign is
  // tested first because a negative size would turn huge in the cast. When the text does not fit,
  // the buffer is left untouched.
  bool fits = bufferSize > 0 && v->text.size() < static_cast<size_t>(bufferSize);
  if (fits) {
    memcpy(buffer, v->text.data(), v->text.size());
    buffer[v->text.size()] = '\0';
  }
  SIM_TRACE("%s(%s, buffer, %d, UTF8) = %s", op, sim::Describe(v).c_str(), static_cast<int>(bufferSize),
            fits ? "true" : "false");
  return fits ? 1 : 0;
}

CFTypeID CFGetTypeID(CFTypeRef cf) {
  Value *v = Check(cf, "CFGetTypeID");
  CFTypeID id = static_cast<CFTypeID>(v->kind);
  SIM_TRACE("CFGetTypeID(%s) = %u", sim::Describe(v).c_str(), id);
  return id;
}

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

// The result is borrowed: no reference is added, so the caller must retain it to keep it beyond
// the dictionary's life. Null means the key is absent or an armed countdown made this call fail.
const void *CFDictionaryGetValue(CFDictionaryRef theDict, const void *key) {
  const char *op = "CFDictionaryGetValue";
  Value *dict = Check(theDict, op, Kind::Dictionary);
  Value *k = Check(key, op);
  Value *found = sim::CountdownFires(op) ? nullptr : sim::LookUp(dict, k);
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
    // The applier may have dropped the last reference, which empties items, so the next step would
    // index an empty vector. The magic can still be read because a dead value keeps its header.
    if (dict->magic != sim::kLiveMagic) sim::Misuse(op, "the dictionary was released during its own walk");
  }
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
  Value *v = Check(theArray, "CFArrayGetCount", Kind::Array);
  CFIndex count = static_cast<CFIndex>(v->items.size());
  SIM_TRACE("CFArrayGetCount(%s) = %d", sim::Describe(v).c_str(), static_cast<int>(count));
  return count;
}

// Returns a borrowed item, as CFDictionaryGetValue does. An index out of range ends the process
// rather than giving null.
const void *CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  const char *op = "CFArrayGetValueAtIndex";
  Value *v = Check(theArray, op, Kind::Array);
  if (idx < 0 || static_cast<size_t>(idx) >= v->items.size()) {
    sim::Misuse(op, "index %d outside %s", static_cast<int>(idx), sim::Describe(v).c_str());
  }
  Value *item = v->items[static_cast<size_t>(idx)];
  SIM_TRACE("%s(%s, %d) = %s", op, sim::Describe(v).c_str(), static_cast<int>(idx), sim::Describe(item).c_str());
  return item;
}

CFTypeRef CFRetain(CFTypeRef cf) {
  Value *v = Check(cf, "CFRetain");
  v->ownRefs++;
  // A constant tracks its own count, so unbalanced releases are still caught, but stays out of the
  // total.
  if (!v->constant) sim::S().ownedReferences++;
  SIM_TRACE("CFRetain(%s) refs %d", sim::Describe(v).c_str(), v->ownRefs);
  return cf;
}

void CFRelease(CFTypeRef cf) {
  const char *op = "CFRelease";
  Value *v = Check(cf, op);
  // Only references the caller holds can be released. A value that lives solely in a container has
  // none, so releasing a borrowed item is reported here.
  if (v->ownRefs == 0) {
    sim::Misuse(op, "%s released more often than it was created, copied or retained", sim::Describe(v).c_str());
  }
  std::string described = sim::TraceOn() ? sim::Describe(v) : std::string();
  v->ownRefs--;
  if (!v->constant) sim::S().ownedReferences--;
  SIM_TRACE("%s(%s) refs %d", op, described.c_str(), v->ownRefs);
  // A value still held by a container outlives the caller's last release; Kill reaches it later,
  // when its last container dies.
  if (!v->constant && v->ownRefs == 0 && v->containerRefs == 0) sim::Kill(v);
}

}  // extern "C"
