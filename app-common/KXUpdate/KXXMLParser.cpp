/*
 * Feeds a whole document to expat in one call and turns its callbacks into delegate messages. The
 * static handlers in Impl pass events on to the underlying methods, which resolve prefixes, build
 * elements and either tell the delegate or add to the collected text. Scopes and elements are
 * pushed and popped in pairs, except inside plain-text collection, where only a counter moves.
 * After expat returns, parse picks the outcome to report: a delegate's exception first, then
 * success, an abort, a refusal or expat's own error.
 */
#include "app-common/KXUpdate/KXXMLParser.h"

#include <expat.h>

#include <cctype>
#include <cstdio>
#include <exception>
#include <fstream>

#include "app-common/KXUpdate/KXXMLUtils.h"

// The underlying parser: one expat parser per run, its events turned into
// the reader's, its refusals of untrusted input.
struct KXXMLParser::Impl {
  KXXMLParser *owner = nullptr;
  std::string data;
  // When set, load fills data from this file anew on each parse; otherwise data holds the bytes
  // given to the constructor.
  std::optional<std::string> fileToRead;
  Error sourceError; // a URL that cannot be read
  XML_Parser expat = nullptr;
  int depth = 0;
  bool inCDATA = false;
  // expat may split a CDATA section over several character events; they gather here so that the
  // reader gets one event per section.
  std::string cdata;
  Error refusal; // set when a handler stopped expat
  bool aborted = false;
  // An exception a delegate raised, carried past expat (C frames) and
  // raised again from parse.
  std::exception_ptr pending;
  // Once expat is stopped, the few events it still delivers are dropped.
  bool stopped = false;

  ~Impl() {
    if (expat)
      XML_ParserFree(expat);
  }

  Error errorWith(long code, const std::string &text) const {
    long line = expat ? static_cast<long>(XML_GetCurrentLineNumber(expat)) : 0;
    long column = expat ? static_cast<long>(XML_GetCurrentColumnNumber(expat)) : 0;
    // The fixed text takes 18 characters and two 64-bit numbers at most 20 each, so with the
    // terminator 59 bytes are needed.
    char where[64];
    std::snprintf(where, sizeof where, " at line %ld, column %ld", line, column);
    return Error(kKXXMLParserErrorDomain, code, {{kErrorLocalizedDescriptionKey, text + where}});
  }

  void refuse(long code, const std::string &text) {
    // The first refusal wins, so a later one cannot replace its code and position.
    if (refusal.isEmpty())
      refusal = errorWith(code, text);
    stopped = true;
    XML_StopParser(expat, XML_FALSE);
  }

  static Impl &of(void *userData) { return *static_cast<Impl *>(userData); }

  // A throw also stops expat and sets stopped, so no later event reaches the delegate before parse
  // raises the exception again.
  template <typename F> void deliver(F &&f) {
    try {
      f();
    } catch (...) {
      pending = std::current_exception();
      stopped = true;
      XML_StopParser(expat, XML_FALSE);
    }
  }

