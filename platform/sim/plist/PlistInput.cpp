// The property-list reader's input: a file or bytes in memory, checked for its
// size and its first bytes and handed to expat in chunks.
#include "PlistReader.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

namespace sim::plist {

std::string TooLarge(uint64_t maxBytes) { return "larger than the limit of " + std::to_string(maxBytes) + " bytes"; }

bool Reader::Feed(const char *data, size_t size, bool last) {
  if (parser_ == nullptr) return Fail("out of memory");
  void *buffer = XML_GetBuffer(parser_, static_cast<int>(size == 0 ? 1 : size));
  if (buffer == nullptr) return Report();
  if (size > 0) memcpy(buffer, data, size);
  if (!CheckStart(data, size)) return false;
  if (XML_ParseBuffer(parser_, static_cast<int>(size), last ? 1 : 0) != XML_STATUS_OK) return Report();
  if (last && !haveRoot_) return Fail("the document holds no property list");
  return true;
}

// Reads straight into expat's buffer.
bool Reader::FeedFile(FILE *file, const ReadLimits &limits, std::string *systemError) {
  if (parser_ == nullptr) return Fail("out of memory");
  uint64_t total = 0;
  for (;;) {
    void *buffer = XML_GetBuffer(parser_, static_cast<int>(limits.chunk));
    if (buffer == nullptr) return Report();
    size_t got = fread(buffer, 1, limits.chunk, file);
    if (got < limits.chunk && ferror(file)) {
      *systemError = strerror(errno);
      return false;
    }
    // The size was checked before reading; this holds for a pipe, and for a
    // file that grows.
    total += got;
    if (total > limits.maxBytes) {
      *systemError = TooLarge(limits.maxBytes);
      return false;
    }
    bool last = got < limits.chunk && feof(file);
    if (!CheckStart(static_cast<const char *>(buffer), got)) return false;
    if (XML_ParseBuffer(parser_, static_cast<int>(got), last ? 1 : 0) != XML_STATUS_OK) return Report();
    if (last) break;
  }
  if (!haveRoot_) return Fail("the document holds no property list");
  return true;
}

// Expat reads UTF-16 by its byte-order mark, and also without one, from a NUL
// byte at the start, which UTF-8 XML cannot hold: a snapshot is UTF-8, or
// UTF-16 with its mark.
bool Reader::CheckStart(const char *data, size_t size) {
  if (headSize_ == 2) return true;
  for (size_t i = 0; i < size && headSize_ < 2; i++) head_[headSize_++] = static_cast<unsigned char>(data[i]);
  if (headSize_ < 2 && head_[0] != 0) return true;
  utf16_ = (head_[0] == 0xff && head_[1] == 0xfe) || (head_[0] == 0xfe && head_[1] == 0xff);
  if (!utf16_ && (head_[0] == 0 || head_[1] == 0)) {
    return Fail(
        "UTF-16 without a byte-order mark (a NUL byte at the start); a snapshot is UTF-8, or UTF-16 with its mark");
  }
  return true;
}

bool ReadMemory(const char *data, size_t size, Handler *handler, std::string *error) {
  if (size > kMaxBytes) {
    *error = TooLarge(kMaxBytes);
    return false;
  }
  handler->Expect(size);
  Reader reader(handler);
  size_t offset = 0;
  do {
    size_t chunk = size - offset < kReadChunk ? size - offset : kReadChunk;
    if (!reader.Feed(data + offset, chunk, offset + chunk == size)) {
      *error = reader.Error();
      return false;
    }
    offset += chunk;
  } while (offset < size);
  return true;
}

bool ReadFile(const char *path, Handler *handler, std::string *error, const ReadLimits &limits) {
  FILE *file = fopen(path, "rb");
  if (file == nullptr) {
    *error = strerror(errno);
    return false;
  }
  struct stat info {};
  bool ok = true;
  if (fstat(fileno(file), &info) != 0) {
    *error = strerror(errno);
    ok = false;
  } else if (S_ISDIR(info.st_mode)) {
    *error = "is a directory";
    ok = false;
  } else if (static_cast<uint64_t>(info.st_size) > limits.maxBytes) {
    *error = TooLarge(limits.maxBytes);
    ok = false;
  }
  if (ok) {
    if (S_ISREG(info.st_mode)) handler->Expect(static_cast<uint64_t>(info.st_size));
    Reader reader(handler);
    std::string systemError;
    ok = reader.FeedFile(file, limits, &systemError);
    if (!ok) *error = systemError.empty() ? reader.Error() : systemError;
  }
  fclose(file);
  return ok;
}

}  // namespace sim::plist
