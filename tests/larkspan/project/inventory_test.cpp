/*
 * Exercises the path from source paths to inventory items, and the rule that keeps the output
 * folder apart from the sources. Enumeration turns the given sources into an ordered list without
 * duplicates; the inventory then gives each entry a kind, hash, size and id, or a reason for
 * refusing it, and the unchanged check later compares an item with what is on disk. The tests
 * build real trees in temporary folders, links, a pipe and locked entries included. Permission
 * cases run in an unprivileged child, because root is not held back by mode bits.
 */
#include "larkspan/project/inventory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "larkspan/project/trace_factory.hpp"
#include "larkspan/base/errors.hpp"
#include "larkspan/base/file_io.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;
using testing::write_file;

// A transparent id maker passed to build_inventory, so a test can read back which hash and which
// path were handed over. An empty hash is allowed and gives "DISCOVERY-:" followed by the path.
std::string fake_id(std::string_view hash, std::string_view hint) {
  return "DISCOVERY-" + std::string(hash.substr(0, 6)) + ":" + std::string(hint);
}

// The relative path is computed on the text alone, so links are not resolved and show under the
// name they were listed by. The order of the input is kept.
std::vector<std::string> names_under(const std::vector<fs::path>& paths, const fs::path& root) {
  std::vector<std::string> names;
  for (const fs::path& path : paths) names.push_back(path.lexically_relative(root).string());
  return names;
}

std::string dicom_bytes(std::size_t size) {
  // The buffer is made at least 132 bytes long so that the marker at offset 128 can be written,
  // then cut to the requested size. With size 131 the marker loses its last letter.
  std::string bytes(std::max<std::size_t>(size, 132), '\0');
  bytes.replace(128, 4, "DICM");
  bytes.resize(size);
  return bytes;
}

TEST(Enumeration, WalksFoldersInComponentOrderAndDeduplicates) {
  TemporaryFolder tmp;
  const fs::path root = tmp.path() / "src";
  write_file(root / "a" / "z.txt", "1");
  write_file(root / "a b.txt", "2");
  write_file(root / ".hidden.md", "3");
  write_file(root / "病历" / "张三 记录.txt", "4");
  fs::create_directories(root / "empty");
  // The file named first keeps its place at the front and is not repeated when the walk of root
  // meets it again; the same goes for the last argument, already found by the walk. The empty
  // folder adds nothing.
  const std::vector<fs::path> files = enumerate_source_files({root / "a" / "z.txt", root, root / "a b.txt"});
  EXPECT_EQ(names_under(files, root),
            (std::vector<std::string>{"a/z.txt", ".hidden.md", "a b.txt", "病历/张三 记录.txt"}));
}

TEST(Enumeration, SymbolicLinksAreListedNeverFollowed) {
  TemporaryFolder tmp;
  const fs::path root = tmp.path() / "src";
  write_file(tmp.path() / "outside" / "secret.txt", "x");
  write_file(root / "real.txt", "x");
  // The linked folder is listed as one entry under its own name, and the file behind it does not
  // appear.
  fs::create_directory_symlink(tmp.path() / "outside", root / "linked-folder");
  fs::create_symlink(root / "real.txt", root / "zz-link-to-real.txt");
  fs::create_symlink(tmp.path() / "nowhere", root / "dangling.txt");
  const std::vector<fs::path> files = enumerate_source_files({root});
  // The link to real.txt collapses into real.txt, which comes first.
  EXPECT_EQ(names_under(files, root), (std::vector<std::string>{"dangling.txt", "linked-folder", "real.txt"}));

  const fs::path top_link = tmp.path() / "top-link.txt";
  fs::create_symlink(root / "real.txt", top_link);
  // A link named directly as a source is kept each time it is named, while a regular file named
  // twice collapses into one entry.
  EXPECT_EQ(enumerate_source_files({top_link, top_link}).size(), 2u);
  EXPECT_EQ(enumerate_source_files({root / "real.txt", root / "real.txt"}).size(), 1u);
}

TEST(Enumeration, MissingSourcesAndDanglingTopLevelLinksFail) {
  TemporaryFolder tmp;
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  try {
    enumerate_source_files({tmp.path() / "missing.txt"});
    FAIL();
  } catch (const PathPolicyError& error) {
    EXPECT_EQ(std::string(error.what()), "source does not exist: " + (tmp.path() / "missing.txt").string());
  }
  // A dangling link is listed when a folder walk finds it, but is an error when the caller names
  // it as a source.
  EXPECT_THROW(enumerate_source_files({tmp.path() / "dangling"}), PathPolicyError);
}

