// The multimedia records, codes and wave calls of the device's operating system: what an
// application passes to the wave output functions and what the platform's wave layer
// hands to an audio driver in IOCTL_WAV_MESSAGE.
//
// The records have the device's layout. Fields that hold an address on the device (a
// buffer, a handle, a callback, a message argument) are pointer-sized, so a 32-bit build
// matches the device byte for byte and a 64-bit host widens them the way 64-bit Windows
// does; the sizes and offsets are asserted for both word sizes.
//
//   HWAVEOUT out = nullptr;
//   WAVEFORMATEX pcm{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
//   if (waveOutOpen(&out, 0, &pcm, 0, 0, CALLBACK_NULL) == MMSYSERR_NOERROR) {
//       waveOutPrepareHeader(out, &header, sizeof header);
//       waveOutWrite(out, &header, sizeof header);
//   }
#pragma once

#include <cstddef>
#include <cstdint>

#include "ce/types.h"

using MMRESULT = UINT;
using MMVERSION = UINT;
using HWAVEOUT = struct HWAVEOUT__*;
using LPHWAVEOUT = HWAVEOUT*;
using HWAVE = HANDLE;

// ---- Result codes ---------------------------------------------------------------------

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;

// ---- Wave messages to an output driver (uMsg of MMDRV_MESSAGE_PARAMS) -----------------

constexpr UINT WODM_GETNUMDEVS = 3;
constexpr UINT WODM_GETDEVCAPS = 4;
constexpr UINT WODM_OPEN = 5;
constexpr UINT WODM_CLOSE = 6;
constexpr UINT WODM_PREPARE = 7;
constexpr UINT WODM_UNPREPARE = 8;
constexpr UINT WODM_WRITE = 9;
constexpr UINT WODM_PAUSE = 10;
constexpr UINT WODM_RESTART = 11;
constexpr UINT WODM_RESET = 12;
constexpr UINT WODM_GETPOS = 13;
constexpr UINT WODM_GETPITCH = 14;
constexpr UINT WODM_SETPITCH = 15;
constexpr UINT WODM_GETVOLUME = 16;
constexpr UINT WODM_SETVOLUME = 17;
constexpr UINT WODM_GETPLAYBACKRATE = 18;
constexpr UINT WODM_SETPLAYBACKRATE = 19;
constexpr UINT WODM_BREAKLOOP = 20;
constexpr UINT WODM_GETEXTDEVCAPS = 22;
constexpr UINT WIDM_GETNUMDEVS = 50;
// The platform's gain-class and speaker messages.
constexpr UINT MM_WOM_SETSECONDARYGAINCLASS = 1024;
constexpr UINT MM_WOM_SETSECONDARYGAINLIMIT = 1025;
constexpr UINT MM_WOM_FORCESPEAKER = 1026;

// Callback messages of an output stream.
constexpr UINT MM_WOM_OPEN = 955;
constexpr UINT MM_WOM_CLOSE = 956;
constexpr UINT MM_WOM_DONE = 957;

// The control code that carries one wave message to an audio driver: the message record
// in the input buffer, the 32-bit result location in the output buffer.
constexpr DWORD IOCTL_WAV_MESSAGE = 0x001D000C;

// ---- Open flags -----------------------------------------------------------------------

constexpr DWORD WAVE_FORMAT_QUERY = 0x0001;
constexpr DWORD WAVE_ALLOWSYNC = 0x0002;
constexpr DWORD CALLBACK_TYPEMASK = 0x00070000;
constexpr DWORD CALLBACK_NULL = 0x00000000;
constexpr DWORD CALLBACK_WINDOW = 0x00010000;
constexpr DWORD CALLBACK_THREAD = 0x00020000;
constexpr DWORD CALLBACK_FUNCTION = 0x00030000;
constexpr DWORD CALLBACK_EVENT = 0x00050000;

constexpr UINT WAVE_MAPPER = 0xFFFFFFFFu;

// A stream's callback: (wave handle, message, instance, first and second parameter).
using WAVEOUTPROC = void (*)(HWAVEOUT wave, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                             DWORD_PTR param2);

// ---- Formats --------------------------------------------------------------------------

constexpr WORD WAVE_FORMAT_PCM = 1;

// The format of a stream. 18 bytes, packed: the 32-bit fields lie at offsets 4 and 8 but
// the record may follow any other data (a PCM format of 16 bytes ends before cbSize).
#pragma pack(push, 1)
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
#pragma pack(pop)
using LPWAVEFORMATEX = WAVEFORMATEX*;
using LPCWAVEFORMATEX = const WAVEFORMATEX*;
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == 4);
static_assert(offsetof(WAVEFORMATEX, nAvgBytesPerSec) == 8);
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == 12);
static_assert(offsetof(WAVEFORMATEX, wBitsPerSample) == 14);
static_assert(offsetof(WAVEFORMATEX, cbSize) == 16);
// The bytes of a PCM format (the record without cbSize).
constexpr DWORD kPcmWaveFormatBytes = 16;

// ---- Wave headers ---------------------------------------------------------------------

