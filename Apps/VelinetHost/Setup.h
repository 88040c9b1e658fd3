// velinet-host's --setup: the setup browser on the interface's configuration form, in the terminal the
// program runs in.
#pragma once

#include "Platform/Host/Platform.h"

namespace apps {

// Opens the configuration form of the controller's interface in the host platform's form browser, drawn
// on the terminal of standard output and driven by the keys of standard input, until the user leaves it.
// False (said why on standard error) when the interface has no form or the browser could not open it.
bool RunSetup(host::Platform& platform, EFI_HANDLE controller);

}  // namespace apps
