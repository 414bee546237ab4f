// What the fuzz targets share: a private folder for the file-based targets
// (made once per process, removed when it ends) and a way to write an
// input into a file of it.
//
// Every target is a libFuzzer program: LLVMFuzzerTestOneInput takes one
// input and must come back from it with the process as it was (no growing
// state, no open descriptors); anything the sanitizers or libFuzzer catch is
// a fault of the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trovane::fuzz {

// The process's private folder, made on first use under $TMPDIR (or /tmp)
// and removed with everything in it at exit. Aborts when it cannot be made:
// a target without its folder would test nothing.
const std::string& PrivateFolder();

// Makes PrivateFolder() the home folder (TROVANE_HOME) of the process, so
// that settings, logs and the event log of the code under test stay in it.
void UsePrivateFolderAsHome();

// Writes the bytes to `path` (replacing it); aborts when that fails.
void WriteFileBytes(const std::string& path, const std::uint8_t* data, std::size_t size);

// Removes `path` and everything below it; no error when it is missing.
void RemoveTree(const std::string& path);

// When TROVANE_FUZZ_WRITE_SEEDS names a folder, Initialize functions that
// can make seed inputs of their own write them there and end the process.
const char* SeedOutputFolder();
void WriteSeed(const std::string& name, const std::string& bytes);

// The start of a target that works in its home folder: PrivateFolder()
// becomes the home, and when SeedOutputFolder() is set `write_seeds` makes
// the seeds and the process ends.
void StartInPrivateHome(void (*write_seeds)());

}  // namespace trovane::fuzz
