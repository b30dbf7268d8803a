// Serves a file from the in-process test server, or downloads an object with
// download_object_to_file, so that benchmarks/download.sh can compare the
// download with curl against the same server.
//   download_object serve FILE       prints the base URL, serves until stdin closes
//   download_object fetch URL LENGTH DESTINATION
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/http_server.h"
#include "support/temporary_directory.h"
#include "transport/download.h"

int main(int argc, char** argv) {
  using namespace native_update;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) {
    testing::TestHttpServer server;
    server.put("objects/object", testing::read_file(argv[2]));
    std::cout << server.base_url() << std::endl;
    std::string ignored;
    std::getline(std::cin, ignored);
    return 0;
  }
  if (mode == "fetch" && argc == 5) {
    const UpdateEndpoint endpoint = parse_update_endpoint(argv[2], true);
    download_object_to_file(endpoint, "objects/object", argv[4], std::strtoull(argv[3], nullptr, 10), nullptr);
    return 0;
  }
  std::cerr << "usage: download_object serve FILE | fetch URL LENGTH DESTINATION\n";
  return 2;
}
