// Strings of the simulated value layer: strict UTF-8 in and out, lengths in
// UTF-16 units, constant strings, and the string operations the tool calls.
#include <string.h>

#include <limits>

#include "ValueStore.h"

namespace sim {

namespace {

// Checks UTF-8, turns it into string values and copies their text back out. MeasureUtf8 runs
// before a value is made, both in MakeString and in SimConstantString, so stored text is well
// formed and its UTF-16 length is settled once; CFStringGetLength just returns that number.
// Constant strings are shared through the constants table in the common State and kept out of the
// count of owned references. The public calls check their arguments first and end in Misuse when a
// rule is broken.
void CheckEncoding(CFStringEncoding encoding, const char *op) {
  if (encoding != kCFStringEncodingUTF8) Misuse(op, "encoding 0x%08x is not UTF-8", encoding);
}

}  // namespace

using values::Check;
using values::Kind;
using values::Make;
using values::Value;

// Decodes one character per turn and writes *utf16Units only on success; empty input succeeds with
// 0. For example, f0 9f 98 80 decodes to 0x1f600, which is past 0xffff and so adds two units,
// while c3 a9 gives 0xe9 and adds one.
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
    // The distance to the end includes the lead byte, so a sequence cut short is refused before
    // p[i] could read past the end.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; i++) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return false;  // overlong
    if (cp >= 0xd800 && cp <= 0xdfff) return false;                                // surrogate
    // Lead byte f4 can still go too far: f4 90 80 80 decodes to 0x110000.
    if (cp > 0x10ffff) return false;
    units += cp >= 0x10000 ? 2 : 1;
    p += extra + 1;
  }
  *utf16Units = units;
  return true;
}

CFStringRef MakeString(std::string_view utf8) {
  int64_t units = 0;
  if (!MeasureUtf8(utf8, &units) || units > std::numeric_limits<CFIndex>::max()) return nullptr;
  Value *v = Make(Kind::String);
  v->text.assign(utf8);
  v->utf16Length = units;
  return reinterpret_cast<CFStringRef>(v);
}

// The view points into the value's own text, so it must not be used after the value's last
// reference is gone.
std::string_view StringText(CFStringRef str, const char *op) { return Check(str, op, Kind::String)->text; }

}  // namespace sim

using sim::values::Check;
using sim::values::Kind;
using sim::values::Value;

extern "C" {

CFStringRef SimConstantString(const char *literal) {
  if (literal == nullptr) sim::Misuse("CFSTR", "NULL literal");
  sim::values::State &s = sim::values::S();
  auto found = s.constants.find(literal);
  Value *v;
  if (found != s.constants.end()) {
    v = found->second;
  } else {
    int64_t units = 0;
    if (!sim::MeasureUtf8(literal, &units))
      sim::Misuse("CFSTR", "literal %s is not UTF-8", sim::Quote(literal).c_str());
    v = sim::values::Make(Kind::String);
    // Make counted a reference for the caller. It is taken back here, and the constant flag keeps
    // CFRetain and CFRelease from touching ownedReferences and CFRelease from killing the shared
    // value.
    v->constant = true;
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
  // Ill-formed bytes give a NULL result here, whereas in SimConstantString they are misuse.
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

// The result leaves out the terminating NUL: 5 units give 15, and CFStringGetCString needs a
// buffer of 16 to be sure to fit. A length whose triple would overflow gives kCFNotFound.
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
  // Strictly less leaves room for the NUL: 5 bytes of text need a bufferSize of 6. The sign is
  // tested first because a negative size would become huge in the cast. When the text does not
  // fit, the buffer is left untouched.
  bool fits = bufferSize > 0 && v->text.size() < static_cast<size_t>(bufferSize);
  if (fits) {
    memcpy(buffer, v->text.data(), v->text.size());
    buffer[v->text.size()] = '\0';
  }
  SIM_TRACE("%s(%s, buffer, %d, UTF8) = %s", op, sim::Describe(v).c_str(), static_cast<int>(bufferSize),
            fits ? "true" : "false");
  return fits ? 1 : 0;
}

}  // extern "C"
