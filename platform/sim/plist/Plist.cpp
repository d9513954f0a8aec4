// The property-list reader, which checks what expat cannot and reports what it reads.
//
// Expat checks that the XML is well formed and its text is UTF-8; this file
// checks only property-list elements, a key before every dictionary value and a
// value after every key, no duplicate keys, and passes each key, value and
// container on to the handler as it ends or begins.
#include "Plist.h"

#include <errno.h>
#include <expat.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "PlistElements.h"
#include "PlistKeys.h"
#include "PlistScalars.h"
#include "../values/SimInternal.h"

namespace sim::plist {
namespace {

// What is wrong with an input larger than MAX_BYTES.
std::string TooLarge(uint64_t maxBytes) { return "larger than the limit of " + std::to_string(maxBytes) + " bytes"; }

// An open element. Frames are kept when their element ends, for the next
// element at their depth.
struct Frame {
  Element element = Element::Plist;
  bool haveKey = false;   // Dict: a key waits for its value
  bool hasValue = false;  // Plist: its value has been read
  DictKeys keys;          // Dict
};

class Reader {
 public:
  explicit Reader(Handler *handler) : handler_(handler), parser_(XML_ParserCreate("UTF-8")) {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Reader::OnStart, &Reader::OnEnd);
    XML_SetCharacterDataHandler(parser_, &Reader::OnText);
    XML_SetSkippedEntityHandler(parser_, &Reader::OnSkippedEntity);
    XML_SetEntityDeclHandler(parser_, &Reader::OnEntityDecl);
    XML_SetXmlDeclHandler(parser_, &Reader::OnXmlDecl);
    // Parameter entities are then looked up, so that a reference to one that is
    // not declared reaches the skipped-entity handler too; an external subset
    // is never loaded, since no handler for it is set.
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_ALWAYS);
  }
  ~Reader() { XML_ParserFree(parser_); }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  bool Feed(const char *data, size_t size, bool last);
  bool FeedFile(FILE *file, const ReadLimits &limits, std::string *systemError);
  const std::string &Error() const { return error_; }

 private:
  bool Report();
  bool CheckStart(const char *data, size_t size);
  void SetError(const std::string &what);
  bool Fail(const std::string &what);
  bool Failed() const { return !error_.empty(); }

  static void XMLCALL OnStart(void *self, const XML_Char *name, const XML_Char ** /*attributes*/) {
    static_cast<Reader *>(self)->Start(name);
  }
  static void XMLCALL OnEnd(void *self, const XML_Char * /*name*/) { static_cast<Reader *>(self)->End(); }
  // After the root element, expat hands the end tag and every comment,
  // processing instruction and blank that follows it here, each whole.
  static void XMLCALL OnAfterRoot(void *self, const XML_Char *text, int length) {
    static_cast<Reader *>(self)->PassAfterRoot(std::string_view(text, static_cast<size_t>(length)));
  }
  static void XMLCALL OnText(void *self, const XML_Char *text, int length) {
    static_cast<Reader *>(self)->Text(std::string_view(text, static_cast<size_t>(length)));
  }
  static void XMLCALL OnSkippedEntity(void *self, const XML_Char *name, int isParameter) {
    static_cast<Reader *>(self)->Fail(std::string("undefined entity ") + (isParameter ? "%" : "&") + Printable(name) +
                                      ";");
  }
  static void XMLCALL OnEntityDecl(void *self, const XML_Char *name, int, const XML_Char *, int, const XML_Char *,
                                   const XML_Char *, const XML_Char *, const XML_Char *) {
    static_cast<Reader *>(self)->Fail("entity declarations are not allowed (" + Printable(name) + ")");
  }

