/*
 * Exercises the encrypted project vault from outside: its saved image, its change log, its scratch
 * files and its recovery packages. The helpers repeat the file formats directly on OpenSSL, zlib,
 * SQLite and Argon2, so a test can forge a file for the vault to read, or open a saved one,
 * without the vault's own code. Most flow is a round trip: record rows, save, then load again or
 * decrypt the bytes and query the database within. Failure tests alter or craft bytes and compare
 * the exact error message, so those texts are part of what is fixed here.
 */
#include "larkspan/project/vault.hpp"

#include <argon2.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "larkspan/base/base64.hpp"
#include "larkspan/base/errors.hpp"
#include "support/test_support.hpp"

namespace larkspan {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::TemporaryFolder;
using testing::write_file;

constexpr const char* PROJECT_ID = "LK-PROJ-ABCDEFGHIJKL";

// Builds a repeatable key by stepping 13 from the seed, with each sum cut to one byte: seed 7
// gives 7, 20, 33 and, at index 31, 410 - 256 = 154. Seeds 7 and 8 differ in every byte, which
// gives the wrong-key tests a key of the right length.
ProjectKey test_key(unsigned char seed = 7) {
  ProjectKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(seed + i * 13);
  return key;
}

// Runs `action` and returns the message of the VaultError it throws ("" when none).

std::string load_error(const fs::path& path, std::string_view project_id = PROJECT_ID,
                       const ProjectKey& key = test_key()) {
  return testing::error_of<VaultError>([&] { EncryptedTraceVault::load(std::string(project_id), key, path); });
}

// AES-256-GCM written independently of the vault: returns ciphertext + tag.
std::string seal(std::span<const unsigned char> key, const std::string& nonce, const std::string& aad,
                 const std::string& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM ciphertext is as long as its plaintext, so the 16 extra bytes hold just the tag. A
  // 100-byte plaintext gives 116 bytes, with the tag starting at offset 100.
  std::string out(plain.size() + 16, '\0');
  int length = 0;
  // No nonce length is set, so OpenSSL reads its GCM default of 12 bytes from the pointer. Callers
  // must pass a nonce of at least that size.
  EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  // A null output pointer marks this input as associated data: it is authenticated but not
  // encrypted. It has to be supplied before the plaintext.
  EVP_EncryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                    static_cast<int>(aad.size()));
  EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // Finalising adds no ciphertext in GCM but completes the tag, so the tag can be fetched only
  // after this call.
  EVP_EncryptFinal_ex(context.get(), nullptr, &length);
  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  return out;
}

// Reverses seal() and returns nullopt when the key, nonce, associated data or bytes do not match
// the tag. The input must hold at least 16 bytes, because the unsigned subtraction that finds the
// plaintext length would wrap on anything shorter.
std::optional<std::string> open_sealed(std::span<const unsigned char> key, const std::string& nonce,
                                       const std::string& aad, const std::string& sealed) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(sealed.size() - 16, '\0');
  std::string tag = sealed.substr(sealed.size() - 16);
  int length = 0;
  EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_DecryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                    static_cast<int>(aad.size()));
  EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                    reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(plain.size()));
  // The expected tag must be set before finalising, since that is the step that compares it.
  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  // By now plain already holds decrypted bytes that nothing has vouched for. Returning nullopt
  // here drops them unless the tag matches.
  if (EVP_DecryptFinal_ex(context.get(), nullptr, &length) != 1) return std::nullopt;
  return plain;
}

// Allocates zlib's worst-case size first, then trims to the length compress2 writes back into
// size. Without the trim, trailing zero bytes would be sealed along with the stream.
std::string zlib_compress(const std::string& plain, int level = 1) {
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()), plain.size(),
            level);
  out.resize(size);
  return out;
}

// Inflates into a fixed buffer of 2^24 bytes (16 MiB), as the stream does not state its plain
// size. A larger result makes uncompress fail and is recorded as a test failure, so keep the
// images opened through this helper below that size.
std::string zlib_inflate(const std::string& compressed) {
  std::string out(std::size_t{1} << 24, '\0');
  uLongf size = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(compressed.data()),
                       compressed.size()),
            Z_OK);
  out.resize(size);
  return out;
}

// Associated data that binds a vault file to its format version and project: 8 magic bytes, 1
// version byte and the identifier, 29 bytes for PROJECT_ID. A file whose version byte is changed,
// or that is opened under another identifier, therefore fails its tag check.
std::string vault_aad(char version, std::string_view project_id = PROJECT_ID) {
  return std::string("LRKVAULT") + version + std::string(project_id);
}

// Forges a correctly sealed vault: magic at 0, version at 8, nonce at 9, ciphertext and tag from
// 21. The payload goes in as given, so callers compress it themselves for version 2 and pass it
// raw for version 1. Because the seal is valid, errors from such a file come from the steps after
// authentication.
std::string vault_file(char version, const std::string& payload, const ProjectKey& key = test_key()) {
  const std::string nonce = "0123456789ab";
  return std::string("LRKVAULT") + version + nonce + seal(key, nonce, vault_aad(version), payload);
}

using Database = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

// An independent plain database, or the plain image inside a saved vault file.
Database database_from_image(const std::string& image) {
  sqlite3* raw = nullptr;
  sqlite3_open(":memory:", &raw);
  Database db(raw, sqlite3_close);
  // The copy must come from SQLite's allocator, because SQLite itself frees it when the connection
  // closes.
  auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
  std::memcpy(copy, image.data(), image.size());
  // SQLITE_DESERIALIZE_FREEONCLOSE hands the buffer to the connection, so it must not be freed
  // here. The two sizes are equal, and without the resizable flag the database cannot grow: it is
  // meant for reading.
  sqlite3_deserialize(raw, "main", copy, static_cast<sqlite3_int64>(image.size()),
                      static_cast<sqlite3_int64>(image.size()), SQLITE_DESERIALIZE_FREEONCLOSE);
  return db;
}

