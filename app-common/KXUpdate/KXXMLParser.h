// The reader of update feeds: an event-driven XML reader over expat (made
// without expat's own namespace processing) that resolves namespaces
// itself.  Every element and attribute reaches the delegate split into
// local name, namespace and prefix, with the element's ancestors through
// its parent link; on request it collects an element's content as plain
// text or as literal markup.
//
// Feeds are untrusted: the reader loads nothing from outside the bytes it
// is given, and ends the parse with an error (domain
// "KXXMLParserErrorDomain") on an entity declaration of any kind, a
// reference to an entity other than the five standard ones, nesting deeper
// than kKXXMLMaximumDepth elements or a document over kKXXMLMaximumSize
// bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app-common/KXUpdate/KXScopedMap.h"
#include "app-common/KXUpdate/KXStack.h"
#include "app-common/KXUpdate/KXXMLElement.h"
#include "platform/foundation/error.h"

inline constexpr const char *kKXXMLParserErrorDomain = "KXXMLParserErrorDomain";
// Codes of that domain: expat's XML_Error values, and the reader's own
// refusals from 1001 on.
enum KXXMLParserOwnError : long {
  kKXXMLParserEntityDeclared = 1001,  // an entity declaration
  kKXXMLParserTooDeep = 1002,         // deeper than kKXXMLMaximumDepth
  kKXXMLParserTooLarge = 1003,        // more than kKXXMLMaximumSize bytes
  kKXXMLParserUnreadable = 1004,      // a URL that is no readable file
};
inline constexpr int kKXXMLMaximumDepth = 1000;
inline constexpr size_t kKXXMLMaximumSize = size_t(8) << 20;

// The URI bound to the prefix "xml".
inline constexpr const char *kKXXMLNamespaceURI = "http://www.w3.org/XML/1998/namespace";

class KXXMLParserException : public std::runtime_error {
public:
  KXXMLParserException(std::string name, std::string reason)
      : std::runtime_error(name + ": " + reason), name_(std::move(name)), reason_(std::move(reason)) {}
  const std::string &name() const { return name_; }
  const std::string &reason() const { return reason_; }

private:
  std::string name_;
  std::string reason_;
};

class KXXMLParser;

// The reader's delegate; every message does nothing unless overridden.
class KXXMLParserDelegate {
public:
  virtual ~KXXMLParserDelegate() = default;
  virtual void xmlParserDidStartDocument(KXXMLParser &) {}
  virtual void xmlParserDidEndDocument(KXXMLParser &) {}
  // The element is already the current element.
  virtual void xmlParserDidStartElement(KXXMLParser &, const KXXMLElementRef &) {}
  // The element is still the current element while these run.
  virtual void xmlParserDidEndElement(KXXMLParser &, const KXXMLElementRef &) {}
  // Sent instead of xmlParserDidEndElement for an element whose content was
  // collected; by default it sends that message.
  virtual void xmlParserDidEndElementContents(KXXMLParser &parser, const KXXMLElementRef &element,
                                              const std::string &) {
    xmlParserDidEndElement(parser, element);
  }
  virtual void xmlParserFoundCharacters(KXXMLParser &, const std::string &) {}
  virtual void xmlParserFoundCDATA(KXXMLParser &, const std::string &) {}
  virtual void xmlParserFoundComment(KXXMLParser &, const std::string &) {}
  virtual void xmlParserFoundIgnorableWhitespace(KXXMLParser &, const std::string &) {}
  virtual void xmlParserParseErrorOccurred(KXXMLParser &, const Error &) {}
};