  static void onStart(void *userData, const XML_Char *name, const XML_Char **atts) {
    Impl &impl = of(userData);
    if (impl.stopped)
      return;
    // Counted before anything is built: depth 1000 is accepted and 1001 refused. Elements inside
    // collected content count too.
    if (++impl.depth > kKXXMLMaximumDepth) {
      impl.refuse(kKXXMLParserTooDeep, "elements nested too deeply");
      return;
    }
    RawAttributes attributes;
    // atts alternates names and values and ends with a null name, so a[1] exists whenever a[0] is
    // not null.
    for (const XML_Char **a = atts; a[0]; a += 2)
      attributes.emplace_back(a[0], a[1]);
    impl.deliver([&] { impl.owner->underlyingStartElement(name, attributes); });
  }
  static void onEnd(void *userData, const XML_Char *name) {
    Impl &impl = of(userData);
    if (impl.stopped)
      return;
    --impl.depth;
    impl.deliver([&] { impl.owner->underlyingEndElement(name); });
  }
  static void onCharacters(void *userData, const XML_Char *s, int len) {
    Impl &impl = of(userData);
    if (impl.stopped)
      return;
    if (impl.inCDATA)
      impl.cdata.append(s, len);
    else
      impl.deliver([&] { impl.owner->underlyingCharacters(std::string(s, len)); });
  }
  static void onStartCDATA(void *userData) {
    Impl &impl = of(userData);
    impl.inCDATA = true;
    impl.cdata.clear();
  }
  static void onEndCDATA(void *userData) {
    Impl &impl = of(userData);
    impl.inCDATA = false;
    if (impl.stopped)
      return;
    std::string bytes = std::move(impl.cdata);
    impl.cdata.clear();
    impl.deliver([&] { impl.owner->underlyingCDATA(bytes); });
  }
  static void onComment(void *userData, const XML_Char *text) {
    Impl &impl = of(userData);
    if (!impl.stopped)
      impl.deliver([&] { impl.owner->underlyingComment(text); });
  }
  static void onDoctype(void *userData, const XML_Char *, const XML_Char *sysid, const XML_Char *pubid, int) {
    Impl &impl = of(userData);
    // expat passes null for an absent identifier, which leaves the optional empty as resetState
    // made it.
    if (sysid)
      impl.owner->systemID_ = sysid;
    if (pubid)
      impl.owner->publicID_ = pubid;
  }
  static void onEntityDecl(void *userData, const XML_Char *, int, const XML_Char *, int, const XML_Char *,
                           const XML_Char *, const XML_Char *, const XML_Char *) {
    // Stopping at the declaration means that no reference can expand the entity later.
    of(userData).refuse(kKXXMLParserEntityDeclared, "entity declarations are not accepted");
  }
  static void onSkippedEntity(void *userData, const XML_Char *, int) {
    // expat calls this for an undeclared entity that it does not itself treat as an error, for
    // instance when a DTD was left unread. It ends the parse with the same code as an undefined
    // entity.
    of(userData).refuse(XML_ERROR_UNDEFINED_ENTITY, XML_ErrorString(XML_ERROR_UNDEFINED_ENTITY));
  }

  void start() {
    // The previous run's parser is kept until now so that lineNumber and columnNumber still answer
    // after a parse.
    if (expat)
      XML_ParserFree(expat);
    // An encoding given here overrides the one the document declares, so the bytes are read as
    // UTF-8 either way.
    expat = XML_ParserCreate("UTF-8");
    depth = 0;
    inCDATA = false;
    cdata.clear();
    refusal = Error();
    pending = nullptr;
    aborted = false;
    stopped = false;
    XML_SetUserData(expat, this);
    XML_SetElementHandler(expat, onStart, onEnd);
    XML_SetCharacterDataHandler(expat, onCharacters);
    XML_SetCdataSectionHandler(expat, onStartCDATA, onEndCDATA);
    XML_SetCommentHandler(expat, onComment);
    XML_SetStartDoctypeDeclHandler(expat, onDoctype);
    XML_SetEntityDeclHandler(expat, onEntityDecl);
    XML_SetSkippedEntityHandler(expat, onSkippedEntity);
    // No external entity or DTD is ever read.
    XML_SetParamEntityParsing(expat, XML_PARAM_ENTITY_PARSING_NEVER);
  }

  // The document's bytes, or an error.
  bool load(Error &error) {
    if (!sourceError.isEmpty()) {
      error = sourceError;
      return false;
    }
    if (fileToRead) {
      std::ifstream in(*fileToRead, std::ios::binary);
      if (!in) {
        error = Error(kKXXMLParserErrorDomain, kKXXMLParserUnreadable,
                      {{kErrorLocalizedDescriptionKey, "cannot read " + *fileToRead}});
        return false;
      }
      // Leaves room for one byte over the limit: a file of 8388609 bytes or more fills the buffer
      // and fails the size check below, and nothing beyond that is read.
      data.assign(kKXXMLMaximumSize + 1, '\0');
      in.read(data.data(), static_cast<std::streamsize>(data.size()));
      // A shorter file ends the read early, and this cuts off the unused zero bytes.
      data.resize(static_cast<size_t>(in.gcount()));
    }
    // Applies to bytes given to the constructor as well, and keeps the size within the int that
    // XML_Parse takes.
    if (data.size() > kKXXMLMaximumSize) {
      error = Error(kKXXMLParserErrorDomain, kKXXMLParserTooLarge,
                    {{kErrorLocalizedDescriptionKey, "document larger than 8 MiB"}});
      return false;
    }
    return true;
  }
};