// Runs the SQL in a throwaway in-memory database and returns its serialized pages, which is the
// plain form a vault payload carries.
std::string database_image(const char* sql) {
  sqlite3* raw = nullptr;
  sqlite3_open(":memory:", &raw);
  Database db(raw, sqlite3_close);
  EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_int64 size = 0;
  unsigned char* data = sqlite3_serialize(raw, "main", &size, 0);
  // Copies the pages out before the buffer goes back to sqlite3_free, so the returned string owns
  // its bytes.
  std::string image(reinterpret_cast<char*>(data), static_cast<std::size_t>(size));
  sqlite3_free(data);
  return image;
}

// Opens the image by the version 2 layout: nonce in bytes 9 to 20, sealed data from 21. It works
// only for test_key() and PROJECT_ID, and it never looks at the change log, so changes not yet
// folded into the image do not show up in the result.
Database decrypt_saved_vault(const fs::path& path) {
  const std::string bytes = read_file(path);
  const auto plain = open_sealed(test_key(), bytes.substr(9, 12), vault_aad('\x02'), bytes.substr(21));
  EXPECT_TRUE(plain.has_value());
  return database_from_image(zlib_inflate(plain.value_or("")));
}

// Returns each row as text, whatever the column type, so an integer 1 compares as "1" and SQL NULL
// appears as "<null>".
std::vector<std::vector<std::string>> query(sqlite3* db, const char* sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      row.emplace_back(text ? text : "<null>");
    }
    rows.push_back(std::move(row));
  }
  // The statement has to be finalised before the connection closes, or sqlite3_close refuses with
  // SQLITE_BUSY and the connection leaks.
  sqlite3_finalize(statement);
  return rows;
}

// One reference with awkward content on purpose: a path and a locator value outside ASCII, a null
// inside the locator, and no case id. Calls with the default id describe the same trace, so
// recording the result twice replaces a row instead of adding one.
SourceRef sample_reference(std::string trace_id = "LK-T-AAAAAAAAAAAA") {
  return SourceRef{std::move(trace_id),
                   "LK-F-BBBBBBBBBBBB",
                   "/data/病历/张三.csv",
                   "table_cell",
                   Json{{"row", 2}, {"column", "姓名"}, {"sheet", nullptr}},
                   std::string(64, 'a'),
                   std::nullopt};
}

// The unnamed (scratch) files this process holds open in `folder`, as /proc/self/fd paths.
std::vector<fs::path> unnamed_files(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    // Linux appends " (deleted)" to the link target of an open file that no longer has a name. The
    // slash after the folder keeps a sibling such as "tmp12" from matching "tmp1". Links that
    // cannot be read are skipped.
    if (!error && target.starts_with(folder.string() + "/") && target.ends_with(" (deleted)")) {
      // The /proc path is returned rather than the target, because the target no longer exists as
      // a name while the descriptor path can still be opened.
      files.push_back(entry.path());
    }
  }
  return files;
}

int unnamed_files_in(const fs::path& folder) { return static_cast<int>(unnamed_files(folder).size()); }

// GoogleTest builds a new fixture for each test, so tests share no vault file. fresh() alone
// leaves nothing at vault_path(); a test that needs a file there must save or write one.
class VaultTest : public ::testing::Test {
 protected:
  fs::path vault_path() const { return folder_.path() / "project.lkvault.enc"; }
  EncryptedTraceVault fresh() const { return EncryptedTraceVault(PROJECT_ID, test_key(), vault_path()); }

  // A saved vault carrying one trace, one mapping with a recognisable original and an audit.
  std::string saved_vault() const {
    EncryptedTraceVault vault = fresh();
    vault.record_trace(sample_reference());
    vault.record_mapping(EntityType::PERSON, std::string(64, 'c'), "ZHANG-SAN-ORIGINAL", "LK_PERSON_ABCDEFGHIJ");
    vault.audit("project_created", Json{{"project_id", PROJECT_ID}});
    vault.save();
    return read_file(vault_path());
  }

  TemporaryFolder folder_;
};

