#include "platform/entry.h"

// The command line is read with GetCommandLineW (platform/process.h), so the
// arguments given here are not used.
int wmain(int, wchar_t**) { return corvellium_main(); }
