// Writes a synthetic registry snapshot: ENTRIES entries in a realistic tree, each
// with a few properties, and CLASSES classes whose inheritance reaches DEPTH
// levels below OSObject. The deepest class has one entry; the class
// "LastEntryClass" has exactly one entry, the last of the depth-first walk. The
// names to look up are printed on stdout.
//
//   gen_snapshot ENTRIES CLASSES OUTPUT [DEPTH]
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

uint64_t state = 0x9e3779b97f4a7c15u;

uint32_t Random(uint32_t below) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<uint32_t>(state % below);
}

struct Class {
  std::string name;
  int super;
  int depth;
};

std::vector<Class> classes;

// Indentation is kept to one tab, so that the file's size goes to its content.
void WriteEntry(FILE *out, int cls, long id, int /*indent*/) {
  std::string pad = "\t";
  fprintf(out, "%s<key>IOObjectClass</key><string>%s</string>\n", pad.c_str(),
          classes[static_cast<size_t>(cls)].name.c_str());
  fprintf(out, "%s<key>IORegistryEntryName</key><string>%s@%lx</string>\n", pad.c_str(),
          classes[static_cast<size_t>(cls)].name.c_str(), id);
  fprintf(out, "%s<key>IORegistryEntryID</key><integer>%lld</integer>\n", pad.c_str(), 4294967296LL + id);
  fprintf(out, "%s<key>IOProbeScore</key><integer>%u</integer>\n", pad.c_str(), Random(10000));
  fprintf(out,
          "%s<key>IOPowerManagement</key><dict><key>CurrentPowerState</key><integer>2</integer>"
          "<key>MaxPowerState</key><integer>2</integer></dict>\n",
          pad.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: gen_snapshot ENTRIES CLASSES OUTPUT [DEPTH]\n");
    return 2;
  }
  long entries = atol(argv[1]);
  long classCount = atol(argv[2]);
  int maxDepth = argc > 4 ? atoi(argv[4]) : 30;
  if (entries < 3 || classCount < maxDepth + 4) {
    fprintf(stderr, "gen_snapshot: need at least 3 entries and DEPTH + 4 classes\n");
    return 2;
  }
  FILE *out = fopen(argv[3], "w");
  if (out == nullptr) {
    perror(argv[3]);
    return 1;
  }

  // OSObject, IORegistryEntry, IOService; one chain reaching maxDepth; the rest
  // attached at random to classes less deep than maxDepth.
  classes.push_back({"OSObject", -1, 0});
  classes.push_back({"IORegistryEntry", 0, 1});
  classes.push_back({"IOService", 1, 2});
  while (classes.back().depth < maxDepth) {
    int super = static_cast<int>(classes.size()) - 1;
    classes.push_back({"DeepClass" + std::to_string(classes.back().depth + 1), super, classes.back().depth + 1});
  }
  int deepest = static_cast<int>(classes.size()) - 1;
  classes.push_back({"LastEntryClass", 2, 3});
  int last = static_cast<int>(classes.size()) - 1;
  while (static_cast<long>(classes.size()) < classCount) {
    int super;
    do {
      super = 2 + static_cast<int>(Random(static_cast<uint32_t>(classes.size() - 2)));
    } while (classes[static_cast<size_t>(super)].depth >= maxDepth || super == last || super == deepest);
    classes.push_back(
        {"SimClass" + std::to_string(classes.size()), super, classes[static_cast<size_t>(super)].depth + 1});
  }

  fprintf(
      out,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>Classes</key>\n\t<dict>\n");
  for (const Class &c : classes) {
    if (c.super < 0) {
      fprintf(out, "\t\t<key>%s</key><dict/>\n", c.name.c_str());
    } else {
      fprintf(out, "\t\t<key>%s</key><dict><key>Superclass</key><string>%s</string></dict>\n", c.name.c_str(),
              classes[static_cast<size_t>(c.super)].name.c_str());
    }
  }
  fprintf(out, "\t</dict>\n\t<key>Registry</key>\n\t<dict>\n");

  // A tree grown depth first: each entry has up to 8 children, fewer deeper down,
  // until the count is reached; the last entry of the walk is of LastEntryClass.
  WriteEntry(out, 1, 0, 2);
  long written = 1;
  struct Open {
    int children;
  };
  std::vector<Open> stack;
  auto pickClass = [&](long id) {
    if (id == entries - 1) return last;
    if (id == entries / 2) return deepest;
    int c;
    do {
      c = 2 + static_cast<int>(Random(static_cast<uint32_t>(classes.size() - 2)));
    } while (c == last || c == deepest);
    return c;
  };
  // Breadth grows with the count so that the depth stays realistic (about 10).
  int fanout = 3;
  for (long capacity = 1; capacity < entries; capacity *= fanout) {
    if (capacity > 1000 && fanout < 8) fanout++;
  }
  stack.push_back({fanout});
  fprintf(out, "\t\t<key>IORegistryEntryChildren</key>\n\t\t<array>\n");
  while (!stack.empty()) {
    int indent = 0;
    if (written < entries && stack.back().children > 0) {
      stack.back().children--;
      long id = written++;
      std::string pad;
      fprintf(out, "%s<dict>\n", pad.c_str());
      WriteEntry(out, pickClass(id), id, indent);
      int children = stack.size() < 12 ? 1 + static_cast<int>(Random(static_cast<uint32_t>(fanout))) : 0;
      if (children > 0 && written < entries) {
        fprintf(out, "<key>IORegistryEntryChildren</key>\n<array>\n");
        stack.push_back({children});
      } else {
        fprintf(out, "%s</dict>\n", pad.c_str());
      }
    } else {
      stack.pop_back();
      fprintf(out, "</array>\n");
      if (!stack.empty()) fprintf(out, "</dict>\n");
    }
    // The root's own list never runs dry before the count is reached.
    if (stack.size() == 1 && stack.back().children == 0 && written < entries) stack.back().children = fanout;
  }
  fprintf(out, "\t</dict>\n</dict>\n</plist>\n");
  if (fclose(out) != 0) {
    perror(argv[3]);
    return 1;
  }
  printf("deep %s\nlast LastEntryClass\n", classes[static_cast<size_t>(deepest)].name.c_str());
  return 0;
}
