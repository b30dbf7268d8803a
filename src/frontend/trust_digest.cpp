// The publisher trust the tool is built for, a build setting: one definition
// per executable that carries its own (see src/CMakeLists.txt).
#include "frontend/installation_check.h"

#ifndef CORVELLIUM_TRUST_ROOT_SHA256
#error "CORVELLIUM_TRUST_ROOT_SHA256 must be defined by the build"
#endif

namespace native_update {

const std::string& official_trust_digest() {
  static const std::string digest = CORVELLIUM_TRUST_ROOT_SHA256;
  return digest;
}

}  // namespace native_update
