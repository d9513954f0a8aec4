// The boot's builder, which makes the kernel from what the property-list reader reports.
//
// It works in the reader's one pass over the snapshot. Its parts are in files
// named for what they read: the events and the top level in BuildTop.cpp, the
// classes in BuildClasses.cpp, the faults in BuildFaults.cpp, the entries in
// BuildEntries.cpp.
#ifndef ANCESTRIX_SIM_BUILDER_H
#define ANCESTRIX_SIM_BUILDER_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "Kernel.h"
#include "../plist/Plist.h"

namespace sim {

// What a refusal of a dump given as a snapshot says to do. A boot from a file
// puts the file's name in the place of DUMP.
constexpr const char *kMakeSnapshot = "make a snapshot of it with: ancestrix-snapshot --registry DUMP snapshot.plist";
constexpr const char *kMakeSnapshotDump = "DUMP snapshot.plist";

class Builder final : public plist::Handler {
 public:
  explicit Builder(Kernel *k) : k_(k), writer_(&k->doc) {}

  void Expect(uint64_t bytes) override;
  void Key(std::string_view key) override;
  void Value(const plist::Scalar &value) override;
  void Begin(plist::Kind container) override;
  void End() override;
  // After a read without refusal: false, with *error set, when the snapshot
  // cannot be used.
  bool Finish(std::string *error);

 private:
  // What the open container is to the kernel.
  enum class Part : uint8_t {
    Top,
    Classes,
    ClassInfo,
    Faults,
    FailCall,
    SuperclassAnswers,
    Entry,
    EntryFaults,
    Children,
    Keep
  };

  struct Frame {
    explicit Frame(Part p) : part(p) {}

    Part part;
    plist::Kind kind = plist::Kind::Dict;  // Keep: the container's kind
    uint32_t keys = 0;                     // keys so far; Children: items so far
    uint32_t index = 0;                    // ClassInfo: the class; Entry, EntryFaults, Children: the entry
    uint32_t order = 0;                    // Entry, EntryFaults, Children: the entry's place in document order
    uint32_t parentKey = 0;                // FailCall, SuperclassAnswers, EntryFaults: their key's place in the parent
    size_t mark = 0;                       // Entry, Keep: the writer's mark
    bool hasClass = false;                 // Entry
    EntryFaults faults;                    // EntryFaults
  };

  // A refusal's place in the order in which the checks of a whole snapshot meet
  // them: the part of the snapshot, then places within it. The first refusal in
  // this order is the one reported, whatever the order of the document.
  struct Rank {
    uint32_t part, a, b, c;
    bool operator<(const Rank &o) const {
      if (part != o.part) return part < o.part;
      if (a != o.a) return a < o.a;
      if (b != o.b) return b < o.b;
      return c < o.c;
    }
  };
  enum RankPart : uint32_t {
    kRoot,
    kDump,
    kTopKey,
    kNoClasses,
    kNoRegistry,
    kClasses,
    kFaults,
    kRegistry,
  };
  // The phases of the class table's checks, the second place of a kClasses rank.
  enum ClassPhase : uint32_t {
    kClassesItself,  // Classes is not a dictionary
    kClassNames,     // each name, as it is read
    kClassInfo,      // each class's dictionary and its superclass
    kClassCycles,    // the cycles of superclasses, once the table is whole
  };
  // The third place of a kRegistry rank for what is checked at an entry's end,
  // after each of its keys.
  static constexpr uint32_t kAfterEveryKey = UINT32_MAX;

  // An entry's class, to be looked up with others once the class table is read.
  struct Lookup {
    uint32_t entry;
    uint32_t order;  // the entry's, and its IOObjectClass key's place, for a refusal
    uint32_t key;
    uint32_t size;
    uint64_t offset;  // of the name in lookupText_
  };
  // Where an entry is: its parent's index and its place among the parent's
  // children (kNone for the root entry), so that its path can be told from its
  // index alone.
  struct Link {
    uint32_t parent;
    uint32_t item;
  };

  // Keeps the refusal if it ranks before every one so far. With ENTRY, WHAT
  // follows that entry's path, which is built only for the refusal reported:
  // a deep entry's path costs its depth, and a crafted snapshot may have
  // thousands of refused entries.
  void Refuse(const Rank &rank, const std::string &what) { Refuse(rank, nullptr, what); }
  void Refuse(const Rank &rank, const Link *entry, const std::string &what);
  bool Outranked(const Rank &rank) const { return refused_ && !(rank < rank_); }
  static std::string Expected(plist::Kind wanted, plist::Kind found);
  bool Status(plist::Kind kind, const plist::Scalar *value, const Rank &rank, const Link *entry,
              const std::string &path, kern_return_t *status);
  void Push(const Frame &frame) { stack_.push_back(frame); }

  // Each Place function takes the first event of a value in its container; a
  // container value that it does not push a frame for is skipped.
  // The top level (BuildTop.cpp).
  bool Place(plist::Kind kind, const plist::Scalar *value);
  bool PlaceInTop(plist::Kind kind);
  void EndTop();

  // The entries (BuildEntries.cpp).
  bool PlaceEntry(plist::Kind kind, uint32_t item);
  bool PlaceEntryKey(plist::Kind kind, const plist::Scalar *value);
  bool Keep(plist::Kind kind, const plist::Scalar *value);
  void SetClass(Frame &entry, std::string_view name);
  void EndEntry(const Frame &entry);
  std::string EntryPath(const Link &link) const;

  // The classes (BuildClasses.cpp).
  void AddClass(std::string_view name, uint32_t index);
  bool PlaceClass(plist::Kind kind);
  bool PlaceClassKey(plist::Kind kind, const plist::Scalar *value);
  std::string ClassPath(uint32_t index) const;
  void EndClasses();
  std::string_view LookupName(const Lookup &lookup) const {
    return std::string_view(lookupText_).substr(lookup.offset, lookup.size);
  }
  void ResolveClasses();

  // The faults (BuildFaults.cpp).
  bool PlaceFault(plist::Kind kind, const plist::Scalar *value);
  bool PlaceCountdown(plist::Kind kind, const plist::Scalar *value);
  bool PlaceSuperclassAnswer(plist::Kind kind, const plist::Scalar *value);
  bool PlaceEntryFault(plist::Kind kind, const plist::Scalar *value);
  void EndEntryFaults(const Frame &faults);

  Kernel *k_;
  plist::TreeWriter writer_;
  std::vector<Frame> stack_;
  uint32_t skip_ = 0;     // depth within a value that is skipped
  std::string_view key_;  // the key of the value that begins
  uint32_t order_ = 0;    // entries placed so far, well formed or not
  bool sawClasses_ = false;
  bool sawRegistry_ = false;
  bool classesRead_ = false;
  struct Super {
    uint32_t cls;
    uint32_t key;
    std::string_view name;
  };
  std::vector<Super> supers_;  // superclasses, named before every class is known
  std::vector<Lookup> lookups_;
  std::string lookupText_;
  std::vector<Link> links_;  // one per entry
  bool refused_ = false;
  Rank rank_{};
  bool refusalAtEntry_ = false;
  Link refusalEntry_{};
  std::string refusal_;
};

}  // namespace sim

#endif  // ANCESTRIX_SIM_BUILDER_H
