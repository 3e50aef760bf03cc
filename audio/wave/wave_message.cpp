// Wave message dispatch: the message record decoded, the device lock held for the whole
// message, the device or the addressed stream called, the result code written back.
//
// Stream messages carry the stream's handle (its address) in dwUser. A handle is looked up
// among the device's open streams before anything is called on it, so a stale or made-up
// handle answers MMSYSERR_INVALHANDLE.
#include "audio/wave/wave_message.h"

#include "audio/hardware/audio_hardware.h"
#include "audio/wave/output_device.h"
#include "audio/wave/output_stream.h"
#include "ce/caller.h"
#include "ce/kernel.h"

namespace sonicbay {
namespace {

// A stream waits this long after its volume changed, with the device lock held.
constexpr DWORD kVolumeSettleMs = 5;
// Answer of WODM_GETNUMDEVS and WIDM_GETNUMDEVS: one output device, no input device.
constexpr MMRESULT kOutputDevices = 1;
constexpr MMRESULT kInputDevices = 0;

BOOL CallerFault() {
    SetLastError(static_cast<DWORD>(E_FAIL));
    return FALSE;
}

MMRESULT StoreDword(DWORD_PTR caller_destination, DWORD value) {
    return ce::CopyToCaller(reinterpret_cast<void*>(caller_destination), &value, sizeof value)
               ? MMSYSERR_NOERROR
               : kCallerFault;
}

// A message addressed to one open stream.
MMRESULT HandleStreamMessage(OutputStream* stream, const MMDRV_MESSAGE_PARAMS& m) {
    auto* resampling = static_cast<ResamplingStream*>(stream);
    switch (m.uMsg) {
        case WODM_CLOSE: {
            const MMRESULT result = stream->CloseWave();
            if (result == MMSYSERR_NOERROR) stream->Release();  // the reference of the open
            return result;
        }
        case WODM_WRITE:
            return stream->WriteBuffer(reinterpret_cast<LPWAVEHDR>(m.dwParam1));
        case WODM_PAUSE:
            return stream->Pause();
        case WODM_RESTART:
            return stream->Restart();
        case WODM_RESET:
            return stream->Reset();
        case WODM_GETPOS:
            return stream->GetPosition(reinterpret_cast<LPMMTIME>(m.dwParam1));
        case WODM_GETVOLUME:
            return StoreDword(m.dwParam1, stream->volume);
        case WODM_SETVOLUME:
            stream->volume = static_cast<DWORD>(m.dwParam1);
            stream->RecomputeGain();
            Sleep(kVolumeSettleMs);
            return MMSYSERR_NOERROR;
        case WODM_GETPLAYBACKRATE:
            return stream->GetPlaybackRate(reinterpret_cast<PDWORD>(m.dwParam1));
        case WODM_SETPLAYBACKRATE:
            return resampling->SetPlaybackRate(static_cast<DWORD>(m.dwParam1));
        case WODM_BREAKLOOP:
            return stream->BreakLoop();
        case MM_WOM_SETSECONDARYGAINCLASS:
            if (m.dwParam1 >= kGainClassCount) return MMSYSERR_ERROR;
            stream->gainClass = static_cast<DWORD>(m.dwParam1);
            stream->RecomputeGain();
            return MMSYSERR_NOERROR;
        default:
            return MMSYSERR_NOTSUPPORTED;
    }
}

bool IsStreamMessage(UINT message) {
    switch (message) {
        case WODM_CLOSE:
        case WODM_WRITE:
        case WODM_PAUSE:
        case WODM_RESTART:
        case WODM_RESET:
        case WODM_GETPOS:
        case WODM_GETPLAYBACKRATE:
        case WODM_SETPLAYBACKRATE:
        case WODM_BREAKLOOP:
        case MM_WOM_SETSECONDARYGAINCLASS:
            return true;
        default:
            return false;
    }
}

MMRESULT HandleMessage(const MMDRV_MESSAGE_PARAMS& m) {
    HardwareOutputDevice& device = Hardware->device;
    OutputStream* stream = nullptr;
    // Volume messages go to the stream when one is named, else to the device; the device
    // messages 4, 22 and 1025 go to the named stream's device. Either way a handle that is
    // given must be an open stream.
    const bool names_stream =
        IsStreamMessage(m.uMsg) ||
        (m.dwUser != 0 && (m.uMsg == WODM_GETVOLUME || m.uMsg == WODM_SETVOLUME ||
                           m.uMsg == WODM_GETDEVCAPS || m.uMsg == WODM_GETEXTDEVCAPS ||
                           m.uMsg == MM_WOM_SETSECONDARYGAINLIMIT));
    if (names_stream) {
        stream = device.FindOpenStream(m.dwUser);
        if (stream == nullptr) return MMSYSERR_INVALHANDLE;
    }
    OutputDevice& owner = stream ? *stream->device : device;

    switch (m.uMsg) {
        case WODM_GETNUMDEVS:
            return kOutputDevices;
        case WIDM_GETNUMDEVS:
            return kInputDevices;
        case WODM_GETDEVCAPS:
            return owner.GetCaps(reinterpret_cast<PVOID>(m.dwParam1), static_cast<DWORD>(m.dwParam2));
        case WODM_GETEXTDEVCAPS:
            return owner.GetExtCaps(reinterpret_cast<PVOID>(m.dwParam1),
                                    static_cast<DWORD>(m.dwParam2));
        case WODM_OPEN:
            return device.OpenStream(reinterpret_cast<const WAVEOPENDESC*>(m.dwParam1),
                                     static_cast<DWORD>(m.dwParam2), m.dwUser);
        case WODM_PREPARE:
            PreparedHeaderCount += 1;
            return MMSYSERR_NOTSUPPORTED;  // the platform prepares the header itself
        case WODM_UNPREPARE:
            PreparedHeaderCount -= 1;
            return MMSYSERR_NOTSUPPORTED;
        case WODM_GETVOLUME:
            if (stream) break;
            return StoreDword(m.dwParam1, device.deviceVolume);
        case WODM_SETVOLUME:
            if (stream) break;
            return device.SetDeviceVolume(static_cast<DWORD>(m.dwParam1));
        case MM_WOM_SETSECONDARYGAINLIMIT:
            if (m.dwParam1 >= kGainClassCount) return MMSYSERR_ERROR;
            owner.gainClassLimit[m.dwParam1] = static_cast<DWORD>(m.dwParam2);
            owner.RecomputeAllGains();
            return MMSYSERR_NOERROR;
        case MM_WOM_FORCESPEAKER:
            return MMSYSERR_NOERROR;  // accepted; the speaker follows the amplifier policy
        default:
            if (!stream) return MMSYSERR_NOTSUPPORTED;
            break;
    }
    return HandleStreamMessage(stream, m);
}

}  // namespace

BOOL DispatchWaveMessage(PMMDRV_MESSAGE_PARAMS caller_record, PDWORD caller_result) {
    SetLastError(ERROR_SUCCESS);
    MMDRV_MESSAGE_PARAMS record;
    if (!ce::CopyFromCaller(&record, caller_record, sizeof record)) return CallerFault();
    if (Hardware->poweredDown.load()) return TRUE;

    EnterCriticalSection(&Hardware->deviceLock);
    const MMRESULT result = HandleMessage(record);
    LeaveCriticalSection(&Hardware->deviceLock);

    if (result == kCallerFault) return CallerFault();
    if (caller_result != nullptr && !ce::CopyToCaller(caller_result, &result, sizeof result))
        return CallerFault();
    return TRUE;
}

}  // namespace sonicbay
