#pragma once
// A lenient pull reader for the XML of RSS and Atom documents.
//
// It walks start and end tags of a UTF-8 document held by the caller, resolves namespace prefixes
// into the groups that the feed readers match on, and hands out an element's text by the rules of
// feed text: the inner markup, trimmed, with references decoded once outside CDATA sections.
// Malformed or unknown references are kept as written; only broken structure (an unterminated
// tag, comment or CDATA section, an end tag that does not close the open element, an early end
// of the document) is an error. Works on the caller's bytes in place: names, attribute values and
// inner markup are views into them. One reader per document and thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/error.h"

namespace feeds {

// What stands before the root element: the encoding that the XML declaration names and the
// root's name.
struct XmlProlog {
  std::optional<std::string_view> encoding;  // the declaration's encoding label, as written
  std::string_view root_name;                // qualified name, as written
  std::string_view root_local_name;          // without the prefix
};

// Reads the XML declaration, comments, processing instructions, a document type declaration and
// stray text up to the root element's name. An error when markup before the root is malformed
// or there is no root.
nostr::Result<XmlProlog> readXmlProlog(std::string_view document);

// An element's name as the feed readers see it. `group` is empty for ordinary elements (no
// prefix, or the prefix "rss" or "rdf"), "content" for the prefix "content", and for extension
// elements the canonical prefix of their namespace ("dc" for Dublin Core, "itunes" for iTunes,
// "atom" for Atom) or else the document's own prefix.
// An attribute of a start tag, as views into the document.
struct XmlAttribute {
  std::string_view name;   // qualified name, as written
  std::string_view value;  // raw: references not yet decoded
};

struct XmlName {
  std::string_view group;
  std::string_view local;

  // Compared without regard to ASCII case.
  bool is(std::string_view group_name, std::string_view local_name) const;
};

// True when `a` and `b` are equal without regard to ASCII case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// `text` without XML white space (space, tab, CR, LF) at either end.
std::string_view trimXmlSpace(std::string_view text);

// The text rule of feed elements applied to raw inner markup: trim white space, then keep CDATA
// contents as they are and decode references elsewhere (once).
std::string elementText(std::string_view inner_markup);

class XmlReader {
 public:
  enum class Token { kStart, kEnd, kEndOfDocument };

  // `document` must outlive the reader; it is UTF-8 text with the root element somewhere in it.
  explicit XmlReader(std::string_view document);

  // The next start or end tag of the element tree, skipping text, comments and processing
  // instructions between them. A self-closing tag gives kStart and then kEnd. After the root's
  // end it gives kEndOfDocument.
  nostr::Result<Token> next();

  // Of the element that the last kStart opened:
  const XmlName& name() const { return name_; }
  // The value of the attribute with qualified name `qualified_name` (compared without regard to
  // case), references decoded; nullopt when absent.
  std::optional<std::string> attribute(std::string_view qualified_name) const;
  // Reads through the end tag of the element just opened and returns its raw inner markup.
  // Inside it, the reader tolerates what HTML authors write: an end tag for the element closes
  // unclosed children (<br>), and stray end tags are kept as markup.
  nostr::Result<std::string_view> readInnerMarkup();
  // readInnerMarkup() with the text rule applied.
  nostr::Result<std::string> readText();
  // Reads through the end tag of the element just opened, ignoring its content.
  nostr::Status skipElement();

  // Number of open elements.
  size_t depth() const { return open_.size(); }

 private:
  struct Binding {
    std::string_view prefix;
    std::string_view group;  // canonical prefix of the namespace, found once per declaration
    size_t depth;
  };

  nostr::Status readStartTag();
  nostr::Status readEndTag();
  nostr::Status skipMarkupDeclaration();
  void resolveName(std::string_view qualified_name);
  void closeTop();
  nostr::Status fail(std::string_view what) const;

  std::string_view doc_;
  size_t pos_ = 0;
  bool started_ = false;      // the root has been opened
  bool pending_end_ = false;  // a self-closing tag owes its kEnd
  bool just_opened_ = false;  // the last token was kStart and nothing was read after it
  XmlName name_;
  std::vector<XmlAttribute> attributes_;
  std::vector<std::string_view> open_;  // qualified names of the open elements
  std::vector<Binding> bindings_;
  std::vector<std::string_view> inner_open_;  // scratch for readInnerMarkup
};

}  // namespace feeds
