// The setup dialog's host thread: one modal showing of ChargeForm's dialog for each
// request of the gauge, landscape template 201 when the screen is wider than high,
// portrait 202 otherwise.
#include "battery/dialog/setup_dialog.h"
#include "battery/frame/driver.h"
#include "battery/gauge/gauge.h"
#include "ce/kernel.h"
#include "ce/resources.h"

DWORD DialogHostThread(LPVOID) {
    // The thread's message queue exists from the start, so that a shut-down's WM_QUIT
    // reaches a dialog that opens at the same moment.
    MSG none{};
    PeekMessageW(&none, nullptr, 0, 0, PM_NOREMOVE);
    // Neither the library nor the template is checked: without ChargeForm no dialog can
    // appear, and the thread waits for the next request.
    HMODULE form = LoadLibraryW(u"ChargeForm.dll");
    const HANDLE waits[] = {Gauge.DialogRequestEvent, ServicesStopEvent};
    for (;;) {
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) break;
        if (WaitForSingleObject(ServicesStopEvent, 0) == WAIT_OBJECT_0) break;
        const int width = GetSystemMetrics(SM_CXSCREEN);
        const int height = GetSystemMetrics(SM_CYSCREEN);
        const WORD id = width > height ? charge_form::kLandscapeTemplate
                                       : charge_form::kPortraitTemplate;
        HRSRC found = FindResourceW(form, MAKEINTRESOURCEW(id), RT_DIALOG);
        auto* dialog_template = static_cast<LPCDLGTEMPLATEW>(LoadResource(form, found));
        DialogBoxIndirectParamW(form, dialog_template, GetDesktopWindow(), SetupDialogProc, 0);
    }
    ReleaseDialogResources();
    if (form) FreeLibrary(form);
    return 0;
}