TEST_F(VaultTest, SavedFileIsEncryptedAndLoadsBack) {
  const std::string bytes = saved_vault();
  EXPECT_EQ(bytes.substr(0, 9), std::string("LRKVAULT\x02", 9));
  // One sample from each kind of content: a mapping's original, an audit event, a trace id and the
  // header text of a SQLite database. Finding any of them would mean that part of the image
  // reached the disk unencrypted.
  for (const char* plain : {"ZHANG-SAN-ORIGINAL", "project_created", "LK-T-AAAAAAAAAAAA", "SQLite format"}) {
    EXPECT_THAT(bytes, Not(HasSubstr(plain)));
  }
  struct stat info {};
  ASSERT_EQ(::stat(vault_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EncryptedTraceVault loaded = EncryptedTraceVault::load(PROJECT_ID, test_key(), vault_path());
  EXPECT_EQ(loaded.trace_count(), 1);
  const std::optional<SourceRef> reference = loaded.resolve_trace("LK-T-AAAAAAAAAAAA");
  ASSERT_TRUE(reference.has_value());
  const SourceRef expected = sample_reference();
  EXPECT_EQ(reference->source_file_id, expected.source_file_id);
  EXPECT_EQ(reference->source_path, expected.source_path);
  EXPECT_EQ(reference->locator_type, expected.locator_type);
  // Both sides are converted to nlohmann::json, which keeps object keys sorted, so the comparison
  // does not depend on key order.
  EXPECT_EQ(nlohmann::json(reference->locator), nlohmann::json(expected.locator));
  EXPECT_EQ(reference->source_hash, expected.source_hash);
  EXPECT_FALSE(reference->case_id.has_value());
  EXPECT_EQ(loaded.lookup_mapping(EntityType::PERSON, std::string(64, 'c')), "LK_PERSON_ABCDEFGHIJ");
  // The same hash under another entity type finds nothing, because a mapping is identified by type
  // and hash together.
  EXPECT_EQ(loaded.lookup_mapping(EntityType::PHONE, std::string(64, 'c')), std::nullopt);
  EXPECT_EQ(loaded.resolve_trace("LK-T-UNKNOWN00000"), std::nullopt);
}

TEST_F(VaultTest, EveryAlteredByteIsRefused) {
  const std::string original = saved_vault();
  for (std::size_t offset = 0; offset < original.size(); ++offset) {
    std::string altered = original;
    // Flipping the lowest bit always changes the byte. At offset 8 it turns version 2 into 3,
    // which explains the message expected there.
    altered[offset] = static_cast<char>(altered[offset] ^ 0x01);
    write_file(vault_path(), altered);
    // The expected text follows the order of checks in load: magic in bytes 0 to 7, then the
    // version in byte 8, then the tag, which answers for the nonce, the ciphertext and itself.
    std::string expected = "vault authentication failed";
    if (offset < 8) expected = "invalid vault header";
    if (offset == 8) expected = "unsupported vault format version: 3";
    ASSERT_EQ(load_error(vault_path()), expected) << "offset " << offset << " of " << original.size();
  }
  std::string downgraded = original;
  // Version 1 is still readable, so this file passes the version check. It is refused only because
  // the version byte is part of the authenticated data.
  downgraded[8] = 1;
  write_file(vault_path(), downgraded);
  EXPECT_EQ(load_error(vault_path()), "vault authentication failed");
}

TEST_F(VaultTest, OpensOnlyUnderItsOwnProjectAndKey) {
  saved_vault();
  // The identifier differs from PROJECT_ID in its last letter alone.
  EXPECT_EQ(load_error(vault_path(), "LK-PROJ-ABCDEFGHIJKM"), "vault authentication failed");
  EXPECT_EQ(load_error(vault_path(), PROJECT_ID, test_key(8)), "vault authentication failed");
  // The right pair still loads, so the two refusals above come from the identifier and the key,
  // not from a damaged file.
  EXPECT_EQ(load_error(vault_path()), "");
}

TEST_F(VaultTest, EverySaveDrawsAFreshNonce) {
  EncryptedTraceVault vault = fresh();
  vault.save();
  const std::string first = read_file(vault_path());
  vault.save();
  const std::string second = read_file(vault_path());
  // Nothing changed between the saves, yet the nonce must differ: GCM loses its protection when
  // one key seals two messages under the same nonce.
  EXPECT_NE(first.substr(9, 12), second.substr(9, 12));
  EXPECT_NE(first, second);
}

TEST_F(VaultTest, BadFilesFailWithTheirMessages) {
  const std::string image = database_image("CREATE TABLE t (x)");
  // The rows follow the stages of load. With 21 bytes (9 + 12) the header itself is refused, while
  // 21 + 15 = 36 bytes gets past it and fails authentication, one byte short of a tag. The
  // vault_file rows not cut short carry a valid seal and so reach decompression or the database
  // check. Explicit string lengths keep the zero version byte from ending the literal.
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"empty", "", "invalid vault header"},
      {"header only", std::string("LRKVAULT\x02", 9) + std::string(12, 'n'), "invalid vault header"},
      {"wrong magic", std::string("LRKVAULX\x02", 9) + std::string(64, 'x'), "invalid vault header"},
      {"recovery magic", std::string("LRKREC01\x02", 9) + std::string(64, 'x'), "invalid vault header"},
      {"garbage", std::string(300, '\xA5'), "invalid vault header"},
      {"version 3", std::string("LRKVAULT\x03", 9) + std::string(64, 'x'), "unsupported vault format version: 3"},
      {"version 0", std::string("LRKVAULT\x00", 9) + std::string(64, 'x'), "unsupported vault format version: 0"},
      {"shorter than a tag", std::string("LRKVAULT\x02", 9) + std::string(12 + 15, 'x'), "vault authentication failed"},
      {"truncated", vault_file('\x02', zlib_compress(image)).substr(0, 60), "vault authentication failed"},
      {"damaged stream", vault_file('\x02', "not a zlib stream"), "compressed vault payload is damaged"},
      {"truncated stream", vault_file('\x02', zlib_compress(image).substr(0, 40)),
       "compressed vault payload is damaged"},
      {"not a database", vault_file('\x02', zlib_compress(std::string(8192, 'q'))),
       "decrypted vault is not a valid database"},
      {"version 1 not a database", vault_file('\x01', "plain text, not a database"),
       "decrypted vault is not a valid database"},
  };
  for (const auto& bad : cases) {
    write_file(vault_path(), bad.bytes);
    EXPECT_EQ(load_error(vault_path()), bad.message) << bad.name;
  }
  // A missing vault is reported as a VaultError that carries the system's reason, unlike a missing
  // recovery file, which throws std::system_error.
  EXPECT_EQ(load_error(folder_.path() / "missing.lkvault.enc"), "unable to read vault: No such file or directory");
}

