#include "larkspan/restore/docx_restore.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/settings.hpp"
#include "larkspan/spreadsheet/zip_package.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

// No entity substitution (XML_PARSE_NOENT), no DTD loading, no network, libxml2's default size
// and depth limits (never XML_PARSE_HUGE), and nothing printed.
constexpr int HARDENED_OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

struct DocumentFreer {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using DocumentHandle = std::unique_ptr<xmlDoc, DocumentFreer>;

struct ParserFreer {
  void operator()(xmlParserCtxt* parser) const { xmlFreeParserCtxt(parser); }
};

struct Entry {
  std::string name;
  zip_stat_t stat;
};

bool is_xml_part(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.ends_with(".xml") || lower.ends_with(".rels");
}

// Every name and the declared expansion checked before a byte is inflated or written.
std::vector<Entry> checked_entries(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<Entry> entries;
  std::uint64_t expanded = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    Entry entry;
    zip_stat_init(&entry.stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &entry.stat) != 0 ||
        (entry.stat.valid & ZIP_STAT_NAME) == 0 || (entry.stat.valid & ZIP_STAT_SIZE) == 0) {
      throw ParserSafetyError("archive member cannot be listed");
    }
    entry.name = entry.stat.name;
    if (is_unsafe_member_name(entry.name)) throw ParserSafetyError("unsafe DOCX archive path");
    expanded += entry.stat.size;
    if (entry.stat.size > MAX_ARCHIVE_EXPANDED_BYTES || expanded > MAX_ARCHIVE_EXPANDED_BYTES) {
      throw ParserSafetyError("archive exceeds expanded-size limit");
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string read_member(zip_t* archive, zip_uint64_t index, const Entry& entry) {
  if (entry.stat.size > static_cast<std::uint64_t>(INT_MAX)) throw ParserSafetyError("XML part too large");
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) throw ParserSafetyError("package part cannot be opened");
  ZipMemberStream member(file, entry.name, entry.stat.size);
  std::string bytes(entry.stat.size, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const std::size_t got = member.read(bytes.data() + filled, bytes.size() - filled);
    if (got == 0) break;
    filled += got;
  }
  char probe = 0;
  // The stream refuses a member that inflates past what it declared.
  member.read(&probe, 1);
  bytes.resize(filled);
  return bytes;
}

// Called for any document type declaration before its internal subset is read, so no entity
// declaration is ever parsed.
void refuse_document_type(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  *static_cast<bool*>(parser->_private) = true;
  xmlStopParser(parser);
}

DocumentHandle parse_part(const std::string& bytes, const std::string& name) {
  std::unique_ptr<xmlParserCtxt, ParserFreer> parser(xmlNewParserCtxt());
  if (parser == nullptr || parser->sax == nullptr) throw ParserSafetyError("XML parser could not start");
  bool document_type_seen = false;
  parser->_private = &document_type_seen;
  parser->sax->internalSubset = refuse_document_type;
  DocumentHandle document(xmlCtxtReadMemory(parser.get(), bytes.data(), static_cast<int>(bytes.size()),
                                            name.c_str(), nullptr, HARDENED_OPTIONS));
  if (document_type_seen || (document != nullptr && xmlGetIntSubset(document.get()) != nullptr)) {
    throw ParserSafetyError("XML document type declaration refused");
  }
  if (document == nullptr || parser->wellFormed == 0) throw ParserSafetyError("malformed XML in package part");
  return document;
}

std::string node_text(const xmlChar* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

const xmlChar* as_xml(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }

// Walks one part's tree. An element's text is the run of text and CDATA nodes before its first
// child of any other kind (what follows a child's end tag is that child's tail and is not
// examined); namespace declarations are not attributes.
class PartRestorer {
 public:
  PartRestorer(TextRestorer& restorer, std::string_view relative_path, std::size_t entry_number)
      : restorer_(restorer), relative_path_(relative_path), prefix_("part:" + std::to_string(entry_number) + "/") {}

  void restore_element(xmlNode* element) {
    restore_text(element);
    for (xmlAttr* attribute = element->properties; attribute != nullptr; attribute = attribute->next) {
      restore_attribute(element, attribute);
    }
    for (xmlNode* child = element->children; child != nullptr; child = child->next) {
      if (child->type == XML_ELEMENT_NODE) restore_element(child);
    }
  }

  bool changed() const { return changed_; }

 private:
  void restore_text(xmlNode* element) {
    std::vector<xmlNode*> run;
    std::string text;
    for (xmlNode* child = element->children;
         child != nullptr && (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE);
         child = child->next) {
      run.push_back(child);
      text += node_text(child->content);
    }
    if (text.empty()) return;
    const RestoredText restored = restore(text, "text:");
    if (restored.restored == 0) return;
    xmlNode* replacement = xmlNewDocTextLen(element->doc, as_xml(restored.text), static_cast<int>(restored.text.size()));
    if (replacement == nullptr) throw ParserSafetyError("restored XML text could not be placed");
    xmlNode* const after_run = run.back()->next;
    for (xmlNode* node : run) {
      xmlUnlinkNode(node);
      xmlFreeNode(node);
    }
    // Placed once the run is gone: libxml2 merges a text node into a text neighbour.
    if (after_run != nullptr) {
      xmlAddPrevSibling(after_run, replacement);
    } else {
      xmlAddChild(element, replacement);
    }
    changed_ = true;
  }

  void restore_attribute(xmlNode* element, xmlAttr* attribute) {
    xmlChar* raw = xmlNodeGetContent(reinterpret_cast<xmlNode*>(attribute));
    const std::string value = node_text(raw);
    xmlFree(raw);
    const RestoredText restored = restore(value, "attribute:");
    if (restored.restored == 0) return;
    // The value is stored as text, so "&" and "<" in it are escaped on output, never parsed.
    if (xmlSetNsProp(element, attribute->ns, attribute->name, as_xml(restored.text)) == nullptr) {
      throw ParserSafetyError("restored XML attribute could not be placed");
    }
    changed_ = true;
  }

  RestoredText restore(const std::string& text, std::string_view kind) {
    ++counter_;
    return restorer_.restore_text(text, relative_path_, prefix_ + std::string(kind) + std::to_string(counter_));
  }

  TextRestorer& restorer_;
  std::string_view relative_path_;
  std::string prefix_;
  std::size_t counter_ = 0;  // texts and attribute values of this part so far
  bool changed_ = false;
};

// The part written back as UTF-8 with an XML declaration; nullopt when nothing in it was restored.
std::optional<std::string> restored_part(const std::string& bytes, const Entry& entry, std::size_t entry_number,
                                         std::string_view relative_path, TextRestorer& restorer) {
  DocumentHandle document = parse_part(bytes, entry.name);
  PartRestorer part(restorer, relative_path, entry_number);
  if (xmlNode* root = xmlDocGetRootElement(document.get())) part.restore_element(root);
  if (!part.changed()) return std::nullopt;
  xmlChar* written = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(document.get(), &written, &size, "UTF-8");
  if (written == nullptr) throw ParserSafetyError("restored XML part could not be written");
  std::string text(reinterpret_cast<const char*>(written), static_cast<std::size_t>(size));
  xmlFree(written);
  return text;
}

void copy_entry_metadata(zip_t* input, zip_t* output, zip_uint64_t from, zip_uint64_t to, const zip_stat_t& stat) {
  if ((stat.valid & ZIP_STAT_MTIME) != 0 && zip_file_set_mtime(output, to, stat.mtime, 0) != 0) {
    throw ParserSafetyError("DOCX entry time could not be kept");
  }
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(input, from, 0, &system, &attributes) == 0 &&
      zip_file_set_external_attributes(output, to, 0, system, attributes) != 0) {
    throw ParserSafetyError("DOCX entry attributes could not be kept");
  }
  zip_uint32_t comment_length = 0;
  const char* comment = zip_file_get_comment(input, from, &comment_length, ZIP_FL_ENC_RAW);
  if (comment != nullptr && comment_length > 0 &&
      zip_file_set_comment(output, to, comment, static_cast<zip_uint16_t>(comment_length), 0) != 0) {
    throw ParserSafetyError("DOCX entry comment could not be kept");
  }
}

// The entry's own method where libzip can write it; otherwise libzip's default. A copied entry
// whose method is unchanged keeps its compressed bytes as they are.
void keep_compression(zip_t* output, zip_uint64_t index, const zip_stat_t& stat) {
  if ((stat.valid & ZIP_STAT_COMP_METHOD) == 0) return;
  const auto method = static_cast<zip_int32_t>(stat.comp_method);
  if (zip_compression_method_supported(method, 1) == 0) return;
  if (zip_set_file_compression(output, index, method, 0) != 0) {
    throw ParserSafetyError("DOCX entry compression could not be kept");
  }
}

}  // namespace

