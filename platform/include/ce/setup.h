// The package installer's setup-library interface: the four calls a setup library
// exports and the result codes it answers with. The installer calls Install_Init before
// it copies the package's files and Install_Exit after; Uninstall_Init before it removes
// them and Uninstall_Exit after.
//
//   CE_EXPORT codeINSTALL_INIT Install_Init(HWND parent, BOOL first_call,
//                                           BOOL previously_installed, LPCWSTR install_dir) {
//       return first_call ? codeINSTALL_INIT_CANCEL : codeINSTALL_INIT_CONTINUE;
//   }
#pragma once

#include "ce/types.h"

enum codeINSTALL_INIT : int32_t {
    codeINSTALL_INIT_CONTINUE = 0,  // go on with the installation
    codeINSTALL_INIT_CANCEL = 1,    // stop it; nothing is installed
};

enum codeINSTALL_EXIT : int32_t {
    codeINSTALL_EXIT_DONE = 0,       // the installation stands
    codeINSTALL_EXIT_UNINSTALL = 1,  // take it back out
};

enum codeUNINSTALL_INIT : int32_t {
    codeUNINSTALL_INIT_CONTINUE = 0,  // go on with the removal
    codeUNINSTALL_INIT_CANCEL = 1,    // keep the package
};

enum codeUNINSTALL_EXIT : int32_t {
    codeUNINSTALL_EXIT_DONE = 0,
};

// The exported names and their signatures, as the installer resolves them.
constexpr const char* kInstallInitName = "Install_Init";
constexpr const char* kInstallExitName = "Install_Exit";
constexpr const char* kUninstallInitName = "Uninstall_Init";
constexpr const char* kUninstallExitName = "Uninstall_Exit";

using pfnINSTALL_INIT = codeINSTALL_INIT (*)(HWND parent, BOOL first_call,
                                             BOOL previously_installed, LPCWSTR install_dir);
// The counts say how many folders, files, registry keys, registry values and shortcuts
// the installer failed to create.
using pfnINSTALL_EXIT = codeINSTALL_EXIT (*)(HWND parent, LPCWSTR install_dir, WORD failed_dirs,
                                             WORD failed_files, WORD failed_reg_keys,
                                             WORD failed_reg_values, WORD failed_shortcuts);
using pfnUNINSTALL_INIT = codeUNINSTALL_INIT (*)(HWND parent, LPCWSTR install_dir);
using pfnUNINSTALL_EXIT = codeUNINSTALL_EXIT (*)(HWND parent);
