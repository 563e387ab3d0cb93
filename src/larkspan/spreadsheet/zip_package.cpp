/*
 * Vets a ZIP-based package through libzip before handing out its members, and computes the part
 * names that relationships use. The ZipPackage constructor walks the archive's listing once and
 * throws at the first entry it refuses, so a constructed object holds a name and a declared size
 * for every entry, at that entry's archive index. open() turns a name into this index and passes
 * the size to a ZipMemberStream, which holds the inflated bytes to it. The path functions at the
 * end work on strings alone and do not check that a part exists.
 */
#include "larkspan/spreadsheet/zip_package.hpp"

#include <zip.h>

#include <algorithm>
#include <fstream>

#include "larkspan/base/errors.hpp"
#include "larkspan/base/settings.hpp"

namespace larkspan {
namespace fs = std::filesystem;
namespace {

// The stream name an encrypted OpenXML package carries inside its OLE container, in UTF-16LE.
constexpr std::string_view ENCRYPTED_PACKAGE_NAME{"E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0", 32};

// A file that cannot be opened or is shorter than the signature fails the read and gives false,
// not an error.
bool starts_with_ole_signature(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(OLE_SIGNATURE.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return in && head == OLE_SIGNATURE;
}

// Searches the raw bytes without parsing the container's directory, in 64 KiB chunks so that
// memory stays bounded.
bool names_encrypted_package(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string carry;
  std::string chunk(1 << 16, '\0');
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    carry.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    if (carry.find(ENCRYPTED_PACKAGE_NAME) != std::string::npos) return true;
    // The last 32 bytes stay so that a name split across chunks is still found: if 10 of its bytes
    // end one chunk, the next append supplies the other 22.
    if (carry.size() > ENCRYPTED_PACKAGE_NAME.size()) carry.erase(0, carry.size() - ENCRYPTED_PACKAGE_NAME.size());
  }
  return false;
}

}  // namespace

bool is_encrypted_ole_package(const fs::path& path) {
  return starts_with_ole_signature(path) && names_encrypted_package(path);
}

bool is_unsafe_member_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return true;
  std::size_t start = 0;
  // Only a whole segment counts: "a/../b" is refused, "a..b/c" is not. After the last segment
  // `start` becomes size + 1, which ends the loop.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

namespace {

// Drops empty and "." segments and applies ".." to the segment before it; empty when a ".."
// has nothing left to climb out of.
std::string normalize_part_path(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (kept.empty()) return "";
      kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string joined;
  for (std::string_view segment : kept) {
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  return joined;
}

}  // namespace

ZipMemberStream::ZipMemberStream(zip_file* file, std::string name, std::uint64_t declared_size)
    : file_(file), name_(std::move(name)), declared_size_(declared_size) {}

// The stream owns the handle it was given; copying is deleted so that it is closed once.
ZipMemberStream::~ZipMemberStream() { zip_fclose(file_); }

std::size_t ZipMemberStream::read(char* buffer, std::size_t size) {
  const zip_int64_t got = zip_fread(file_, buffer, size);
  if (got < 0) throw ParserSafetyError("archive member is corrupt");
  delivered_ += static_cast<std::uint64_t>(got);
  // The bytes are already in `buffer` when this throws, so the caller must discard that block.
  // Reaching exactly the declared size is allowed.
  if (delivered_ > declared_size_) throw ParserSafetyError("archive member expands past its declared size");
  return static_cast<std::size_t>(got);
}

ZipPackage::ZipPackage(const fs::path& path) {
  // Tested before libzip opens the file, so that an encrypted workbook gets its own error and not
  // the one for an unreadable archive.
  if (starts_with_ole_signature(path)) {
    if (is_encrypted_ole_package(path)) throw EncryptedContainerError("workbook is encrypted");
    throw ParserSafetyError("an OLE container is not an OpenXML package");
  }
  int error = 0;
  archive_ = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive_ == nullptr) throw ParserSafetyError("not a readable ZIP archive");
  try {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    std::uint64_t expanded = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t stat;
      zip_stat_init(&stat);
      if (zip_stat_index(archive_, static_cast<zip_uint64_t>(i), 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0 ||
          (stat.valid & ZIP_STAT_SIZE) == 0) {
        throw ParserSafetyError("archive member cannot be listed");
      }
      if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
        throw EncryptedContainerError("archive member is encrypted");
      }
      const std::string name(stat.name);
      if (is_unsafe_member_name(name)) throw ParserSafetyError("unsafe archive member path");
      expanded += stat.size;
      // Testing the single size too catches a sum that wrapped: with 10 bytes so far, a declared
      // size of 2^64 - 5 would leave `expanded` at 5.
      if (stat.size > MAX_ARCHIVE_EXPANDED_BYTES || expanded > MAX_ARCHIVE_EXPANDED_BYTES) {
        throw ParserSafetyError("archive exceeds expanded-size limit");
      }
      names_.push_back(name);
      sizes_.push_back(stat.size);
    }
  } catch (...) {
    // The destructor does not run when the constructor throws, so the archive has to be released
    // here.
    zip_discard(archive_);
    throw;
  }
}

ZipPackage::~ZipPackage() { zip_discard(archive_); }

bool ZipPackage::contains(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::unique_ptr<ZipMemberStream> ZipPackage::open(std::string_view name) const {
  // Among duplicate names the first entry wins. Its position doubles as the archive index because
  // the constructor adds one name per entry, in order.
  const auto found = std::find(names_.begin(), names_.end(), name);
  if (found == names_.end()) throw ParserSafetyError("package part is missing");
  const auto index = static_cast<zip_uint64_t>(found - names_.begin());
  zip_file* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) throw ParserSafetyError("package part cannot be opened");
  return std::make_unique<ZipMemberStream>(file, *found, sizes_[index]);
}

std::string resolve_part_target(std::string_view source_part, std::string_view target) {
  if (target.empty()) return "";
  std::string joined;
  if (target.front() == '/') {
    joined = target;
  } else {
    // The folder keeps its slash: "xl/worksheets/sheet1.xml" with "../media/a.png" joins to
    // "xl/worksheets/../media/a.png", which normalizes to "xl/media/a.png".
    const std::size_t slash = source_part.rfind('/');
    joined = slash == std::string_view::npos ? std::string() : std::string(source_part.substr(0, slash + 1));
    joined += target;
  }
  // Must precede normalizing, which splits at "/" only; otherwise a ".." between backslashes would
  // not be applied.
  std::replace(joined.begin(), joined.end(), '\\', '/');
  return normalize_part_path(joined);
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels"; an empty part gives "_rels/.rels", the
// relationships of the package itself.
std::string relationship_part_of(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash + 1)) + "_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

}  // namespace larkspan
