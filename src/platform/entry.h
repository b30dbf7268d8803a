// The process entry point lives in the backend (wmain on Windows, main on
// POSIX); it calls this function, which the front end defines, and exits with
// its result.
#pragma once

int corvellium_main();