TEST_F(VaultTest, VersionOneFileLoadsAndIsRewrittenAsVersionTwo) {
  // An old image with only the meta and traces tables. Loading has to supply the tables it lacks,
  // which the audit written further down depends on.
  const std::string image = database_image(
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "INSERT INTO meta VALUES ('vault_format_version', '1');"
      "CREATE TABLE traces (trace_id TEXT PRIMARY KEY, source_file_id TEXT NOT NULL, source_path TEXT NOT NULL,"
      " locator_type TEXT NOT NULL, locator_json TEXT NOT NULL, source_hash TEXT NOT NULL, case_id TEXT,"
      " created_at TEXT NOT NULL);"
      "INSERT INTO traces VALUES ('LK-T-OLDOLDOLDOLD', 'LK-F-X', '/old.txt', 'text_line', '{\"line\": 4}', 'h',"
      " 'LK-C-CASE', '2025-01-01T00:00:00+00:00');");
  // Version 1 seals the database image directly, so there is no compression step here.
  write_file(vault_path(), vault_file('\x01', image));

  EncryptedTraceVault vault = EncryptedTraceVault::load(PROJECT_ID, test_key(), vault_path());
  const std::optional<SourceRef> old = vault.resolve_trace("LK-T-OLDOLDOLDOLD");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->locator["line"], 4);
  EXPECT_EQ(old->case_id, "LK-C-CASE");
  vault.audit("packaged_self_test", Json{{"synthetic_only", true}});
  vault.save();
  EXPECT_EQ(read_file(vault_path())[8], '\x02');

  Database plain = decrypt_saved_vault(vault_path());
  // The pattern leaves out both generation keys, log_generation and previous_log_generation, which
  // are checked separately below.
  EXPECT_EQ(query(plain.get(), "SELECT key, value FROM meta WHERE key NOT LIKE '%log_generation' ORDER BY key"),
            (std::vector<std::vector<std::string>>{{"project_id", PROJECT_ID}, {"vault_format_version", "2"}}));
  // The generation of the change log that may extend this image; the earlier file had none.
  EXPECT_EQ(query(plain.get(), "SELECT length(value) FROM meta WHERE key = 'log_generation'"),
            (std::vector<std::vector<std::string>>{{"32"}}));
  EXPECT_EQ(query(plain.get(), "SELECT value FROM meta WHERE key = 'previous_log_generation'"),
            (std::vector<std::vector<std::string>>{{""}}));
  EXPECT_EQ(query(plain.get(), "SELECT count(*) FROM audits"), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(VaultTest, StoresRowsInTheirDocumentedForms) {
  const fs::path real = folder_.path() / "sources" / "a.txt";
  write_file(real, "x");
  fs::create_directory_symlink(folder_.path() / "sources", folder_.path() / "link");
  {
    EncryptedTraceVault vault = fresh();
    // The path goes through the symlink twice and steps back up once. The stored path must be the
    // canonical one, so that a single file has a single spelling.
    vault.record_file("LK-F-FILE00000000", folder_.path() / "link" / ".." / "link" / "a.txt", std::string(64, 'f'), 1,
                      FileKind::TEXT);
    SourceRef reference = sample_reference();
    reference.case_id = "LK-C-CCCCCCCCCCCC";
    // Keys are given out of order at both levels to show that the stored text is sorted
    // throughout. It also keeps "é" as UTF-8 and puts a space after each comma and colon.
    reference.locator = Json{{"z", Json::array({1, 2})}, {"a", Json{{"y", "é"}, {"b", false}}}};
    vault.record_trace(reference);
    vault.audit("artifact_processed", Json{{"status", "PASS"}, {"kind", "TEXT"}, {"entity_counts", Json::object()}});
    vault.save();
  }
  Database plain = decrypt_saved_vault(vault_path());
  const auto files = query(plain.get(), "SELECT source_path, size_bytes, kind, created_at FROM files");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0][0], fs::canonical(real).string());
  EXPECT_EQ(files[0][1], "1");
  EXPECT_EQ(files[0][2], "text");
  // A UTC time in whole seconds: 19 characters of date and time plus the 6 of "+00:00" make 25.
  EXPECT_EQ(files[0][3].size(), 25u);
  EXPECT_EQ(files[0][3].substr(19), "+00:00");
  EXPECT_EQ(
      query(plain.get(), "SELECT locator_json, case_id FROM traces"),
      (std::vector<std::vector<std::string>>{{R"({"a": {"b": false, "y": "é"}, "z": [1, 2]})", "LK-C-CCCCCCCCCCCC"}}));
  EXPECT_EQ(query(plain.get(), "SELECT event_type, payload_json FROM audits"),
            (std::vector<std::vector<std::string>>{
                {"artifact_processed", R"({"entity_counts": {}, "kind": "TEXT", "status": "PASS"})"}}));
  EXPECT_EQ(query(plain.get(), "SELECT name FROM sqlite_schema WHERE type = 'index' AND name = 'traces_file_idx'"),
            (std::vector<std::vector<std::string>>{{"traces_file_idx"}}));
}

TEST_F(VaultTest, FirstMappingStaysAndLastTraceWins) {
  EncryptedTraceVault vault = fresh();
  const std::string hash(64, 'd');
  vault.record_mapping(EntityType::PHONE, hash, "13800138000", "LK_PHONE_FIRST00000");
  // A second mapping for the same type and hash is ignored without an error, so a pseudonym
  // already handed out does not change.
  vault.record_mapping(EntityType::PHONE, hash, "13800138000", "LK_PHONE_SECOND0000");
  vault.record_mapping(EntityType::PERSON, hash, "13800138000", "LK_PERSON_OTHERTYPE");
  EXPECT_EQ(vault.lookup_mapping(EntityType::PHONE, hash), "LK_PHONE_FIRST00000");
  EXPECT_EQ(vault.lookup_mapping(EntityType::PERSON, hash), "LK_PERSON_OTHERTYPE");

  SourceRef first = sample_reference();
  SourceRef second = sample_reference();
  second.source_path = "/data/second.csv";
  second.case_id = "LK-C-SECOND000000";
  vault.record_trace(first);
  // Traces follow the opposite rule to mappings: the same id overwrites the whole row, case id
  // included, and the count stays at 1.
  vault.record_trace(second);
  EXPECT_EQ(vault.trace_count(), 1);
  EXPECT_EQ(vault.resolve_trace(first.trace_id)->source_path, "/data/second.csv");
  EXPECT_EQ(vault.resolve_trace(first.trace_id)->case_id, "LK-C-SECOND000000");
}

