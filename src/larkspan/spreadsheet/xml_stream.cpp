/*
 * Feeds a zip member to libxml2's pull reader and lets callers inspect the node it stands on. next
 * moves the one cursor forward, and the other methods look at the node where it stopped, so next
 * must have returned true before they are used. A read error travels from read_member through
 * failed_ to next, which throws it as ParserSafetyError.
 */
#include "larkspan/spreadsheet/xml_stream.hpp"

#include <libxml/xmlreader.h>

#include <cstring>

#include "larkspan/base/errors.hpp"

namespace larkspan {
namespace {

// No XML_PARSE_NOENT (entity substitution) and no XML_PARSE_DTDLOAD / DTDATTR / DTDVALID:
// nothing outside the member is ever read, and errors are not printed.
constexpr int HARDENED_OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Points at the XmlStream's own member and flag and owns neither; the stream therefore has to keep
// its address while the reader lives.
struct ReadContext {
  ZipMemberStream* member;
  bool* failed;
};

int read_member(void* context, char* buffer, int length) {
  auto* read = static_cast<ReadContext*>(context);
  try {
    return static_cast<int>(read->member->read(buffer, static_cast<std::size_t>(length)));
  } catch (...) {
    *read->failed = true;
    // libxml2 takes -1 as a read error and 0 as the end of input.
    return -1;
  }
}

int close_member(void* context) {
  delete static_cast<ReadContext*>(context);
  return 0;
}

std::string_view view(const xmlChar* text) {
  // The view points at memory of the reader, so text that must outlive the current node has to be
  // copied, as text() does.
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

}  // namespace

XmlStream::XmlStream(std::unique_ptr<ZipMemberStream> member) : member_(std::move(member)) {
  auto* context = new ReadContext{member_.get(), &failed_};
  // The reader owns the context from here and releases it through close_member, even on failure.
  reader_ = xmlReaderForIO(read_member, close_member, context, member_->name().c_str(), nullptr, HARDENED_OPTIONS);
  if (reader_ == nullptr) throw ParserSafetyError("XML parser could not start");
}

// The reader is freed before member_ is destroyed, so it never holds a stream that is gone.
XmlStream::~XmlStream() { xmlFreeTextReader(reader_); }

bool XmlStream::next() {
  const int status = xmlTextReaderRead(reader_);
  // Checked before status, because a failed read also shows up as a parser error and would be
  // reported as malformed XML.
  if (failed_) throw ParserSafetyError("package part cannot be inflated safely");
  if (status < 0) throw ParserSafetyError("malformed XML in package part");
  if (status == 0) return false;
  const int type = xmlTextReaderNodeType(reader_);
  if (type == XML_READER_TYPE_DOCUMENT_TYPE || type == XML_READER_TYPE_ENTITY ||
      type == XML_READER_TYPE_ENTITY_REFERENCE) {
    throw ParserSafetyError("XML document type declaration refused");
  }
  return true;
}

bool XmlStream::is_start(std::string_view local_name) const {
  return xmlTextReaderNodeType(reader_) == XML_READER_TYPE_ELEMENT && this->local_name() == local_name;
}

bool XmlStream::is_end(std::string_view local_name) const {
  const int type = xmlTextReaderNodeType(reader_);
  if (this->local_name() != local_name) return false;
  // An empty element such as <v/> has no end tag, so on that node is_start and is_end are both
  // true.
  return type == XML_READER_TYPE_END_ELEMENT ||
         (type == XML_READER_TYPE_ELEMENT && xmlTextReaderIsEmptyElement(reader_) == 1);
}

bool XmlStream::is_text() const {
  const int type = xmlTextReaderNodeType(reader_);
  return type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
         type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || type == XML_READER_TYPE_WHITESPACE;
}

std::string_view XmlStream::local_name() const { return view(xmlTextReaderConstLocalName(reader_)); }

std::string XmlStream::text() const { return std::string(view(xmlTextReaderConstValue(reader_))); }

std::optional<std::string> XmlStream::attribute(std::string_view local_name, bool any_namespace) const {
  std::optional<std::string> found;
  // Nothing was moved when there is no attribute, so this return needs no step back to the
  // element.
  if (xmlTextReaderMoveToFirstAttribute(reader_) != 1) return found;
  do {
    // In a do-while loop, continue goes to the condition, which moves to the next attribute.
    if (view(xmlTextReaderConstLocalName(reader_)) != local_name) continue;
    const bool namespaced = xmlTextReaderConstNamespaceUri(reader_) != nullptr;
    // For <sheet name="A" r:id="rId1"/>, "id" is found only with any_namespace.
    if (namespaced && !any_namespace) continue;
    found = std::string(view(xmlTextReaderConstValue(reader_)));
    break;
  } while (xmlTextReaderMoveToNextAttribute(reader_) == 1);
  // Puts the cursor back on the element; otherwise is_start and the other checks would see an
  // attribute.
  xmlTextReaderMoveToElement(reader_);
  return found;
}

std::string element_text(XmlStream& xml, std::string_view local_name) {
  std::string text;
  // Without this, an empty element would have the loop read on into whatever follows it.
  if (xml.is_end(local_name)) return text;
  while (xml.next()) {
    if (xml.is_end(local_name)) return text;
    // Content can come in several nodes, and text of nested elements counts too: <t>a<b>c</b></t>
    // gives "ac".
    if (xml.is_text()) text += xml.text();
  }
  throw ParserSafetyError("unterminated element in package part");
}

}  // namespace larkspan