constexpr DWORD WHDR_DONE = 0x00000001;
constexpr DWORD WHDR_PREPARED = 0x00000002;
constexpr DWORD WHDR_BEGINLOOP = 0x00000004;
constexpr DWORD WHDR_ENDLOOP = 0x00000008;
constexpr DWORD WHDR_INQUEUE = 0x00000010;

// One buffer of sample data that an application writes to a stream.
struct WAVEHDR {
    LPSTR lpData;             // the sample bytes
    DWORD dwBufferLength;     // their count
    DWORD dwBytesRecorded;
    DWORD_PTR dwUser;         // the application's own
    DWORD dwFlags;            // WHDR_*
    DWORD dwLoops;            // times a loop plays, on the header with WHDR_BEGINLOOP
    WAVEHDR* lpNext;          // the driver's queue link
    DWORD_PTR reserved;
};
using LPWAVEHDR = WAVEHDR*;

// ---- Times ----------------------------------------------------------------------------

constexpr UINT TIME_MS = 0x0001;
constexpr UINT TIME_SAMPLES = 0x0002;
constexpr UINT TIME_BYTES = 0x0004;
constexpr UINT TIME_SMPTE = 0x0008;
constexpr UINT TIME_MIDI = 0x0010;
constexpr UINT TIME_TICKS = 0x0020;

// A position: its unit in wType, the value after it.
struct MMTIME {
    UINT wType;
    union {
        DWORD ms;
        DWORD sample;
        DWORD cb;
        DWORD ticks;
        struct {
            BYTE hour;
            BYTE min;
            BYTE sec;
            BYTE frame;
            BYTE fps;
            BYTE dummy;
            BYTE pad[2];
        } smpte;
        struct {
            DWORD songptrpos;
        } midi;
    } u;
};
using LPMMTIME = MMTIME*;
static_assert(sizeof(MMTIME) == 12);
static_assert(offsetof(MMTIME, u) == 4);

// ---- Capabilities ---------------------------------------------------------------------

constexpr DWORD MAXPNAMELEN = 32;

constexpr DWORD WAVECAPS_PITCH = 0x0001;
constexpr DWORD WAVECAPS_PLAYBACKRATE = 0x0002;
constexpr DWORD WAVECAPS_VOLUME = 0x0004;
constexpr DWORD WAVECAPS_LRVOLUME = 0x0008;
constexpr DWORD WAVECAPS_SYNC = 0x0010;

// dwFormats bits: rate (11.025, 22.05, 44.1 kHz), mono or stereo, 8 or 16 bits.
constexpr DWORD WAVE_FORMAT_1M08 = 0x00000001;
constexpr DWORD WAVE_FORMAT_4S16 = 0x00000800;

// The capabilities of an output device, 84 bytes with a wide-character name.
struct WAVEOUTCAPS {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
    DWORD dwSupport;
};
using LPWAVEOUTCAPS = WAVEOUTCAPS*;
static_assert(sizeof(WAVEOUTCAPS) == 84);
static_assert(offsetof(WAVEOUTCAPS, szPname) == 8);
static_assert(offsetof(WAVEOUTCAPS, dwFormats) == 72);
static_assert(offsetof(WAVEOUTCAPS, wChannels) == 76);
static_assert(offsetof(WAVEOUTCAPS, dwSupport) == 80);

// The mixing capabilities of an output device: seven 32-bit fields, 28 bytes.
struct WAVEOUTEXTCAPS {
    DWORD dwMaxHwStreams;
    DWORD dwFreeHwStreams;
    DWORD dwSampleRate;
    DWORD dwBufferSize;
    DWORD dwBufferCount;
    DWORD dwMinSampleRate;
    DWORD dwMaxSampleRate;
};
using LPWAVEOUTEXTCAPS = WAVEOUTEXTCAPS*;
static_assert(sizeof(WAVEOUTEXTCAPS) == 28);

// ---- What the platform hands to a driver ----------------------------------------------

// The open descriptor of WODM_OPEN. The driver finds it, and the format it points to, at
// any byte alignment.
struct WAVEOPENDESC {
    HWAVE hWave;             // first argument of every callback
    LPCWAVEFORMATEX lpFormat;
    DWORD_PTR dwCallback;    // a WAVEOUTPROC, or 0 for none
    DWORD_PTR dwInstance;
};
using LPWAVEOPENDESC = WAVEOPENDESC*;

// One wave message, the input buffer of IOCTL_WAV_MESSAGE.
struct MMDRV_MESSAGE_PARAMS {
    UINT uDeviceId;
    UINT uMsg;
    DWORD_PTR dwUser;    // the stream handle; for WODM_OPEN where the new handle goes
    DWORD_PTR dwParam1;
    DWORD_PTR dwParam2;
};
using PMMDRV_MESSAGE_PARAMS = MMDRV_MESSAGE_PARAMS*;

