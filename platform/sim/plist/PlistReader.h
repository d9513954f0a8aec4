// The property-list reader itself, which the files of the reader share: its
// input (PlistInput.cpp) and its checks of what it reads (Plist.cpp). Nothing
// outside this folder includes it; Plist.h is the reader's interface.
#ifndef ANCESTRIX_SIM_PLIST_READER_H
#define ANCESTRIX_SIM_PLIST_READER_H

#include <expat.h>
#include <stdint.h>
#include <stdio.h>
#include <strings.h>

#include <string>
#include <string_view>
#include <vector>

#include "Plist.h"
#include "PlistElements.h"
#include "PlistKeys.h"
#include "../values/SimInternal.h"

namespace sim::plist {

// What is wrong with an input larger than MAX_BYTES.
std::string TooLarge(uint64_t maxBytes);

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

}  // namespace sim::plist

#endif  // ANCESTRIX_SIM_PLIST_READER_H
