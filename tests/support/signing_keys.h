// Deterministic Ed25519 test keys (TEST KEYS ONLY: their seeds are public),
// on the publisher's signing and document code.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "publishing/repository_documents.h"
#include "publishing/signing_key.h"

namespace native_update::testing {

using TestKey = SigningKey;
using native_update::RoleKeys;
using native_update::root_content;
using native_update::sign_envelope;
using native_update::to_hex;

// The key made from the seed SHA-256("corvellium test key " + name); its
// label is `name`.
TestKey test_key(std::string_view name);

// The test publisher's root (version 1, one key per role named "<role>-1"),
// signed by root-1. tests/data/publisher-root.json holds exactly its
// serialised form.
nlohmann::json test_publisher_root();

}  // namespace native_update::testing
