#include "feeds/xml_reader.h"

#include <algorithm>
#include <cstring>

#include "feeds/html_entities.h"

namespace feeds {
namespace {

constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Decides whether a '<' opens a tag. Any byte from 0x80 up passes, so names in UTF-8 work without
// being decoded, while digits and white space do not: in "a <3 b" the reader treats the '<' as
// text.
bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool endsName(char c) { return isSpace(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

// `pos` must not exceed text.size(), because the unsigned subtraction would wrap around and the
// length check would pass wrongly.
bool startsWith(std::string_view text, size_t pos, std::string_view prefix) {
  return text.size() - pos >= prefix.size() && text.compare(pos, prefix.size(), prefix) == 0;
}

// Namespaces whose elements feed readers know under a fixed prefix, whatever the document binds.
struct KnownNamespace {
  std::string_view uri;
  std::string_view group;
};
constexpr KnownNamespace kKnownNamespaces[] = {
    {"http://purl.org/dc/elements/1.1/", "dc"},
    {"http://www.itunes.com/dtds/podcast-1.0.dtd", "itunes"},
    {"http://www.w3.org/2005/Atom", "atom"},
    {"http://purl.org/atom/ns#", "atom"},
    {"http://purl.org/rss/1.0/modules/content/", "content"},
    {"http://search.yahoo.com/mrss/", "media"},
    {"http://search.yahoo.com/mrss", "media"},
};

// The group of elements whose prefix is bound to `uri`: a known namespace's fixed prefix, or the
// document's own.
std::string_view groupOfNamespace(std::string_view prefix, std::string_view uri) {
  // With xmlns:x bound to the Dublin Core URI the result is "dc", so x:creator matches is("dc",
  // "creator"). The URI is compared as written, apart from outer white space and ASCII case;
  // references in it are not decoded.
  for (const auto& known : kKnownNamespaces) {
    if (equalsIgnoreCase(trimXmlSpace(uri), known.uri)) return known.group;
  }
  return prefix;
}

// Counts newlines from the start of the document at each call, which is affordable because only
// error messages need it.
size_t lineAt(std::string_view doc, size_t pos) {
  return 1 + static_cast<size_t>(
                 std::count(doc.begin(), doc.begin() + std::min(pos, doc.size()), '\n'));
}

nostr::Status failAt(std::string_view doc, size_t pos, std::string_view what) {
  return nostr::Fail("XML syntax error on line " + std::to_string(lineAt(doc, pos)) + ": " +
                     std::string(what));
}

size_t skipSpace(std::string_view doc, size_t p) {
  while (p < doc.size() && isSpace(doc[p])) ++p;
  return p;
}

size_t scanName(std::string_view doc, size_t p) {
  while (p < doc.size() && !endsName(doc[p])) ++p;
  return p;
}

struct TagScan {
  std::string_view name;
  size_t end = 0;  // just after the closing '>'
  bool self_closing = false;
};

// Reads the start tag whose '<' is at `p`. Attributes go to `attributes` when it is not null.
nostr::Result<TagScan> scanStartTag(std::string_view doc, size_t p,
                                    std::vector<XmlAttribute>* attributes) {
  TagScan tag;
  size_t name_end = scanName(doc, p + 1);
  tag.name = doc.substr(p + 1, name_end - p - 1);
  size_t q = name_end;
  // Each round starts between attributes and either ends the tag or moves `q` forward, so the loop
  // terminates. Quoted values are jumped over as a unit, so a '>' inside one does not end the tag:
  // <a x="1>2" y> gives x the value 1>2 and y an empty value.
  while (true) {
    q = skipSpace(doc, q);
    if (q >= doc.size()) return std::unexpected(failAt(doc, p, "unterminated tag").error());
    char c = doc[q];
    if (c == '>') {
      tag.end = q + 1;
      return tag;
    }
    if (c == '/') {
      if (q + 1 < doc.size() && doc[q + 1] == '>') {
        tag.self_closing = true;
        tag.end = q + 2;
        return tag;
      }
      ++q;
      continue;
    }
    size_t attr_start = q;
    while (q < doc.size() && !isSpace(doc[q]) && doc[q] != '=' && doc[q] != '>' && doc[q] != '/') {
      ++q;
    }
    if (q == attr_start) {  // a stray '=': skip it
      ++q;
      continue;
    }
    std::string_view attr_name = doc.substr(attr_start, q - attr_start);
    std::string_view value;
    // Looks past white space without moving `q`, since what follows may be the next attribute and
    // not a '='. In that case the value stays empty.
    size_t after_name = skipSpace(doc, q);
    if (after_name < doc.size() && doc[after_name] == '=') {
      q = skipSpace(doc, after_name + 1);
      if (q < doc.size() && (doc[q] == '"' || doc[q] == '\'')) {
        size_t close = doc.find(doc[q], q + 1);
        if (close == std::string_view::npos) {
          return std::unexpected(failAt(doc, p, "unterminated attribute value").error());
        }
        value = doc.substr(q + 1, close - q - 1);
        q = close + 1;
      } else {
        // An unquoted value ends only at white space or '>', so a '/' belongs to it: <a href=b/>
        // yields the value "b/" and a tag that is not self-closing.
        size_t value_start = q;
        while (q < doc.size() && !isSpace(doc[q]) && doc[q] != '>') ++q;
        value = doc.substr(value_start, q - value_start);
      }
    }
    if (attributes != nullptr) attributes->push_back({attr_name, value});
  }
}

// Skips the comment, CDATA section, declaration or processing instruction that starts at `p`
// (doc[p] == '<' and doc[p + 1] is '!' or '?'). Returns the position after it.
nostr::Result<size_t> skipSpecial(std::string_view doc, size_t p) {
  auto skipTo = [&](std::string_view close, std::string_view what) -> nostr::Result<size_t> {
    size_t end = doc.find(close, p + 2);
    if (end == std::string_view::npos) {
      return std::unexpected(
          failAt(doc, p, std::string("unterminated ") + std::string(what)).error());
    }
    return end + close.size();
  };
  if (doc[p + 1] == '?') return skipTo("?>", "processing instruction");
  // Comments and CDATA sections must be tested before the declaration scan below, which counts
  // quotes and brackets that mean nothing in their text.
  if (startsWith(doc, p, "<!--")) return skipTo("-->", "comment");
  if (startsWith(doc, p, kCdataOpen)) return skipTo(kCdataClose, "CDATA section");
  // A declaration such as <!DOCTYPE ...>, possibly with an internal subset in brackets.
  int brackets = 0;
  char quote = 0;
  // A '>' ends the declaration only outside quotes and brackets. In <!DOCTYPE r [<!ENTITY e
  // "x>y">]> the first is quoted, the second stands at bracket depth 1, and the third, after the
  // ']' has brought the depth back to 0, is the end.
  for (size_t q = p + 2; q < doc.size(); ++q) {
    char c = doc[q];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    } else if (c == '>' && brackets <= 0) {
      return q + 1;
    }
  }
  return std::unexpected(failAt(doc, p, "unterminated declaration").error());
}

// Gives nullopt unless the first "encoding" is followed by '=' and a quoted value with its closing
// quote; either quote character will do. The result is a view into `declaration`.
std::optional<std::string_view> declarationEncoding(std::string_view declaration) {
  size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return std::nullopt;
  size_t q = skipSpace(declaration, at + 8);
  if (q >= declaration.size() || declaration[q] != '=') return std::nullopt;
  q = skipSpace(declaration, q + 1);
  if (q >= declaration.size() || (declaration[q] != '"' && declaration[q] != '\'')) {
    return std::nullopt;
  }
  size_t close = declaration.find(declaration[q], q + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return declaration.substr(q + 1, close - q - 1);
}

std::string_view localName(std::string_view qualified_name) {
  size_t colon = qualified_name.find(':');
  return colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
}

void trimInPlace(std::string& text) {
  // The end is found first and then bounds the search for the start, so text of white space alone
  // becomes empty.
  size_t end = text.size();
  while (end > 0 && isSpace(text[end - 1])) --end;
  size_t start = 0;
  while (start < end && isSpace(text[start])) ++start;
  if (start != 0 || end != text.size()) text = text.substr(start, end - start);
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string_view trimXmlSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool XmlName::is(std::string_view group_name, std::string_view local_name) const {
  return equalsIgnoreCase(group, group_name) && equalsIgnoreCase(local, local_name);
}

std::string elementText(std::string_view inner_markup) {
  std::string_view text = trimXmlSpace(inner_markup);
  std::string out;
  out.reserve(text.size());
  size_t cdata = text.find(kCdataOpen);
  if (cdata == std::string_view::npos) {
    appendDecodedReferences(text, out);
    return out;
  }
  // Each round decodes the text before a section, copies the section's content untouched and goes
  // on after its close. "a &lt; <![CDATA[b &amp; c]]>" becomes "a < b &amp; c". A section that
  // never closes takes the rest of the text.
  while (cdata != std::string_view::npos) {
    appendDecodedReferences(text.substr(0, cdata), out);
    text.remove_prefix(cdata + kCdataOpen.size());
    size_t close = text.find(kCdataClose);
    out.append(text.substr(0, close));
    text = close == std::string_view::npos ? std::string_view() : text.substr(close + 3);
    cdata = text.find(kCdataOpen);
  }
  appendDecodedReferences(text, out);
  // The trim at the top could not see white space just inside a section: "<![CDATA[ a ]]>" leaves
  // " a " here and must give "a". Without a CDATA section this second trim does not happen, so
  // white space written as references at the ends survives.
  trimInPlace(out);
  return out;
}

nostr::Result<XmlProlog> readXmlProlog(std::string_view doc) {
  XmlProlog prolog;
  bool first_markup = true;
  size_t p = 0;
  while (true) {
    const char* lt = static_cast<const char*>(std::memchr(doc.data() + p, '<', doc.size() - p));
    if (lt == nullptr) return nostr::Fail("XML syntax error: no root element");
    p = static_cast<size_t>(lt - doc.data());
    if (p + 1 >= doc.size()) return nostr::Fail("XML syntax error: no root element");
    char c = doc[p + 1];
    if (c == '?' || c == '!') {
      auto end = skipSpecial(doc, p);
      if (!end) return std::unexpected(end.error());
      std::string_view markup = doc.substr(p, *end - p);
      // The encoding is taken only from the first markup in the document. The white space test
      // after "<?xml" keeps other instructions whose names merely begin that way, such as
      // <?xml-stylesheet ...?>, from being read as the declaration.
      if (first_markup && startsWith(markup, 0, "<?xml") && markup.size() > 5 &&
          isSpace(markup[5])) {
        prolog.encoding = declarationEncoding(markup);
      }
      first_markup = false;
      p = *end;
      continue;
    }
    if (!isNameStart(c)) {
      return std::unexpected(failAt(doc, p, "unexpected markup before the root element").error());
    }
    prolog.root_name = doc.substr(p + 1, scanName(doc, p + 1) - p - 1);
    prolog.root_local_name = localName(prolog.root_name);
    return prolog;
  }
}

XmlReader::XmlReader(std::string_view document) : doc_(document) {}

// The line number comes from `pos_`, so callers that scan with a cursor of their own move `pos_`
// to the place of the error first.
nostr::Status XmlReader::fail(std::string_view what) const { return failAt(doc_, pos_, what); }

nostr::Result<XmlReader::Token> XmlReader::next() {
  just_opened_ = false;
  // A self-closing element stays on the stack until this call, so depth() counts it while it is
  // the current element. For <rss/> three calls give kStart, kEnd and kEndOfDocument.
  if (pending_end_) {
    pending_end_ = false;
    closeTop();
    return Token::kEnd;
  }
  // An empty stack means the end only once the root has been opened, as it is empty before that
  // too. Whatever follows the root's end tag is not examined.
  if (started_ && open_.empty()) return Token::kEndOfDocument;
  while (true) {
    const char* lt =
        static_cast<const char*>(std::memchr(doc_.data() + pos_, '<', doc_.size() - pos_));
    if (lt == nullptr) {
      pos_ = doc_.size();
      if (!started_) return std::unexpected(fail("no root element").error());
      return std::unexpected(
          fail("unexpected end of document inside <" + std::string(open_.back()) + ">").error());
    }
    pos_ = static_cast<size_t>(lt - doc_.data());
    if (pos_ + 1 >= doc_.size()) {
      ++pos_;
      continue;
    }
    char c = doc_[pos_ + 1];
    if (c == '!' || c == '?') {
      auto end = skipSpecial(doc_, pos_);
      if (!end) return std::unexpected(end.error());
      pos_ = *end;
      continue;
    }
    if (c == '/') {
      // readEndTag compares with the top of the stack, which is empty at this point, so this check
      // has to come first.
      if (!started_) return std::unexpected(fail("end tag before the root element").error());
      if (auto status = readEndTag(); !status) return std::unexpected(status.error());
      return Token::kEnd;
    }
    if (isNameStart(c)) {
      if (auto status = readStartTag(); !status) return std::unexpected(status.error());
      return Token::kStart;
    }
    ++pos_;  // a '<' that starts no markup is text
  }
}

nostr::Status XmlReader::readStartTag() {
  attributes_.clear();
  auto tag = scanStartTag(doc_, pos_, &attributes_);
  if (!tag) return std::unexpected(tag.error());
  pos_ = tag->end;
  started_ = true;
  // The order matters: the element is pushed first so that its bindings carry its own depth, and
  // they are recorded before its name is resolved because a start tag may declare the prefix it
  // uses itself. A default xmlns declaration is not recorded, so names without a prefix keep an
  // empty group.
  open_.push_back(tag->name);
  for (const auto& attribute : attributes_) {
    if (startsWith(attribute.name, 0, "xmlns:")) {
      std::string_view prefix = attribute.name.substr(6);
      bindings_.push_back({prefix, groupOfNamespace(prefix, attribute.value), open_.size()});
    }
  }
  resolveName(tag->name);
  pending_end_ = tag->self_closing;
  just_opened_ = true;
  return {};
}

nostr::Status XmlReader::readEndTag() {
  size_t close = doc_.find('>', pos_ + 2);
  if (close == std::string_view::npos) return fail("unterminated end tag");
  std::string_view name = trimXmlSpace(doc_.substr(pos_ + 2, close - pos_ - 2));
  // Strict, unlike readInnerMarkup: while walking with next(), an end tag must match the innermost
  // open element, so <item> followed by </channel> is an error.
  if (!equalsIgnoreCase(name, open_.back())) {
    return fail("element <" + std::string(open_.back()) + "> closed by </" + std::string(name) +
                ">");
  }
  pos_ = close + 1;
  closeTop();
  return {};
}

void XmlReader::closeTop() {
  // The depth is taken before the pop, since bindings declared on the closing element carry
  // exactly that number. Those of outer elements have smaller depths and stay in force.
  size_t depth = open_.size();
  while (!bindings_.empty() && bindings_.back().depth >= depth) bindings_.pop_back();
  open_.pop_back();
}

void XmlReader::resolveName(std::string_view qualified_name) {
  size_t colon = qualified_name.find(':');
  if (colon == std::string_view::npos) {
    name_ = {std::string_view(), qualified_name};
    return;
  }
  std::string_view prefix = qualified_name.substr(0, colon);
  name_.local = qualified_name.substr(colon + 1);
  // These prefixes and "content" are settled before the bindings are looked at, so no declaration
  // in the document can give them another group.
  if (equalsIgnoreCase(prefix, "rss") || equalsIgnoreCase(prefix, "rdf")) {
    name_.group = std::string_view();
    return;
  }
  if (equalsIgnoreCase(prefix, "content")) {
    name_.group = "content";
    return;
  }
  name_.group = prefix;
  // Goes from the newest binding to the oldest, so an inner declaration hides an outer one for the
  // same prefix. An undeclared prefix keeps itself as the group, which lets dc:creator match even
  // in a feed that forgot to declare dc.
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    if (equalsIgnoreCase(it->prefix, prefix)) {
      name_.group = it->group;
      return;
    }
  }
}

std::optional<std::string> XmlReader::attribute(std::string_view qualified_name) const {
  // When a start tag repeats an attribute, the first one wins. Names are compared with their
  // prefix as written; namespace bindings play no part.
  for (const auto& attribute : attributes_) {
    if (!equalsIgnoreCase(attribute.name, qualified_name)) continue;
    std::string value;
    appendDecodedReferences(attribute.value, value);
    return value;
  }
  return std::nullopt;
}

nostr::Result<std::string_view> XmlReader::readInnerMarkup() {
  if (!just_opened_) return std::unexpected(fail("no element is open for reading").error());
  // Clearing `pending_end_` keeps next() from reporting an end for an element that has been
  // consumed here.
  if (pending_end_) {
    pending_end_ = false;
    just_opened_ = false;
    closeTop();
    return std::string_view();
  }
  std::string_view outer = open_.back();
  size_t start = pos_;
  inner_open_.clear();
  size_t p = pos_;
  while (true) {
    const char* lt = static_cast<const char*>(std::memchr(doc_.data() + p, '<', doc_.size() - p));
    if (lt == nullptr || static_cast<size_t>(lt - doc_.data()) + 1 >= doc_.size()) {
      pos_ = doc_.size();
      return std::unexpected(
          fail("unexpected end of document inside <" + std::string(outer) + ">").error());
    }
    p = static_cast<size_t>(lt - doc_.data());
    char c = doc_[p + 1];
    if (c == '!' || c == '?') {
      // A CDATA section is skipped whole, so an end tag written inside it cannot close the
      // element.
      auto end = skipSpecial(doc_, p);
      if (!end) return std::unexpected(end.error());
      p = *end;
    } else if (c == '/') {
      size_t close = doc_.find('>', p + 2);
      if (close == std::string_view::npos) {
        pos_ = p;
        return std::unexpected(fail("unterminated end tag").error());
      }
      std::string_view name = trimXmlSpace(doc_.substr(p + 2, close - p - 2));
      // Searches from the innermost open child outwards and drops the match with everything opened
      // inside it: with p, br and b open, </p> removes all three.
      auto match =
          std::find_if(inner_open_.rbegin(), inner_open_.rend(),
                       [&](std::string_view open) { return equalsIgnoreCase(open, name); });
      if (match != inner_open_.rend()) {
        inner_open_.erase(std::prev(match.base()), inner_open_.end());
      } else if (equalsIgnoreCase(name, outer)) {
        pos_ = close + 1;
        just_opened_ = false;
        closeTop();
        // `p` still stands at the '<' of the end tag, so the view leaves that tag out, while
        // `pos_` is already behind it.
        return doc_.substr(start, p - start);
      }
      p = close + 1;
    } else if (isNameStart(c)) {
      // Passing null leaves `attributes_` alone, so name() and attribute() still answer for the
      // outer element after its content has been read.
      auto tag = scanStartTag(doc_, p, nullptr);
      if (!tag) return std::unexpected(tag.error());
      if (!tag->self_closing) inner_open_.push_back(tag->name);
      p = tag->end;
    } else {
      ++p;
    }
  }
}

nostr::Result<std::string> XmlReader::readText() {
  auto inner = readInnerMarkup();
  if (!inner) return std::unexpected(inner.error());
  return elementText(*inner);
}

nostr::Status XmlReader::skipElement() {
  // Shares the lenient matching of readInnerMarkup, so unclosed children in an ignored element do
  // not stop the walk; structural errors inside it are still reported.
  auto inner = readInnerMarkup();
  if (!inner) return std::unexpected(inner.error());
  return {};
}

}  // namespace feeds
