// This board's show files, as the master compares them: every file of the
// show folders with its size and SHA-256 (from the hash table, so a file
// is read only when it is new or changed), and a "generation" text that
// changes whenever a file of those folders is added, removed, replaced or
// touched; a caller that already has the list for a generation can ask for
// that alone and skip the hashing.
//
//   {"generation": "9f2c...", "folders": {"sequences": [{"name": "show.lseq",
//     "size": 1234, "mtime": 1700000000, "sha256": "ab12..."}], "music": [...]}}
//
// Hidden files (unfinished uploads) and everything but regular files are
// left out.  A file that cannot be read is listed with "error" instead of
// "sha256".
//
// Threading: reads the file system only; the hash table has its own lock.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

class FileHashCache;

namespace BoardFiles {

// The folders a show's files live in.
const std::vector<std::string>& Folders();

// A digest of the names, sizes, times and inodes below the folders (stat only).
std::string Generation(const std::string& mediaDir);

// {"generation", "folders"} as above.  Hashes what the table does not know.
Json::Value List(const std::string& mediaDir, FileHashCache& hashes);

}  // namespace BoardFiles