// Lets the unprivileged child reach the test's folder.
void open_to_others(const fs::path& folder) {
  // The folder is opened first and separately, since the iterator yields its contents and not the
  // folder itself. Call this after the files are written and before a test locks any of them: it
  // replaces every mode below the folder.
  fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders keep the execute bit for others because entering them needs it; files lose it.
    fs::permissions(entry.path(), entry.is_directory() ? fs::perms::all : fs::perms::all & ~fs::perms::others_exec,
                    fs::perm_options::replace);
  }
}

TEST(Inventory, FillsItemsPerKindOfEntry) {
  TemporaryFolder tmp;
  const fs::path root = tmp.path() / "src";
  write_file(root / ".DS_Store", "junk");
  write_file(root / "._note.txt", "junk");
  write_file(root / "Thumbs.db", "junk");
  write_file(root / "thumbs.db", "junk");
  write_file(root / "REPORT.PDF", "%PDF");
  write_file(root / "archive.tar.gz", "gz");
  write_file(root / "scan", dicom_bytes(200));
  write_file(root / "short-scan", dicom_bytes(131));
  write_file(root / "scan.txt", dicom_bytes(200));
  write_file(root / "DicomDir", "not sniffed");
  write_file(root / ".profile", "no suffix");
  write_file(root / "notes.", "no suffix");
  // Sorts after REPORT.PDF, so the link is the duplicate that is dropped. The test below shows the
  // opposite order.
  fs::create_symlink(root / "REPORT.PDF", root / "zlink.pdf");

  const std::vector<InventoryItem> items = build_inventory({root}, fake_id);
  std::map<std::string, InventoryItem> by_name;
  // Keyed by bare file name, which works because the names here are unique; emplace would silently
  // drop a second item of the same name.
  for (const InventoryItem& item : items) by_name.emplace(item.source_path.filename().string(), item);
  ASSERT_EQ(by_name.size(), 12u);  // the link collapses into REPORT.PDF

  // System files stay in the list but are not hashed or measured: their size is 0 although 4 bytes
  // were written. The name match is case-sensitive, so thumbs.db counts as an ordinary unsupported
  // file.
  for (const char* ignored : {".DS_Store", "._note.txt", "Thumbs.db"}) {
    const InventoryItem& item = by_name.at(ignored);
    EXPECT_TRUE(item.ignored) << ignored;
    EXPECT_EQ(item.source_file_id, "IGNORED-SYSTEM");
    EXPECT_EQ(item.source_hash, "");
    EXPECT_EQ(item.size_bytes, 0u);
  }
  EXPECT_FALSE(by_name.at("thumbs.db").ignored);
  EXPECT_EQ(by_name.at("thumbs.db").kind, FileKind::UNSUPPORTED);
  EXPECT_EQ(by_name.at("thumbs.db").extension, ".db");

  const InventoryItem& pdf = by_name.at("REPORT.PDF");
  EXPECT_EQ(pdf.kind, FileKind::PDF);
  EXPECT_EQ(pdf.extension, ".pdf");
  EXPECT_EQ(pdf.size_bytes, 4u);
  EXPECT_EQ(pdf.source_hash, sha256_bytes("%PDF"));
  // The id is made from the content hash and the canonical path, so a temporary folder reached
  // through a link gives the resolved path here.
  EXPECT_EQ(pdf.source_file_id, fake_id(pdf.source_hash, fs::weakly_canonical(root / "REPORT.PDF").string()));

  // Just the last suffix counts, lower-cased.
  EXPECT_EQ(by_name.at("archive.tar.gz").extension, ".gz");
  EXPECT_EQ(by_name.at("archive.tar.gz").kind, FileKind::UNSUPPORTED);
  // Content is looked at when there is no suffix: 200 bytes hold the whole marker, 131 cut it
  // short. A known suffix wins over the content, so scan.txt is text in spite of its marker, and
  // DicomDir is recognised by name in any case, with no marker inside.
  EXPECT_EQ(by_name.at("scan").kind, FileKind::DICOM);
  EXPECT_EQ(by_name.at("short-scan").kind, FileKind::UNSUPPORTED);
  EXPECT_EQ(by_name.at("scan.txt").kind, FileKind::TEXT);
  EXPECT_EQ(by_name.at("DicomDir").kind, FileKind::DICOM);
  // A leading dot alone does not start a suffix, and a trailing dot leaves an empty one.
  EXPECT_EQ(by_name.at(".profile").extension, "");
  EXPECT_EQ(by_name.at("notes.").extension, "");
}

TEST(Inventory, LinkFirstIsReportedAsUnsafe) {
  TemporaryFolder tmp;
  write_file(tmp.path() / "data" / "b.txt", "x");
  fs::create_symlink(tmp.path() / "data" / "b.txt", tmp.path() / "data" / "a.txt");
  const std::vector<InventoryItem> items = build_inventory({tmp.path() / "data"}, fake_id);
  // a.txt sorts before b.txt, so the link takes the place and its target is dropped as the
  // duplicate. The one remaining item is the link, which fails the unchanged check although
  // nothing was modified.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].is_symlink);
  EXPECT_EQ(items[0].source_file_id, "UNSAFE-SYMLINK");
  EXPECT_EQ(items[0].kind, FileKind::UNSUPPORTED);
  EXPECT_FALSE(verify_source_unchanged(items[0]));
}

