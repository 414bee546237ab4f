// The registry tool's REGEDIT4 import, as an operator runs it: the input
// is written to a file and "trovane-reg import FILE" applies it to the
// registry store of the target's private home folder (wholly, or not at
// all when a line is bad). The tool's own entry is compiled in under
// another name; what it prints is dropped.
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"

int TrovaneRegMain(int argc, char** argv);

namespace {

std::ostringstream dropped;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  trovane::fuzz::UsePrivateFolderAsHome();
  std::cout.rdbuf(dropped.rdbuf());
  std::cerr.rdbuf(dropped.rdbuf());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string file = trovane::fuzz::PrivateFolder() + "/import.reg";
  trovane::fuzz::WriteFileBytes(file, data, size);
  std::string program = "trovane-reg", command = "import", path = file;
  char* argv[] = {program.data(), command.data(), path.data(), nullptr};
  TrovaneRegMain(3, argv);
  dropped.str("");
  return 0;
}