namespace {

// The path of a file URL, percent escapes decoded; none for other URLs.
std::optional<std::string> pathOfFileURL(const std::string &url) {
  std::string rest;
  if (url.rfind("file://", 0) == 0)
    rest = url.substr(7);
  else if (url.rfind("file:", 0) == 0)
    rest = url.substr(5);
  else
    return std::nullopt;
  // Drops the nine letters of the host but keeps the slash, so "localhost/a" becomes "/a".
  if (rest.rfind("localhost/", 0) == 0)
    rest = rest.substr(9);
  if (rest.empty() || rest[0] != '/')
    return std::nullopt;
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    // A percent sign without two hex digits after it is kept: "/a%20b" gives "/a b", and "/50%"
    // stays "/50%".
    if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      path += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (rest[i] == '?' || rest[i] == '#') {
      break;
    } else {
      path += rest[i];
    }
  }
  // "%00" decodes to a null byte, which would end the path early wherever it is used as a C
  // string.
  if (path.find('\0') != std::string::npos)
    return std::nullopt;
  return path;
}

// A declaration's value as a namespace: none when it does not form a URL
// (empty, or holding ASCII white space or control characters).
KXNamespaceURI namespaceFromValue(const std::string &value) {
  if (value.empty())
    return std::nullopt;
  // The unsigned type matters: UTF-8 bytes from 0x80 up would be negative as signed chars and fall
  // under the 0x20 bound.
  for (unsigned char c : value)
    if (c <= 0x20 || c == 0x7F)
      return std::nullopt;
  return value;
}

} // namespace

KXXMLParser::KXXMLParser(const ContentsOfURL &source) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->fileToRead = pathOfFileURL(source.url);
  if (!impl_->fileToRead)
    impl_->sourceError = Error(kKXXMLParserErrorDomain, kKXXMLParserUnreadable,
                               {{kErrorLocalizedDescriptionKey, "only file URLs can be read: " + source.url}});
}

KXXMLParser::KXXMLParser(std::string data) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->data = std::move(data);
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
KXXMLParser::~KXXMLParser() = default;

std::shared_ptr<KXXMLParser> KXXMLParser::parserForContentsOfURL(const std::string &url) {
  // The wrapper type selects the URL constructor; a bare string would be taken as the document's
  // bytes.
  return std::make_shared<KXXMLParser>(ContentsOfURL{url});
}

std::shared_ptr<KXXMLParser> KXXMLParser::parserForData(std::string data) {
  return std::make_shared<KXXMLParser>(std::move(data));
}

void KXXMLParser::resetState() {
  accumulationDepth_ = 0;
  accumulateContents_ = false;
  accumulateLiteralContents_ = false;
  accumulatedContent_.clear();
  contentStack_.removeAllObjects();
  elements_.removeAllObjects();
  namespaces_.popAllScopes();
  // Goes into the one scope left by popAllScopes, beneath those the elements push, so "xml:lang"
  // resolves without a declaration.
  namespaces_.setObject(std::string(kKXXMLNamespaceURI), "xml");
  error_ = Error();
  publicID_.reset();
  systemID_.reset();
}

void KXXMLParser::parse() {
  resetState();
  Impl &impl = *impl_;
  impl.start();
  Error loadError;
  if (!impl.load(loadError)) {
    // A load failure reaches the delegate without a start-document message before it.
    underlyingParseError(loadError);
    return;
  }
  if (delegate_)
    delegate_->xmlParserDidStartDocument(*this);
  XML_Status status = XML_Parse(impl.expat, impl.data.data(), static_cast<int>(impl.data.size()), XML_TRUE);
  // Must come before the status check, since a throwing delegate also makes XML_Parse fail. The
  // exchange empties pending, so the exception is raised once.
  if (impl.pending)
    std::rethrow_exception(std::exchange(impl.pending, nullptr));
  if (status == XML_STATUS_OK) {
    if (delegate_)
      delegate_->xmlParserDidEndDocument(*this);
    return;
  }
  if (impl.aborted)
    return; // abortParsing has reported it
  // After a refusal expat's own code would only say that parsing was aborted; the stored error
  // holds the reason and the position.
  if (!impl.refusal.isEmpty()) {
    underlyingParseError(impl.refusal);
    return;
  }
  XML_Error code = XML_GetErrorCode(impl.expat);
  underlyingParseError(impl.errorWith(code, XML_ErrorString(code)));
}

