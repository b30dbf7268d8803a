// The verifier against RFC 8032's vectors and the public Wycheproof and CCTV
// sets beside the project.
#include "signing/ed25519.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "foundation/state_files.h"
#include "signing/metadata_fields.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;

// Takes the expected length from the text itself, so signatures and keys of unusual sizes decode
// too and the tests can look at their length afterwards.
std::string bytes(std::string_view hex) { return decode_hex_exact(hex, hex.size() / 2); }

// Gives JSON null when the file does not exist, which the callers turn into a skipped test instead
// of a failure.
nlohmann::json vectors(const char* name) {
  const fs::path path = testing::build_time_path(CORVELLIUM_VECTORS_DIR) / "ed25519" / name;
  if (!fs::exists(path)) return nullptr;
  return parse_json_strict(testing::read_file(path), 64 * 1024 * 1024);
}

TEST(Ed25519, Rfc8032Vectors) {
  const struct {
    const char* key;
    const char* message;
    const char* signature;
  } cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const std::string key = bytes(c.key), message = bytes(c.message), signature = bytes(c.signature);
    EXPECT_TRUE(ed25519_verify(signature, message, key)) << c.key;
    // Bit 0 is in the signature's first half, R. Bit 300 is bit 4 of byte 37, in the second half,
    // S, and bit 511 is the top bit of the last byte. Damage to either half must be noticed.
    for (const std::size_t bit : {std::size_t{0}, std::size_t{300}, 8 * signature.size() - 1}) {
      std::string flipped = signature;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      EXPECT_FALSE(ed25519_verify(flipped, message, key)) << c.key << " bit " << bit;
    }
    // The first vector signs the empty message, which has no byte to change.
    if (!message.empty()) {
      std::string other = message;
      other[0] = static_cast<char>(other[0] ^ 1);
      EXPECT_FALSE(ed25519_verify(signature, other, key)) << c.key;
    }
  }
}

TEST(Ed25519, WycheproofVectors) {
  const nlohmann::json suite = vectors("wycheproof_ed25519_test.json");
  if (suite.is_null()) GTEST_SKIP() << "Wycheproof vectors not found beside the project";
  int cases = 0, long_message_seen = 0;
  for (const auto& group : suite["testGroups"]) {
    const std::string key = bytes(group["publicKey"]["pk"].get<std::string>());
    for (const auto& test : group["tests"]) {
      const std::string signature = bytes(test["sig"].get<std::string>());
      const std::string message = bytes(test["msg"].get<std::string>());
      const bool valid = test["result"] == "valid";
      ++cases;
      if (message.size() == 1023) ++long_message_seen;
      // Inputs of the wrong size are not passed to the verifier; the suite must itself call such a
      // case invalid.
      if (signature.size() != 64 || key.size() != 32) {
        EXPECT_FALSE(valid) << test["tcId"];
        continue;
      }
      EXPECT_EQ(ed25519_verify(signature, message, key), valid) << test["tcId"] << " " << test["comment"];
      // The long message must also fail with a damaged signature, so acceptance above does not
      // come from its length alone.
      if (valid && message.size() == 1023) {
        std::string flipped = signature;
        flipped[10] = static_cast<char>(flipped[10] ^ 0x04);
        EXPECT_FALSE(ed25519_verify(flipped, message, key));
      }
    }
  }
  // Guards against a suite that is cut short or replaced: with no groups the loops would compare
  // nothing and still pass.
  EXPECT_EQ(cases, 151);
  EXPECT_EQ(long_message_seen, 1);  // RFC 8032's 1023-byte message
}

// The verdicts on the edge-case points; they must not change silently.
TEST(Ed25519, CctvVerdictsPerFlagAreStable) {
  const nlohmann::json suite = vectors("cctv_ed25519vectors.json");
  if (suite.is_null()) GTEST_SKIP() << "CCTV vectors not found beside the project";
  int accepted = 0;
  std::map<std::string, int> accepted_by_flag;
  for (const auto& vector : suite) {
    // Unlike the key and the signature, the message is used as it stands, without hexadecimal
    // decoding.
    const std::string message = vector["msg"].get<std::string>();
    if (!ed25519_verify(bytes(vector["sig"].get<std::string>()), message, bytes(vector["key"].get<std::string>()))) {
      continue;
    }
    ++accepted;
    // A vector counts once for each of its flags, so the counts per flag add up to more than the
    // number accepted: 42 and 35 against 43, which means at least 34 vectors carry both.
    for (const auto& flag : vector["flags"]) ++accepted_by_flag[flag.get<std::string>()];
  }
  EXPECT_EQ(suite.size(), 914u);
  // libsodium refuses small-order and non-canonical points but accepts points
  // with a small-order component.
  EXPECT_EQ(accepted, 43);
  // Compares the whole map, so one accepted vector with any other flag fails the test even if the
  // total stayed at 43.
  EXPECT_EQ(accepted_by_flag, (std::map<std::string, int>{{"low_order_component_A", 42}, {"low_order_component_R", 35}}));
}

}  // namespace
}  // namespace native_update