// The events the underlying parser delivers to the reader (raw qualified
// names, attributes in document order with the standard entities already
// replaced).  The reader takes them from expat; tests may drive it directly.
class KXXMLEventSink {
public:
  using RawAttributes = std::vector<std::pair<std::string, std::string>>;
  virtual ~KXXMLEventSink() = default;
  virtual void underlyingStartElement(const std::string &qualifiedName, const RawAttributes &attributes) = 0;
  virtual void underlyingEndElement(const std::string &qualifiedName) = 0;
  virtual void underlyingCharacters(const std::string &text) = 0;
  virtual void underlyingCDATA(const std::string &bytes) = 0;
  virtual void underlyingComment(const std::string &text) = 0;
  virtual void underlyingIgnorableWhitespace(const std::string &text) = 0;
  virtual void underlyingParseError(const Error &error) = 0;
};

class KXXMLParser : public KXXMLEventSink {
public:
  // A file URL ("file:///path"); any other scheme gives a reader whose
  // parse fails at once.
  struct ContentsOfURL {
    std::string url;
  };
  explicit KXXMLParser(const ContentsOfURL &source);
  explicit KXXMLParser(std::string data);
  ~KXXMLParser() override;
  KXXMLParser(const KXXMLParser &) = delete;
  KXXMLParser &operator=(const KXXMLParser &) = delete;

  static std::shared_ptr<KXXMLParser> parserForContentsOfURL(const std::string &url);
  static std::shared_ptr<KXXMLParser> parserForData(std::string data);

  KXXMLParserDelegate *delegate() const { return delegate_; }
  void setDelegate(KXXMLParserDelegate *delegate) { delegate_ = delegate; }

  // Resets the state and reads the whole document (or until aborted or an
  // error).  Failure reaches the delegate and parserError().
  void parse();
  void abortParsing();
  // Empty while no error happened.
  const Error &parserError() const { return error_; }
  int64_t lineNumber() const;
  int64_t columnNumber() const;
  // The DOCTYPE's external identifier (never fetched), or none.
  const std::optional<std::string> &publicID() const { return publicID_; }
  const std::optional<std::string> &systemID() const { return systemID_; }

  KXXMLElementRef currentElement() const { return elements_.top(); }
  KXNamespaceURI currentNamespaceURI() const { return namespaces_.objectForKey(""); }
  void setCurrentNamespaceURI(const KXNamespaceURI &uri) { namespaces_.setObject(uri, ""); }
  KXNamespaceURI namespaceURIForPrefix(const std::string &prefix) const { return namespaces_.objectForKey(prefix); }
  void setNamespaceURI(const KXNamespaceURI &uri, const std::string &prefix) { namespaces_.setObject(uri, prefix); }

  // Start collecting the current element's content (from the delegate's
  // xmlParserDidStartElement).  Throw KXXMLParserException
  // "KXXMLParserAlreadyAccumulatingContents" when already collecting.
  void accumulateContents();
  void accumulateLiteralContents();
  // The content collected so far, or none.
  const std::string *accumulatedContent() const { return collecting() ? &accumulatedContent_ : nullptr; }

  // KXXMLEventSink
  void underlyingStartElement(const std::string &qualifiedName, const RawAttributes &attributes) override;
  void underlyingEndElement(const std::string &qualifiedName) override;
  void underlyingCharacters(const std::string &text) override;
  void underlyingCDATA(const std::string &bytes) override;
  void underlyingComment(const std::string &text) override;
  void underlyingIgnorableWhitespace(const std::string &text) override;
  void underlyingParseError(const Error &error) override;

  struct Impl;

private:
  bool collecting() const { return accumulateContents_ || accumulateLiteralContents_; }
  void resetState();

  std::unique_ptr<Impl> impl_;
  KXXMLParserDelegate *delegate_ = nullptr;
  bool accumulateContents_ = false;
  bool accumulateLiteralContents_ = false;
  std::string accumulatedContent_;
  int32_t accumulationDepth_ = 0;
  KXStack<std::string> contentStack_;
  KXStack<KXXMLElementRef> elements_;
  KXScopedMap namespaces_;
  Error error_;
  std::optional<std::string> publicID_;
  std::optional<std::string> systemID_;
};
