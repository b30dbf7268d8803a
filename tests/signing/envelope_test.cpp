/*
 * Builds signed metadata with test keys, spoils one thing at a time and compares the failure text,
 * where an empty text means acceptance. The checks fall into three steps that are tested apart:
 * the header of an envelope, the signatures of a role against a trusted root, and the length and
 * digest of a metadata file. The header step does not look at whether signatures are valid, and
 * the signature step does not verify the root it is given. Much of the table for signatures is
 * about counting: a threshold is met by different keys, not by entries or labels.
 */
#include "signing/envelope.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "foundation/digest.h"
#include "support/failure.h"
#include "support/signing_keys.h"

namespace native_update {
namespace {
using nlohmann::json;
using testing::failure_of;
using testing::sign_envelope;
using testing::test_key;
using testing::TestKey;

// A and B are the keys trusted for targets in most tests; C is known to the root but has no role
// there.
const TestKey kA = test_key("A");
const TestKey kB = test_key("B");
const TestKey kC = test_key("C");

// A's key under a second label.
TestKey labelled(const TestKey& key, const std::string& label) {
  // Only the label changes, so signatures under either label come from the same key material.
  TestKey copy = key;
  copy.label = label;
  return copy;
}
// Must stay below kA: objects at namespace scope in one source file are initialised in the order
// of their definitions.
const TestKey kAlsoA = labelled(kA, "A2");

// Version 1 and an expiry in 2999 keep the content valid, so a failure in a row comes from that
// row's own change.
json targets_content() {
  return {{"_type", "targets"}, {"version", 1}, {"spec_version", "1.0.31"}, {"expires", "2999-01-01T00:00:00Z"}};
}

// A root that trusts A and B for "targets" (threshold 2) and C for nothing.
json trusting_root() {
  // The root's signature is made before C is added and so does not cover it. That does no harm,
  // because verify_role_signatures takes the root as already trusted and reads just its keys and
  // roles.
  json root = sign_envelope(testing::root_content(1, "2999-01-01T00:00:00Z", {{"targets", {kA, kB}, 2}}), {kA});
  root["signed"]["keys"]["C"] = kC.root_entry();
  return root;
}

// Each change is made after signing, so even accepted rows such as version 1e9 carry a signature
// that no longer fits: this step does not verify it. The limits are tested from both sides:
// versions 1 and 1,000,000,000 pass while 0 and 1,000,000,001 fail, and 128 signatures pass while
// 129 fail. The specification must start with "1.", dot included, which keeps out both "1" and
// "10.0". Expiry is read only on request, so without it even a missing date passes.
TEST(CheckSignedEnvelope, HeaderRulesInOrder) {
  const struct {
    const char* name;
    std::function<void(json&)> change;
    bool check_expiry;
    std::string error;
  } cases[] = {
      {"valid", [](json&) {}, true, ""},
      {"not an object", [](json& d) { d = json::array(); }, false, "Invalid signed metadata envelope"},
      {"signed not an object", [](json& d) { d["signed"] = "x"; }, false, "Invalid signed metadata envelope"},
      {"signatures missing", [](json& d) { d.erase("signatures"); }, false, "Invalid signed metadata envelope"},
      {"other type", [](json& d) { d["signed"]["_type"] = "root"; }, false, "Unexpected metadata type"},
      {"no type", [](json& d) { d["signed"].erase("_type"); }, false, "Unexpected metadata type"},
      {"version 1", [](json& d) { d["signed"]["version"] = 1; }, false, ""},
      {"version 1e9", [](json& d) { d["signed"]["version"] = 1000000000; }, false, ""},
      {"version 0", [](json& d) { d["signed"]["version"] = 0; }, false, "Invalid metadata version"},
      {"version 1e9+1", [](json& d) { d["signed"]["version"] = 1000000001; }, false, "Invalid metadata version"},
      {"negative version", [](json& d) { d["signed"]["version"] = -1; }, false, "Invalid integer: version"},
      {"spec 1.", [](json& d) { d["signed"]["spec_version"] = "1."; }, false, ""},
      {"spec 1", [](json& d) { d["signed"]["spec_version"] = "1"; }, false, "Unsupported TUF specification"},
      {"spec 10.0", [](json& d) { d["signed"]["spec_version"] = "10.0"; }, false, "Unsupported TUF specification"},
      {"no spec", [](json& d) { d["signed"].erase("spec_version"); }, false, "Unsupported TUF specification"},
      {"no expiry, not asked", [](json& d) { d["signed"].erase("expires"); }, false, ""},
      {"no expiry, asked", [](json& d) { d["signed"].erase("expires"); }, true,
       "[json.exception.out_of_range.403] key 'expires' not found\nDocument: targets metadata"},
      {"expired", [](json& d) { d["signed"]["expires"] = "2001-01-01T00:00:00Z"; }, true,
       "Signed metadata expired; check the clock and update service"},
      {"expired, not asked", [](json& d) { d["signed"]["expires"] = "2001-01-01T00:00:00Z"; }, false, ""},
      {"128 signatures", [](json& d) { d["signatures"] = json::array(); d["signatures"].insert(d["signatures"].end(), 128, json::object()); }, false, ""},
      {"129 signatures", [](json& d) { d["signatures"] = json::array(); d["signatures"].insert(d["signatures"].end(), 129, json::object()); }, false, "Too many metadata signatures"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, since the change alters the document in place.
    json document = sign_envelope(targets_content(), {kA});
    c.change(document);
    EXPECT_EQ(failure_of([&] { check_signed_envelope(document, "targets", c.check_expiry); }), c.error) << c.name;
  }
  // The result is the number of signature entries, not the version: the content has version 1 and
  // two keys signed it.
  EXPECT_EQ(check_signed_envelope(sign_envelope(targets_content(), {kA, kB}), "targets", true), 2u);
}

// An entry is judged only if its label is trusted for the role. Malformed entries under C or an
// unknown label are passed over, but one under B fails the whole check instead of merely not
// counting. A second entry under A is not examined after the first. Failures name the document
// they come from, so a key missing from the root is reported as the root's even though it is
// looked up while the target's signatures are read.
TEST(VerifyRoleSignatures, CountsDistinctTrustedValidKeys) {
  // 128 characters is the right length for a 64-byte signature, but z is no hexadecimal digit.
  // Shortened by two it breaks both rules, and the expected text shows that the length is checked
  // first.
  const std::string bad_hex(128, 'z');
  // A genuine signature by B over other text: it decodes without error and fails only in the
  // verification, so it does not count instead of stopping the check.
  const std::string wrong_signature = testing::to_hex(kB.sign("another message"));
  const std::string threshold_failed = "Signature threshold verification failed for targets";
  const struct {
    const char* name;
    std::vector<TestKey> signers;
    std::function<void(json& document, json& root)> change;
    std::string error;
  } cases[] = {
      {"A and B", {kA, kB}, [](json&, json&) {}, ""},
      {"A and B, A listed twice", {kA, kB}, [](json&, json& r) { r["signed"]["roles"]["targets"]["keyids"] = {"A", "A", "B"}; }, ""},
      {"A twice", {kA, kA}, [](json&, json& r) { r["signed"]["roles"]["targets"]["keyids"] = {"A", "A", "B"}; }, threshold_failed},
      {"only A", {kA}, [](json&, json&) {}, threshold_failed},
      {"A under two labels", {kA, kAlsoA},
       [](json&, json& r) {
         // Two labels, two valid signatures, one key: the count stays at 1 and the threshold of 2
         // is not met.
         r["signed"]["keys"]["A2"] = kA.root_entry();
         r["signed"]["roles"]["targets"]["keyids"] = {"A", "A2"};
       }, threshold_failed},
      {"A under two labels, one in upper case", {kA, kAlsoA},
       [](json&, json& r) {
         json entry = kA.root_entry();
         std::string text = entry["keyval"]["public"];
         // The same key bytes spelled in capital letters must still be recognised as A, so
         // comparing the hexadecimal texts would not be enough.
         for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         entry["keyval"]["public"] = text;
         r["signed"]["keys"]["A2"] = entry;
         r["signed"]["roles"]["targets"]["keyids"] = {"A", "A2"};
       }, threshold_failed},
      {"A under two labels and B", {kA, kAlsoA, kB},
       [](json&, json& r) {
         // Three entries are valid but come from two different keys, which is just enough for the
         // threshold of 2.
         r["signed"]["keys"]["A2"] = kA.root_entry();
         r["signed"]["roles"]["targets"]["keyids"] = {"A", "A2", "B"};
       }, ""},
      {"untrusted malformed entry ignored", {kA, kB},
       [&](json& d, json&) { d["signatures"].push_back({{"keyid", "C"}, {"sig", bad_hex}}); }, ""},
      {"unknown label ignored", {kA, kB}, [&](json& d, json&) { d["signatures"].push_back({{"keyid", "nobody"}}); }, ""},
      {"trusted malformed entry", {kA, kB}, [&](json& d, json&) { d["signatures"][1]["sig"] = bad_hex; }, "Invalid hexadecimal value"},
      {"trusted short entry", {kA, kB}, [&](json& d, json&) { d["signatures"][1]["sig"] = bad_hex.substr(2); }, "Invalid signature/key/hash length"},
      {"trusted entry without sig", {kA, kB}, [](json& d, json&) { d["signatures"][1].erase("sig"); }, "[json.exception.out_of_range.403] key 'sig' not found\nDocument: targets metadata"},
      {"second A entry not examined", {kA, kB}, [&](json& d, json&) { d["signatures"].insert(d["signatures"].begin() + 1, json{{"keyid", "A"}, {"sig", bad_hex}}); }, ""},
      {"wrong but well-formed signature", {kA, kB}, [&](json& d, json&) { d["signatures"][1]["sig"] = wrong_signature; }, threshold_failed},
      {"signature over other content", {kA, kB}, [](json& d, json&) { d["signed"]["version"] = 2; }, threshold_failed},
      // Read while the signature entries are: named as the root's all the same.
      {"trusted key missing", {kA, kB}, [](json&, json& r) { r["signed"]["keys"].erase("B"); },
       "[json.exception.out_of_range.403] key 'B' not found\nDocument: trusted root metadata"},
      {"trusted key without keytype", {kA, kB}, [](json&, json& r) { r["signed"]["keys"]["B"].erase("keytype"); },
       "Unsupported trusted key scheme; this client implements the publisher's Ed25519 profile"},
      {"unused key without keytype", {kA, kB},
       [](json& d, json& r) {
         // With A's signature alone the threshold of 1 is met. B stays listed for the role with a
         // broken key entry, which does not matter as long as no signature refers to it.
         r["signed"]["roles"]["targets"]["threshold"] = 1;
         r["signed"]["keys"]["B"].erase("keytype");
         // Signatures stand in the order of the signers, so index 1 is B's. The other rows that
         // change index 1 rely on this as well.
         d["signatures"].erase(1);
       }, ""},
      {"threshold 0", {kA, kB}, [](json&, json& r) { r["signed"]["roles"]["targets"]["threshold"] = 0; }, "Invalid trusted role threshold"},
      {"threshold above keys", {kA, kB}, [](json&, json& r) { r["signed"]["roles"]["targets"]["threshold"] = 3; }, "Invalid trusted role threshold"},
      {"keyids not an array", {kA, kB}, [](json&, json& r) { r["signed"]["roles"]["targets"]["keyids"] = "A"; }, "Invalid trusted role structure"},
      {"keys not an object", {kA, kB}, [](json&, json& r) { r["signed"]["keys"] = json::array(); }, "Invalid trusted role structure"},
      {"role missing", {kA, kB}, [](json&, json& r) { r["signed"]["roles"].erase("targets"); }, "[json.exception.out_of_range.403] key 'targets' not found\nDocument: trusted root metadata"},
      {"floating point content", {kA, kB}, [](json& d, json&) { d["signed"]["x"] = 1.5; }, "Floating point values are not supported by TUF canonical JSON"},
  };
  // Signing comes before the change. A row that edits the signed content therefore leaves
  // signatures over the old bytes, which is what "signature over other content" needs.
  for (const auto& c : cases) {
    json document = sign_envelope(targets_content(), c.signers);
    json root = trusting_root();
    c.change(document, root);
    EXPECT_EQ(failure_of([&] { verify_role_signatures(document, root, "targets"); }), c.error) << c.name;
  }
}

// The trusted chain's own check of a root: one root key listed twice cannot
// meet a threshold of two by itself.
TEST(VerifyRoleSignatures, RootListingOneKeyTwiceNeedsTwoKeys) {
  // The document serves as its own trusted root, so both the signatures and the rule they must
  // meet come from it. Two labels and two signatures still amount to one key here; the second
  // root, signed by A and B, passes.
  const json one_key = sign_envelope(testing::root_content(1, "2999-01-01T00:00:00Z", {{"root", {kA, kAlsoA}, 2}}), {kA, kAlsoA});
  EXPECT_EQ(failure_of([&] { verify_role_signatures(one_key, one_key, "root"); }),
            "Signature threshold verification failed for root");
  const json two_keys = sign_envelope(testing::root_content(1, "2999-01-01T00:00:00Z", {{"root", {kA, kB}, 2}}), {kA, kB});
  EXPECT_EQ(failure_of([&] { verify_role_signatures(two_keys, two_keys, "root"); }), "");
}

// A threshold of 1 would be in range for 129 labels, so the refusal comes from their number. The
// labels have no entry among the root's keys, yet the failure is not about a missing key: the size
// is checked before any is looked up.
TEST(VerifyRoleSignatures, TooManyDistinctKeys) {
  json root = trusting_root();
  json labels = json::array();
  for (int i = 0; i < 129; ++i) labels.push_back("k" + std::to_string(i));
  root["signed"]["roles"]["targets"] = {{"keyids", labels}, {"threshold", 1}};
  EXPECT_EQ(failure_of([&] { verify_role_signatures(sign_envelope(targets_content(), {kA}), root, "targets"); }),
            "Invalid trusted role threshold");
}

// The length comes first: a wrong one is reported even when the digest is right. A missing length
// counts as a mismatch, while missing hashes give the JSON library's own error. The digest must
// have its full 64 digits, and an upper-case spelling of the right digest is a mismatch, so it is
// compared as lower-case text.
TEST(CheckMetadataFile, LengthThenLowerCaseDigest) {
  const std::string bytes = "{\"signed\":{}}";
  const std::string digest = sha256_hex(bytes);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    json description;
    std::string error;
  } cases[] = {
      {"match", {{"length", bytes.size()}, {"hashes", {{"sha256", digest}}}}, ""},
      {"no length", {{"hashes", {{"sha256", digest}}}}, "Signed metadata length mismatch"},
      {"other length", {{"length", bytes.size() + 1}, {"hashes", {{"sha256", digest}}}}, "Signed metadata length mismatch"},
      {"no hashes", {{"length", bytes.size()}}, "[json.exception.out_of_range.403] key 'hashes' not found"},
      {"upper case", {{"length", bytes.size()}, {"hashes", {{"sha256", upper}}}}, "Signed metadata hash mismatch"},
      {"short digest", {{"length", bytes.size()}, {"hashes", {{"sha256", digest.substr(1)}}}}, "Invalid signature/key/hash length"},
      {"other digest", {{"length", bytes.size()}, {"hashes", {{"sha256", sha256_hex("x")}}}}, "Signed metadata hash mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of([&] { check_metadata_file(bytes, c.description); }), c.error) << c.name;
}

}  // namespace
}  // namespace native_update
