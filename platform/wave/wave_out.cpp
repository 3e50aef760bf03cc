// The platform's wave output calls: each one becomes one wave message that goes to the
// audio driver's device "WAV1:" in IOCTL_WAV_MESSAGE, as the platform's wave layer sends
// it. The wave-out handle an application holds is the platform's record of an open
// stream: the device handle it talks through, the driver's own stream handle, and how its
// callbacks reach the application.
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ce/caller.h"
#include "ce/devices.h"
#include "ce/files.h"
#include "ce/kernel.h"
#include "ce/kobject.h"
#include "ce/mmsystem.h"
#include "ce/trace.h"

namespace {

constexpr const WCHAR* kWaveDevice = u"WAV1:";
// What a message answers when the driver wrote no result (it drops messages while the
// hardware is powered down).
constexpr MMRESULT kNoAnswer = MMSYSERR_NOTENABLED;
// Messages from here on are the driver's own and go through waveOutMessage.
constexpr UINT kFirstDriverMessage = 1024;

// One open wave-out. The application's handle is its address. Its device handle goes
// with the record, once the last call that found it has returned: a call made on another
// thread while the wave-out closes still talks through a handle of its own, and the
// driver answers it for the stream it names.
struct WaveOut {
    WaveOut() = default;
    WaveOut(const WaveOut&) = delete;
    WaveOut& operator=(const WaveOut&) = delete;
    ~WaveOut() {
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    }
    HANDLE device = INVALID_HANDLE_VALUE;
    DWORD_PTR stream = 0;  // the driver's handle, from WODM_OPEN
};

// The open wave-outs: a handle is looked up here before it is used, and a call in
// progress keeps its record alive while another thread closes it.
ce::kernel::HostMutex g_open_mutex;
std::set<std::shared_ptr<WaveOut>, std::owner_less<>>& OpenSet() {
    static auto* open = new std::set<std::shared_ptr<WaveOut>, std::owner_less<>>;
    return *open;
}

std::shared_ptr<WaveOut> Find(HWAVEOUT handle) {
    std::lock_guard lock(g_open_mutex);
    for (const auto& w : OpenSet())
        if (reinterpret_cast<HWAVEOUT>(w.get()) == handle) return w;
    return nullptr;
}

HANDLE OpenDevice() {
    return CreateFileW(kWaveDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

// The name of a wave message, for the timeline.
std::string MessageName(UINT message) {
    static constexpr const char* kNames[] = {
        nullptr,         nullptr,         nullptr,           "WODM_GETNUMDEVS",
        "WODM_GETDEVCAPS", "WODM_OPEN",   "WODM_CLOSE",      "WODM_PREPARE",
        "WODM_UNPREPARE", "WODM_WRITE",   "WODM_PAUSE",      "WODM_RESTART",
        "WODM_RESET",     "WODM_GETPOS",  "WODM_GETPITCH",   "WODM_SETPITCH",
        "WODM_GETVOLUME", "WODM_SETVOLUME", "WODM_GETPLAYBACKRATE", "WODM_SETPLAYBACKRATE",
        "WODM_BREAKLOOP", nullptr,        "WODM_GETEXTDEVCAPS"};
    if (message < std::size(kNames) && kNames[message]) return kNames[message];
    return "message " + std::to_string(message);
}

void MarkMessage(UINT message, DWORD_PTR stream, MMRESULT result) {
    if (!ce::trace::Listening()) return;
    std::string text = MessageName(message);
    if (stream) text += " to stream " + std::to_string(static_cast<uint64_t>(stream));
    text += ": result " + std::to_string(result);
    ce::trace::Mark("wave message", text);
}

void CountOpenStreams(size_t open) {
    ce::trace::Counter("open streams", static_cast<double>(open));
}

// One message through the driver's control code.
MMRESULT Send(HANDLE device, UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2) {
    MMDRV_MESSAGE_PARAMS record{0, message, user, param1, param2};
    DWORD result = kNoAnswer;
    if (!DeviceIoControl(device, IOCTL_WAV_MESSAGE, &record, sizeof record, &result, sizeof result,
                         nullptr, nullptr))
        result = GetLastError() == static_cast<DWORD>(E_FAIL) ? MMSYSERR_INVALPARAM : MMSYSERR_ERROR;
    MarkMessage(message, user, result);
    return result;
}

// A message to the device itself, through a handle opened for it alone.
MMRESULT SendToDevice(UINT message, DWORD_PTR param1, DWORD_PTR param2, MMRESULT absent) {
    HANDLE device = OpenDevice();
    if (device == INVALID_HANDLE_VALUE) return absent;
    const MMRESULT result = Send(device, message, 0, param1, param2);
    CloseHandle(device);
    return result;
}

MMRESULT SendToStream(HWAVEOUT handle, UINT message, DWORD_PTR param1 = 0, DWORD_PTR param2 = 0) {
    const std::shared_ptr<WaveOut> w = Find(handle);
    if (!w) return MMSYSERR_INVALHANDLE;
    return Send(w->device, message, w->stream, param1, param2);
}

bool IsDeviceNumber(UINT_PTR id) {
    return id == 0 || id == WAVE_MAPPER || id == static_cast<UINT_PTR>(-1);
}

// A call that takes either a wave-out or a device number.
MMRESULT SendToStreamOrDevice(HWAVEOUT handle, UINT message, DWORD_PTR param1, DWORD_PTR param2) {
    if (const std::shared_ptr<WaveOut> w = Find(handle))
        return Send(w->device, message, w->stream, param1, param2);
    if (!IsDeviceNumber(reinterpret_cast<UINT_PTR>(handle))) return MMSYSERR_INVALHANDLE;
    return SendToDevice(message, param1, param2, MMSYSERR_NODRIVER);
}

// An event callback: every callback message sets the event.
void SetEventCallback(HWAVEOUT, UINT, DWORD_PTR event, DWORD_PTR, DWORD_PTR) {
    SetEvent(reinterpret_cast<HANDLE>(event));
}

bool ReadFlags(const WAVEHDR* header, DWORD* flags) {
    return ce::CopyFromCaller(flags, reinterpret_cast<const BYTE*>(header) + offsetof(WAVEHDR, dwFlags),
                              sizeof *flags);
}
bool WriteFlags(WAVEHDR* header, DWORD flags) {
    return ce::CopyToCaller(reinterpret_cast<BYTE*>(header) + offsetof(WAVEHDR, dwFlags), &flags,
                            sizeof flags);
}

// The header arguments every header call checks.
MMRESULT CheckHeader(const WAVEHDR* header, UINT header_size, DWORD* flags) {
    if (header == nullptr || header_size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    if (!ReadFlags(header, flags)) return MMSYSERR_INVALPARAM;
    return MMSYSERR_NOERROR;
}

// WODM_PREPARE or WODM_UNPREPARE. Whether the driver did the work or left it to the
// platform (MMSYSERR_NOTSUPPORTED), the header's WHDR_PREPARED says so afterwards.
MMRESULT SendPrepare(const WaveOut& w, UINT message, LPWAVEHDR header, UINT header_size) {
    const MMRESULT result =
        Send(w.device, message, w.stream, reinterpret_cast<DWORD_PTR>(header), header_size);
    if (result != MMSYSERR_NOERROR && result != MMSYSERR_NOTSUPPORTED) return result;
    DWORD flags = 0;
    if (!ReadFlags(header, &flags)) return MMSYSERR_INVALPARAM;
    flags = message == WODM_PREPARE ? flags | WHDR_PREPARED : flags & ~WHDR_PREPARED;
    return WriteFlags(header, flags) ? MMSYSERR_NOERROR : MMSYSERR_INVALPARAM;
}

}  // namespace

UINT waveOutGetNumDevs() {
    HANDLE device = OpenDevice();
    if (device == INVALID_HANDLE_VALUE) return 0;
    MMDRV_MESSAGE_PARAMS record{0, WODM_GETNUMDEVS, 0, 0, 0};
    DWORD count = 0;  // also when the driver writes no answer
    if (!DeviceIoControl(device, IOCTL_WAV_MESSAGE, &record, sizeof record, &count, sizeof count,
                         nullptr, nullptr))
        count = 0;
    CloseHandle(device);
    return count;
}

MMRESULT waveOutGetDevCaps(UINT_PTR device, LPWAVEOUTCAPS caps, UINT caps_size) {
    if (caps == nullptr) return MMSYSERR_INVALPARAM;
    if (const std::shared_ptr<WaveOut> w = Find(reinterpret_cast<HWAVEOUT>(device)))
        return Send(w->device, WODM_GETDEVCAPS, w->stream, reinterpret_cast<DWORD_PTR>(caps), caps_size);
    if (!IsDeviceNumber(device)) return MMSYSERR_BADDEVICEID;
    return SendToDevice(WODM_GETDEVCAPS, reinterpret_cast<DWORD_PTR>(caps), caps_size,
                        MMSYSERR_BADDEVICEID);
}

MMRESULT waveOutOpen(LPHWAVEOUT wave_out, UINT device, LPCWAVEFORMATEX format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags) {
    if (!IsDeviceNumber(device)) return MMSYSERR_BADDEVICEID;
    if (format == nullptr) return MMSYSERR_INVALPARAM;
    const bool query = (flags & WAVE_FORMAT_QUERY) != 0;
    if (!query && wave_out == nullptr) return MMSYSERR_INVALPARAM;

    DWORD_PTR driver_callback = 0;
    DWORD_PTR driver_instance = instance;
    switch (flags & CALLBACK_TYPEMASK) {
        case CALLBACK_NULL:
            break;
        case CALLBACK_FUNCTION:
            driver_callback = callback;
            break;
        case CALLBACK_EVENT:
            if (callback == 0) return MMSYSERR_INVALPARAM;
            driver_callback = reinterpret_cast<DWORD_PTR>(&SetEventCallback);
            driver_instance = callback;
            break;
        default:
            return MMSYSERR_NOTSUPPORTED;  // window and thread callbacks
    }

    auto w = std::make_shared<WaveOut>();
    w->device = OpenDevice();
    if (w->device == INVALID_HANDLE_VALUE) return MMSYSERR_BADDEVICEID;
    WAVEOPENDESC descriptor{reinterpret_cast<HWAVE>(w.get()), format, driver_callback, driver_instance};
    const MMRESULT result =
        Send(w->device, WODM_OPEN, reinterpret_cast<DWORD_PTR>(&w->stream),
             reinterpret_cast<DWORD_PTR>(&descriptor), flags);
    if (result != MMSYSERR_NOERROR || query) return result;
    const HWAVEOUT handle = reinterpret_cast<HWAVEOUT>(w.get());
    if (!ce::CopyToCaller(wave_out, &handle, sizeof handle)) {
        Send(w->device, WODM_CLOSE, w->stream, 0, 0);
        return MMSYSERR_INVALPARAM;
    }
    std::lock_guard lock(g_open_mutex);
    OpenSet().insert(std::move(w));
    CountOpenStreams(OpenSet().size());
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutClose(HWAVEOUT wave_out) {
    const std::shared_ptr<WaveOut> w = Find(wave_out);
    if (!w) return MMSYSERR_INVALHANDLE;
    const MMRESULT result = Send(w->device, WODM_CLOSE, w->stream, 0, 0);
    if (result != MMSYSERR_NOERROR) return result;
    std::lock_guard lock(g_open_mutex);
    OpenSet().erase(w);
    CountOpenStreams(OpenSet().size());
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT wave_out, LPWAVEHDR header, UINT header_size) {
    const std::shared_ptr<WaveOut> w = Find(wave_out);
    if (!w) return MMSYSERR_INVALHANDLE;
    DWORD flags = 0;
    if (const MMRESULT bad = CheckHeader(header, header_size, &flags)) return bad;
    if (flags & WHDR_PREPARED) return MMSYSERR_NOERROR;  // prepared already: no effect
    return SendPrepare(*w, WODM_PREPARE, header, header_size);
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT wave_out, LPWAVEHDR header, UINT header_size) {
    const std::shared_ptr<WaveOut> w = Find(wave_out);
    if (!w) return MMSYSERR_INVALHANDLE;
    DWORD flags = 0;
    if (const MMRESULT bad = CheckHeader(header, header_size, &flags)) return bad;
    if (flags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    if ((flags & WHDR_PREPARED) == 0) return MMSYSERR_NOERROR;  // nothing to undo
    return SendPrepare(*w, WODM_UNPREPARE, header, header_size);
}

MMRESULT waveOutWrite(HWAVEOUT wave_out, LPWAVEHDR header, UINT header_size) {
    if (header == nullptr || header_size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    return SendToStream(wave_out, WODM_WRITE, reinterpret_cast<DWORD_PTR>(header), header_size);
}

MMRESULT waveOutPause(HWAVEOUT wave_out) {
    return SendToStream(wave_out, WODM_PAUSE);
}

MMRESULT waveOutRestart(HWAVEOUT wave_out) {
    return SendToStream(wave_out, WODM_RESTART);
}

MMRESULT waveOutReset(HWAVEOUT wave_out) {
    return SendToStream(wave_out, WODM_RESET);
}

MMRESULT waveOutBreakLoop(HWAVEOUT wave_out) {
    return SendToStream(wave_out, WODM_BREAKLOOP);
}

MMRESULT waveOutGetPosition(HWAVEOUT wave_out, LPMMTIME time, UINT time_size) {
    if (time == nullptr || time_size < sizeof(MMTIME)) return MMSYSERR_INVALPARAM;
    return SendToStream(wave_out, WODM_GETPOS, reinterpret_cast<DWORD_PTR>(time), time_size);
}

MMRESULT waveOutGetVolume(HWAVEOUT wave_out, LPDWORD volume) {
    if (volume == nullptr) return MMSYSERR_INVALPARAM;
    return SendToStreamOrDevice(wave_out, WODM_GETVOLUME, reinterpret_cast<DWORD_PTR>(volume), 0);
}

MMRESULT waveOutSetVolume(HWAVEOUT wave_out, DWORD volume) {
    return SendToStreamOrDevice(wave_out, WODM_SETVOLUME, volume, 0);
}

MMRESULT waveOutGetPlaybackRate(HWAVEOUT wave_out, LPDWORD rate) {
    if (rate == nullptr) return MMSYSERR_INVALPARAM;
    return SendToStream(wave_out, WODM_GETPLAYBACKRATE, reinterpret_cast<DWORD_PTR>(rate));
}

MMRESULT waveOutSetPlaybackRate(HWAVEOUT wave_out, DWORD rate) {
    return SendToStream(wave_out, WODM_SETPLAYBACKRATE, rate);
}

MMRESULT waveOutMessage(HWAVEOUT wave_out, UINT message, DWORD_PTR param1, DWORD_PTR param2) {
    if (message < kFirstDriverMessage) return MMSYSERR_NOTSUPPORTED;
    return SendToStreamOrDevice(wave_out, message, param1, param2);
}
