// A strict XML property-list reader on expat, and a compact tree for the values kept.
//
// The reader reports each key, value and container to a handler as it reads
// them. The tree has one fixed-size node per value, text in one byte arena and
// the children of every container in one index array.
#ifndef ANCESTRIX_SIM_PLIST_H
#define ANCESTRIX_SIM_PLIST_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace sim::plist {

// Containers nested deeper than this are refused, so that nothing that walks a
// tree recursively can exhaust the stack.
constexpr unsigned kMaxDepth = 512;
// Inputs larger than this are refused before they are read.
constexpr uint64_t kMaxBytes = uint64_t{1} << 30;
// Input is handed to expat in chunks of this size.
constexpr size_t kReadChunk = size_t{64} * 1024;

enum class Kind : uint8_t { String, Integer, Real, Boolean, Data, Date, Array, Dict };

// A value that is not a container.
struct Scalar {
  Kind kind;
  bool flag;              // Boolean: its value; Integer: written as an unsigned value past INT64_MAX
  uint64_t bits;          // Integer: the value's bits; Real: the double's bits
  std::string_view text;  // String: its text; Data: the decoded bytes; Date: the date's text
};

// What the reader reports, in document order, once it has checked it: a key
// comes before every value of a dictionary, no key repeats in its dictionary,
// every scalar is well formed. Nothing is reported after a refusal.
class Handler {
 public:
  virtual ~Handler() = default;
  // The input's size in bytes, when it is known before reading.
  virtual void Expect(uint64_t /*bytes*/) {}
  // KEY stays valid until the next event that is not the first of its value.
  virtual void Key(std::string_view key) = 0;
  // Value's text stays valid only during the call.
  virtual void Value(const Scalar &value) = 0;
  // An array or a dictionary begins; End() closes the innermost one.
  virtual void Begin(Kind container) = 0;
  virtual void End() = 0;
};

// Reads a property list from the file PATH or from SIZE bytes at DATA. On a
// refusal returns false and sets *error to "line L, column C: what is wrong" or,
// for a file that cannot be read, the system's reason.
// LIMITS are the file reader's chunk and size limit; tests and fuzzers lower them
// to reach the chunk edges and the limit with small inputs.
struct ReadLimits {
  size_t chunk = kReadChunk;
  uint64_t maxBytes = kMaxBytes;
};
bool ReadFile(const char *path, Handler *handler, std::string *error, const ReadLimits &limits = ReadLimits{});
bool ReadMemory(const char *data, size_t size, Handler *handler, std::string *error);

struct Node {
  Kind kind;
  bool flag;         // as in Scalar
  uint32_t count;    // String, Data, Date: bytes; Array: items; Dict: entries
  uint64_t payload;  // String, Data, Date: arena offset; Array, Dict: offset in kids;
                     // Integer, Real: as Scalar::bits
};

constexpr uint32_t kNone = UINT32_MAX;

struct Document {
  std::vector<Node> nodes;
  std::vector<uint32_t> kids;  // Dict: key node, value node, ...; Array: item nodes
  std::string arena;

  std::string_view Text(uint32_t node) const {
    const Node &n = nodes[node];
    return std::string_view(arena).substr(n.payload, n.count);
  }
  int64_t Integer(uint32_t node) const { return static_cast<int64_t>(nodes[node].payload); }
  double Real(uint32_t node) const;
  uint32_t Item(uint32_t array, uint32_t i) const { return kids[nodes[array].payload + i]; }
  uint32_t Key(uint32_t dict, uint32_t i) const { return kids[nodes[dict].payload + 2 * uint64_t{i}]; }
  uint32_t Value(uint32_t dict, uint32_t i) const { return kids[nodes[dict].payload + 2 * uint64_t{i} + 1]; }
  // The value under KEY, or kNone.
  uint32_t Find(uint32_t dict, std::string_view key) const;
};

// Builds a Document from what a handler passes on: keys and values go to the
// container open since Mark(); Close() makes that container a node.
class TreeWriter {
 public:
  explicit TreeWriter(Document *doc) : doc_(doc), recentKeys_(256, kNone) {}

  // Room for what an input of BYTES bytes may keep.
  void Reserve(uint64_t bytes);
  size_t Mark() const { return pending_.size(); }
  // Keys repeat from one dictionary to the next: a key seen lately shares the
  // node of its first copy.
  void Key(std::string_view key);
  void Value(const Scalar &value);
  // The container begun at MARK: its items since then become its children. The
  // node is returned, not added to the container around it; Push() adds it.
  uint32_t Close(Kind kind, size_t mark);
  void Push(uint32_t node) { pending_.push_back(node); }

 private:
  uint32_t AddNode(Kind kind, bool flag, uint32_t count, uint64_t payload) {
    doc_->nodes.push_back(Node{kind, flag, count, payload});
    return static_cast<uint32_t>(doc_->nodes.size() - 1);
  }
  uint32_t AddText(Kind kind, std::string_view text);

  Document *doc_;
  std::vector<uint32_t> pending_;     // the items of the open containers, innermost last
  std::vector<uint32_t> recentKeys_;  // key nodes by a digest of their text; kNone when empty
};

}  // namespace sim::plist

#endif  // ANCESTRIX_SIM_PLIST_H