void KXXMLParser::abortParsing() {
  Impl &impl = *impl_;
  if (!impl.expat || impl.aborted)
    return;
  XML_ParsingStatus status;
  XML_GetParsingStatus(impl.expat, &status);
  // Only a parse in progress can be stopped; a call before XML_Parse begins or after it ends does
  // nothing.
  if (status.parsing != XML_PARSING && status.parsing != XML_SUSPENDED)
    return;
  // Set before the error is reported, so a delegate that calls abortParsing again from that
  // message returns at the top.
  impl.aborted = true;
  impl.stopped = true;
  XML_StopParser(impl.expat, XML_FALSE);
  underlyingParseError(impl.errorWith(XML_ERROR_ABORTED, XML_ErrorString(XML_ERROR_ABORTED)));
}

int64_t KXXMLParser::lineNumber() const {
  return impl_->expat ? static_cast<int64_t>(XML_GetCurrentLineNumber(impl_->expat)) : 0;
}

int64_t KXXMLParser::columnNumber() const {
  return impl_->expat ? static_cast<int64_t>(XML_GetCurrentColumnNumber(impl_->expat)) : 0;
}

void KXXMLParser::accumulateContents() {
  if (collecting())
    throw KXXMLParserException("KXXMLParserAlreadyAccumulatingContents",
                               "Already accumulating contents; can't do so twice.");
  // accumulationDepth_ is 0 here and stands for the element being collected; its descendants count
  // up from there.
  accumulatedContent_.clear();
  accumulateContents_ = true;
}

void KXXMLParser::accumulateLiteralContents() {
  if (accumulateLiteralContents_)
    throw KXXMLParserException("KXXMLParserAlreadyAccumulatingContents",
                               "Already accumulating contents; can't do so twice.");
  accumulatedContent_.clear();
  accumulateLiteralContents_ = true;
}

void KXXMLParser::underlyingStartElement(const std::string &qualifiedName, const RawAttributes &attributes) {
  // Plain text ignores nested tags: they get no scope and no element, and their end events return
  // just as early, which keeps both stacks in balance.
  if (accumulateContents_) {
    ++accumulationDepth_;
    return;
  }
  namespaces_.pushScope();
  // Declarations need a pass of their own, because a tag may use a prefix before declaring it, as
  // in <a:x a:y="1" xmlns:a="u">.
  for (const auto &[name, value] : attributes) {
    if (name.rfind("xmlns:", 0) == 0)
      namespaces_.setObject(namespaceFromValue(value), name.substr(6));
    else if (name == "xmlns")
      namespaces_.setObject(namespaceFromValue(value), "");
  }

  std::string localName = qualifiedName;
  std::optional<std::string> prefix;
  KXNamespaceURI ns;
  if (size_t colon = qualifiedName.find(':'); colon == std::string::npos) {
    // The default namespace is stored under the empty key; xmlns="" binds that key to none and so
    // hides an outer default.
    ns = namespaces_.objectForKey("");
  } else {
    prefix = qualifiedName.substr(0, colon);
    localName = qualifiedName.substr(colon + 1);
    ns = namespaces_.objectForKey(*prefix);
  }

  std::vector<KXXMLAttribute> attrs;
  for (const auto &[name, value] : attributes) {
    if (name == "xmlns" || name.rfind("xmlns:", 0) == 0)
      continue;
    if (size_t colon = name.find(':'); colon == std::string::npos) {
      // An unprefixed attribute takes the element's namespace, which is what lets the one-argument
      // attributeForName find it.
      attrs.emplace_back(name, ns, std::nullopt, value);
    } else {
      std::string attrPrefix = name.substr(0, colon);
      KXNamespaceURI attrNs = namespaces_.objectForKey(attrPrefix);
      attrs.emplace_back(name.substr(colon + 1), attrNs, attrPrefix, stringByReplacingStandardXMLEntities(value));
    }
  }

  // top() is still the parent at this point, or null for the root, so the element must be built
  // before it is pushed.
  KXXMLElementRef element =
      KXXMLElement::elementWithName(localName, ns, prefix, std::move(attrs), elements_.top());
  elements_.push(element);

  if (accumulateLiteralContents_) {
    ++accumulationDepth_;
    // Sets the parent's text aside so that the child collects into an empty string; the child's
    // end event joins the two.
    contentStack_.push(std::move(accumulatedContent_));
    accumulatedContent_.clear();
    return;
  }
  if (delegate_)
    delegate_->xmlParserDidStartElement(*this, element);
}

