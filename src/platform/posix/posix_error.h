// The POSIX backend's one translation from errno to a Windows error number.
#pragma once

namespace native_update::platform::posix {

// What the failed call was doing, where one errno means different things.
enum class Call { other, create, rename, lock };

// Sets the thread's last error from `error_number` and returns false, so a
// failing call can end with `return fail(errno);`.
bool fail(int error_number, Call call = Call::other);

}  // namespace native_update::platform::posix
