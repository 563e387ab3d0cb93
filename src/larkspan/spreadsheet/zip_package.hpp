// An OpenXML package (a ZIP archive) opened read-only, with every member name and the declared
// expansion checked before any member is inflated, and members read as bounded streams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct zip;
struct zip_file;

namespace larkspan {

// Bytes at the start of an OLE compound file, the container of encrypted OpenXML packages and of
// legacy workbooks.
inline constexpr std::string_view OLE_SIGNATURE = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// Whether the file is an OLE container holding an encrypted OpenXML package.
bool is_encrypted_ole_package(const std::filesystem::path& path);

// A member name that could land outside the folder it is extracted to: empty, absolute, holding a
// backslash or a ".." segment.
bool is_unsafe_member_name(std::string_view name);

// One member opened for reading. Never yields more bytes than the archive declared for it.
class ZipMemberStream {
 public:
  ZipMemberStream(zip_file* file, std::string name, std::uint64_t declared_size);
  ZipMemberStream(const ZipMemberStream&) = delete;
  ZipMemberStream& operator=(const ZipMemberStream&) = delete;
  ~ZipMemberStream();

  // Up to `size` bytes into `buffer`; 0 at the end. Throws ParserSafetyError when the member is
  // corrupt or inflates past its declared size.
  std::size_t read(char* buffer, std::size_t size);
  const std::string& name() const { return name_; }

 private:
  zip_file* file_;
  std::string name_;
  std::uint64_t declared_size_;
  std::uint64_t delivered_ = 0;
};

class ZipPackage {
 public:
  // Opens the archive and checks it. Throws EncryptedContainerError for an encrypted package (an
  // OLE container holding one, or encrypted members), ParserSafetyError for anything that is not a
  // readable ZIP archive, a member name that is empty, absolute, holds a backslash or a ".."
  // segment, a member of unknown size, or declared sizes adding up to more than
  // MAX_ARCHIVE_EXPANDED_BYTES.
  explicit ZipPackage(const std::filesystem::path& path);
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;
  ~ZipPackage();

  // Member names in archive order, exactly as stored.
  const std::vector<std::string>& member_names() const { return names_; }
  bool contains(std::string_view name) const;
  // Throws ParserSafetyError when the member is missing or cannot be opened. The stream borrows
  // the package, which must outlive it.
  std::unique_ptr<ZipMemberStream> open(std::string_view name) const;

 private:
  zip* archive_ = nullptr;
  std::vector<std::string> names_;
  std::vector<std::uint64_t> sizes_;  // declared uncompressed sizes, parallel to names_
};

// The part a relationship target names, relative to the part that holds the relationship ("/"
// at the start means the package root); empty when it climbs out of the package.
std::string resolve_part_target(std::string_view source_part, std::string_view target);

// "<folder>/_rels/<file>.rels" for a part "<folder>/<file>".
std::string relationship_part_of(std::string_view part);

}  // namespace larkspan