  // The parser is made for UTF-8 and ignores the encoding a document declares, so
  // a document that declares another would otherwise fail at its first byte that
  // is not ASCII, with a message that hides the cause.
  static void XMLCALL OnXmlDecl(void *self, const XML_Char * /*version*/, const XML_Char *encoding,
                                int /*standalone*/) {
    Reader *reader = static_cast<Reader *>(self);
    if (encoding != nullptr && strcasecmp(encoding, "UTF-8") != 0) {
      reader->Fail("the document declares the encoding \"" + Printable(encoding) + "\"; a snapshot must be UTF-8");
    } else if (encoding != nullptr && reader->utf16_) {
      reader->Fail("the document declares the encoding \"" + Printable(encoding) +
                   "\", but its byte-order mark is UTF-16's");
    }
  }

  Frame &Top() { return frames_[depth_ - 1]; }
  bool Fits(Element element);
  [[gnu::noinline, gnu::cold]] bool Placed(const char *name, Element element);
  [[gnu::noinline, gnu::cold]] void RefuseElement(const char *name, bool root);
  void Start(const char *name);
  void Text(std::string_view text);
  [[gnu::noinline, gnu::cold]] void RefuseText(Element element, std::string_view text);
  [[gnu::noinline, gnu::cold]] std::string TextRefusal() const;
  void End();
  void StartAfterRoot();
  void PassAfterRoot(std::string_view markup);
  bool EndLeaf(Element element);
  void AddKey();
  // Out of line, to keep the handlers' common paths short.
  [[gnu::noinline, gnu::cold]] void RefuseKeyWithoutValue();
  [[gnu::noinline, gnu::cold]] void RefuseDuplicateKey();

  Handler *handler_;
  XML_Parser parser_;
  std::vector<Frame> frames_;
  size_t depth_ = 0;
  KeyStack keys_;      // the keys of the open dictionaries
  std::string text_;   // the text of the open leaf, unless it is a key
  std::string bytes_;  // decoded data
  std::string error_;
  bool haveRoot_ = false;
  // Text where none may stand: its run is refused when it ends, at the end of
  // its element or at whatever else this reader finds wrong first, so that the
  // quote does not depend on where the input was cut into chunks; the place
  // given is the run's first byte that is not blank, from which the run is
  // kept, up to kStrayKept bytes.
  static constexpr size_t kStrayKept = 256;
  bool strayPending_ = false;
  bool strayMore_ = false;  // text that is not blank came after the kept bytes
  Element strayIn_ = Element::Plist;
  XML_Size strayLine_ = 0;
  XML_Size strayColumn_ = 0;
  // The input's first two bytes, which tell UTF-16 by its byte-order mark.
  unsigned char head_[2] = {1, 1};
  size_t headSize_ = 0;
  bool utf16_ = false;
  std::string stray_;
  // Where what follows the root element stops being blanks, comments and
  // processing instructions, which XML allows there: the place of its first
  // byte of anything else. Expat's own refusal of such junk depends on where
  // the input was cut into chunks (a name read whole ends at a bad byte and is
  // refused there; cut, it is refused where it begins), so any refusal after
  // the root is reported at this place, in one wording.
  XML_Size afterLine_ = 0;
  XML_Size afterColumn_ = 0;
  bool afterCr_ = false;  // the last byte passed was a carriage return
};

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

// Expat's own refusal, at its place, even after text where none may stand:
// whether expat hands over such text before it meets the fault after it
// depends on where the input was cut into chunks.
bool Reader::Report() {
  strayPending_ = false;
  if (error_.empty() && haveRoot_) {
    error_ = "line " + std::to_string(afterLine_) + ", column " + std::to_string(afterColumn_ + 1) +
             ": junk after document element";
  }
  if (error_.empty()) SetError(XML_ErrorString(XML_GetErrorCode(parser_)));
  return false;
}

void Reader::SetError(const std::string &what) {
  if (!error_.empty()) return;
  if (strayPending_) {
    error_ = "line " + std::to_string(strayLine_) + ", column " + std::to_string(strayColumn_ + 1) + ": " + what;
    return;
  }
  error_ = "line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
           std::to_string(XML_GetCurrentColumnNumber(parser_) + 1) + ": " + what;
}

