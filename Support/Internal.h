// What the support library's own files share and no user needs.
#pragma once

// Forgets the cached HOB list (SupportLibraryStop).
void HobListForget();
