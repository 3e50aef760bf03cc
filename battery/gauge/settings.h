// The gauge's settings and the state that survives a restart, as values under
// "Drivers\BuiltIn\Battery" of HKEY_LOCAL_MACHINE.
//
//   SaveCharge();                    // "Charge" = Gauge.Charge
//   SaveChargeValid();               // "ChargeValid" = 1 while Calibrated
//   LONG saved = ReadSavedCharge();  // half the pack when there is none
#pragma once

#include "ce/types.h"

// Start-up values used when the registry holds none, or one the gauge cannot work with.
constexpr LONG kDefaultCapacityMah = 4000;
constexpr DWORD kDefaultPollIntervalMs = 5000;
// Values the gauge's arithmetic works with: both are divisors, the capacity scales charge
// counts that must stay within 32 bits, and an interval past 900 s measures no current.
constexpr LONG kMinCapacityMah = 1;
constexpr LONG kMaxCapacityMah = 1000000;
constexpr DWORD kMinPollIntervalMs = 1000;
constexpr DWORD kMaxPollIntervalMs = 900000;

constexpr DWORD kDefaultChargeForm = 1;

void SaveCharge();
void SaveChargeValid();
LONG ReadSavedCharge();

// The registry writes behind SaveCharge and SaveChargeValid.
void WriteChargeValue(LONG charge);
void WriteChargeValid(bool calibrated);
// "ChargeForm", or 1 when the key or the value cannot be read.
DWORD ReadChargeForm();
// Writes "PICVersion" as REG_SZ text; true when the write succeeded.
bool WritePicVersion(WORD version);
// Writes one REG_DWORD value (private codes 2 and 6); the result is not needed.
void WriteGaugeDword(LPCWSTR name, DWORD value);
