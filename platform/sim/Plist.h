// A strict XML property-list reader on expat. It builds a compact tree: one
// fixed-size node per value, text in one byte arena and the children of every
// container in one index array, so that large registries stay small in memory.
#ifndef ANCESTRIX_SIM_PLIST_H
#define ANCESTRIX_SIM_PLIST_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace sim::plist {

// Containers nested deeper than this are refused, so that nothing that walks the
// tree recursively can exhaust the stack.
constexpr unsigned kMaxDepth = 512;
// Inputs larger than this are refused before they are read.
constexpr uint64_t kMaxBytes = uint64_t{1} << 30;

enum class Kind : uint8_t { String, Integer, Real, Boolean, Data, Date, Array, Dict };

struct Node {
  Kind kind;
  bool flag;         // Boolean: its value; Integer: written as an unsigned value past INT64_MAX
  uint32_t count;    // String, Data, Date: bytes; Array: items; Dict: entries
  uint64_t payload;  // String, Data, Date: arena offset; Array, Dict: offset in kids;
                     // Integer: the value's bits; Real: the double's bits
};

struct Document {
  std::vector<Node> nodes;
  std::vector<uint32_t> kids;  // Dict: key node, value node, ...; Array: item nodes
  std::string arena;
  uint32_t root = 0;

  std::string_view Text(uint32_t node) const {
    const Node &n = nodes[node];
    return std::string_view(arena).substr(n.payload, n.count);
  }
  int64_t Integer(uint32_t node) const { return static_cast<int64_t>(nodes[node].payload); }
  double Real(uint32_t node) const;
  uint32_t Item(uint32_t array, uint32_t i) const { return kids[nodes[array].payload + i]; }
  uint32_t Key(uint32_t dict, uint32_t i) const { return kids[nodes[dict].payload + 2 * uint64_t{i}]; }
  uint32_t Value(uint32_t dict, uint32_t i) const { return kids[nodes[dict].payload + 2 * uint64_t{i} + 1]; }
  // The value under KEY, or UINT32_MAX.
  uint32_t Find(uint32_t dict, std::string_view key) const;
};

constexpr uint32_t kNone = UINT32_MAX;

// Reads a property list from NAME (a file path) or, when DATA is not NULL, from
// those SIZE bytes. On failure returns false and sets *error to "line L, column C:
// what is wrong" or, for a file that cannot be read, the system's reason.
bool ReadFile(const char *path, Document *doc, std::string *error);
bool ReadMemory(const char *data, size_t size, Document *doc, std::string *error);

}  // namespace sim::plist

#endif  // ANCESTRIX_SIM_PLIST_H
