// A package part read as a stream of XML nodes by a parser that cannot reach outside the file:
// no network, no external or parameter entities, no DTD loading, and any document type
// declaration refused, so entity expansion never starts. Memory stays bounded by one node.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "larkspan/spreadsheet/zip_package.hpp"

typedef struct _xmlTextReader xmlTextReader;

namespace larkspan {

class XmlStream {
 public:
  // Takes the member stream; the package it came from must outlive this stream.
  explicit XmlStream(std::unique_ptr<ZipMemberStream> member);
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;
  ~XmlStream();

  // Moves to the next node; false at the end of the document. Throws ParserSafetyError for
  // malformed XML, a document type declaration or a member that fails to inflate.
  bool next();

  // The current node is the start of an element with this local name (an empty element included).
  bool is_start(std::string_view local_name) const;
  // The current node ends an element with this local name: its end tag, or its start when it is
  // an empty element (which has no end tag).
  bool is_end(std::string_view local_name) const;
  bool is_text() const;  // text, CDATA or significant white space
  std::string_view local_name() const;
  // The value of a text node.
  std::string text() const;
  // An attribute of the current element by local name: with `any_namespace`, the first attribute
  // of that local name in any namespace; otherwise only an attribute without namespace.
  std::optional<std::string> attribute(std::string_view local_name, bool any_namespace = false) const;

 private:
  std::unique_ptr<ZipMemberStream> member_;
  xmlTextReader* reader_ = nullptr;
  bool failed_ = false;  // set by the input callback, which cannot throw through C code
};

// The whole text content of the element the stream is at the start of, the stream left at its
// end; empty for an empty element.
std::string element_text(XmlStream& xml, std::string_view local_name);

}  // namespace larkspan
