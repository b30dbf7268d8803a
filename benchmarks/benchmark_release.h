// What the benchmark drivers build alike: the files of a release beyond the
// application's own, and the installation on r1 that updates from a server.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/repository.h"

namespace native_update::benchmarks {

// Adds to the file entries `files` the entry of `big_object` as data/big.bin
// (unless it is "-"), then small files of about 1 KiB until `files` holds
// `count` entries, and writes the object of each below `objects`.
void add_benchmark_files(nlohmann::json& files, const std::filesystem::path& objects, const std::string& big_object,
                         std::size_t count);

// An installation at `root` on release r1 (its files `active`, its launcher
// record and verified marker) whose update server is `url`, loopback
// allowed.
void make_installation_on_r1(const std::filesystem::path& root, const std::string& url,
                             const testing::ReleaseFiles& active);

}  // namespace native_update::benchmarks
