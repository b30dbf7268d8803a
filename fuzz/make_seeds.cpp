// Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from
// the test fixtures: signed documents, release manifests, catalogs and a
// bridge component as the suites build them, and the texts the suites feed
// the parsers. Usage: corvellium-fuzz-seeds DIRECTORY
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "publishing/repository_documents.h"
#include "support/repository.h"
#include "support/signing_keys.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace native_update;

// Set once by main before the first seed is written; seed places each file at target/name below
// it.
fs::path output;

// Writes in binary mode, so the CR LF pairs of the response seeds and the raw bytes of the patch
// seeds reach the file unchanged on Windows. A file of the same name is truncated, so a second run
// replaces its own seeds.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
  const fs::path path = output / target / name;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void seed_json(const std::string& target, const std::string& name, const json& value) {
  seed(target, name, serialise_json(value));
}

// Appends the lowest byte first and shifts the rest down: 300 in 2 bytes becomes 0x2c, 0x01. Bits
// beyond the requested width are dropped. This is the inverse of the reader in patch_apply.cpp.
std::string little_endian(std::uint64_t value, int bytes) {
  std::string text;
  for (int i = 0; i < bytes; ++i, value >>= 8) text += static_cast<char>(value & 0xff);
  return text;
}

json legacy_manifest() {
  json manifest = testing::release_document("legacy1", 5);
  manifest["version"] = "2.5.1";
  return manifest;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] counts too, so this demands exactly one argument and leaves before anything is
  // written.
  if (argc != 2) {
    std::cerr << "usage: corvellium-fuzz-seeds DIRECTORY\n";
    return 2;
  }
  output = argv[1];
  const json root = testing::test_publisher_root();
  const json release = testing::release_document("r1", 5);
  const json layered = testing::layered_release("s7", 7, "stable", "legacy251");
  const json catalog = testing::catalog_document("legacy251", "stable", json::array({layered}));
  const testing::BridgeComponent component = testing::bridge_component(
      "bridge1", json::array({testing::bridge_source(legacy_manifest(), "legacy251")}));

  for (const char* target : {"strict_json", "canonical_json"}) {
    seed_json(target, "root.json", root);
    seed_json(target, "release.json", release);
    seed_json(target, "catalog.json", catalog);
    // A raw string, so the backslashes reach the file and the JSON parser sees the escapes. The
    // numbers cover a negative value and the largest unsigned 64-bit one.
    seed(target, "escapes.json", R"({"a":"\u00e9\"\\\/\b\f\n\r\t","b":[1,-2,18446744073709551615,true,false,null]})");
    seed(target, "nested.json", std::string(64, '[') + std::string(64, ']'));
  }

  const json timestamp = timestamp_content(3, testing::kFarFuture, versioned_description("x", 2));
  seed_json("signed_envelope", "root.json", root);
  seed_json("signed_envelope", "timestamp.json", sign_envelope(timestamp, {testing::test_key("timestamp-1")}));
  seed_json("signed_envelope", "targets.json",
            sign_envelope(targets_content(1, testing::kFarFuture, json::object()), {testing::test_key("targets-1")}));
  // One key under two labels: the role lists both and both sign, yet a single key stands behind
  // the two signatures.
  testing::TestKey again = testing::test_key("root-1");
  again.label = "root-1-again";
  seed_json("signed_envelope", "root-one-key-twice.json",
            sign_envelope(root_content(1, testing::kFarFuture, {{"root", {testing::test_key("root-1"), again}, 2}}),
                          {testing::test_key("root-1"), again}));
  // The description is of the two bytes "{}", while the target checks it against the whole seed
  // text, which is longer, so this input exercises a mismatch.
  seed_json("signed_envelope", "described.json", {{"description", file_description("{}")}});

  seed_json("release_manifest", "release.json", release);
  seed_json("release_manifest", "layered.json", layered);
  seed_json("release_manifest", "bridge.json", component.release(9, json::array({legacy_manifest()})));

  // Track, allow_beta, schema and active release are left out, so the target fills in legacy251,
  // false, 17 and sequence 5; the candidate's sequence 7 is newer than that.
  seed_json("layered_catalog", "stable.json", {{"channel", "stable"}, {"catalog", catalog}});
  seed_json("layered_catalog", "beta-onward.json",
            {{"channel", "beta"},
             {"allow_beta", true},
             {"catalog", testing::catalog_document("legacy251", "beta",
                                                   json::array({testing::layered_release("c9", 9, "beta", "current")}))}});

  // Besides two plain paths, these hold a parent step, a Windows device name, an empty element, a
  // drive-relative path and a trailing dot.
  const char* relative_paths[] = {"versions/r1/gui.exe", "state/install.json", "a/../b", "CON.txt", "a//b", "C:x", "x."};
  // The counter is read before it is raised, so the names run from path0 to path6.
  for (int i = 0; const char* path : relative_paths) seed("join_relative", "path" + std::to_string(i++), path);

  seed("endpoint", "https", "https://updates.example.com/repo/\nmetadata/stable/1.root.json");
  seed("endpoint", "loopback", "http://127.0.0.1:8080/\nobjects/" + std::string(64, 'a'));
  seed("endpoint", "port", "https://[::1]:444/a/b\ntargets/stable/x.release.json");

  seed("download_response", "whole", "10 0\r\nHTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
  // The numbers agree: of 10 bytes, 4 are already there, and the range 4-9 carries the remaining
  // 6.
  seed("download_response", "resumed", "10 4\r\nHTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\n\r\n456789");
  seed("download_response", "gzip", "10 0\r\nHTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\nxx");
  // The body has 10 bytes where the first line says 4, and no Content-Length announces it.
  seed("download_response", "long", "4 0\r\nHTTP/1.1 200 OK\r\n\r\n0123456789");
  seed("download_response", "missing", "4 0\r\nHTTP/1.1 404 Not Found\r\n\r\n");

  seed("detector_catalogue", "ok", "starting\n{\"ok\":true,\"detectors\":[{\"type\":\"a\",\"available\":true}]}\n");
  seed("detector_catalogue", "unavailable",
       "{\"ok\":true,\"detectors\":[{\"type\":\"gpu\",\"available\":false,\"runtime\":{\"reason\":\"no driver\"}}]}");
  // The first line opens with a brace but is not JSON; the real document follows it.
  seed("detector_catalogue", "log-brace", "{not json\n{\"ok\":false}\n");

  // A patch as the publisher makes it, fed whole and in blocks of 65 bytes.
  std::string source;
  for (const testing::ReleaseFile& file : testing::application_files("r1")) source += file.bytes + "\n";
  // Inserts 8 bytes in the middle, so the target is the source's length plus 8, with both halves
  // unchanged around the insertion.
  const std::string target = source.substr(0, source.size() / 2) + "a change" + source.substr(source.size() / 2);
  const testing::TestPatch patch = testing::test_patch("data/app.dat", source, target);
  // The target feeds 1 + byte * 64 bytes at a time: 0xff gives 16321, 0x01 gives 65.
  for (const auto& [name, block] : {std::pair{"whole", '\xff'}, std::pair{"blocks", '\x01'}}) {
    // The order must match the 7-byte header patch_apply.cpp cuts off: target size, source length,
    // block byte. The length field has 2 bytes, so the source must stay below 65536 bytes.
    seed("patch_apply", name, little_endian(target.size(), 4) + little_endian(source.size(), 2) + block + source + patch.bytes);
  }
  seed_json("delta_document", "delta.json", delta_document("r2", json::array({patch.entry})));

  seed_json("bridge_policy", "bridge.json", {{"bridge", component.bridge()}});
  seed_json("bridge_policy", "policy.json", {{"policy", component.policy}});
  return 0;
}
