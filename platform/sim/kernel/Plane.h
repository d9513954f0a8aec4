// The IOService plane and the handle table: entries stored depth first, and handles.
//
// Handles are never reused within a run, so that a released one is always told
// apart from a live one.
#ifndef ANCESTRIX_SIM_PLANE_H
#define ANCESTRIX_SIM_PLANE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "../plist/Plist.h"

#include "../../Registry.h"

namespace sim {

struct Entry {
  uint32_t cls;
  uint32_t node;  // the dictionary of the entry's properties
  uint32_t end;   // one past the last entry of this entry's subtree
  uint32_t faults = plist::kNone;
  // The class's name, kept here so that a walk that asks each entry for its
  // class reads nothing of the class table.
  std::string_view className;
};

enum class HandleKind : uint8_t { Entry, Iterator };

struct Handle {
  HandleKind kind;
  uint32_t entry = 0;      // Entry: its index
  uint32_t next = 0;       // Iterator: the entry it delivers next
  uint32_t end = 0;        // Iterator: where it stops
  bool recursive = false;  // Iterator: descends, or steps over subtrees
  uint32_t delivered = 0;  // Iterator: entries handed out so far
};

// The live handles: an open-addressing table, so that taking and releasing a
// handle allocates nothing once the table has grown to the number held at once.
class HandleTable {
 public:
  Handle *Find(mach_port_t name);
  void Insert(mach_port_t name, const Handle &handle);
  void Erase(mach_port_t name);
  size_t Size() const { return size_; }
  void Clear();

 private:
  size_t Slot(mach_port_t name) const { return static_cast<uint32_t>(name * 0x9e3779b1u) & mask_; }
  void Grow();

  std::vector<mach_port_t> names_;
  std::vector<Handle> handles_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

struct Handles {
  HandleTable live;
  mach_port_t next = 0x103;
};

Handles &H();
mach_port_t NewHandle(const Handle &handle);
// The live handle OBJECT, or the end of the process with a report for OP.
Handle &CheckHandle(io_object_t object, const char *op);
const Entry &CheckEntry(io_object_t object, const char *op);
// "0x103", "0x104 (iterator)", "0x105 (IOMedia)": a handle for the call log.
std::string DescribeHandle(io_object_t object);
// Forgets every handle; they stop counting as live references.
void ForgetHandles();

}  // namespace sim

#endif  // ANCESTRIX_SIM_PLANE_H