bool Reader::Fail(const std::string &what) {
  if (error_.empty()) {
    if (parser_ != nullptr) {
      // Text where none may stand came before whatever else is wrong.
      SetError(strayPending_ ? TextRefusal() : what);
      XML_StopParser(parser_, XML_FALSE);
    } else {
      error_ = what;
    }
  }
  return false;
}

void Reader::RefuseElement(const char *name, bool root) {
  if (root) {
    Fail("not a property list: the root element is <" + Printable(name) + ">");
  } else {
    Fail("unknown element <" + Printable(name) + ">");
  }
}

// Whether ELEMENT may stand where it begins, as Placed() decides, without
// building a refusal: the common case, checked inline.
bool Reader::Fits(Element element) {
  const Frame &parent = Top();
  if (element == Element::Plist || (!IsLeaf(element) && depth_ > kMaxDepth)) return false;
  switch (parent.element) {
    case Element::Dict:
      return (element == Element::Key) != parent.haveKey;
    case Element::Array:
      return element != Element::Key;
    case Element::Plist:
      return element != Element::Key && !parent.hasValue;
    default:
      return false;
  }
}

// Whether ELEMENT, named NAME, may stand where it begins.
bool Reader::Placed(const char *name, Element element) {
  Frame &parent = Top();
  if (IsLeaf(parent.element)) return Fail("element <" + Printable(name) + "> inside <" + NameOf(parent.element) + ">");
  if (element == Element::Plist) return Fail("<plist> inside a property list");
  if (parent.element == Element::Dict) {
    if (element == Element::Key && parent.haveKey) {
      RefuseKeyWithoutValue();
      return false;
    }
    if (element != Element::Key && !parent.haveKey) {
      return Fail(std::string("a <") + name + "> value without a key in a dictionary");
    }
  } else if (element == Element::Key) {
    return Fail(std::string("a <key> inside <") + NameOf(parent.element) + ">");
  } else if (parent.element == Element::Plist && parent.hasValue) {
    return Fail("the property list holds more than one value");
  }
  // The plist element itself is one level; containers are the rest.
  if (!IsLeaf(element) && depth_ > kMaxDepth) {
    return Fail("containers nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  return true;
}

void Reader::Start(const char *name) {
  if (Failed()) return;
  Element element = Element::Plist;
  bool known = ElementNamed(name, &element);
  if (depth_ == 0) {
    if (!known || element != Element::Plist) {
      RefuseElement(name, true);
      return;
    }
  } else if (!known) {
    RefuseElement(name, false);
    return;
  } else if (!Fits(element) && !Placed(name, element)) {
    return;
  }
  if (depth_ == frames_.size()) frames_.emplace_back();
  Frame &frame = frames_[depth_++];
  frame.element = element;
  frame.haveKey = false;
  frame.hasValue = false;
  text_.clear();
  if (element == Element::Key) keys_.BeginKey();
  if (element == Element::Dict) {
    keys_.Open(&frame.keys);
    handler_->Begin(Kind::Dict);
  }
  if (element == Element::Array) handler_->Begin(Kind::Array);
}

// Most text is the blank between elements: that path, and the text of keys and
// scalars, stay short; a refusal is made out of line.
void Reader::Text(std::string_view text) {
  if (depth_ == 0 || Failed()) return;
  Element element = Top().element;
  if (element == Element::Key) {
    keys_.Append(text);
  } else if (IsLeaf(element) && element != Element::True && element != Element::False) {
    text_.append(text);
  } else if (strayPending_ || !IsBlank(text)) {
    RefuseText(element, text);
  }
}

void Reader::RefuseText(Element element, std::string_view text) {
  if (!strayPending_) {
    // The place of its first byte that is not blank, from the piece's own place
    // and its blanks, whatever piece the run's blanks began in. Expat hands each
    // line end over as a piece of its own, so the blanks are on the piece's line.
    strayPending_ = true;
    strayIn_ = element;
    strayLine_ = XML_GetCurrentLineNumber(parser_);
    strayColumn_ = XML_GetCurrentColumnNumber(parser_);
    while (IsXmlSpace(text.front())) {  // the piece is not blank
      strayColumn_++;
      text.remove_prefix(1);
    }
  }
  size_t room = kStrayKept - stray_.size();
  stray_.append(text.substr(0, room));
  if (text.size() > room && !IsBlank(text.substr(room))) strayMore_ = true;
}

std::string Reader::TextRefusal() const {
  if (IsLeaf(strayIn_)) return std::string("text inside <") + NameOf(strayIn_) + "/>";
  // Beyond the kept bytes the quote is cut in any case.
  return "text \"" + Printable(strayMore_ ? std::string_view(stray_) : Trim(stray_)) + "\" outside any value";
}

void Reader::End() {
  if (Failed()) return;
  if (strayPending_) {
    Fail(TextRefusal());
    return;
  }
  Element element = Top().element;
  depth_--;
  switch (element) {
    case Element::Plist:
      if (!frames_[depth_].hasValue) {
        Fail("the property list holds no value");
        return;
      }
      haveRoot_ = true;
      StartAfterRoot();
      return;
    case Element::Key:
      AddKey();
      return;
    case Element::Dict: {
      const Frame &dict = frames_[depth_];
      if (dict.haveKey) {
        RefuseKeyWithoutValue();
        return;
      }
      keys_.Close(dict.keys);
      handler_->End();
      break;
    }
    case Element::Array:
      handler_->End();
      break;
    default:
      if (!EndLeaf(element)) return;
      break;
  }
  Frame &parent = Top();
  parent.haveKey = false;
  parent.hasValue = true;
}

// From the root's end tag on, expat passes each piece of markup whole to the
// default handler, the end tag itself first.
void Reader::StartAfterRoot() {
  afterLine_ = XML_GetCurrentLineNumber(parser_);
  afterColumn_ = XML_GetCurrentColumnNumber(parser_);
  XML_SetDefaultHandler(parser_, &Reader::OnAfterRoot);
  XML_DefaultCurrent(parser_);
}

// Moves the place past MARKUP as expat counts places: a line end is a line
// feed, a carriage return, or the two together; a column is a character.
void Reader::PassAfterRoot(std::string_view markup) {
  for (char c : markup) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      if (!afterCr_) afterLine_++;
      afterColumn_ = 0;
    } else if (byte == '\r') {
      afterLine_++;
      afterColumn_ = 0;
    } else if ((byte & 0xc0) != 0x80) {
      afterColumn_++;
    }
    afterCr_ = byte == '\r';
  }
}

void Reader::RefuseKeyWithoutValue() { Fail("the key \"" + Printable(keys_.Last()) + "\" has no value"); }

void Reader::RefuseDuplicateKey() { Fail("duplicate key \"" + Printable(keys_.Last()) + "\""); }

bool Reader::EndLeaf(Element element) {
  Scalar value{Kind::String, false, 0, text_};
  std::string error;
  bool good = true;
  switch (element) {
    case Element::Integer:
      good = ReadInteger(text_, &value, &error);
      break;
    case Element::Real:
      good = ReadReal(text_, &value, &error);
      break;
    case Element::True:
    case Element::False:
      value = Scalar{Kind::Boolean, element == Element::True, 0, {}};
      break;
    case Element::Data:
      good = ReadData(text_, &bytes_, &value, &error);
      break;
    case Element::Date:
      good = ReadDate(text_, &value, &error);
      break;
    default:
      break;
  }
  if (!good) return Fail(error);
  handler_->Value(value);
  return true;
}

void Reader::AddKey() {
  Frame &dict = Top();
  if (!keys_.EndKey(&dict.keys)) {
    RefuseDuplicateKey();
    return;
  }
  dict.haveKey = true;
  handler_->Key(keys_.Last());
}

}  // namespace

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
