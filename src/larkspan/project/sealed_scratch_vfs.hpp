// An SQLite VFS for a database that must not stay in memory and must not reach the disk in plain
// form: the vault's working copy. Its one file is an unnamed scratch file (O_TMPFILE, or a name
// removed at once) in the folder of the database name given, gone when the connection closes or
// the process ends. Every 4 KiB block of it is sealed with AES-256-GCM under a random key that
// exists only in this process's memory, with the block's number authenticated, so the file is
// unreadable to anyone else and any altered block fails as an I/O error.
//
// Only a main database can be opened: journals and temporary files are refused, so the
// connection must keep them in memory (journal_mode and temp_store MEMORY). Nothing is ever
// flushed: the scratch file promises nothing across a crash; durability is the owner's.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <span>

namespace larkspan {

// The VFS's name for sqlite3_open_v2, registered on the first call.
const char* sealed_scratch_vfs_name();

// The plain bytes of the connection's main database, which must use this VFS, handed to `sink`
// in order a piece at a time (each piece is wiped after the call). Throws std::runtime_error on a
// read failure.
void read_sealed_database(sqlite3* db, const std::function<void(std::span<const unsigned char>)>& sink);

}  // namespace larkspan