TEST(Inventory, UsesTheProjectTraceFactory) {
  TemporaryFolder tmp;
  write_file(tmp.path() / "张三 病历.txt", "患者姓名：张三");
  ProjectKey key;
  // Any fixed key will do: the same factory computes the expected id below, from the hash and the
  // canonical path.
  key.fill(4);
  const TraceFactory factory(key);
  const std::vector<InventoryItem> items = build_inventory({tmp.path() / "张三 病历.txt"}, factory);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].source_file_id,
            factory.source_file_id(items[0].source_hash, fs::weakly_canonical(tmp.path() / "张三 病历.txt").string()));
}

// What cannot be read is listed by name and excluded with its reason; everything else is still
// inventoried, so one bad entry never stops a run.
TEST(Inventory, UnreadableAndSpecialEntriesAreRefusedByNameAndTheRestGoesOn) {
  TemporaryFolder tmp;
  const fs::path root = tmp.path() / "src";
  write_file(root / "ok.txt", "x");
  write_file(root / "locked.txt", "x");
  write_file(root / "closed" / "inside.txt", "x");
  // Opening a pipe for reading can block until a writer appears, so this entry has to be refused
  // by its type before anything reads it.
  ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0600), 0);
  // Opening up has to come before the two locks below, which it would otherwise undo.
  open_to_others(tmp.path());
  fs::permissions(root / "locked.txt", fs::perms::none);
  fs::permissions(root / "closed", fs::perms::none);
  // The returned number names the check that failed, and 0 means none did.
  const int outcome = testing::run_unprivileged([&] {
    const std::vector<InventoryItem> items = build_inventory({root}, fake_id);
    std::map<std::string, const InventoryItem*> by_name;
    for (const InventoryItem& item : items) by_name.emplace(item.source_path.filename().string(), &item);
    // Four names: the closed folder stands for itself, and inside.txt cannot be seen.
    if (by_name.size() != 4) return 1;
    if (by_name.at("ok.txt")->refusal || by_name.at("ok.txt")->kind != FileKind::TEXT) return 2;
    const std::vector<std::pair<std::string, IssueCode>> refused = {{"locked.txt", IssueCode::SOURCE_UNREADABLE},
                                                                     {"closed", IssueCode::SOURCE_UNREADABLE},
                                                                     {"pipe.txt", IssueCode::SOURCE_NOT_A_REGULAR_FILE}};
    for (const auto& [name, reason] : refused) {
      const InventoryItem& item = *by_name.at(name);
      if (item.refusal != reason || item.kind != FileKind::UNSUPPORTED || !item.source_hash.empty()) return 3;
      // Without readable content the hash part of the id is empty, and the path alone tells such
      // entries apart.
      if (item.source_file_id != fake_id("", fs::weakly_canonical(item.source_path).string())) return 4;
    }
    return 0;
  });
  // The folder has to be readable again before its contents can be removed. locked.txt needs no
  // such step, as deleting a file depends on the rights of its folder.
  fs::permissions(root / "closed", fs::perms::owner_all);
  EXPECT_EQ(outcome, 0);
}

TEST(Inventory, FileNamesThatAreNotUtf8AreInventoried) {
  TemporaryFolder tmp;
  // The bytes ff and fe cannot occur in UTF-8. The space after them also ends the hex escape.
  const fs::path odd = tmp.path() / std::string("bad\xff\xfe name.TXT");
  write_file(odd, "x");
  const std::vector<InventoryItem> items = build_inventory({tmp.path()}, fake_id);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].extension, ".txt");
  EXPECT_EQ(items[0].kind, FileKind::TEXT);
}

TEST(Inventory, CorpusDicomWithoutExtensionIsSniffed) {
  const fs::path corpus = testing::corpus_path() / "dicom_pydicom_testfiles";
  if (!fs::exists(corpus)) GTEST_SKIP() << "corpus not present";
  fs::path sample;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    // The sample must carry the marker itself, since the copy below has no suffix and can be
    // recognised by content alone.
    if (entry.is_regular_file() && file_suffix(entry.path()) == ".dcm" && looks_like_dicom(entry.path())) {
      sample = entry.path();
      break;
    }
  }
  ASSERT_FALSE(sample.empty());
  TemporaryFolder tmp;
  fs::copy_file(sample, tmp.path() / "IMAGE0001");
  EXPECT_EQ(detect_file_kind(tmp.path() / "IMAGE0001"), FileKind::DICOM);
}