TEST_F(VaultTest, RefusesWrongKeyLengthAndUseAfterClose) {
  const std::vector<unsigned char> short_key(31, 1);
  EXPECT_EQ(testing::error_of<VaultError>([&] { EncryptedTraceVault(PROJECT_ID, short_key, vault_path()); }),
            "project key must be 32 bytes");
  // No vault file exists at this point, so getting the key message shows that the length is
  // checked before the file is read.
  EXPECT_EQ(testing::error_of<VaultError>([&] { EncryptedTraceVault::load(PROJECT_ID, short_key, vault_path()); }),
            "project key must be 32 bytes");

  EncryptedTraceVault vault = EncryptedTraceVault::create(PROJECT_ID, vault_path());
  EXPECT_NE(vault.project_key(), ProjectKey{});
  vault.close();
  EXPECT_FALSE(vault.is_open());
  EXPECT_EQ(testing::error_of<VaultError>([&] { vault.trace_count(); }), "vault is closed");
  EXPECT_EQ(testing::error_of<VaultError>([&] { vault.save(); }), "vault is closed");
  // Neither create() nor the refused save() wrote anything: a new vault reaches the disk only
  // through a successful save.
  EXPECT_FALSE(fs::exists(vault_path()));
}

// Adding n to 100000000 keeps the number at nine digits, so ids stay distinct and equally long: n
// = 7 gives LK-T-LOG100000007.
SourceRef numbered_reference(int n) {
  SourceRef reference = sample_reference();
  reference.trace_id = "LK-T-LOG" + std::to_string(100000000 + n);
  return reference;
}

// A vault saved once, then given three files' worth of changes through the change log.
EncryptedTraceVault vault_with_logged_changes(EncryptedTraceVault vault) {
  // This trace goes into the image and the three in the loop go to the log, hence the count of 4
  // that later checks expect after a load.
  vault.record_trace(sample_reference());
  vault.save();
  for (int n = 0; n < 3; ++n) {
    vault.record_trace(numbered_reference(n));
    // The hashes are runs of 'd', 'e' and 'f', one for each n, so no mapping collides with another
    // and gets ignored.
    vault.record_mapping(EntityType::PERSON, std::string(64, static_cast<char>('d' + n)),
                         "LOGGED-ORIGINAL-" + std::to_string(n), "LK_PERSON_LOGGED000" + std::to_string(n));
    vault.audit("artifact_processed", Json{{"n", n}});
    // Called once per round, so the log grows by three separate commits rather than one.
    vault.save_changes();
  }
  // The vault is moved in and out, so the caller holds the same open vault and can ask it for
  // log_path().
  return vault;
}

