/*
 * Gives tests temporary folders, scoped environment settings, plain file access, ZIP and workbook
 * fixtures, and a way to run a check without root. Workbook content flows from WorkbookParts
 * through workbook_members, which yields pairs of part name and XML, into write_zip or zip_bytes.
 * TemporaryFolder and ScopedEnvironment undo their effect in their destructors, so a test must
 * keep the object alive for as long as it relies on the folder or the variable. File and archive
 * failures surface as exceptions, while run_unprivileged reports its own failures as -1.
 */
#include "support/test_support.hpp"

#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <stdexcept>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "larkspan/spreadsheet/cell_text.hpp"
#include "larkspan/spreadsheet/workbook_reader.hpp"

namespace larkspan::testing {
namespace fs = std::filesystem;

TemporaryFolder::TemporaryFolder() {
  // mkdtemp replaces the X characters in place, so it needs a writable string; afterwards the
  // pattern holds the real folder name.
  std::string pattern = (fs::temp_directory_path() / "larkspan-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code error;
  // The owner's rights are added to an entry before increment steps into it, so a folder that a
  // test has locked can still be entered and emptied. The error_code overloads keep the destructor
  // from throwing.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Symlinks are skipped because fs::permissions follows them and would change a target that may
    // lie outside this folder.
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
  fs::remove_all(path_, error);
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The old value is copied because the setenv below may invalidate the pointer from getenv. If
  // the variable was not set, previous_ stays empty and the destructor unsets it again.
  if (const char* current = std::getenv(name_.c_str())) previous_ = current;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void write_file(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failed open is caught here too, since the stream is then already in a failed state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

int run_unprivileged(const std::function<int()>& check) {
  // The child can only answer through its exit status, so the check should return 0 to 254. The
  // value 255 is reserved for a failed privilege drop or an exception, and a larger result loses
  // its high bits: 256 would arrive as 0.
  if (::geteuid() != 0) return check();
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
    int result = 255;
    // An exception must not leave the child, or it would carry on as a second copy of the test
    // program. _exit also skips the exit handlers and buffered output inherited from the parent.
    try {
      result = check();
    } catch (...) {
    }
    ::_exit(result);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

fs::path corpus_path() { return fs::path(LARKSPAN_TEST_CORPUS_DIR); }

}  // namespace larkspan::testing

namespace larkspan::testing {

void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("cannot create test archive");
  for (const auto& [name, content] : members) {
    // libzip takes over this copy (last argument 1) and releases it with free, hence malloc. The
    // extra byte keeps the request above zero for an empty member.
    char* copy = static_cast<char*>(std::malloc(content.size() + 1));
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* source = zip_source_buffer(archive, copy, content.size(), 1);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_discard(archive);
      throw std::runtime_error("cannot add test archive member " + name);
    }
  }
  // libzip writes the archive only at this point, so disk errors may first show up here.
  if (zip_close(archive) != 0) throw std::runtime_error("cannot write test archive");
}

std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& members) {
  TemporaryFolder folder;
  write_zip(folder.path() / "archive.zip", members);
  return read_file(folder.path() / "archive.zip");
}

std::size_t patch_declared_size(std::string& archive, std::string_view member_prefix, std::uint32_t size) {
  // Offsets of the uncompressed size and of the name in a central directory record and in a
  // local header; the name's length is the two bytes four before the name.
  const auto patch = [&](std::string_view signature, std::size_t size_offset, std::size_t name_offset) {
    std::size_t patched = 0;
    for (std::size_t at = archive.find(signature); at != std::string::npos; at = archive.find(signature, at + 4)) {
      const std::size_t name_length = static_cast<unsigned char>(archive[at + name_offset - 4]) |
                                      static_cast<unsigned char>(archive[at + name_offset - 3]) << 8;
      if (!archive.substr(at + name_offset, name_length).starts_with(member_prefix)) continue;
      // ZIP fields are little-endian: a size of 0x01020304 is written as the bytes 04 03 02 01.
      for (int i = 0; i < 4; ++i) archive[at + size_offset + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
      ++patched;
    }
    return patched;
  };
  return patch(std::string_view("PK\x01\x02", 4), 24, 46) + patch(std::string_view("PK\x03\x04", 4), 22, 30);
}

std::vector<std::vector<std::string>> rendered_rows(const WorkbookReader& reader, std::size_t sheet) {
  std::vector<std::vector<std::string>> rows;
  std::vector<CellValue> cells;
  const auto sheet_rows = reader.rows(sheet);
  // The same cells vector is passed to every call of next, so the text of a row is taken out
  // before the following call.
  while (sheet_rows->next(cells)) {
    std::vector<std::string> row;
    for (const CellValue& cell : cells) row.push_back(safe_cell_text(cell));
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::pair<std::string, std::string>> workbook_members(const WorkbookParts& parts) {
  const std::string main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::string sheets;
  std::string relationships;
  std::vector<std::pair<std::string, std::string>> members;
  members.emplace_back("[Content_Types].xml",
                       "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>");
  members.emplace_back("_rels/.rels",
                       "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" Type=\"" + rel_ns + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  // One number ties the three places together: index 0 gives Sheet1, rId1 and
  // worksheets/sheet1.xml. If they drift apart, a sheet name leads to another sheet's data.
  for (std::size_t i = 0; i < parts.sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    // sheet_states may be shorter than sheets; a missing or empty entry leaves the attribute out.
    const std::string state = i < parts.sheet_states.size() && !parts.sheet_states[i].empty()
                                  ? " state=\"" + parts.sheet_states[i] + "\""
                                  : "";
    sheets += "<sheet name=\"Sheet" + n + "\" sheetId=\"" + n + "\"" + state + " r:id=\"rId" + n + "\"/>";
    relationships += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel_ns + "/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    members.emplace_back("xl/worksheets/sheet" + n + ".xml",
                         "<?xml version=\"1.0\"?><worksheet xmlns=\"" + main_ns + "\"><sheetData>" + parts.sheets[i] +
                             "</sheetData></worksheet>");
  }
  relationships += "<Relationship Id=\"rIdS\" Type=\"" + rel_ns + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
  // This target is absolute, while the others are relative to xl/, so a reader of these workbooks
  // has to resolve both forms.
  relationships += "<Relationship Id=\"rIdY\" Type=\"" + rel_ns + "/styles\" Target=\"/xl/styles.xml\"/>";
  members.emplace_back("xl/workbook.xml", "<?xml version=\"1.0\"?><workbook xmlns=\"" + main_ns + "\" xmlns:r=\"" + rel_ns +
                                              "\">" + parts.workbook_properties + "<sheets>" + sheets +
                                              "</sheets></workbook>");
  members.emplace_back("xl/_rels/workbook.xml.rels",
                       "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
                           relationships + "</Relationships>");
  members.emplace_back("xl/sharedStrings.xml",
                       "<?xml version=\"1.0\"?><sst xmlns=\"" + main_ns + "\">" + parts.shared_strings + "</sst>");
  members.emplace_back("xl/styles.xml", "<?xml version=\"1.0\"?><styleSheet xmlns=\"" + main_ns + "\">" + parts.styles +
                                            "</styleSheet>");
  // Nothing is merged here: an extra member that repeats a name from above makes write_zip throw,
  // as libzip refuses a second entry of the same name.
  for (const auto& member : parts.extra) members.push_back(member);
  return members;
}

}  // namespace larkspan::testing
