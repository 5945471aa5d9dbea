// Wine's own files in a prefix. wineboot fills system32 (and syswow64) with
// Wine's builds of Windows DLLs and programs, msvcp140.dll and d3d11.dll among
// them; each carries Wine's marker text right after its 64-byte DOS header:
// "Wine builtin DLL" for a PE build, "Wine placeholder DLL" for a stand-in of
// a library Wine keeps as a .so. Such a file says nothing about a Windows
// component or DXVK being there.
#pragma once

#include <string>

namespace qvt {

// True when `path` is a regular file (through links) whose first bytes are a
// DOS header followed by one of Wine's markers. Reads at most the file's first
// hundred bytes; anything else (missing, unreadable, a folder, a fifo, a
// device) is false.
bool is_wine_builtin_dll(const std::string& path);

}  // namespace qvt