#if UINTPTR_MAX == 0xFFFFFFFFu
// The device's own layout.
static_assert(sizeof(WAVEHDR) == 32);
static_assert(offsetof(WAVEHDR, dwBufferLength) == 4);
static_assert(offsetof(WAVEHDR, dwUser) == 12);
static_assert(offsetof(WAVEHDR, dwFlags) == 16);
static_assert(offsetof(WAVEHDR, dwLoops) == 20);
static_assert(offsetof(WAVEHDR, lpNext) == 24);
static_assert(sizeof(WAVEOPENDESC) == 16);
static_assert(offsetof(WAVEOPENDESC, dwCallback) == 8);
static_assert(sizeof(MMDRV_MESSAGE_PARAMS) == 20);
static_assert(offsetof(MMDRV_MESSAGE_PARAMS, dwUser) == 8);
static_assert(offsetof(MMDRV_MESSAGE_PARAMS, dwParam2) == 16);
#else
// 64-bit host: the address fields widened to 8 bytes and aligned.
static_assert(sizeof(WAVEHDR) == 48);
static_assert(offsetof(WAVEHDR, dwBufferLength) == 8);
static_assert(offsetof(WAVEHDR, dwUser) == 16);
static_assert(offsetof(WAVEHDR, dwFlags) == 24);
static_assert(offsetof(WAVEHDR, dwLoops) == 28);
static_assert(offsetof(WAVEHDR, lpNext) == 32);
static_assert(sizeof(WAVEOPENDESC) == 32);
static_assert(offsetof(WAVEOPENDESC, dwCallback) == 16);
static_assert(sizeof(MMDRV_MESSAGE_PARAMS) == 32);
static_assert(offsetof(MMDRV_MESSAGE_PARAMS, dwUser) == 8);
static_assert(offsetof(MMDRV_MESSAGE_PARAMS, dwParam2) == 24);
#endif

// ---- The wave output calls of an application ------------------------------------------
//
// Each call builds one message record and sends it with IOCTL_WAV_MESSAGE to the audio
// driver's device "WAV1:" through the device manager. A wave-out handle is the platform's
// own: calls with a handle that is not open answer MMSYSERR_INVALHANDLE. Where a call
// takes a device instead of a handle (capabilities, volume, waveOutMessage), a device
// number (0, or WAVE_MAPPER) cast to HWAVEOUT names the device itself. A record the
// driver could not read or write answers MMSYSERR_INVALPARAM; a driver that is not there,
// MMSYSERR_BADDEVICEID (open, capabilities) or MMSYSERR_NODRIVER.

// The number of output devices: what the driver answers to WODM_GETNUMDEVS, 0 without one.
CE_EXPORT UINT waveOutGetNumDevs();
CE_EXPORT MMRESULT waveOutGetDevCaps(UINT_PTR device, LPWAVEOUTCAPS caps, UINT caps_size);
// `callback` is a WAVEOUTPROC (CALLBACK_FUNCTION), an event handle (CALLBACK_EVENT, set at
// every callback message) or 0 (CALLBACK_NULL). With WAVE_FORMAT_QUERY only the format is
// tested and `wave_out` may be null.
CE_EXPORT MMRESULT waveOutOpen(LPHWAVEOUT wave_out, UINT device, LPCWAVEFORMATEX format,
                               DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
// WAVERR_STILLPLAYING while buffers are queued; the handle stays open then.
CE_EXPORT MMRESULT waveOutClose(HWAVEOUT wave_out);
// The platform prepares a header itself (WHDR_PREPARED) when the driver leaves it to it.
CE_EXPORT MMRESULT waveOutPrepareHeader(HWAVEOUT wave_out, LPWAVEHDR header, UINT header_size);
// WAVERR_STILLPLAYING while the header is queued.
CE_EXPORT MMRESULT waveOutUnprepareHeader(HWAVEOUT wave_out, LPWAVEHDR header, UINT header_size);
CE_EXPORT MMRESULT waveOutWrite(HWAVEOUT wave_out, LPWAVEHDR header, UINT header_size);
CE_EXPORT MMRESULT waveOutPause(HWAVEOUT wave_out);
CE_EXPORT MMRESULT waveOutRestart(HWAVEOUT wave_out);
CE_EXPORT MMRESULT waveOutReset(HWAVEOUT wave_out);
CE_EXPORT MMRESULT waveOutBreakLoop(HWAVEOUT wave_out);
CE_EXPORT MMRESULT waveOutGetPosition(HWAVEOUT wave_out, LPMMTIME time, UINT time_size);
// A stream's volume, or with a device number the device volume.
CE_EXPORT MMRESULT waveOutGetVolume(HWAVEOUT wave_out, LPDWORD volume);
CE_EXPORT MMRESULT waveOutSetVolume(HWAVEOUT wave_out, DWORD volume);
CE_EXPORT MMRESULT waveOutGetPlaybackRate(HWAVEOUT wave_out, LPDWORD rate);
CE_EXPORT MMRESULT waveOutSetPlaybackRate(HWAVEOUT wave_out, DWORD rate);
// The driver's own messages, from 1024 on (MM_WOM_SETSECONDARYGAINCLASS, ...), to a stream
// or, with a device number, to the device; lower numbers are the calls above and answer
// MMSYSERR_NOTSUPPORTED here.
CE_EXPORT MMRESULT waveOutMessage(HWAVEOUT wave_out, UINT message, DWORD_PTR param1,
                                  DWORD_PTR param2);
