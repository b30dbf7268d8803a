// Prints sha256_file_hex of the file named on the command line.
#include <iostream>

#include "foundation/digest.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sha256_file_hex FILE\n";
    return 2;
  }
  std::cout << native_update::sha256_file_hex(argv[1]) << '\n';
  return 0;
}
