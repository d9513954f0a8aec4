// The value layer's record of every value it made, shared by the files of the
// value library (Values.cpp, Strings.cpp, CallLog.cpp) and by nothing else.
#ifndef ANCESTRIX_SIM_VALUE_STORE_H
#define ANCESTRIX_SIM_VALUE_STORE_H
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "SimInternal.h"

namespace sim::values {

enum class Kind : uint8_t { String = 1, Dictionary, Array, Number, Boolean, Data, Date };

constexpr uint32_t kLiveMagic = 0x53696d56;  // "SimV"
constexpr uint32_t kDeadMagic = 0x44656164;  // "Dead"

// Dictionaries this large get a hash index on their first lookup.
constexpr size_t kIndexThreshold = 8;

struct Value {
  uint32_t magic = kLiveMagic;
  Kind kind;
  bool constant = false;
  bool isReal = false;  // Number
  bool flag = false;    // Boolean: its value; Number: an unsigned integer
  uint32_t serial = 0;
  int32_t ownRefs = 1;        // references the caller holds
  int32_t containerRefs = 0;  // containers that hold this value
  int64_t utf16Length = 0;    // String
  int64_t integer = 0;
  double real = 0;
  std::string text;  // String: UTF-8; Data: bytes; Date: ISO 8601 text
  // Array: the items; Dictionary: key and value of each entry, in order.
  std::vector<Value *> items;
  std::unordered_map<std::string_view, size_t, KeyedHasher> *index = nullptr;
};

struct State {
  std::unordered_set<const Value *> all;  // every value made, live or dead
  std::unordered_map<std::string, Value *> constants;
  uint32_t nextSerial = 1;
  long ownedReferences = 0;  // non-constant references the caller holds
  long liveHandles = 0;
  long liveValues = 0;
  bool traceChecked = false;
  FILE *trace = nullptr;
};

// Never destroyed: the exit handler that writes the last log line runs after
// static destructors would.
State &S();

const char *KindName(Kind kind);

// A new value of KIND with one reference that the caller owns.
Value *Make(Kind kind);

// Checks that REF is a live value, of KIND unless KIND is zero.
Value *Check(const void *ref, const char *op, Kind kind = Kind{});

}  // namespace sim::values

#endif  // ANCESTRIX_SIM_VALUE_STORE_H
