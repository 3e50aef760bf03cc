// The fuel gauge's process-wide state, the live power-status record it fills, the lock
// that guards both, and the calls through which the driver frame starts and stops the
// gauge.
//
//   InitPowerStatusRecord();                 // fixed fields, before the gauge thread runs
//   OpenPicPort();                           // result not needed: a dead port gives
//   LoadGaugeSettings(power_fail_thread);    //   cycles without readings
//   HANDLE t = CreateGaugePollThread();      // the frame sets priority 251 (keeps t open)
//   ...
//   StopGaugePollThread();                   // Deinit: the thread has ended on return
//   CloseGaugeResources();
#pragma once

#include <atomic>

#include "ce/battery.h"
#include "ce/kernel.h"
#include "ce/shared_word.h"
#include "ce/types.h"

// Charge is counted in units of 1/400 mAh: a pack of Capacity mAh holds 400 * Capacity
// units, one percent is 4 * Capacity units.
constexpr LONG kUnitsPerMah = 400;

// CalibrationState values.
constexpr LONG kUncalibrated = 0;  // the charge is not known
constexpr LONG kRequested = 1;     // the user has been asked for the charge level
constexpr LONG kCalibrated = 2;    // the charge is trusted

// The fuel gauge's single state. Guarded by GaugeLock, except the words marked as read or
// set without it: the 32-bit ones go through the platform's interlocked calls, the narrow
// ones are atomics, each stored and loaded whole.
struct GaugeState {
    ce::SharedWord<LONG> CalibrationState{kUncalibrated};
    LONG Charge = 0;                     // remaining charge, charge units
    LONG SavedCharge = 0;                // the Charge last written to the registry
    ce::SharedWord<LONG> Capacity{0};       // pack capacity, mAh
    ce::SharedWord<DWORD> PollInterval{0};  // gauge cycle period, ms
    LONG MaxPercent = 95;                // ceiling of the reported percent
    ce::SharedWord<LONG> Vehicle{0};        // vehicle mode on
    LONG LogEnable = 0;                  // CSV log on
    WORD VoltageHistory[4] = {0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF};  // last LoVoltAdc words
    BYTE HistoryIndex = 0;                                      // slot the next reading replaces
    WORD LastDischargeCount = 0x8000;
    WORD LastChargeCount = 0x8000;
    // The counters above come from a packet: until the first one they are no reading,
    // and the first packet only sets them.
    bool CountersKnown = false;
    std::atomic<WORD> LastAmbientTempAdc{0};
    // The chemistry of the last cycle with valid readings (0 before the first). Unlike the
    // record's, which reads unknown while a cycle runs, it names the fitted pack at any
    // time, without GaugeLock.
    std::atomic<BYTE> KnownChemistry{0};
    WORD PublishedPicVersion = 0;  // PIC version last stored in the registry
    DWORD CriticalCount = 0;       // consecutive critical cycles off external power
    LONG AcOnline = 0;             // external power as the previous cycle saw it
    BYTE LastLowFlag = 0xFF;       // the last LOW or CRITICAL flag that raised a log event
    bool LogWriteFailing = false;  // the last log line could not be written (told once)
    // Log events, each taken and cleared by the log line that reports it.
    ce::SharedWord<LONG> Reboot{1};              // the driver has started
    ce::SharedWord<LONG> Suspend{0};             // the device has resumed from suspend
    ce::SharedWord<LONG> PfiIrq{0};              // a power-fail interrupt arrived
    ce::SharedWord<LONG> PfiCriticalSuspend{0};  // the power-fail service suspended
    ce::SharedWord<LONG> LowBatt{0};             // BatteryFlag became LOW
    ce::SharedWord<LONG> VeryLowBatt{0};         // BatteryFlag became CRITICAL
    ce::SharedWord<LONG> ShellReady{0};          // set by the shell-ready watcher
    LONG ResetAckPending = 0;                 // the next PIC command carries the reset acknowledge
    ce::SharedWord<LONG> MxBoard{0};             // the board has the shared page (set by DetectBoard)
    HANDLE PicPort = INVALID_HANDLE_VALUE;    // "PIC1:"
    HANDLE UserActivityEvent = nullptr;       // opened by the frame at start-up, or null
    HANDLE DialogRequestEvent = nullptr;      // created by the frame at start-up
};

using PowerStatusRecord = SYSTEM_POWER_STATUS_EX2;

// Defined by the gauge. GaugeLock is initialised and deleted by the driver frame; the
// frame copies PowerStatus only while it holds GaugeLock.
extern GaugeState Gauge;
extern PowerStatusRecord PowerStatus;
extern CRITICAL_SECTION GaugeLock;

// Settings of the power-fail service, read with the gauge settings at start-up.
struct PowerFailSettings {
    DWORD DebounceMs = 0;  // "PFIdebounce", 8 when absent; 0 when the key cannot be opened
    int Priority = -1;     // "PFIpriority256" given to the thread, -1 when none was given
};
extern PowerFailSettings PowerFail;

// Sets the fields of PowerStatus that never change (life times, backup battery).
void InitPowerStatusRecord();
// Opens "PIC1:" into Gauge.PicPort and applies the line settings; false when any setting
// was refused. A port whose read time-outs were refused is never read until they apply,
// and then gets its line settings with them.
BOOL OpenPicPort();
// Reads the gauge settings from "Drivers\BuiltIn\Battery", writes back the defaults of
// missing ones, restores the saved charge and gives power_fail_thread its priority.
void LoadGaugeSettings(HANDLE power_fail_thread);
// Starts the gauge poll thread; returns its handle, or null. The handle stays the gauge's:
// the caller sets the priority and does NOT close it; StopGaugePollThread waits on it and
// closes it, so that no gauge code runs once the library may be unloaded.
HANDLE CreateGaugePollThread();
// Makes the gauge poll thread end and waits for it; safe when it never started.
void StopGaugePollThread();
// Closes the PIC port, the user-activity and the dialog request events, and returns the
// gauge state to its values at load, so that a later start-up begins afresh.
void CloseGaugeResources();

// Private control codes 1 to 10 of "BAT1:"; returns 0 or an error number.
DWORD GaugeControl(DWORD_PTR open_context, DWORD code, PBYTE in, DWORD in_size, PBYTE out,
                   DWORD out_size, PDWORD returned);