void KXXMLParser::underlyingEndElement(const std::string &) {
  // At depth 0 this is the end of the collected element itself, which goes on to the delegate
  // below.
  if (accumulateContents_ && accumulationDepth_ != 0) {
    --accumulationDepth_;
    return;
  }
  KXXMLElementRef element = elements_.top();
  if (accumulateLiteralContents_ && accumulationDepth_ != 0) {
    // The child's text is moved out before the parent's is popped over it. Collecting p in
    // <p>a<b>c</b>d</p>, nested is "c", the pop brings back "a", and the result is "a<b>c</b>", to
    // which "d" is added later.
    std::string nested = std::move(accumulatedContent_);
    --accumulationDepth_;
    accumulatedContent_ = contentStack_.pop();
    std::string &out = accumulatedContent_;
    const std::string qname = element ? element->qualifiedName() : std::string();
    out += '<';
    out += qname;
    if (element)
      for (const KXXMLAttribute &a : element->attributes()) {
        out += ' ';
        out += a.qualifiedName();
        out += "=\"";
        out += stringByEscapingEntitiesForXML(a.value());
        out += '"';
      }
    // An element without content gets the short form, so <b></b> is collected as <b />.
    if (!nested.empty()) {
      out += '>';
      out += nested;
      out += "</";
      out += qname;
      out += '>';
    } else {
      out += " />";
    }
  } else if (collecting()) {
    // accumulatedContent() still answers the string while the delegate
    // hears of the end; a delegate that needs it later copies it.
    if (delegate_)
      delegate_->xmlParserDidEndElementContents(*this, element, accumulatedContent_);
    // The flags drop only after the delegate returns, so calling accumulateContents from that
    // message throws.
    accumulatedContent_.clear();
    accumulateContents_ = false;
    accumulateLiteralContents_ = false;
  } else if (delegate_) {
    delegate_->xmlParserDidEndElement(*this, element);
  }
  // Popped last, so the element's prefix bindings still resolve while the delegate hears of its
  // end.
  elements_.pop();
  namespaces_.popScope();
}

void KXXMLParser::underlyingCharacters(const std::string &text) {
  // expat has already replaced references, so "&amp;" arrives as "&" and literal collection has to
  // escape it again, while plain text keeps it as it is.
  if (accumulateContents_)
    accumulatedContent_ += text;
  else if (accumulateLiteralContents_)
    accumulatedContent_ += stringByEscapingEntitiesForXML(text);
  else if (delegate_)
    delegate_->xmlParserFoundCharacters(*this, text);
}

void KXXMLParser::underlyingCDATA(const std::string &bytes) {
  if (accumulateContents_) {
    accumulatedContent_ += bytes;
  } else if (accumulateLiteralContents_) {
    // The bytes go in unescaped, since "&" and "<" stand for themselves inside a CDATA section.
    accumulatedContent_ += "<![CDATA[";
    accumulatedContent_ += bytes;
    accumulatedContent_ += "]]>";
  } else if (delegate_) {
    delegate_->xmlParserFoundCDATA(*this, bytes);
  }
}

void KXXMLParser::underlyingComment(const std::string &text) {
  if (accumulateContents_) {
    // The space keeps words apart: "one<!-- x -->two" is collected as "one two".
    accumulatedContent_ += ' ';
  } else if (accumulateLiteralContents_) {
    accumulatedContent_ += "<!--";
    accumulatedContent_ += stringByEscapingEntitiesForXML(text);
    accumulatedContent_ += "-->";
  } else if (delegate_) {
    delegate_->xmlParserFoundComment(*this, text);
  }
}

void KXXMLParser::underlyingIgnorableWhitespace(const std::string &text) {
  if (accumulateLiteralContents_)
    accumulatedContent_ += text;
  else if (delegate_)
    delegate_->xmlParserFoundIgnorableWhitespace(*this, text);
}

void KXXMLParser::underlyingParseError(const Error &error) {
  // Stored before the message goes out, so the delegate can already read it through parserError().
  error_ = error;
  if (delegate_)
    delegate_->xmlParserParseErrorOccurred(*this, error);
}