TEST(UnchangedCheck, DetectsModificationAndRemoval) {
  TemporaryFolder tmp;
  write_file(tmp.path() / "a.txt", "before");
  std::vector<InventoryItem> items = build_inventory({tmp.path() / "a.txt"}, fake_id);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(verify_source_unchanged(items[0]));
  // Both texts are 6 bytes long, so a comparison of sizes would miss the change.
  write_file(tmp.path() / "a.txt", "after!");
  EXPECT_FALSE(verify_source_unchanged(items[0]));
  fs::remove(tmp.path() / "a.txt");
  // A missing file counts as changed and is reported by the result, not by an exception.
  EXPECT_FALSE(verify_source_unchanged(items[0]));
}

TEST(OutputRule, RejectsOverlapsNamingTheSourceAsTyped) {
  TemporaryFolder tmp;
  const fs::path sources = tmp.path() / "sources";
  write_file(sources / "a.txt", "x");
  const std::vector<std::pair<fs::path, fs::path>> overlaps = {
      {sources, sources / "out"},                    // output inside the source
      {sources / "a.txt", sources / "a.txt" / ".."}, // output equal to the source's folder
      {sources, sources},                            // output equal to the source
  };
  // Each message must quote the source as the caller wrote it, even where the overlap shows only
  // after ".." is resolved.
  for (const auto& [source, output] : overlaps) {
    try {
      validate_source_output_paths({source}, output);
      ADD_FAILURE() << source << " / " << output;
    } catch (const PathPolicyError& error) {
      EXPECT_EQ(std::string(error.what()),
                "source and output paths overlap: " + source.string() + ". Choose a separate output location.");
    }
  }
  // A refused output leaves none of the folders it created in the source tree.
  EXPECT_FALSE(fs::exists(sources / "out"));
  // Two missing levels are asked for, and the upper one must be gone as well after the refusal.
  EXPECT_THROW(validate_source_output_paths({sources}, sources / "deeper" / "still"), PathPolicyError);
  EXPECT_FALSE(fs::exists(sources / "deeper"));
  write_file(tmp.path() / "out" / "inner" / "b.txt", "x");
  // The overlap counts in the other direction too: here the output contains the source. Folders
  // that existed before the call are left alone.
  EXPECT_THROW(validate_source_output_paths({tmp.path() / "out" / "inner"}, tmp.path() / "out"), PathPolicyError);
  EXPECT_TRUE(fs::exists(tmp.path() / "out" / "inner" / "b.txt"));
  EXPECT_NO_THROW(validate_source_output_paths({sources}, tmp.path() / "new" / "out"));
  // Accepting an output location also creates it, missing parents included.
  EXPECT_TRUE(fs::is_directory(tmp.path() / "new" / "out"));
}

TEST(OutputRule, FileAtOutputMissingSourceAndUnwritableOutput) {
  TemporaryFolder tmp;
  write_file(tmp.path() / "src" / "a.txt", "x");
  write_file(tmp.path() / "file-out", "x");
  // A file in the place of the output folder and a missing source surface as filesystem errors,
  // not as policy errors.
  EXPECT_THROW(validate_source_output_paths({tmp.path() / "src"}, tmp.path() / "file-out"), fs::filesystem_error);
  EXPECT_THROW(validate_source_output_paths({tmp.path() / "missing"}, tmp.path() / "out"), fs::filesystem_error);
  fs::create_directory(tmp.path() / "readonly");
  open_to_others(tmp.path());
  // Read and execute without write, set after the tree is opened up, so the child can reach the
  // folder but cannot create anything in it.
  fs::permissions(tmp.path() / "readonly", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                               fs::perms::others_exec);
  const int outcome = testing::run_unprivileged([&] {
    try {
      validate_source_output_paths({tmp.path() / "src"}, tmp.path() / "readonly");
      return 1;
    } catch (const PathPolicyError& error) {
      return std::string(error.what()) == "output directory is not writable" ? 0 : 2;
    }
  });
  EXPECT_EQ(outcome, 0);
}

TEST(PathHelpers, RelativeAndSupported) {
  EXPECT_TRUE(is_relative_to("/a/b/c", "/a/b"));
  EXPECT_TRUE(is_relative_to("/a/b", "/a/b"));
  // The comparison goes by whole path components: "/a/b" is a text prefix of "/a/bc" but not its
  // parent.
  EXPECT_FALSE(is_relative_to("/a/bc", "/a/b"));
  EXPECT_FALSE(is_relative_to("/a", "/a/b"));
  EXPECT_TRUE(supported_extension("x/REPORT.XLSB"));
  // Supported by its name, as it has no suffix.
  EXPECT_TRUE(supported_extension("x/dicomdir"));
  EXPECT_FALSE(supported_extension("x/notes.rtf"));
}

}  // namespace
}  // namespace larkspan