TEST_F(VaultTest, ChangesGoToAnEncryptedLogThatLoadsBackUntilASaveFoldsIt) {
  EncryptedTraceVault vault = fresh();
  vault.record_trace(sample_reference());
  vault.save();
  const std::string image = read_file(vault_path());
  vault.save_changes();  // nothing changed: nothing written
  EXPECT_FALSE(fs::exists(vault.log_path()));
  vault = vault_with_logged_changes(std::move(vault));
  // The image is not rewritten for each file; the log holds no original in plain form.
  EXPECT_NE(read_file(vault_path()), image);  // the helper saved once more before logging
  const std::string folded_before_log = read_file(vault_path());
  const std::string log = read_file(vault.log_path());
  EXPECT_EQ(log.substr(0, 8), "LRKVLOG1");
  EXPECT_THAT(log, Not(HasSubstr("LOGGED-ORIGINAL")));
  EXPECT_THAT(log, Not(HasSubstr("LK-T-LOG")));
  struct stat info {};
  ASSERT_EQ(::stat(vault.log_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto expect_everything = [&] {
    EncryptedTraceVault loaded = EncryptedTraceVault::load(PROJECT_ID, test_key(), vault_path());
    EXPECT_EQ(loaded.trace_count(), 4);
    for (int n = 0; n < 3; ++n) {
      EXPECT_TRUE(loaded.resolve_trace(numbered_reference(n).trace_id).has_value()) << n;
      EXPECT_EQ(loaded.lookup_mapping(EntityType::PERSON, std::string(64, static_cast<char>('d' + n))),
                "LK_PERSON_LOGGED000" + std::to_string(n));
    }
  };
  expect_everything();
  // Loading replays the log in memory only and must leave the image on disk as it was.
  EXPECT_EQ(read_file(vault_path()), folded_before_log);

  // A loaded vault appends to the same log; a save folds it into the image and removes it.
  {
    EncryptedTraceVault loaded = EncryptedTraceVault::load(PROJECT_ID, test_key(), vault_path());
    loaded.record_trace(numbered_reference(7));
    loaded.save_changes();
    // A second load sees the appended change while the first vault is still open, so the log is
    // complete once save_changes() returns.
    EXPECT_EQ(EncryptedTraceVault::load(PROJECT_ID, test_key(), vault_path()).trace_count(), 5);
    loaded.save();
  }
  EXPECT_FALSE(fs::exists(vault.log_path()));
  Database plain = decrypt_saved_vault(vault_path());
  // Read straight from the image: 1 trace from before the log, 3 logged by the helper and 1 logged
  // after loading, with the log now gone.
  EXPECT_EQ(query(plain.get(), "SELECT count(*) FROM traces"), (std::vector<std::vector<std::string>>{{"5"}}));
  EXPECT_EQ(query(plain.get(), "SELECT count(*) FROM audits"), (std::vector<std::vector<std::string>>{{"3"}}));
}

TEST_F(VaultTest, ChangesTooLargeForTheLogBecomeAFullImageAndLaterOnesAreLoggedAgain) {
  EncryptedTraceVault vault = fresh();
  vault.save();
  // Well past the 256 KiB a change record may reach before the image is rewritten instead.
  for (int n = 0; n < 3000; ++n) vault.record_trace(numbered_reference(n));
  // The nearly empty image matters here. A later test logs more than 2 MiB in one record against
  // an image of 2000 large traces, so 256 KiB is not a fixed ceiling for every vault.
  vault.save_changes();
  EXPECT_FALSE(fs::exists(vault.log_path()));
  EXPECT_EQ(EncryptedTraceVault::load(PROJECT_ID, test_key(), vault_path()).trace_count(), 3000);

  const std::string image = read_file(vault_path());
  vault.record_trace(numbered_reference(5000));
  vault.save_changes();
  EXPECT_TRUE(fs::exists(vault.log_path()));
  // An unchanged image together with an existing log shows that the single new trace was logged,
  // not folded in.
  EXPECT_EQ(read_file(vault_path()), image);
  EncryptedTraceVault loaded = EncryptedTraceVault::load(PROJECT_ID, test_key(), vault_path());
  EXPECT_EQ(loaded.trace_count(), 3001);
  EXPECT_TRUE(loaded.resolve_trace(numbered_reference(5000).trace_id).has_value());
  EXPECT_TRUE(loaded.resolve_trace(numbered_reference(2999).trace_id).has_value());
}

TEST_F(VaultTest, EveryAlteredCommittedLogByteIsRefusedAndUncommittedBytesAreIgnored) {
  const EncryptedTraceVault vault = vault_with_logged_changes(fresh());
  const std::string log = read_file(vault.log_path());
  for (std::size_t offset = 0; offset < log.size(); ++offset) {
    std::string altered = log;
    altered[offset] = static_cast<char>(altered[offset] ^ 0x01);
    write_file(vault.log_path(), altered);
    ASSERT_EQ(load_error(vault_path()), "vault change log authentication failed") << offset << " of " << log.size();
  }
  // Cut anywhere inside what was committed: refused.
  for (const std::size_t size : {std::size_t{100}, log.size() / 2, log.size() - 1}) {
    // Shortening is treated differently from a leftover tail: losing even the last committed byte
    // is an error, not a silent return to an earlier state.
    write_file(vault.log_path(), log.substr(0, size));
    EXPECT_EQ(load_error(vault_path()), "vault change log authentication failed") << size;
  }
  // Bytes after the last commit (a save stopped before it committed them) are not part of it.
  write_file(vault.log_path(), log + std::string(70, '\x5A'));
  // All 4 traces are still there, so the 70 stray bytes neither fail the load nor hide the
  // committed records before them.
  EXPECT_EQ(EncryptedTraceVault::load(PROJECT_ID, test_key(), vault_path()).trace_count(), 4);
  // Another project's key or identifier opens neither image nor log.
  EXPECT_EQ(load_error(vault_path(), PROJECT_ID, test_key(8)), "vault authentication failed");
}

// A vault larger than its page cache (32 MiB) works from its sealed scratch space: it saves and
// loads back whole, the folder holds only the vault's own file, and neither the scratch file nor
// the image carries an original in plain form while the traces are held.
TEST_F(VaultTest, AVaultLargerThanItsPageCacheIsSealedOnDiskAndLoadsBackWhole) {
  // 4000 traces with 10,000 filler characters each make 40,000,000 bytes against a cache of
  // 33,554,432. About 6.4 million bytes have to spill, which is why the check below can ask for
  // more than 5 MiB (5,242,880).
  constexpr int TRACES = 4000;
  const std::string filler(10000, 'x');
  const auto trace_id = [](int i) {
    std::string id = std::to_string(i);
    // Pads the number to 12 digits, so 42 becomes LK-T-000000000042. A number of more than 12
    // digits would make the unsigned subtraction wrap.
    return "LK-T-" + std::string(12 - id.size(), '0') + id;
  };
  {
    EncryptedTraceVault vault = fresh();
    for (int i = 0; i < TRACES; ++i) {
      SourceRef reference = sample_reference(trace_id(i));
      reference.locator = Json{{"line", i}, {"text", "ZHANG-SAN-" + std::to_string(i) + filler}};
      vault.record_trace(reference);
    }
    // Must be read while the vault is open: an unnamed file disappears with its last descriptor.
    const std::vector<fs::path> scratch_files = unnamed_files(folder_.path());
    ASSERT_EQ(scratch_files.size(), 1u);
    const std::string scratch = read_file(scratch_files.front());
    // The 40 MB of traces did not fit the cache: what did not is on disk, sealed.
    ASSERT_GT(scratch.size(), std::size_t{5} << 20);
    for (const char* plain : {"ZHANG-SAN-", "LK-T-0000000", "张三", "SQLite format"}) {
      EXPECT_THAT(scratch, Not(HasSubstr(plain))) << plain;
    }
    vault.save();
    std::vector<fs::path> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_.path())) names.push_back(entry.path());
    // The whole folder listing is compared, so a leftover temporary file or change log would fail
    // here as well. The scratch file has no name and is not listed.
    EXPECT_EQ(names, std::vector<fs::path>{vault_path()});
  }
  EXPECT_THAT(read_file(vault_path()), Not(HasSubstr("ZHANG-SAN-")));
  EncryptedTraceVault loaded = EncryptedTraceVault::load(PROJECT_ID, test_key(), vault_path());
  EXPECT_EQ(loaded.trace_count(), TRACES);
  for (const int i : {0, TRACES / 2, TRACES - 1}) {
    const std::optional<SourceRef> reference = loaded.resolve_trace(trace_id(i));
    ASSERT_TRUE(reference.has_value()) << i;
    EXPECT_EQ(reference->locator.at("text").get<std::string>(), "ZHANG-SAN-" + std::to_string(i) + filler);
    EXPECT_EQ(reference->source_path, "/data/病历/张三.csv");
  }
}