void restore_docx(const fs::path& input, const fs::path& output, std::string_view relative_path,
                  TextRestorer& restorer) {
  int error = 0;
  ZipHandle in(zip_open(input.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (in == nullptr) throw ParserSafetyError("not a readable ZIP archive");
  const std::vector<Entry> entries = checked_entries(in.get());

  ZipHandle out(zip_open(output.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (out == nullptr) throw ParserSafetyError("restored DOCX could not be created");
  // Rewritten parts stay alive until the archive is closed, which is when libzip reads them.
  std::list<std::string> rewritten;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    const auto index = static_cast<zip_uint64_t>(i);
    std::optional<std::string> part;
    if (is_xml_part(entry.name)) part = restored_part(read_member(in.get(), index, entry), entry, i + 1, relative_path, restorer);
    zip_source_t* source = nullptr;
    if (part) {
      rewritten.push_back(std::move(*part));
      source = zip_source_buffer(out.get(), rewritten.back().data(), rewritten.back().size(), 0);
    } else {
      // The whole entry as stored: libzip copies its compressed bytes without inflating them.
      source = zip_source_zip(out.get(), in.get(), index, 0, 0, -1);
    }
    if (source == nullptr) throw ParserSafetyError("DOCX entry could not be copied");
    const zip_int64_t added = zip_file_add(out.get(), entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (added < 0) {
      zip_source_free(source);
      throw ParserSafetyError("DOCX entry could not be copied");
    }
    keep_compression(out.get(), static_cast<zip_uint64_t>(added), entry.stat);
    copy_entry_metadata(in.get(), out.get(), index, static_cast<zip_uint64_t>(added), entry.stat);
  }
  int comment_length = 0;
  if (const char* comment = zip_get_archive_comment(in.get(), &comment_length, ZIP_FL_ENC_RAW);
      comment != nullptr && comment_length > 0 &&
      zip_set_archive_comment(out.get(), comment, static_cast<zip_uint16_t>(comment_length)) != 0) {
    throw ParserSafetyError("DOCX archive comment could not be kept");
  }
  if (zip_close(out.get()) != 0) throw ParserSafetyError("restored DOCX could not be written");
  static_cast<void>(out.release());
}

}  // namespace larkspan
