// The floor: parses a file with expat and no handlers at all, in 64 KiB chunks
// read straight into expat's buffer, as the snapshot loader does.
#include <errno.h>
#include <expat.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: expat_floor FILE\n");
    return 2;
  }
  FILE *file = fopen(argv[1], "rb");
  if (file == nullptr) {
    fprintf(stderr, "expat_floor: cannot open %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  XML_Parser parser = XML_ParserCreate("UTF-8");
  const int chunk = 64 * 1024;
  for (;;) {
    void *buffer = XML_GetBuffer(parser, chunk);
    size_t got = fread(buffer, 1, chunk, file);
    bool last = got < static_cast<size_t>(chunk);
    if (XML_ParseBuffer(parser, static_cast<int>(got), last) != XML_STATUS_OK) {
      fprintf(stderr, "line %lu: %s\n", XML_GetCurrentLineNumber(parser), XML_ErrorString(XML_GetErrorCode(parser)));
      return 1;
    }
    if (last) break;
  }
  XML_ParserFree(parser);
  fclose(file);
  return 0;
}