// A file's changes of several MiB are held in sealed scratch space past the first MiB, and still
// become one change record that loads back; the image is left as it was.
TEST_F(VaultTest, AChangeRecordOfSeveralMiBIsSpilledAndLoadsBack) {
  // A fixed seed makes the noise the same on each run. Random hex digits keep compression from
  // shrinking the traces to almost nothing.
  std::mt19937 random(20270103);
  const auto reference = [&random](int i) {
    static const char* const HEX = "0123456789abcdef";
    std::string noise(4096, '0');
    for (char& c : noise) c = HEX[random() % 16];
    SourceRef ref = sample_reference("LK-T-" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i));
    ref.locator = Json{{"line", i}, {"noise", noise}};
    return ref;
  };
  std::vector<std::string> noises;
  {
    EncryptedTraceVault vault = fresh();
    for (int i = 0; i < 2000; ++i) vault.record_trace(reference(i));
    vault.save();
    const std::string image = read_file(vault_path());
    EXPECT_EQ(unnamed_files_in(folder_.path()), 1);
    for (int i = 2000; i < 2700; ++i) {
      // Built once and kept, because each call draws new noise from the shared generator. A second
      // call with the same i would not match what was recorded.
      const SourceRef ref = reference(i);
      noises.push_back(ref.locator.at("noise").get<std::string>());
      vault.record_trace(ref);
    }
    EXPECT_EQ(unnamed_files_in(folder_.path()), 2);  // the working database and the spilled changes
    vault.save_changes();
    // The spilled changes are released once they have been logged, leaving just the working
    // database.
    EXPECT_EQ(unnamed_files_in(folder_.path()), 1);
    EXPECT_EQ(read_file(vault_path()), image);
    ASSERT_TRUE(fs::exists(vault.log_path()));
    // The 700 traces carry 700 * 4096 = 2,867,200 characters of noise, above the 2,097,152 bytes
    // asked for here.
    EXPECT_GT(fs::file_size(vault.log_path()), std::uintmax_t{2} << 20);
  }
  EncryptedTraceVault loaded = EncryptedTraceVault::load(PROJECT_ID, test_key(), vault_path());
  EXPECT_EQ(loaded.trace_count(), 2700);
  for (const int i : {2000, 2345, 2699}) {
    // The fixed prefix has eight zeros, so this matches the ids above only for four-digit numbers.
    const std::optional<SourceRef> ref = loaded.resolve_trace("LK-T-00000000" + std::to_string(i));
    ASSERT_TRUE(ref.has_value()) << i;
    // Noise was collected from trace 2000 on, so trace 2345 is at index 345.
    EXPECT_EQ(ref->locator.at("noise").get<std::string>(), noises[static_cast<std::size_t>(i - 2000)]) << i;
  }
}

TEST_F(VaultTest, FailedSaveKeepsThePreviousFile) {
  EncryptedTraceVault vault = fresh();
  vault.save();
  const std::string before = read_file(vault_path());
  // A directory occupying the name of the save's temporary file makes the save fail before it can
  // replace the vault. The name must keep matching the one the vault uses, or the save would
  // succeed and the test would fail.
  fs::create_directory(folder_.path() / ".project.lkvault.enc.larkspan-tmp");
  vault.record_trace(sample_reference());
  EXPECT_THROW(vault.save(), std::system_error);
  EXPECT_EQ(read_file(vault_path()), before);
}

// Recovery files cost one Argon2id derivation (64 MiB, three passes) per write or read, so the
// cases below share files and derivations.
constexpr const char* PASSPHRASE = "肺癌随访恢复口令一二三四";  // 12 code points

std::array<unsigned char, 32> recovery_key(const std::string& passphrase, const std::string& salt) {
  std::array<unsigned char, 32> key{};
  // Three passes over 65536 KiB with two lanes, and the raw 32 bytes instead of the encoded form.
  // These costs have to equal the vault's own: any difference gives another key, and packages
  // would open in neither direction.
  EXPECT_EQ(argon2_hash(3, 65536, 2, passphrase.data(), passphrase.size(), salt.data(), salt.size(), key.data(),
                        key.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13),
            ARGON2_OK);
  return key;
}

TEST_F(VaultTest, RecoveryFileCarriesKeyAndVaultAsAsciiJson) {
  EncryptedTraceVault vault = fresh();
  vault.record_trace(sample_reference());
  const fs::path recovery = folder_.path() / "export" / "project.lkrecovery";
  const Json metadata{{"project_name", "肺癌 cohort 😀"}, {"created_at", "2026-08-01T09:05:03+00:00"}};
  vault.export_recovery(recovery, PASSPHRASE, metadata);

  const std::string bytes = read_file(recovery);
  EXPECT_EQ(bytes.substr(0, 9), std::string("LRKREC01\x02", 9));
  struct stat info {};
  ASSERT_EQ(::stat(recovery.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const Json document = EncryptedTraceVault::read_recovery(recovery, PASSPHRASE);
  std::vector<std::string> keys;
  for (const auto& item : document.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"metadata", "project_id", "project_key", "vault"}));
  EXPECT_EQ(document["project_id"], PROJECT_ID);
  EXPECT_EQ(document["metadata"]["project_name"], "肺癌 cohort 😀");
  const ProjectKey key = test_key();
  EXPECT_EQ(document["project_key"], base64_encode(key));
  // The test never calls save(), so the export itself must have written the vault. The package
  // embeds those exact file bytes, still sealed under the project key.
  const std::string saved = read_file(vault_path());
  EXPECT_EQ(base64_decode(document["vault"].get<std::string>()),
            std::optional(std::vector<unsigned char>(saved.begin(), saved.end())));

  // Package layout: 9 header bytes, 16 of salt from 9, 12 of nonce from 25 and sealed data from
  // 37. Only the header serves as associated data; the salt and nonce are covered because altering
  // them changes the decryption.
  const auto derived = recovery_key(PASSPHRASE, bytes.substr(9, 16));
  const auto plain = open_sealed(derived, bytes.substr(25, 12), std::string("LRKREC01\x02", 9), bytes.substr(37));
  ASSERT_TRUE(plain.has_value());
  const std::string text = zlib_inflate(*plain);
  // Unlike JSON stored in the database, this text has no spaces between tokens and escapes
  // everything outside ASCII, so the emoji becomes the surrogate pair d83d, de00. Keys are sorted,
  // which puts created_at ahead of project_name.
  const std::string expected_start =
      R"({"metadata":{"created_at":"2026-08-01T09:05:03+00:00","project_name":"\u80ba\u764c cohort \ud83d\ude00"},)"
      R"("project_id":"LK-PROJ-ABCDEFGHIJKL","project_key":")";
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(text.find_first_of(std::string("\x80\xff", 2)), std::string::npos);
  EXPECT_THAT(text, HasSubstr(R"(,"project_key":")" + base64_encode(key) + R"(","vault":")"));
  EXPECT_EQ(text.back(), '}');

  EXPECT_EQ(testing::error_of<VaultError>([&] { EncryptedTraceVault::read_recovery(recovery, "wrong passphrase 123"); }),
            "incorrect recovery passphrase or damaged package");
}

TEST_F(VaultTest, ShortRecoveryPassphraseIsRefusedBeforeAnythingIsWritten) {
  EncryptedTraceVault vault = fresh();
  const fs::path recovery = folder_.path() / "r.lkrecovery";
  // Eleven characters take 33 bytes in UTF-8, so a check that counted bytes would accept this
  // passphrase. The limit counts code points.
  EXPECT_EQ(testing::error_of<VaultError>([&] { vault.export_recovery(recovery, "肺癌随访恢复口令一二三"); }),
            "recovery passphrase must contain at least 12 characters");
  EXPECT_FALSE(fs::exists(recovery));
  // The export would normally save the vault too, so its absence shows that the passphrase is
  // checked before that step.
  EXPECT_FALSE(fs::exists(vault_path()));
}

TEST_F(VaultTest, BadRecoveryFilesFailBeforeKeyDerivation) {
  const std::string header = std::string("LRKREC01\x02", 9);
  // The smallest complete package is 9 + 16 + 12 + 16 = 53 bytes (header, salt, nonce, tag), so
  // the 52-byte row is one short. A wrong version gets its own message only when the magic
  // matches.
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"empty", "", "invalid recovery package"},
      {"52 bytes", header + std::string(43, 's'), "invalid recovery package"},
      {"wrong magic", std::string("LRKREC02\x02", 9) + std::string(80, 's'), "invalid recovery package"},
      {"vault magic", std::string("LRKVAULT\x02", 9) + std::string(80, 's'), "invalid recovery package"},
      {"garbage", std::string(400, '\x5A'), "invalid recovery package"},
      {"version 3", std::string("LRKREC01\x03", 9) + std::string(80, 's'), "unsupported recovery package version"},
      {"version 0", std::string("LRKREC01\x00", 9) + std::string(80, 's'), "unsupported recovery package version"},
  };
  const fs::path recovery = folder_.path() / "bad.lkrecovery";
  for (const auto& bad : cases) {
    write_file(recovery, bad.bytes);
    EXPECT_EQ(testing::error_of<VaultError>([&] { EncryptedTraceVault::read_recovery(recovery, PASSPHRASE); }), bad.message)
        << bad.name;
  }
  EXPECT_THROW(EncryptedTraceVault::read_recovery(folder_.path() / "missing.lkrecovery", PASSPHRASE),
               std::system_error);
}

TEST_F(VaultTest, CraftedRecoveryPayloads) {
  const std::string salt = "0123456789abcdef";
  const std::string nonce = "nonce-twelve";
  // Derived once and reused for each crafted package, since they share one salt.
  const auto key = recovery_key(PASSPHRASE, salt);
  const auto package = [&](char version, const std::string& payload) {
    const std::string header = std::string("LRKREC01") + version + salt + nonce;
    // The nine bytes of associated data include the version, so a package must be sealed with the
    // version it declares.
    return header + seal(key, nonce, header.substr(0, 9), payload);
  };
  const fs::path recovery = folder_.path() / "crafted.lkrecovery";
  const auto read = [&] { return EncryptedTraceVault::read_recovery(recovery, PASSPHRASE); };

  // As with vault files, version 1 carries its payload uncompressed, and the document comes back
  // without a check for the usual four keys.
  write_file(recovery, package('\x01', R"({"project_id":"LK-PROJ-V1","z":[1]})"));
  EXPECT_EQ(read(), Json::parse(R"({"project_id":"LK-PROJ-V1","z":[1]})"));

  const std::string secret_json = R"({"project_key":"S3CRETKEYBASE64==" broken)";
  write_file(recovery, package('\x02', zlib_compress(secret_json)));
  try {
    read();
    ADD_FAILURE() << "malformed JSON was accepted";
  } catch (const nlohmann::json::parse_error& error) {
    // The parser's messages normally quote the last text read, which here would be part of a key.
    // The error must keep its type but lose that excerpt.
    EXPECT_THAT(error.what(), Not(HasSubstr("S3CRET")));
  }

  // Sealed correctly, so it passes authentication and the failure is pinned to decompression.
  write_file(recovery, package('\x02', "not a zlib stream"));
  EXPECT_EQ(testing::error_of<VaultError>(read), "compressed recovery package is damaged");

  const std::string valid = package('\x02', zlib_compress(R"({"a":1})"));
  // Dropping one byte cuts into the tag, which gives the same message as a wrong passphrase; the
  // two cases cannot be told apart.
  write_file(recovery, valid.substr(0, valid.size() - 1));
  EXPECT_EQ(testing::error_of<VaultError>(read), "incorrect recovery passphrase or damaged package");
}

}  // namespace
}  // namespace larkspan
